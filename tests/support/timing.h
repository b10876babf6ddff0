// Bounds on waits in tests.  A test may check that a wait ends within the
// time the library promises plus a margin; the margin covers the scheduling
// of the woken thread on a loaded two-core machine (and the slowdown under
// the sanitizers), so the check holds there too.  Durations are printed as
// numbers of milliseconds.
#pragma once

#include <chrono>

namespace norbeck::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedBuild = true;
#  else
constexpr bool kSanitizedBuild = false;
#  endif
#else
constexpr bool kSanitizedBuild = false;
#endif

// Scheduling margin added to a promised bound.
constexpr std::chrono::milliseconds kLoadMargin{kSanitizedBuild ? 2000 : 1000};

// Limit of a wait for something that is bound to happen but has no promised
// time, such as an event reaching its callback: the wait ends as soon as it
// happens, so the limit only ends a test that would otherwise hang.  It is
// long because a loaded machine can take seconds to start a thread (under
// Wine with both cores busy, events took more than 2 s to reach callbacks).
constexpr std::chrono::milliseconds kEventWait{10000};

// A duration as a number of whole milliseconds, for messages.
template <class Rep, class Period>
long long ms(std::chrono::duration<Rep, Period> d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace norbeck::testing
