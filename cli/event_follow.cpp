/*
 * Shared helpers for following events. They turn a queued event into one JSON object, turn a
 * timeout in seconds into a deadline and then into the milliseconds left, and limit how often drop
 * warnings are printed.
 */
#include "event_follow.h"

#include <algorithm>
#include <cstdio>

#include "time_text.h"

namespace norbeck::cli {

nlohmann::json event_json(const norbeck::model::QueuedEvent& e) {
  return nlohmann::json{
      {"seq", e.seq},
      {"time", norbeck::model::rfc3339(e.time, norbeck::model::TimePrecision::kMilliseconds)},
      {"kind", norbeck::model::kind_name(e.event.kind)},
      {"code", e.event.code},
      {"reason",
       e.event.reason != nullptr ? nlohmann::json(e.event.reason) : nlohmann::json(nullptr)}};
}

int left_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *deadline - std::chrono::steady_clock::now())
                        .count();
  // Once the deadline has passed this gives 0, not a negative value. The cap of 2^30 ms keeps the
  // cast to int in range.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::optional<std::chrono::steady_clock::time_point> deadline_of(double seconds) {
  // A zero or negative timeout means no limit.
  if (seconds <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

void DropWarning::check(std::uint64_t dropped, bool last) {
  if (dropped <= seen_) return;
  const auto t = std::chrono::steady_clock::now();
  // A warning held back here leaves seen_ as it was, so its drops are counted in the next warning.
  // For example, seen 10 and dropped 15 within the second prints nothing, and dropped 20 later
  // reports 10.
  if (!last && t - warned_ < std::chrono::seconds(1)) return;
  std::fprintf(stderr,
               "norbeckctl: warning: %s dropped %llu events (%s was full); the events printed "
               "are not all the MCU sent\n",
               who_.c_str(), static_cast<unsigned long long>(dropped - seen_), queue_.c_str());
  seen_ = dropped;
  warned_ = t;
}

}  // namespace norbeck::cli
