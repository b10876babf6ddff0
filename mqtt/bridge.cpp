// Setting the bridge up and running its loop: what wakes the MQTT thread
// (signals, the event queue, the device and connecting threads, the
// broker's socket and the timers) is registered with the event loop here.
#include "bridge.h"

#include <mosquitto.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "Norbeck.h"
#include "bridge_shared.h"
#include "service_link.h"

namespace norbeck_mqtt {

using namespace detail;

Bridge::Bridge(const Config& config, std::string password, const Log& log)
    : config_(config),
      password_(std::move(password)),
      log_(log),
      topics_(make_topics(config.prefix, config.node_id)),
      client_id_(config.client_id.empty() ? "norbeck-mqtt-" + config.node_id : config.client_id),
      run_id_(make_run_id()),
      backoff_s_(config.reconnect_min_s) {
  std::int32_t major = 0, minor = 0;
  Get_DLL_Version(&major, &minor);
  library_version_ = std::to_string(major) + "." + std::to_string(minor);
  // Read before any thread of the bridge starts.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  control_path_ = control_socket_path(config.control_socket, std::getenv("NORBECK_CONTROL_SOCKET"));
  may_use_service_ = !names_serial_device(config.device_port);
  mosquitto_lib_init();
}

Bridge::~Bridge() {
  // An abandoned attempt's thread still uses the client and the library.
  if (connect_abandoned_) return;
  if (connect_thread_.joinable()) connect_thread_.join();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  mosquitto_lib_cleanup();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Bridge::prepare(std::string& error) { return setup_client(error); }

void Bridge::notify_status(const std::string& status) {
  sd_notify(0, ("STATUS=" + status).c_str());
}

void Bridge::wake() const { detail::wake(wake_fd_); }

void Bridge::on_wake() {
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
  finish_connect();
  take_device_output();
  after_io();
}

int Bridge::run() {
  // The library's events reach the queue from their own threads; its
  // descriptors wake this one.
  EventSink* sink = nullptr;
  try {
    sink = &event_sink(static_cast<std::size_t>(config_.queue_size));
  } catch (const std::system_error& e) {
    log_.error(std::string("cannot make the event queue: ") + e.what());
    return 1;
  }
  const int arrival_fd = sink->queue.arrival_fd();
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (arrival_fd < 0 || wake_fd_ < 0) {
    log_.error("cannot make an eventfd: " + errno_text(errno));
    return 1;
  }

  // Blocked by main() before any thread started.
  if (!loop_.on_signals({SIGTERM, SIGINT}, [this](int signo) {
        log_.notice(signo == SIGINT ? "stopping (SIGINT)" : "stopping (SIGTERM)");
        loop_.stop();
      })) {
    log_.error("cannot make a signalfd: " + errno_text(errno));
    return 1;
  }
  // Each new event is logged at once, sent or not; the queue's wake_fd()
  // is watched while the broker can take events, and stays readable while
  // they wait.  Both descriptors are the queue's (never closed).
  loop_.watch(arrival_fd, [this, sink] {
    sink->queue.clear_arrivals();
    log_new_events();
  });
  loop_.watch_events(
      sink->queue.wake_fd(),
      [this] {
        return static_cast<short>(
            connected_ && !events_stalled_ && inflight_.size() < kInflightWindow ? POLLIN : 0);
      },
      [this](short) {
        log_new_events();
        send_events();
      });
  loop_.watch(wake_fd_, [this] { on_wake(); });
  loop_.enable_watchdog();

  RegisterCallBackFunction(on_shutdown_event, on_alarm_event);
  device_thread_ = std::thread([this] { device_loop(); });
  log_.notice("started: broker " + config_.host + ":" + std::to_string(config_.port) +
              (config_.tls ? " (TLS)" : "") + ", topics " + topics_.base + "/..., control " +
              (config_.allow_control ? "allowed" : "off") + ", run " + run_id_);
  sd_notify(0, "READY=1");

  try_connect();
  if (loop_.run() != 0) log_.error("poll: " + errno_text(errno));

  abandon_connect();
  shut_down();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    device_cv_.notify_all();
  }
  device_thread_.join();
  return 0;
}

}  // namespace norbeck_mqtt
