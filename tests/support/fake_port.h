// An in-memory port for tests of the core: what the library writes is
// recorded (and may be answered by a responder), what the test pushes is read
// by the receiver.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "port.h"

namespace norbeck::testing {

using Bytes = std::vector<std::uint8_t>;

class FakeLine {
 public:
  // Bytes for the receiver to read.
  void push(const Bytes& bytes) {
    {
      std::lock_guard<std::mutex> lock(m_);
      in_.insert(in_.end(), bytes.begin(), bytes.end());
    }
    cv_.notify_all();
  }
  // The device vanishes: reads report a hang-up, writes fail.
  void hang_up() {
    {
      std::lock_guard<std::mutex> lock(m_);
      hung_up_ = true;
      fail_writes_ = true;
    }
    cv_.notify_all();
  }
  void fail_writes(bool fail) {
    std::lock_guard<std::mutex> lock(m_);
    fail_writes_ = fail;
  }
  // Called (outside the line's lock) with every frame the library writes.
  void on_write(std::function<void(const Bytes&)> responder) {
    std::lock_guard<std::mutex> lock(m_);
    responder_ = std::move(responder);
  }
  std::vector<Bytes> writes() const {
    std::lock_guard<std::mutex> lock(m_);
    return writes_;
  }
  std::size_t reads_returned() const {
    std::lock_guard<std::mutex> lock(m_);
    return reads_returned_;
  }

  // Port side.
  ReadResult read(std::uint8_t* buf, std::size_t cap) {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      if (woken_) {
        woken_ = false;
        ++reads_returned_;
        return {ReadStatus::kIdle, 0};
      }
      if (!hung_up_ && !in_.empty()) {
        std::size_t n = 0;
        while (n < cap && !in_.empty()) {
          buf[n++] = in_.front();
          in_.pop_front();
        }
        ++reads_returned_;
        return {ReadStatus::kData, n};
      }
      if (hung_up_ && !hangup_reported_) {
        hangup_reported_ = true;
        ++reads_returned_;
        return {ReadStatus::kHungUp, 0};
      }
      cv_.wait(lock);
    }
  }
  bool write(const std::uint8_t* data, std::size_t len) {
    std::function<void(const Bytes&)> responder;
    Bytes frame(data, data + len);
    {
      std::lock_guard<std::mutex> lock(m_);
      if (fail_writes_) return false;
      writes_.push_back(frame);
      responder = responder_;
    }
    if (responder) responder(frame);
    return true;
  }
  void wake() {
    {
      std::lock_guard<std::mutex> lock(m_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> in_;
  std::vector<Bytes> writes_;
  std::function<void(const Bytes&)> responder_;
  bool woken_ = false;
  bool hung_up_ = false;
  bool hangup_reported_ = false;
  bool fail_writes_ = false;
  std::size_t reads_returned_ = 0;
};

class FakePort final : public Port {
 public:
  explicit FakePort(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}
  ReadResult read(std::uint8_t* buf, std::size_t cap) override { return line_->read(buf, cap); }
  bool write(const std::uint8_t* data, std::size_t len) override { return line_->write(data, len); }
  void wake() override { line_->wake(); }

 private:
  std::shared_ptr<FakeLine> line_;
};

class FakeProvider final : public PortProvider {
 public:
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  bool fail_open = false;
  int opens = 0;
  // Runs on the receiver thread before it reports that it runs.
  std::function<void()> on_receiver_start;

  void raise_receiver_priority() override {
    if (on_receiver_start) on_receiver_start();
  }

  std::unique_ptr<Port> open() override {
    ++opens;
    if (fail_open) return nullptr;
    return std::make_unique<FakePort>(line);
  }
};

}  // namespace norbeck::testing
