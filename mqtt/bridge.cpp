#include "bridge.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Norbeck.h"
#include "service_link.h"
#include "start_up.h"
#include "read_values.h"
#include "values.h"

namespace norbeck_mqtt {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace values = norbeck::values;

// Events published and not yet acknowledged (PUBACK) at one time.  They stay
// the bridge's until acknowledged; a connection lost before that sends them
// again, in order, after the reconnect.
constexpr std::size_t kInflightWindow = 16;
// Commands waiting for the device thread; more are refused as busy.
constexpr std::size_t kCommandQueue = 16;
constexpr std::size_t kMaxCommandPayload = 1024;
// Publications at QoS 1 other than events (availability, state, discovery
// configs, command results) that the broker has not acknowledged yet:
// libmosquitto keeps each until then and has no bound of its own.  Beyond
// this the state waits and command results are dropped (and counted).
constexpr std::size_t kMaxUnacked = 128;
// The discovery configs again (Home Assistant's "online", a new MCU
// version): at most one set on its way to the broker, and at most one set in
// this time, however often they are asked for.
constexpr auto kDiscoveryInterval = std::chrono::seconds(5);
// How long a stop waits for the broker to take the "offline" message.
constexpr auto kOfflineWait = std::chrono::seconds(2);

// Where the library's callbacks put events.  Made once and never freed: a
// callback thread may still be starting when the process ends, and must
// find it.
struct EventSink {
  EventQueue queue;
  // False while the events come from norbeckd's history: the library's
  // (the same events, when it goes through norbeckd) are then not taken.
  std::atomic<bool> library_events{true};
  int wake_read = -1;
  int wake_write = -1;
  explicit EventSink(std::size_t capacity) : queue(capacity) {}
};
std::atomic<EventSink*> g_sink{nullptr};

void wake(int fd) {
  const char b = 1;
  // A full pipe already holds a wake-up: nothing is lost.
  while (::write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

void on_library_event(EventKind kind, std::uint32_t code) {
  EventSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->library_events.load(std::memory_order_acquire)) return;
  sink->queue.put(kind, code);
  wake(sink->wake_write);
}
void on_shutdown_event(std::uint32_t code) { on_library_event(EventKind::kShutdown, code); }
void on_alarm_event(std::uint32_t code) { on_library_event(EventKind::kAlarm, code); }

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// errno must be read on the thread of the call that failed.
std::string mosq_error(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return errno_text(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

bool refuses_mqtt5(int connack_rc) {
  return connack_rc == CONNACK_REFUSED_PROTOCOL_VERSION ||
         connack_rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
}

struct Bridge::ConnectAttempt {
  std::atomic<bool> done{false};
  // Written by the connecting thread before `done`.
  int rc = MOSQ_ERR_SUCCESS;
  std::string error;
};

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
}

bool Bridge::setup_client(std::string& error) {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  // What the old client still held went with it.
  unacked_.clear();
  discovery_unacked_.clear();
  // A fresh client for each connection: whatever the previous one still
  // held is the bridge's to send again, in order, so nothing goes twice.
  mosq_ = mosquitto_new(client_id_.c_str(), true, this);
  if (mosq_ == nullptr) {
    error = "cannot make the MQTT client: " + errno_text(errno);
    return false;
  }
  // MQTT 5 shows a command's retain flag as it was published, also for one
  // retained while the bridge is subscribed; a broker that refuses it gets
  // 3.1.1 from then on (on_connect()).
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       mqtt311_only_ ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
  mosquitto_connect_callback_set(mosq_, mosq_on_connect);
  mosquitto_disconnect_callback_set(mosq_, mosq_on_disconnect);
  mosquitto_publish_callback_set(mosq_, mosq_on_publish);
  mosquitto_message_callback_set(mosq_, mosq_on_message);
  int rc = mosquitto_will_set(mosq_, topics_.availability.c_str(), 7, "offline", 1, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "cannot set the last will on " + topics_.availability + ": " + mosq_error(rc);
    return false;
  }
  if (!config_.user.empty()) {
    rc = mosquitto_username_pw_set(mosq_, config_.user.c_str(),
                                   password_.empty() ? nullptr : password_.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "cannot set the broker user: " + mosq_error(rc);
      return false;
    }
  }
  if (config_.tls) {
    const char* ca_file = config_.ca_file.empty() ? nullptr : config_.ca_file.c_str();
    const char* ca_path = config_.ca_file.empty() ? config_.ca_path.c_str() : nullptr;
    rc = mosquitto_tls_set(mosq_, ca_file, ca_path,
                           config_.cert_file.empty() ? nullptr : config_.cert_file.c_str(),
                           config_.key_file.empty() ? nullptr : config_.key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "cannot set up TLS (CAFile=" + config_.ca_file + ", CAPath=" + config_.ca_path +
              ", CertFile=" + config_.cert_file + ", KeyFile=" + config_.key_file +
              "): " + mosq_error(rc);
      return false;
    }
  }
  return true;
}

bool Bridge::prepare(std::string& error) { return setup_client(error); }

void Bridge::notify_status(const std::string& status) {
  sd_notify(0, ("STATUS=" + status).c_str());
}

// ---- MQTT thread ----------------------------------------------------------

void Bridge::mosq_on_connect(mosquitto*, void* self, int rc) {
  static_cast<Bridge*>(self)->on_connect(rc);
}
void Bridge::mosq_on_disconnect(mosquitto*, void* self, int rc) {
  auto* b = static_cast<Bridge*>(self);
  if (b->socket_open_) {
    b->connection_lost(rc == 0 ? "disconnected" : "connection lost (" + mosq_error(rc) + ")");
  }
}
void Bridge::mosq_on_publish(mosquitto*, void* self, int mid) {
  static_cast<Bridge*>(self)->on_publish(mid);
}
void Bridge::mosq_on_message(mosquitto*, void* self, const mosquitto_message* msg) {
  static_cast<Bridge*>(self)->on_message(msg);
}

bool Bridge::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                     int* mid) {
  int id = -1;
  const int rc = mosquitto_publish(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  if (mid != nullptr) *mid = rc == MOSQ_ERR_SUCCESS ? id : -1;
  if (rc != MOSQ_ERR_SUCCESS) {
    log_.warning("cannot publish on " + topic + ": " + mosq_error(rc));
    return false;
  }
  if (qos > 0) unacked_.insert(id);
  return true;
}

void Bridge::try_connect() {
  std::string error;
  if (!setup_client(error)) {
    log_.error(error);
    schedule_reconnect();
    return;
  }
  // mosquitto_connect() blocks in the name lookup, the TCP connect and the
  // TLS handshake, for minutes when the broker's address does not answer:
  // it runs on a thread of its own, which has the client to itself until it
  // has ended; the MQTT thread keeps watching the signals meanwhile.
  attempt_ = std::make_shared<ConnectAttempt>();
  connect_thread_ =
      std::thread([attempt = attempt_, mosq = mosq_, host = config_.host, port = config_.port,
                   keepalive = config_.keepalive_s, wake_fd = g_sink.load()->wake_write] {
        const int rc = mosquitto_connect(mosq, host.c_str(), port, keepalive);
        attempt->rc = rc;
        if (rc != MOSQ_ERR_SUCCESS) attempt->error = mosq_error(rc);
        attempt->done.store(true, std::memory_order_release);
        wake(wake_fd);
      });
}

void Bridge::finish_connect() {
  if (!attempt_ || !attempt_->done.load(std::memory_order_acquire)) return;
  connect_thread_.join();
  const std::shared_ptr<ConnectAttempt> attempt = std::move(attempt_);
  if (attempt->rc != MOSQ_ERR_SUCCESS) {
    connect_failed(attempt->error);
    return;
  }
  socket_open_ = true;
}

void Bridge::abandon_connect() {
  finish_connect();
  if (!attempt_) return;
  // Still blocked (an address that does not answer, a name server that does
  // not reply): the stop does not wait for it.  The thread keeps the client.
  log_.notice("the connection attempt to the broker " + config_.host + ":" +
              std::to_string(config_.port) + " is abandoned");
  connect_thread_.detach();
  attempt_.reset();
  mosq_ = nullptr;
  socket_open_ = false;
  connect_abandoned_ = true;
}

void Bridge::connect_failed(const std::string& why) {
  // Once per cause, not at every attempt.
  if (why != last_failure_) {
    log_.warning("cannot connect to the broker " + config_.host + ":" +
                 std::to_string(config_.port) + ": " + why + "; trying again within " +
                 std::to_string(backoff_s_) + " s, then less often (up to every " +
                 std::to_string(config_.reconnect_max_s) + " s)");
    last_failure_ = why;
  }
  notify_status("broker " + config_.host + ":" + std::to_string(config_.port) +
                " unreachable: " + why);
  schedule_reconnect();
}

void Bridge::schedule_reconnect() {
  ++attempts_;
  next_attempt_ = Clock::now() + jittered_wait(backoff_s_, jitter_());
  backoff_s_ = next_backoff(backoff_s_, config_.reconnect_max_s);
}

void Bridge::connection_lost(const std::string& why) {
  const bool was_connected = connected_;
  socket_open_ = false;
  connected_ = false;
  discovery_published_ = false;
  // The events not acknowledged go back to the front of the queue, in order.
  std::vector<Event> back;
  for (const auto& entry : inflight_) back.push_back(entry.second);
  inflight_.clear();
  if (!back.empty()) g_sink.load()->queue.put_back(back);
  if (was_connected) {
    log_.warning("broker " + config_.host + ":" + std::to_string(config_.port) + ": " + why +
                 "; events are kept (up to " + std::to_string(config_.queue_size) +
                 ") until it is back");
    notify_status("broker connection lost: " + why);
    last_failure_ = why;
    backoff_s_ = config_.reconnect_min_s;
    schedule_reconnect();
  } else {
    // Lost before the broker accepted (a TLS handshake the broker
    // refused, a closed socket): a failed attempt.
    connect_failed(why);
  }
}

void Bridge::on_connect(int rc) {
  if (rc != 0 && !mqtt311_only_ && refuses_mqtt5(rc)) {
    // A broker of MQTT 3.1.1 only: again at once, in its protocol.
    log_.warning("the broker " + config_.host + ":" + std::to_string(config_.port) +
                 " does not speak MQTT 5 (" + mosquitto_connack_string(rc) +
                 "); using MQTT 3.1.1, in which a command retained while the bridge is "
                 "subscribed looks like one that is not (see norbeck-mqtt(8))");
    mqtt311_only_ = true;
    socket_open_ = false;
    next_attempt_ = Clock::now();
    return;
  }
  if (rc != 0) {
    const std::string why = std::string("the broker refused the connection: ") +
                            mosquitto_connack_string(rc) +
                            (config_.user.empty() ? "" : " (user " + config_.user + ")");
    if (why != last_failure_) log_.error(why);
    last_failure_ = why;
    notify_status(why);
    socket_open_ = false;
    schedule_reconnect();
    return;
  }
  connected_ = true;
  log_.notice("connected to the broker " + config_.host + ":" + std::to_string(config_.port) +
              (attempts_ > 0 ? " after " + std::to_string(attempts_) + " failed attempts" : "") +
              "; publishing under " + topics_.base);
  notify_status("connected to " + config_.host + ":" + std::to_string(config_.port) +
                ", publishing under " + topics_.base);
  attempts_ = 0;
  last_failure_.clear();
  backoff_s_ = config_.reconnect_min_s;
  // The publishing waits until the client has left its callback.
  just_connected_ = true;
}

void Bridge::after_connect() {
  publish(topics_.availability, "online", 1, true);
  const std::string commands = topics_.command_base + "#";
  // Retain as published: a command retained while the bridge is subscribed
  // comes with its retain flag.  No local: not the bridge's own clearing of
  // a retained command.
  int sub = mqtt311_only_ ? mosquitto_subscribe(mosq_, nullptr, commands.c_str(), 1)
                          : mosquitto_subscribe_v5(
                                mosq_, nullptr, commands.c_str(), 1,
                                MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_NO_LOCAL, nullptr);
  if (sub != MOSQ_ERR_SUCCESS)
    log_.warning("cannot subscribe to " + commands + ": " + mosq_error(sub));
  if (config_.discovery) {
    const std::string ha_status = config_.discovery_prefix + "/status";
    sub = mosquitto_subscribe(mosq_, nullptr, ha_status.c_str(), 1);
    if (sub != MOSQ_ERR_SUCCESS)
      log_.warning("cannot subscribe to " + ha_status + ": " + mosq_error(sub));
    // Once per connection, with the MCU's version: at once when it is
    // known, else as soon as it is (take_device_output()).
    if (state_.is_object() && state_["values"]["mcu_version"].is_number()) publish_discovery();
  }
  state_due_ = false;
  publish_state(true);
  send_events();
}

void Bridge::on_publish(int mid) {
  if (mid == offline_mid_) offline_acked_ = true;
  unacked_.erase(mid);
  discovery_unacked_.erase(mid);
  if (results_dropped_ > 0 && unacked_.size() < kMaxUnacked / 2) {
    log_.notice("the broker has caught up; " + std::to_string(results_dropped_) +
                " command results were not published meanwhile");
    results_dropped_ = 0;
  }
  const auto it = std::find_if(inflight_.begin(), inflight_.end(),
                               [mid](const auto& entry) { return entry.first == mid; });
  if (it != inflight_.end()) inflight_.erase(it);
}

void Bridge::publish_result(const std::string& item, const std::string& payload, const Outcome& o) {
  // A command's item and payload come from anyone who may publish on the
  // broker: only an excerpt of each is logged and echoed.
  const std::string text =
      "command " + values::excerpt(item) + " '" + values::excerpt(payload) + "': " + o.message;
  if (o.ok) {
    log_.notice(text);
  } else {
    log_.warning(text);
  }
  if (connected_ && unacked_.size() >= kMaxUnacked) {
    if (results_dropped_++ == 0) {
      log_.warning("the broker has not acknowledged " + std::to_string(unacked_.size()) +
                   " publications: command results are not published until it catches up");
    }
  } else if (connected_) {
    publish(topics_.result, dump(outcome_json(item, payload, o)), 1, false);
  } else {
    log_.warning("the result of command " + values::excerpt(item) +
                 " is not published: no broker connection");
  }
}

void Bridge::on_message(const mosquitto_message* msg) {
  Incoming in;
  in.topic = msg->topic != nullptr ? msg->topic : "";
  if (msg->payload != nullptr && msg->payloadlen > 0) {
    in.payload.assign(static_cast<const char*>(msg->payload),
                      static_cast<std::size_t>(msg->payloadlen));
  }
  in.retain = msg->retain;
  // Handled once the client has left its callback (handle_incoming()).
  incoming_.push_back(std::move(in));
}

void Bridge::handle_incoming() {
  while (!incoming_.empty()) {
    const Incoming in = std::move(incoming_.front());
    incoming_.pop_front();
    handle_message(in.topic, in.payload, in.retain);
  }
}

void Bridge::handle_message(const std::string& topic, const std::string& payload, bool retain) {
  if (config_.discovery && topic == config_.discovery_prefix + "/status") {
    // Home Assistant (re)started: it reads the configs and the state again.
    // However many "online"s come, they make at most one more set.
    if (payload == "online") {
      discovery_due_ = true;
      state_due_ = true;
      publish_discovery_when_due();
    }
    return;
  }
  if (topic.rfind(topics_.command_base, 0) != 0) return;
  const std::string item = topic.substr(topics_.command_base.size());
  Outcome refused;
  if (retain && payload.empty()) {
    // The clearing of a retained command (the bridge's own, or anyone's):
    // no command.
    return;
  }
  if (retain) {
    // A retained command would be carried out again at every reconnect.
    refused.message =
        "refused: a retained command is ignored (publish commands without the "
        "retain flag); it is cleared from the broker";
    publish_result(item, payload, refused);
    // Cleared (an empty retained message), so that it does not come again;
    // only ever a topic below the bridge's own set/.
    if (publish(topic, "", 1, true)) {
      log_.notice("cleared the retained command on " + values::excerpt(topic));
    }
    return;
  }
  if (!config_.allow_control) {
    refused.message = "refused: control is off (AllowControl=no in the configuration)";
    publish_result(item, payload, refused);
    return;
  }
  if (payload.size() > kMaxCommandPayload) {
    refused.message =
        "refused: the payload is longer than " + std::to_string(kMaxCommandPayload) + " bytes";
    publish_result(item, payload, refused);
    return;
  }
  std::string error;
  const auto plan = parse_command(item, payload, error);
  if (!plan) {
    refused.message = "refused: " + error;
    publish_result(item, payload, refused);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (commands_.size() < kCommandQueue) {
      commands_.push_back({item, payload, *plan});
      device_cv_.notify_all();
      log_.info("command " + values::excerpt(item) + " '" + values::excerpt(payload) +
                "' accepted");
      return;
    }
  }
  refused.message = "refused: busy (" + std::to_string(kCommandQueue) + " commands waiting)";
  publish_result(item, payload, refused);
}

void Bridge::publish_discovery() {
  if (!config_.discovery || !connected_) return;
  DiscoveryInput in;
  in.discovery_prefix = config_.discovery_prefix;
  in.node_id = config_.node_id;
  in.topics = topics_;
  in.allow_control = config_.allow_control;
  in.mcu_version = state_.is_object() ? state_["values"]["mcu_version"] : json(nullptr);
  in.library_version = library_version_;
  discovery_unacked_.clear();
  for (const DiscoveryMessage& m : discovery_messages(in)) {
    int mid = -1;
    if (publish(m.topic, m.payload, 1, true, &mid)) discovery_unacked_.insert(mid);
  }
  discovery_mcu_version_ = in.mcu_version;
  discovery_published_ = true;
  discovery_published_at_ = Clock::now();
  discovery_due_ = false;
}

void Bridge::publish_discovery_when_due() {
  if (!discovery_due_ || !connected_) return;
  if (!discovery_unacked_.empty() || unacked_.size() >= kMaxUnacked) return;
  if (Clock::now() - discovery_published_at_ < kDiscoveryInterval) return;
  publish_discovery();
  if (state_due_) {
    state_due_ = false;
    publish_state(true);
  }
}

int Bridge::discovery_wait_ms() const {
  if (!discovery_due_ || !connected_) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        discovery_published_at_ + kDiscoveryInterval - Clock::now())
                        .count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

void Bridge::publish_state(bool force) {
  if (!connected_ || !state_.is_object()) return;
  // Published once the broker has caught up: the newest state then.
  if (unacked_.size() >= kMaxUnacked) return;
  json compared = state_;
  compared.erase("time");
  if (!compared.contains("last_event")) compared["last_event"] = last_event_;
  const auto now = Clock::now();
  if (!force && compared == published_state_ &&
      now - state_published_at_ < std::chrono::seconds(config_.interval_s)) {
    return;
  }
  json message = state_;
  if (!message.contains("last_event")) message["last_event"] = last_event_;
  message["events_dropped"] = g_sink.load()->queue.dropped();
  message["run_id"] = run_id_;
  publish(topics_.state, dump(message), 1, true);
  published_state_ = compared;
  state_published_at_ = now;
}

void Bridge::note_event(const Event& e) {
  if (e.order <= logged_seq_) return;
  const char* reason = event_reason(e.kind, e.code);
  log_.notice(std::string("event ") + kind_name(e.kind) + " " + std::to_string(e.code) + " (" +
              (reason != nullptr ? reason : "unknown") + "), seq " + std::to_string(e.seq) +
              (connected_ ? "" : ", held until the broker is back"));
  logged_seq_ = e.order;
  last_event_ = event_json(e, run_id_);
  // An event may come with a change of state: read it now.
  const std::lock_guard<std::mutex> lock(mutex_);
  poll_now_ = true;
  device_cv_.notify_all();
}

void Bridge::log_new_events() {
  EventSink* sink = g_sink.load();
  // Each event once, also one that arrives while this runs (send_events()
  // notes what it takes).
  for (const Event& e : sink->queue.since(logged_seq_)) note_event(e);
  const std::uint64_t dropped = sink->queue.dropped();
  if (dropped != reported_dropped_) {
    log_.warning("event queue full (" + std::to_string(config_.queue_size) +
                 "): " + std::to_string(dropped - reported_dropped_) + " oldest events dropped, " +
                 std::to_string(dropped) + " in all");
    reported_dropped_ = dropped;
  }
}

void Bridge::send_events() {
  EventSink* sink = g_sink.load();
  while (connected_ && inflight_.size() < kInflightWindow) {
    Event e;
    if (!sink->queue.take(e)) return;
    note_event(e);
    int mid = -1;
    const std::string payload = dump(event_json(e, run_id_));
    const int rc = mosquitto_publish(mosq_, &mid, topics_.event.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      sink->queue.put_back({e});
      log_.warning("cannot publish event " + std::to_string(e.seq) + ": " + mosq_error(rc));
      return;
    }
    inflight_.emplace_back(mid, e);
  }
}

void Bridge::take_device_output() {
  std::optional<json> state;
  std::deque<Result> results;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    state.swap(new_state_);
    results.swap(results_);
  }
  for (const Result& r : results) publish_result(r.item, r.payload, r.outcome);
  if (state) {
    state_ = std::move(*state);
    if (connected_ && config_.discovery && !discovery_published_ &&
        state_["values"]["mcu_version"].is_number()) {
      publish_discovery();
    } else if (connected_ && discovery_published_ && state_["values"]["mcu_version"].is_number() &&
               state_["values"]["mcu_version"] != discovery_mcu_version_) {
      discovery_due_ = true;
      publish_discovery_when_due();
    }
  }
  publish_state(false);
}

void Bridge::shut_down() {
  if (connected_) {
    // The last will is for a bridge that vanishes; a stop says so itself.
    offline_acked_ = false;
    publish(topics_.availability, "offline", 1, true, &offline_mid_);
    const auto until = Clock::now() + kOfflineWait;
    while (socket_open_ && !offline_acked_ && Clock::now() < until) {
      const int rc = mosquitto_loop(mosq_, 100, 1);
      if (rc != MOSQ_ERR_SUCCESS) break;
    }
    // A disconnect asked for is no loss of the connection.
    socket_open_ = false;
    connected_ = false;
    mosquitto_disconnect(mosq_);
    (void)mosquitto_loop(mosq_, 100, 1);
  }
  socket_open_ = false;
  connected_ = false;
  const std::size_t held = g_sink.load()->queue.size() + inflight_.size();
  if (held > 0) {
    log_.warning(std::to_string(held) + " events not delivered to the broker at stop");
  }
}

int Bridge::run() {
  // The library's events reach the queue from their own threads.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_.error("cannot make a pipe: " + errno_text(errno));
    return 1;
  }
  auto* sink = new EventSink(static_cast<std::size_t>(config_.queue_size));
  sink->wake_read = pipe_fds[0];
  sink->wake_write = pipe_fds[1];
  g_sink.store(sink, std::memory_order_release);

  // Blocked by main() before any thread started.
  const int signal_fd = norbeck::daemon::open_signal_fd({SIGTERM, SIGINT});
  if (signal_fd < 0) {
    log_.error("cannot make a signalfd: " + errno_text(errno));
    return 1;
  }

  RegisterCallBackFunction(on_shutdown_event, on_alarm_event);
  device_thread_ = std::thread([this] { device_loop(); });
  log_.notice("started: broker " + config_.host + ":" + std::to_string(config_.port) +
              (config_.tls ? " (TLS)" : "") + ", topics " + topics_.base + "/..., control " +
              (config_.allow_control ? "allowed" : "off") + ", run " + run_id_);
  sd_notify(0, "READY=1");

  bool stopping = false;
  while (!stopping) {
    finish_connect();
    if (!socket_open_ && !attempt_ && Clock::now() >= next_attempt_) try_connect();
    take_device_output();
    log_new_events();
    send_events();

    int timeout_ms = 1000;
    if (const int due = discovery_wait_ms(); due >= 0) timeout_ms = std::min(timeout_ms, due);
    if (!socket_open_ && !attempt_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - Clock::now())
              .count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    pollfd fds[3] = {{signal_fd, POLLIN, 0}, {sink->wake_read, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 2;
    if (socket_open_) {
      fds[2].fd = mosquitto_socket(mosq_);
      fds[2].events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
      count = 3;
    }
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      log_.error("poll: " + errno_text(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) > 0) {
        log_.notice(info.ssi_signo == SIGINT ? "stopping (SIGINT)" : "stopping (SIGTERM)");
        stopping = true;
      }
    }
    if (fds[1].revents & POLLIN) {
      char buf[256];
      while (::read(sink->wake_read, buf, sizeof buf) > 0) {
      }
    }
    if (socket_open_) {
      int rc = MOSQ_ERR_SUCCESS;
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 1);
      if (rc == MOSQ_ERR_SUCCESS && socket_open_ && mosquitto_want_write(mosq_))
        rc = mosquitto_loop_write(mosq_, 1);
      if (rc == MOSQ_ERR_SUCCESS && socket_open_) rc = mosquitto_loop_misc(mosq_);
      if (rc != MOSQ_ERR_SUCCESS && socket_open_) {
        connection_lost(rc == MOSQ_ERR_CONN_LOST ? "connection lost" : mosq_error(rc));
      }
    }
    // What the callbacks noted, outside the client's callbacks: libmosquitto
    // holds its own locks there.
    if (just_connected_) {
      just_connected_ = false;
      if (connected_) after_connect();
    }
    if (connected_) {
      handle_incoming();
      publish_discovery_when_due();
    } else {
      incoming_.clear();
    }
  }

  abandon_connect();
  shut_down();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    device_cv_.notify_all();
  }
  device_thread_.join();
  ::close(signal_fd);
  // The pipe stays open: a callback thread that is still starting writes to it.
  return 0;
}

// ---- Device thread --------------------------------------------------------

bool Bridge::device_wait(Clock::duration limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  device_cv_.wait_for(lock, limit, [this] { return stop_ || poll_now_ || !commands_.empty(); });
  poll_now_ = false;
  return !stop_;
}

// The items norbeckd's status has.
bool polled_by_service(const std::string& key) {
  return key == "mcu_version" || key == "ignition" || key == "supply_voltage_mv";
}

bool Bridge::stopping() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

json Bridge::read_state(bool& line_lost, bool skip_polled) {
  values::Status status;
  line_lost = true;
  for (const values::ItemInfo& info : values::items()) {
    if (stopping()) break;
    if (skip_polled && polled_by_service(info.json_key)) continue;
    values::Item& item = status.*info.member;
    item = values::read(info);
    // Any reply (also one the library rejects) shows the line works.
    if (item.rc >= 0) line_lost = false;
  }
  status.library_version = library_version_;
  char bios[1000] = {};
  if (Get_BIOS_Version(bios, static_cast<std::int32_t>(sizeof bios)) == 1) {
    status.bios_version = std::string(bios);
  }
  json state = values::to_json(status);
  if (skip_polled) {
    json errors = json::array();
    for (const json& e : state["errors"]) {
      if (!polled_by_service(e.value("item", ""))) errors.push_back(e);
    }
    state["errors"] = std::move(errors);
  }
  state["time"] = rfc3339(std::chrono::system_clock::now());
  return state;
}

bool Bridge::service_answers() {
  if (!may_use_service_) return false;
  ControlLine line;
  std::string error;
  if (!line.open(control_path_, error)) return false;
  const auto status = line.request({{"cmd", "status"}}, 5000);
  return status && status->value("ok", false);
}

void Bridge::follow_history() {
  EventSink* sink = g_sink.load();
  ControlLine line;
  auto wait_a_little = [this](std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    device_cv_.wait_for(lock, d, [this] { return stop_ || follower_stop_; });
    return !(stop_ || follower_stop_);
  };
  auto stopped = [this] {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stop_ || follower_stop_;
  };
  while (!stopped()) {
    std::string error;
    if (!line.open(control_path_, error)) {
      if (!wait_a_little(std::chrono::seconds(1))) break;
      continue;
    }
    const auto status = line.request({{"cmd", "status"}}, 5000);
    if (!status || !status->value("ok", false)) {
      line.close();
      if (!wait_a_little(std::chrono::seconds(1))) break;
      continue;
    }
    const std::string id = status->value("history_id", "");
    const std::uint64_t last = status->value("last_seq", std::uint64_t{0});
    std::uint64_t since = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!history_followed_) {
        // The first time: the events from now on, as from the library.
        since = last;
      } else if (id == history_id_) {
        // The same history: on after the last event taken.
        since = taken_seq_;
      } else {
        // A new history (or a service without ids that started again with
        // lower numbers): all of it is new.
        since = id.empty() && last >= taken_seq_ ? taken_seq_ : 0;
      }
      if (since == 0 || id != history_id_) taken_seq_ = since;
      history_id_ = id;
      history_followed_ = true;
    }
    log_.info("following norbeckd's history " + (id.empty() ? "(no id)" : id) + " after seq " +
              std::to_string(since));
    if (!line.send({{"cmd", "events"}, {"since", since}, {"follow", true}})) continue;
    while (line.is_open() && !stopped()) {
      const auto reply = line.read(200);
      if (!reply) continue;
      const auto entry = reply->find("event");
      if (entry == reply->end() || !entry->is_object()) continue;
      const std::uint64_t seq = entry->value("seq", std::uint64_t{0});
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Each entry once, in the history's order.
        if (seq <= taken_seq_) continue;
        taken_seq_ = seq;
        last_history_entry_ = *entry;
      }
      if (const auto event = event_from_history(*entry, id)) {
        sink->queue.put_numbered(*event);
        wake(sink->wake_write);
      }
    }
    line.close();
  }
}

void Bridge::service_loop() {
  EventSink* sink = g_sink.load();
  log_.notice("norbeckd answers on " + control_path_ +
              ": events from its history, polled values from its status");
  sink->library_events.store(false, std::memory_order_release);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    follower_stop_ = false;
  }
  std::thread follower([this] { follow_history(); });
  ControlLine line;
  bool library_linked = false;
  json slow;  // the values norbeckd does not poll, read through the library
  auto next_slow = Clock::now();
  for (;;) {
    if (stopping()) break;
    // Commands first, one at a time, through the library (and so norbeckd).
    for (;;) {
      std::optional<Command> command;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || commands_.empty()) break;
        command = commands_.front();
        commands_.pop_front();
      }
      if (!library_linked) library_linked = Connect() == NORBECK_SUCCESS;
      Outcome outcome;
      if (library_linked) {
        outcome = apply(command->plan);
      } else {
        outcome.message = "cannot reach the MCU through norbeckd; nothing changed";
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back({command->item, command->payload, std::move(outcome)});
      }
      wake(sink->wake_write);
      next_slow = Clock::now();
    }
    if (Clock::now() >= next_slow) {
      if (!library_linked) library_linked = Connect() == NORBECK_SUCCESS;
      if (library_linked) {
        bool lost = false;
        slow = read_state(lost, true);
        if (lost) {
          Disconnect();
          library_linked = false;
        }
      }
      next_slow = Clock::now() + std::chrono::seconds(config_.interval_s);
    }
    std::optional<json> status;
    for (int attempt = 0; attempt < 2 && !status; ++attempt) {
      std::string error;
      if (!line.is_open() && !line.open(control_path_, error)) break;
      status = line.request({{"cmd", "status"}}, 5000);
      if (status && !status->value("ok", false)) status.reset();
      if (!status) line.close();
    }
    if (!status) {
      log_.warning("norbeckd does not answer on " + control_path_ +
                   " any more; reading the MCU through the library");
      break;
    }
    json state =
        slow.is_object() ? slow : json{{"values", json::object()}, {"errors", json::array()}};
    merge_polled_values(*status, state["values"]);
    const json fields = service_fields(*status);
    for (const auto& [key, value] : fields.items()) state[key] = value;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      state["last_event"] = last_history_entry_.is_object()  ? last_history_entry_
                            : status->contains("last_event") ? (*status)["last_event"]
                                                             : json(nullptr);
    }
    state["time"] = rfc3339(std::chrono::system_clock::now());
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      new_state_ = std::move(state);
    }
    wake(sink->wake_write);
    if (!device_wait(std::chrono::seconds(config_.poll_s))) break;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    follower_stop_ = true;
    device_cv_.notify_all();
  }
  follower.join();
  if (library_linked) Disconnect();
  sink->library_events.store(true, std::memory_order_release);
}

void Bridge::device_loop() {
  EventSink* sink = g_sink.load();
  bool linked = false;
  // Whether the MCU answered at the last reading; none yet at the start.
  std::optional<bool> answering;
  int backoff_s = 1;
  std::string last_connect_failure;
  auto next_connect = Clock::now();
  auto next_poll = Clock::now();
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
    }
    if (!linked && Clock::now() >= next_connect && service_answers()) {
      // norbeckd runs: it has the line; the bridge takes what it knows.
      service_loop();
      if (stopping()) break;
      next_connect = Clock::now() + std::chrono::seconds(1);
      continue;
    }
    if (!linked && Clock::now() >= next_connect) {
      const std::int32_t rc = Connect();
      if (rc == NORBECK_SUCCESS) {
        linked = true;
        last_connect_failure.clear();
      } else {
        const std::string why = values::result_message(rc);
        if (why != last_connect_failure) {
          log_.warning(
              "cannot connect to the MCU" +
              (config_.device_port.empty() ? std::string() : " on " + config_.device_port) + " (" +
              why + "); trying again, up to every 30 s");
          last_connect_failure = why;
        }
        answering = false;
        next_connect = Clock::now() + std::chrono::seconds(backoff_s);
        backoff_s = std::min(backoff_s * 2, 30);
      }
    }
    // Commands first, one at a time.
    for (;;) {
      std::optional<Command> command;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || commands_.empty()) break;
        command = commands_.front();
        commands_.pop_front();
      }
      Result result{command->item, command->payload, apply(command->plan)};
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(std::move(result));
      }
      wake(sink->wake_write);
      next_poll = Clock::now();  // the state after a change
    }
    if (Clock::now() >= next_poll) {
      bool line_lost = false;
      json state = read_state(line_lost);
      state["source"] = "direct";
      state["link"] = linked ? "up" : "down";
      state["mcu"] = !linked ? json(nullptr) : line_lost ? json("silent") : json("answering");
      state["shutdown"] = nullptr;
      const std::string why_silent = state["errors"].empty()
                                         ? std::string("no reply")
                                         : state["errors"][0]["message"].get<std::string>();
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) break;
        new_state_ = std::move(state);
      }
      wake(sink->wake_write);
      if (linked && !line_lost) {
        if (answering != true) {
          log_.notice("the MCU answers" +
                      (config_.device_port.empty() ? std::string() : " on " + config_.device_port));
        }
        answering = true;
        backoff_s = 1;
      } else if (linked) {
        // No reply at all: the port or the service has gone, or the MCU is
        // silent.  A new connection finds a port that came back.
        if (answering != false) {
          log_.warning("the MCU does not answer (" + why_silent +
                       "); connecting again, up to every 30 s");
        }
        answering = false;
        Disconnect();
        linked = false;
        next_connect = Clock::now() + std::chrono::seconds(backoff_s);
        backoff_s = std::min(backoff_s * 2, 30);
      }
      next_poll = Clock::now() + std::chrono::seconds(config_.poll_s);
      if (linked && service_answers()) {
        // norbeckd has come (the library may be going through it): it
        // polls the line, the bridge no longer does.
        Disconnect();
        linked = false;
        next_connect = Clock::now();
        continue;
      }
    }
    auto until = next_poll;
    if (!linked) until = std::min(until, next_connect);
    const auto left = until - Clock::now();
    if (!device_wait(std::max(left, Clock::duration::zero()))) break;
    {
      // An event or a command: read the state now.
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!commands_.empty()) continue;
    }
    if (Clock::now() < next_poll) next_poll = Clock::now();
  }
  Disconnect();
  RegisterCallBackFunction(nullptr, nullptr);
}

}  // namespace norbeck_mqtt
