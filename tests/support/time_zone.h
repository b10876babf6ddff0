// Test helper: the time zone (TZ) of the test process, and of the programs it
// starts, for the life of an object.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace norbeck::testing {

// Sets TZ on construction and puts the previous value (or its absence)
// back on destruction.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
      had_ = true;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace norbeck::testing
