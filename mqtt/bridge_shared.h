// What the bridge's files (bridge.cpp, session.cpp, publishing.cpp,
// events.cpp, incoming.cpp, device.cpp) share: the bounds, the event sink
// the library's callbacks fill, and two small helpers.  Not for anyone else.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "event_payload.h"
#include "log.h"

namespace norbeck_mqtt::detail {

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

// Where the library's callbacks and the history follower put events: the
// model's bounded queue.  Made once and never freed: a callback thread may
// still be starting when the process ends, and must find it.
struct EventSink {
  EventQueue queue;
  // False while the events come from norbeckd's history: the library's
  // (the same events, when it goes through norbeckd) are then not taken.
  std::atomic<bool> library_events{true};
  explicit EventSink(std::size_t capacity) : queue(capacity) {}
};
// The sink, made by the first call with `capacity` (throws
// std::system_error when its eventfd cannot be made).
EventSink& event_sink(std::size_t capacity = 1);
// The library's callbacks, which put into the sink.
void on_shutdown_event(std::uint32_t code);
void on_alarm_event(std::uint32_t code);

inline std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// errno must be read on the thread of the call that failed.
inline std::string mosq_error(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return errno_text(errno);
  return mosquitto_strerror(rc);
}

// Wakes the loop that reads the eventfd `fd`.
void wake(int fd);

}  // namespace norbeck_mqtt::detail
