// Keeps every core busy while an object lives: one spinning thread per core
// (at least two), stopped and joined when the object goes, on every path out
// of a test (a failed ASSERT included).  For tests that must hold on a
// machine whose cores are taken by other work.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace norbeck::testing {

class BusyCores {
 public:
  BusyCores() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~BusyCores() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  std::size_t count() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};  // keeps the loop from being optimised away
  std::vector<std::thread> threads_;
};

}  // namespace norbeck::testing
