// Waiting for a condition in a test: the one polling loop every test uses.
// Platform-free (also built for Windows).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace norbeck::testing {

// Polls done() every millisecond until it holds or limit passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace norbeck::testing
