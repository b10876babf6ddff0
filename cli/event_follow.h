// Following the MCU's events through the library's callbacks (`events
// --follow` without norbeckd): the parts both platforms share.  The wait
// for the callbacks and for an interruption is the platform's
// (platform/<os>/library_events.cpp: poll() on POSIX, a Windows event).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "event_queue.h"
#include "verbs.h"

namespace norbeck::cli {

// The events norbeckctl keeps between the library's callbacks and its
// output: as many as the library itself keeps waiting for their turn.
// Beyond that the oldest are dropped and counted (a warning says so).
constexpr std::size_t kEventCapacity = 4096;

// Prints the library's events as JSON Lines until `count` events (0: no
// limit), `timeout_s` seconds (0: no limit) or an interruption (130).
int follow_library_events(const Context& ctx, long count, double timeout_s);

// An event as one JSON Lines document.
nlohmann::json event_json(const norbeck::model::QueuedEvent& e);

// Milliseconds left until deadline (-1: none).
int left_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline);
std::optional<std::chrono::steady_clock::time_point> deadline_of(double seconds);

// Says on stderr (also with --quiet: events are missing) how many events
// `who` dropped since the last warning, at most once a second unless
// `last`.
class DropWarning {
 public:
  DropWarning(std::string who, std::string queue, std::uint64_t dropped)
      : who_(std::move(who)), queue_(std::move(queue)), seen_(dropped) {}
  void check(std::uint64_t dropped, bool last);

 private:
  std::string who_;
  std::string queue_;
  std::uint64_t seen_;
  std::chrono::steady_clock::time_point warned_{};
};

}  // namespace norbeck::cli
