// Connection: the open port plus the receiver thread that reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "events.h"
#include "port.h"
#include "reply_slots.h"

namespace norbeck {

enum class WriteOutcome { kNotOpen, kFailed, kWritten };

class Connection {
 public:
  Connection(PortProvider& provider, ReplySlots& slots, EventNotifier& events);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // connect() and disconnect() may be called from any thread, several at
  // once, and from event callbacks (which run on threads of their own, never
  // on the receiver): they take turns on the life-cycle lock, so the
  // receiver is started and joined by one caller at a time and joined once.
  // Neither waits for the request lock; a request waiting for its reply when
  // the port closes ends with -4 when its wait runs out.

  // Closes any open connection, opens the port and starts the receiver.
  // 1 connected, -1 the port could not be opened or configured, -5 the
  // receiver thread could not be started.
  std::int32_t connect();
  // Stops the receiver (woken at once) and closes the port.
  void disconnect();

  bool is_open() const;
  WriteOutcome write(const std::uint8_t* data, std::size_t len);

  // For tests and benchmarks: receiver wake-ups since connect and whether
  // the port has hung up.
  std::uint64_t receiver_wakeups() const { return wakeups_.load(); }
  bool hung_up() const { return hung_up_.load(); }

 private:
  void receiver_main(Port* port);
  void disconnect_locked();  // with life_mutex_ held

  PortProvider& provider_;
  ReplySlots& slots_;
  EventNotifier& events_;

  // Held for the whole of connect() and disconnect(): receiver_ and the
  // replacement of port_ belong to its holder.  Never taken by the receiver,
  // so joining the receiver with it held cannot deadlock.
  std::mutex life_mutex_;
  mutable std::mutex port_mutex_;  // port_ against concurrent writers
  std::unique_ptr<Port> port_;     // replaced only with both mutexes held
  std::thread receiver_;
  // The receiver reports that it runs through started_ and stops when
  // stop_ is set.  Two flags, so that a receiver that starts late can never
  // undo a stop that Disconnect has already asked for.
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> wakeups_{0};
  std::atomic<bool> hung_up_{false};
};

}  // namespace norbeck
