#include "connection.h"

#include <chrono>
#include <system_error>

#include "receiver.h"

namespace norbeck {
namespace {
// How long connect() waits for the receiver thread to report that it runs.
constexpr std::chrono::milliseconds kStartHandshake{5000};
}  // namespace

Connection::Connection(PortProvider& provider, ReplySlots& slots, EventNotifier& events)
    : provider_(provider), slots_(slots), events_(events) {}

Connection::~Connection() { disconnect(); }

std::int32_t Connection::connect() {
  disconnect();

  std::unique_ptr<Port> port = provider_.open();
  if (!port) return -1;
  Port* raw = port.get();
  {
    std::lock_guard<std::mutex> lock(port_mutex_);
    port_ = std::move(port);
  }
  hung_up_.store(false);
  wakeups_.store(0);
  started_.store(false);
  stop_.store(false);
  try {
    receiver_ = std::thread(&Connection::receiver_main, this, raw);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(port_mutex_);
    port_.reset();
    return -5;
  }

  // Start handshake: the receiver reports as its first action.  A receiver
  // that never reports still leaves the connection open.
  std::unique_lock<std::mutex> lock(start_mutex_);
  start_cv_.wait_for(lock, kStartHandshake, [this] { return started_.load(); });
  return 1;
}

void Connection::disconnect() {
  if (receiver_.joinable()) {
    stop_.store(true);
    {
      std::lock_guard<std::mutex> lock(port_mutex_);
      if (port_) port_->wake();
    }
    receiver_.join();
  }
  std::lock_guard<std::mutex> lock(port_mutex_);
  port_.reset();
}

bool Connection::is_open() const {
  std::lock_guard<std::mutex> lock(port_mutex_);
  return port_ != nullptr;
}

WriteOutcome Connection::write(const std::uint8_t* data, std::size_t len) {
  std::lock_guard<std::mutex> lock(port_mutex_);
  if (!port_) return WriteOutcome::kNotOpen;
  return port_->write(data, len) ? WriteOutcome::kWritten : WriteOutcome::kFailed;
}

void Connection::receiver_main(Port* port) {
  provider_.raise_receiver_priority();
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    started_.store(true);
  }
  start_cv_.notify_all();

  Receiver receiver(slots_, events_);
  std::uint8_t buf[kMaxFrameBytes];
  while (!stop_.load()) {
    const ReadResult r = port->read(buf, sizeof buf);
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    if (r.status == ReadStatus::kData) {
      receiver.consume(buf, r.count);
    } else if (r.status == ReadStatus::kHungUp) {
      hung_up_.store(true);
    }
  }
}

}  // namespace norbeck
