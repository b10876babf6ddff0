// The broker connection: the client, each connection attempt on a thread
// of its own, the reconnect back-off (backoff.h), the session's set-up
// after a CONNACK (availability, subscriptions), the socket watched by the
// loop with the keepalive on a timer, and the orderly stop.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "bridge.h"
#include "bridge_shared.h"

namespace norbeck_mqtt {

using namespace detail;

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

bool Bridge::setup_client(std::string& error) {
  socket_closed();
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
  // The MQTT 5 form: a CONNACK may carry the broker's own keepalive.
  mosquitto_connect_v5_callback_set(mosq_, mosq_on_connect);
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

void Bridge::mosq_on_connect(mosquitto*, void* self, int rc, int, const mosquitto_property* props) {
  auto* b = static_cast<Bridge*>(self);
  // A broker that allows less than KeepAliveSec says so (Server Keep
  // Alive), and libmosquitto keeps to it: so does the keepalive timer.
  std::uint16_t server_keepalive = 0;
  if (mosquitto_property_read_int16(props, MQTT_PROP_SERVER_KEEP_ALIVE, &server_keepalive, false) !=
          nullptr &&
      server_keepalive > 0) {
    b->keepalive_s_ = server_keepalive;
    b->arm_keepalive(std::min(b->last_in_, b->last_out_) + std::chrono::seconds(server_keepalive));
  }
  b->on_connect(rc);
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
  last_out_ = Clock::now();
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
                   keepalive = config_.keepalive_s, wake_fd = wake_fd_] {
        const int rc = mosquitto_connect(mosq, host.c_str(), port, keepalive);
        attempt->rc = rc;
        if (rc != MOSQ_ERR_SUCCESS) attempt->error = mosq_error(rc);
        attempt->done.store(true, std::memory_order_release);
        detail::wake(wake_fd);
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
  socket_opened();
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
  socket_closed();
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
  reconnect_after(jittered_wait(backoff_s_, jitter_()));
  backoff_s_ = next_backoff(backoff_s_, config_.reconnect_max_s);
}

void Bridge::reconnect_after(Clock::duration wait) {
  loop_.cancel(reconnect_timer_);
  reconnect_timer_ = loop_.after(wait, [this] {
    reconnect_timer_ = 0;
    if (!socket_open_ && !attempt_) try_connect();
  });
}

void Bridge::connection_lost(const std::string& why) {
  const bool was_connected = connected_;
  socket_closed();
  connected_ = false;
  discovery_published_ = false;
  // The events not acknowledged go back to the front of the queue, in order.
  std::vector<Event> back;
  for (const auto& entry : inflight_) back.push_back(entry.second);
  inflight_.clear();
  if (!back.empty()) event_sink().queue.put_back(back);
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
    socket_closed();
    reconnect_after(Clock::duration::zero());
    return;
  }
  if (rc != 0) {
    const std::string why = std::string("the broker refused the connection: ") +
                            mosquitto_connack_string(rc) +
                            (config_.user.empty() ? "" : " (user " + config_.user + ")");
    if (why != last_failure_) log_.error(why);
    last_failure_ = why;
    notify_status(why);
    socket_closed();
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
    socket_closed();
    connected_ = false;
    mosquitto_disconnect(mosq_);
    (void)mosquitto_loop(mosq_, 100, 1);
  }
  socket_closed();
  connected_ = false;
  const std::size_t held = event_sink().queue.size() + inflight_.size();
  if (held > 0) {
    log_.warning(std::to_string(held) + " events not delivered to the broker at stop");
  }
}

void Bridge::socket_opened() {
  socket_open_ = true;
  const int fd = mosquitto_socket(mosq_);
  const bool watched = loop_.watch_events(
      fd,
      [this] { return static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)); },
      [this](short revents) { on_socket(revents); });
  if (!watched) {
    connection_lost("cannot watch the connection: " + errno_text(errno));
    return;
  }
  watched_socket_ = fd;
  last_in_ = last_out_ = Clock::now();
  keepalive_s_ = config_.keepalive_s;
  arm_keepalive(last_out_ + std::chrono::seconds(keepalive_s_));
}

void Bridge::socket_closed() {
  socket_open_ = false;
  if (watched_socket_ >= 0) loop_.unwatch(watched_socket_);
  watched_socket_ = -1;
  loop_.cancel(keepalive_timer_);
  keepalive_timer_ = 0;
}

void Bridge::on_socket(short revents) {
  events_stalled_ = false;
  int rc = MOSQ_ERR_SUCCESS;
  if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    rc = mosquitto_loop_read(mosq_, 1);
    last_in_ = Clock::now();
  }
  if (rc == MOSQ_ERR_SUCCESS && socket_open_ && mosquitto_want_write(mosq_)) {
    rc = mosquitto_loop_write(mosq_, 1);
    last_out_ = Clock::now();
  }
  if (rc == MOSQ_ERR_SUCCESS && socket_open_) rc = mosquitto_loop_misc(mosq_);
  if (rc != MOSQ_ERR_SUCCESS && socket_open_) {
    connection_lost(rc == MOSQ_ERR_CONN_LOST ? "connection lost" : mosq_error(rc));
  }
  after_io();
}

void Bridge::after_io() {
  if (just_connected_) {
    just_connected_ = false;
    if (connected_) after_connect();
  }
  if (connected_) {
    handle_incoming();
    publish_discovery_when_due();
    // What waited for the broker to catch up (kMaxUnacked).
    publish_state(false);
  } else {
    incoming_.clear();
  }
}

// libmosquitto counts the keepalive in whole seconds from the last packet
// each way: mosquitto_loop_misc() a second after it is due sends the
// PINGREQ, and ends a connection whose PINGRESP did not come in time.
void Bridge::arm_keepalive(Clock::time_point when) {
  loop_.cancel(keepalive_timer_);
  keepalive_timer_ = loop_.at(when + std::chrono::seconds(1), [this] {
    keepalive_timer_ = 0;
    on_keepalive();
  });
}

void Bridge::on_keepalive() {
  if (!socket_open_) return;
  const auto keepalive = std::chrono::seconds(keepalive_s_);
  const auto due = std::min(last_in_, last_out_) + keepalive;
  if (Clock::now() < due + std::chrono::seconds(1)) {
    arm_keepalive(due);  // traffic since: later
    return;
  }
  const int rc = mosquitto_loop_misc(mosq_);
  // A PINGREQ went out (or the connection ended); libmosquitto then counts
  // both ways from now, and waits one more keepalive for the PINGRESP.
  last_in_ = last_out_ = Clock::now();
  if (rc != MOSQ_ERR_SUCCESS) {
    if (socket_open_) {
      connection_lost(rc == MOSQ_ERR_CONN_LOST ? "connection lost" : mosq_error(rc));
    }
  } else {
    arm_keepalive(std::min(last_in_, last_out_) + keepalive);
  }
  after_io();
}

}  // namespace norbeck_mqtt
