// Request arbitration: one transaction on the MCU line at a time, taken in
// round robin from the clients' queues and, after the last client, from the
// service's own requests (submit()), so that none of them can keep the
// others off the line.  A request that waited more than kRequestMaxAge is
// dropped unsent; a transaction the MCU does not answer within
// kReplyTimeout is given up.  Frames from the line go where they belong:
// the reply to whoever asked, an event to every client and to the event
// listeners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "clients.h"
#include "event_loop.h"
#include "mcu_line.h"
#include "mcu_requests.h"
#include "service_context.h"

namespace norbeckd {

class Arbiter : public McuRequests {
 public:
  Arbiter(norbeck::daemon::EventLoop& loop, McuLine& line, Clients& clients, Counters& counters);
  ~Arbiter() override;
  Arbiter(const Arbiter&) = delete;
  Arbiter& operator=(const Arbiter&) = delete;

  // McuRequests.
  void submit(std::uint8_t cls, std::uint8_t cmd, std::vector<std::uint8_t> data,
              ReplyHandler done) override;
  using McuRequests::submit;
  bool link_up() const override { return line_.up(); }
  void on_event(EventListener fn) override { event_listeners_.push_back(std::move(fn)); }
  void on_link(LinkListener fn) override { link_listeners_.push_back(std::move(fn)); }

  // From the line: a frame that decodes; the link opened or closed (a
  // transaction on it, and the service's queued requests, fail then).
  void line_frame(const WireFrames& frames);
  void line_changed(bool up);
  // From the clients: the client at `index` is about to go.
  void client_dropping(std::size_t index);
  // Schedules the end of this turn's work: drop the clients that are done,
  // start the next transaction, send the clients' output.
  void wake();

 private:
  struct Transaction {
    std::uint64_t client;  // kInternal: done is the requester
    std::uint8_t cls, cmd;
    ReplyHandler done;
  };
  struct Internal {
    std::vector<std::uint8_t> wire;
    std::uint8_t cls, cmd;
    Clock::time_point arrived;
    ReplyHandler done;
  };
  // The client id of the service's own requests; clients count from 1.
  static constexpr std::uint64_t kInternal = 0;

  void end_of_turn();
  void start_transaction(Clock::time_point now);
  bool start_internal(Clock::time_point now);
  void begin(Transaction t, std::vector<std::uint8_t> wire, Clock::time_point now);
  void end_transaction();
  void timed_out();
  void finish(ReplyHandler done, int status, std::vector<std::uint8_t> data = {});
  void fail_internal(int status);

  norbeck::daemon::EventLoop& loop_;
  McuLine& line_;
  Clients& clients_;
  Counters& counters_;
  std::unique_ptr<Transaction> txn_;
  norbeck::daemon::EventLoop::TimerId deadline_timer_ = 0;
  // Round robin over the clients and, after the last of them, the internal
  // requests: where the search for a request starts (clients_.size() is the
  // internal requests' turn).
  std::size_t next_turn_ = 0;
  bool woken_ = false;
  std::deque<Internal> internal_;
  std::vector<EventListener> event_listeners_;
  std::vector<LinkListener> link_listeners_;
};

}  // namespace norbeckd
