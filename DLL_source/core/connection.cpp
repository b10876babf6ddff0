#include "connection.h"

#include <chrono>
#include <system_error>

#include "receiver.h"
#include "sync.h"

namespace norbeck {
namespace {
// How long connect() waits for the receiver thread to report that it runs.
constexpr std::uint32_t kStartHandshakeMs = 5000;
}  // namespace

Connection::Connection(PortProvider& provider, ReplySlots& slots, EventNotifier& events)
    : provider_(provider), slots_(slots), events_(events) {}

Connection::~Connection() { disconnect(); }

std::int32_t Connection::connect() {
  std::lock_guard<std::mutex> life(life_mutex_);
  disconnect_locked();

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

  // Start handshake: the receiver reports as its first action.  The flag is
  // tested before the clock, so a running receiver ends the wait at once; the
  // tick difference is unsigned, so the counter's wrap-around does no harm.
  // A receiver that never reports still leaves the connection open.
  const std::uint32_t start = tick_ms();
  while (!started_.load()) {
    if (static_cast<std::uint32_t>(tick_ms() - start) > kStartHandshakeMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 1;
}

void Connection::disconnect() {
  std::lock_guard<std::mutex> life(life_mutex_);
  disconnect_locked();
}

void Connection::disconnect_locked() {
  if (receiver_.joinable()) {
    stop_.store(true);
    // port_ changes only under life_mutex_, which this thread holds, so the
    // wake-up needs no port_mutex_ (a write in progress may hold that for
    // its whole time-out).
    if (port_) port_->wake();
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
  started_.store(true);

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
