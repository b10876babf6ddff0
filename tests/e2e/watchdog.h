// Watchdog for tests whose failure mode is a hang: a thread that aborts the
// test program with a message naming what was still running when the bound
// passed, so a deadlock becomes a failure instead of a stuck test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace norbeck::testing {

class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds bound) : what_(std::move(what)) {
    thread_ = std::thread([this, bound] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, bound, [this] { return done_; })) {
        std::fprintf(stderr,
                     "watchdog: %s did not end within %lld s (deadlock or hang); aborting\n",
                     what_.c_str(), static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace norbeck::testing
