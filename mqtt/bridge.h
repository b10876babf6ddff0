// The bridge between the MCU (through the library) and an MQTT broker.
//
// Threads:
//   - the MQTT thread (the one that calls run()) runs the event loop
//     (daemon_support/event_loop.h) and owns the broker connection: it
//     connects and reconnects with back-off, publishes the state, the
//     events, the discovery configs and the command results, and receives
//     the commands.  Nothing else touches the mosquitto client.  It sleeps
//     until the broker's socket, a signal, a wake-up or a timer (reconnect,
//     keepalive, discovery, state interval) has something for it.
//   - a connecting thread makes each connection attempt (name lookup, TCP
//     connect and TLS handshake block in libmosquitto): it owns the client
//     during the attempt and hands it back when the attempt ends.  A stop
//     does not wait for it: the attempt is abandoned (see
//     left_connect_behind()).
//   - the device thread makes every library call: it reads the MCU's status
//     every PollSec (and at once after an event or a command) and carries
//     out the commands, one at a time.  While norbeckd answers, a follower
//     thread reads norbeckd's history as it grows.
//   - the library's event callbacks (entered one at a time, in arrival
//     order) and the follower only put the event in the bounded EventQueue
//     (model/event_queue.h), whose descriptors wake the MQTT thread.
// They meet in the EventQueue and in a mutex-guarded mailbox (commands one
// way, states and results the other); an eventfd wakes the MQTT thread.
//
// The jobs are in files of their own: session.cpp (the broker connection),
// publishing.cpp (state, discovery, results), events.cpp (the event queue's
// way to the broker), incoming.cpp (messages received: commands, Home
// Assistant's status), device.cpp (the device and follower threads) and
// bridge.cpp (setting up and running the loop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backoff.h"
#include "commands.h"
#include "config.h"
#include "discovery.h"
#include "event_loop.h"
#include "event_payload.h"
#include "log.h"

struct mosquitto;
struct mosquitto_message;
// libmosquitto's own name for its property list (mosquitto_property).
struct mqtt5__property;  // NOLINT(bugprone-reserved-identifier)
using mosquitto_property = mqtt5__property;

namespace norbeck_mqtt {

// Whether a CONNACK's code refuses MQTT 5 (the broker speaks 3.1.1 only): a
// 3.1.1 broker's "unacceptable protocol version" (1), or MQTT 5's
// "unsupported protocol version" (132) as libmosquitto reports the former
// to an MQTT 5 client.  Any other refusal (credentials, authorisation) is
// no reason to fall back.
bool refuses_mqtt5(int connack_rc);

class Bridge {
 public:
  // `password` is the broker password read from the password file (empty:
  // none).
  Bridge(const Config& config, std::string password, const Log& log);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Checks what the broker client needs (TLS files); false with `error`
  // when the client cannot be set up.  Call before run().
  bool prepare(std::string& error);

  // Runs until SIGTERM or SIGINT arrives (they must be blocked in every
  // thread; run() takes them through a signalfd).  Returns the exit status.
  int run();

  // Whether run() ended while a connection attempt was still blocked in
  // libmosquitto.  Its thread still uses the client, so neither the client
  // nor the library may be cleaned up: the process must end with _exit()
  // without running the destructors.
  bool left_connect_behind() const { return connect_abandoned_; }

 private:
  // One connection attempt, shared with its thread.
  struct ConnectAttempt;

  struct Command {
    std::string item;
    std::string payload;
    Plan plan;
  };
  struct Incoming {
    std::string topic;
    std::string payload;
    bool retain = false;
  };
  struct Result {
    std::string item;
    std::string payload;
    Outcome outcome;
  };

  using Clock = std::chrono::steady_clock;

  // MQTT thread.
  bool setup_client(std::string& error);
  void try_connect();
  void finish_connect();
  // The loop watches the client's socket from the connection on, until
  // socket_closed().
  void socket_opened();
  void socket_closed();
  void on_socket(short revents);
  // What the client's callbacks noted, handled once it has left them
  // (libmosquitto holds its own locks there).
  void after_io();
  // mosquitto_loop_misc() when the keepalive is due (a PINGREQ, or the
  // end of a connection whose PINGRESP did not come).
  void arm_keepalive(Clock::time_point when);
  void on_keepalive();
  void on_wake();
  void wake() const;
  void abandon_connect();
  void connection_lost(const std::string& why);
  void connect_failed(const std::string& why);
  void on_connect(int rc);
  void on_publish(int mid);
  void on_message(const mosquitto_message* message);
  void after_connect();
  void handle_incoming();
  void handle_message(const std::string& topic, const std::string& payload, bool retain);
  // False (and logged) when libmosquitto refuses it; a QoS 1 publication is
  // counted in unacked_ until the broker acknowledges it.
  bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
               int* mid = nullptr);
  void publish_discovery();
  // Publishes the configs once more when they are due, the previous set is
  // acknowledged and kDiscoveryInterval has passed since it; else later.
  void publish_discovery_when_due();
  // A timer for the configs that are due but must wait for kDiscoveryInterval.
  void arm_discovery_timer();
  void publish_state(bool force);
  void publish_result(const std::string& item, const std::string& payload, const Outcome& o);
  void send_events();
  void log_new_events();
  void note_event(const Event& e);
  void take_device_output();
  void schedule_reconnect();
  void reconnect_after(Clock::duration wait);
  void shut_down();
  void notify_status(const std::string& status);

  // Device thread.
  void device_loop();
  // The oldest waiting command, taken from the mailbox; none while stopping.
  std::optional<Command> next_command();
  bool device_wait(std::chrono::steady_clock::duration limit);
  // `skip_polled`: not the items norbeckd's status has (they come from it).
  nlohmann::json read_state(bool& line_lost, bool skip_polled = false);
  // Whether norbeckd's control socket answers a status request now.
  bool service_answers();
  // While norbeckd answers: its status every PollSec, the other values
  // through the library at most every IntervalSec and after a command, the
  // events from its history (follow_history() on a thread of its own).
  // Returns when norbeckd stops answering or the bridge stops.
  void service_loop();
  bool stopping();

  // History follower thread: until `stop_fd` becomes readable.
  void follow_history(int stop_fd);

  static void mosq_on_connect(mosquitto* m, void* self, int rc, int flags,
                              const mosquitto_property* props);
  static void mosq_on_disconnect(mosquitto* m, void* self, int rc);
  static void mosq_on_publish(mosquitto* m, void* self, int mid);
  static void mosq_on_message(mosquitto* m, void* self, const mosquitto_message* msg);

  const Config config_;
  const std::string password_;
  const Log& log_;
  const Topics topics_;
  const std::string client_id_;
  const std::string run_id_;  // in each event and state: seq starts again in each run
  std::string library_version_;

  // MQTT thread only.
  norbeck::daemon::EventLoop loop_;
  // Readable when the device thread or the connecting thread has something
  // for the MQTT thread (an eventfd).
  int wake_fd_ = -1;
  int watched_socket_ = -1;  // the client's socket while the loop watches it
  norbeck::daemon::EventLoop::TimerId reconnect_timer_ = 0;
  norbeck::daemon::EventLoop::TimerId keepalive_timer_ = 0;
  norbeck::daemon::EventLoop::TimerId discovery_timer_ = 0;
  norbeck::daemon::EventLoop::TimerId state_timer_ = 0;
  // The last traffic on the client's socket each way, as the keepalive
  // counts it.
  Clock::time_point last_in_{}, last_out_{};
  int keepalive_s_ = 0;  // KeepAliveSec, or the broker's Server Keep Alive when lower
  mosquitto* mosq_ = nullptr;
  std::shared_ptr<ConnectAttempt> attempt_;  // the attempt in progress, if any
  std::thread connect_thread_;
  bool connect_abandoned_ = false;
  bool socket_open_ = false;     // connected at TCP level, CONNACK awaited or received
  bool connected_ = false;       // CONNACK accepted
  bool just_connected_ = false;  // CONNACK accepted, online and subscriptions not yet sent
  bool events_stalled_ =
      false;  // libmosquitto refused an event: again after the socket's next turn
  std::deque<Incoming> incoming_;  // messages received, not yet handled
  int attempts_ = 0;               // failed attempts since the last connection
  int backoff_s_ = 1;
  bool mqtt311_only_ = false;  // the broker refused MQTT 5: 3.1.1 until the bridge restarts
  Jitter jitter_;
  std::string last_failure_;
  std::deque<std::pair<int, Event>> inflight_;  // published, PUBACK awaited
  nlohmann::json state_;                        // the latest state read; null before the first
  nlohmann::json published_state_;              // values and errors last published
  std::chrono::steady_clock::time_point state_published_at_{};
  nlohmann::json discovery_mcu_version_;  // the version the published discovery names
  bool discovery_published_ = false;
  std::chrono::steady_clock::time_point discovery_published_at_{};
  bool discovery_due_ = false;  // asked for again (Home Assistant's "online", a new MCU version)
  bool state_due_ = false;      // the state with the due configs (Home Assistant's "online")
  // QoS 1 publications other than events not yet acknowledged by the broker
  // (their message ids), and those of the latest discovery configs.
  std::set<int> unacked_;
  std::set<int> discovery_unacked_;
  std::uint64_t results_dropped_ = 0;  // command results not published while unacked_ was full
  std::uint64_t logged_order_ = 0;     // the order of the last event logged
  nlohmann::json last_event_;          // the last event taken (direct mode's last_event)
  std::uint64_t reported_dropped_ = 0;
  int offline_mid_ = -1;
  bool offline_acked_ = false;

  // Shared with the device thread (mutex_).
  std::mutex mutex_;
  std::condition_variable device_cv_;
  bool stop_ = false;
  bool poll_now_ = false;
  std::deque<Command> commands_;
  std::deque<Result> results_;
  std::optional<nlohmann::json> new_state_;
  // The history's events (service mode): the id of the history and the last
  // seq taken from it into the queue, kept across reconnections to norbeckd
  // so that the follower resumes after it; the newest entry of any kind.
  std::string history_id_;
  std::uint64_t taken_seq_ = 0;
  bool history_followed_ = false;  // since the bridge started
  nlohmann::json last_history_entry_;
  bool follower_stop_ = false;

  // Constant after construction.
  std::string control_path_;  // norbeckd's control socket
  bool may_use_service_ = true;

  std::thread device_thread_;
};

}  // namespace norbeck_mqtt
