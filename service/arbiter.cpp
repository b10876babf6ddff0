/*
 * Keeps at most one transaction on the MCU line and picks the next request round robin, first over
 * the clients' queues and then the internal queue. A reply is matched to that transaction by cls
 * and cmd, and event frames go to every client and every event listener. Internal requesters learn
 * the outcome through finish(): 1 with the reply's data, -4 when the request expired or timed out,
 * -1 when the link is down or the frame could not be encoded.
 */
#include "arbiter.h"

#include <utility>

#include "events.h"
#include "frame_codec.h"

namespace norbeckd {

Arbiter::Arbiter(norbeck::daemon::EventLoop& loop, McuLine& line, Clients& clients,
                 Counters& counters)
    : loop_(loop), line_(line), clients_(clients), counters_(counters) {}

Arbiter::~Arbiter() { loop_.cancel(deadline_timer_); }

void Arbiter::wake() {
  // Several wakes in one turn collapse into a single deferred end_of_turn().
  if (woken_) return;
  woken_ = true;
  loop_.defer([this] {
    woken_ = false;
    end_of_turn();
  });
}

void Arbiter::end_of_turn() {
  // Reaping before the next start and again after flushing drops clients that finish during either
  // step.
  clients_.reap();
  start_transaction(Clock::now());
  clients_.flush_all();
  clients_.reap();
}

void Arbiter::client_dropping(std::size_t index) {
  // Keeps next_turn_ on the same client after the erase shifts the indices: with next_turn_ 3,
  // dropping index 1 makes it 2.
  if (next_turn_ > index) --next_turn_;
}

// ---------------------------------------------------------------------------
// Transactions.

void Arbiter::start_transaction(Clock::time_point now) {
  if (txn_ || !line_.up() || !line_.idle()) return;
  const std::size_t n = clients_.size();
  // After clients leave, next_turn_ may point past the end; n itself is the internal slot and
  // stays valid.
  if (next_turn_ > n) next_turn_ = 0;
  if (n == 0 && internal_.empty()) return;
  // Slots 0..n-1 are the clients, slot n the service's own requests.
  for (std::size_t k = 0; k <= n; ++k) {
    // With n 2 and next_turn_ 1, the visit order is 1, 2 (internal), 0.
    const std::size_t i = (next_turn_ + k) % (n + 1);
    if (i == n) {
      if (start_internal(now)) {
        // After an internal request, the clients' turn starts over at 0.
        next_turn_ = 0;
        return;
      }
      continue;
    }
    Clients::Client& c = clients_[i];
    while (!c.queue.empty() && now - c.queue.front().arrived > kRequestMaxAge) {
      c.queue.pop_front();
      ++c.expired;
      ++counters_.expired;
    }
    if (c.queue.empty()) continue;
    Clients::Pending p = std::move(c.queue.front());
    c.queue.pop_front();
    // The next search starts just after the client that was served.
    next_turn_ = i + 1;
    begin(Transaction{c.id, p.cls, p.cmd, nullptr}, std::move(p.wire), now);
    return;
  }
}

bool Arbiter::start_internal(Clock::time_point now) {
  while (!internal_.empty() && now - internal_.front().arrived > kRequestMaxAge) {
    finish(std::move(internal_.front().done), -4);
    internal_.pop_front();
    ++counters_.expired;
  }
  if (internal_.empty()) return false;
  Internal r = std::move(internal_.front());
  internal_.pop_front();
  begin(Transaction{kInternal, r.cls, r.cmd, std::move(r.done)}, std::move(r.wire), now);
  return true;
}

void Arbiter::begin(Transaction t, std::vector<std::uint8_t> wire, Clock::time_point now) {
  txn_ = std::make_unique<Transaction>(std::move(t));
  deadline_timer_ = loop_.at(now + kReplyTimeout, [this] {
    deadline_timer_ = 0;
    timed_out();
  });
  ++counters_.requests_sent;
  line_.send(std::move(wire));
}

void Arbiter::end_transaction() {
  loop_.cancel(deadline_timer_);
  deadline_timer_ = 0;
  txn_.reset();
  wake();
}

void Arbiter::timed_out() {
  if (!txn_) return;
  ++counters_.timeouts;
  // A client gets nothing on a timeout; only an internal requester is told, with -4.
  if (txn_->client == kInternal) finish(std::move(txn_->done), -4);
  end_transaction();
}

void Arbiter::line_frame(const WireFrames& frames) {
  const norbeck::DecodedFrame& f = frames.frame();
  // Frames whose lead is not zero never match an event or a reply.
  if (f.lead != 0x00) {
    ++counters_.unmatched_frames;
    return;
  }
  if (f.cls == norbeck::kClassEvent) {
    ++counters_.events;
    clients_.send_to_all(frames.wire());
    // Acted on only when the library would take it for an event.
    const std::optional<norbeck::McuEvent> event = norbeck::decode_event(f.cmd, f.data, f.data_len);
    if (event && !event_listeners_.empty()) {
      // A copy: a listener may add listeners.
      const auto listeners = event_listeners_;
      for (const auto& fn : listeners) fn(*event);
    }
    return;
  }
  // A frame that arrives with no open transaction, or with another cls or cmd, is counted as
  // unmatched.
  if (txn_ && f.cls == txn_->cls && f.cmd == txn_->cmd) {
    ++counters_.replies;
    if (txn_->client == kInternal) {
      finish(std::move(txn_->done), 1, std::vector<std::uint8_t>(f.data, f.data + f.data_len));
    } else if (Clients::Client* c = clients_.find(txn_->client)) {
      (void)clients_.send_to(*c, frames.wire());
    }
    // If the client has gone, its reply is dropped, but the transaction still ends.
    end_transaction();
    return;
  }
  ++counters_.unmatched_frames;
}

void Arbiter::line_changed(bool up) {
  if (!up) {
    // A transaction on the line has lost its reply; a client times out, an
    // internal requester learns it at once.
    if (txn_ && txn_->client == kInternal) finish(std::move(txn_->done), -1);
    if (txn_) end_transaction();
    fail_internal(-1);
  } else {
    wake();
  }
  const auto listeners = link_listeners_;
  for (const auto& fn : listeners) fn(up);
}

// ---------------------------------------------------------------------------
// The service's own requests.

void Arbiter::submit(std::uint8_t cls, std::uint8_t cmd, std::vector<std::uint8_t> data,
                     ReplyHandler done) {
  std::uint8_t wire[norbeck::kSendBufferSize];
  const std::size_t len = norbeck::encode_frame(cls, cmd, data.data(), data.size(), wire);
  // When the link is down, the request is not queued at all.
  if (len == 0 || !line_.up()) {
    // Too long to send is a caller's mistake no line can answer.
    finish(std::move(done), -1);
    return;
  }
  internal_.push_back(Internal{std::vector<std::uint8_t>(wire, wire + len), cls, cmd, Clock::now(),
                               std::move(done)});
  wake();
}

void Arbiter::finish(ReplyHandler done, int status, std::vector<std::uint8_t> data) {
  if (!done) return;
  (void)loop_.at(Clock::now(),
                 [done = std::move(done), status, data = std::move(data)] { done(status, data); });
}

void Arbiter::fail_internal(int status) {
  std::deque<Internal> queued;
  // internal_ is emptied before any handler is posted.
  queued.swap(internal_);
  for (Internal& r : queued) finish(std::move(r.done), status);
}

}  // namespace norbeckd
