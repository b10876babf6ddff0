// Test helpers for norbeck-mqtt: Debian's mosquitto broker on a free
// loopback port with a configuration of the test's own, and a subscriber
// (libmosquitto, its own network thread) that records every message.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service_process.h"
#include "wait.h"

namespace norbeck::testing {

// A loopback port nobody listens on at the moment of asking.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// mosquitto on 127.0.0.1:<port>, with its persistence (sessions and queued
// messages survive a restart) in the test's directory.  With a user, only
// that user and password are let in.
class Broker {
 public:
  // program: mosquitto; passwd_program: mosquitto_passwd (for a user).
  // listener_options: lines for the listener (TLS files, ...).
  Broker(const TempDir& dir, const std::string& program, const std::string& passwd_program,
         const std::string& user = "", const std::string& password = "",
         const std::string& listener_options = "")
      : program_(program), port_(free_port()) {
    config_ = dir / "broker.conf";
    log_ = dir / "broker.log";
    const std::string data = dir / "broker-data/";
    ::mkdir(data.c_str(), 0700);
    std::string text = "listener " + std::to_string(port_) + " 127.0.0.1\n" + listener_options +
                       "persistence true\npersistence_location " + data + "\n" +
                       "log_dest stderr\nlog_type all\n";
    // Run as root, mosquitto changes to the user named here.
    if (const passwd* pw = ::getpwuid(::geteuid()))
      text += std::string("user ") + pw->pw_name + "\n";
    if (user.empty()) {
      text += "allow_anonymous true\n";
    } else {
      const std::string passwords = dir / "broker-passwords";
      ChildProgram make({passwd_program, "-b", "-c", passwords, user, password}, false,
                        dir / "mosquitto_passwd.log");
      if (make.wait() != 0) throw std::runtime_error("mosquitto_passwd failed");
      ::chmod(passwords.c_str(), 0600);
      text += "allow_anonymous false\npassword_file " + passwords + "\n";
    }
    TempDir::write_file(config_, text);
    start();
  }
  ~Broker() { stop(); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void start() {
    child_ = std::make_unique<ChildProgram>(std::vector<std::string>{program_, "-c", config_},
                                            false, log_);
    if (!wait_until([&] { return port_accepts(port_) || child_->ended(); },
                    std::chrono::seconds(20)) ||
        child_->ended()) {
      throw std::runtime_error("mosquitto did not start: " + read_file(log_));
    }
  }
  // SIGTERM: mosquitto saves its persistence and exits.
  void stop() {
    if (!child_) return;
    child_->signal(SIGTERM);
    child_->wait();
    child_.reset();
  }
  int port() const { return port_; }
  std::string log() const { return read_file(log_); }

 private:
  std::string program_, config_, log_;
  int port_;
  std::unique_ptr<ChildProgram> child_;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retain = false;
};

// A client that subscribes to `topic` (QoS 1) and records what comes.  A
// persistent one (clean session off, fixed id) gets at reconnection what
// was published while it was away, even across a broker restart.
class Subscriber {
 public:
  struct Tls {
    std::string ca_file, cert_file, key_file;
  };
  Subscriber(int port, const std::string& topic, const std::string& id = "",
             const std::string& user = "", const std::string& password = "",
             const std::optional<Tls>& tls = std::nullopt)
      : topic_(topic) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), id.empty(), this);
    if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
    if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    if (tls) {
      mosquitto_tls_set(mosq_, tls->ca_file.c_str(), nullptr, tls->cert_file.c_str(),
                        tls->key_file.c_str(), nullptr);
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      auto* s = static_cast<Subscriber*>(self);
      if (rc == 0) mosquitto_subscribe(m, nullptr, s->topic_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<Subscriber*>(self);
      const std::lock_guard<std::mutex> lock(s->mutex_);
      ++s->subscriptions_;
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<Subscriber*>(self);
      Message msg;
      msg.topic = m->topic;
      if (m->payloadlen > 0)
        msg.payload.assign(static_cast<const char*>(m->payload),
                           static_cast<std::size_t>(m->payloadlen));
      msg.retain = m->retain;
      const std::lock_guard<std::mutex> lock(s->mutex_);
      s->messages_.push_back(std::move(msg));
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw std::runtime_error("the test's subscriber cannot connect to port " +
                               std::to_string(port));
    }
    if (!wait_subscribed(1)) throw std::runtime_error("the test's subscriber did not subscribe");
  }
  ~Subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits until the broker has confirmed `n` subscriptions in all (one per
  // connection).
  bool wait_subscribed(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until(
        [&] {
          const std::lock_guard<std::mutex> lock(mutex_);
          return subscriptions_ >= n;
        },
        limit);
  }
  void publish(const std::string& topic, const std::string& payload, bool retain = false) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
  }
  std::vector<Message> messages() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<Message> on(const std::string& topic) const {
    std::vector<Message> out;
    for (const Message& m : messages()) {
      if (m.topic == topic) out.push_back(m);
    }
    return out;
  }
  // Waits for a message on `topic` that `match` accepts; returns it.
  std::optional<Message> wait_for(const std::string& topic,
                                  const std::function<bool(const Message&)>& match,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<Message> found;
    wait_until(
        [&] {
          for (const Message& m : on(topic)) {
            if (match(m)) {
              found = m;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  std::optional<Message> wait_for(const std::string& topic, const std::string& payload,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for(
        topic, [&](const Message& m) { return m.payload == payload; }, limit);
  }

 private:
  std::string topic_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  int subscriptions_ = 0;
};

}  // namespace norbeck::testing
