// `events --follow` from the library's callbacks on Windows: the callbacks
// fill a bounded queue and set a Windows event; the loop waits on it and on
// the interruption event with WaitForMultipleObjects (Windows has no
// poll() for these).
#include <Norbeck.h>
#include <windows.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "event_follow.h"
#include "interruption_wait.h"
#include "win32_error.h"

namespace norbeck::cli {
namespace {

using norbeck::model::EventKind;
using norbeck::model::QueuedEvent;

// The events between the callbacks (the library's notification thread) and
// the loop, numbered 1, 2, ... in arrival order; beyond kEventCapacity the
// oldest are dropped and counted.  `ready` (manual reset) is set while
// events wait.
class CallbackQueue {
 public:
  CallbackQueue() : ready_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  HANDLE ready() const { return ready_; }

  void put(EventKind kind, std::uint32_t code) {
    QueuedEvent q;
    q.time = std::chrono::system_clock::now();
    q.event = norbeck::model::resolve(kind, code);
    const std::lock_guard<std::mutex> lock(mutex_);
    q.seq = next_seq_++;
    q.order = q.seq;
    events_.push_back(q);
    while (events_.size() > kEventCapacity) {
      events_.pop_front();
      ++dropped_;
    }
    ::SetEvent(ready_);
  }

  bool take(QueuedEvent& event) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (events_.empty()) {
      ::ResetEvent(ready_);
      return false;
    }
    event = events_.front();
    events_.pop_front();
    if (events_.empty()) ::ResetEvent(ready_);
    return true;
  }

  std::uint64_t dropped() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  HANDLE ready_;
  mutable std::mutex mutex_;
  std::deque<QueuedEvent> events_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t dropped_ = 0;
};

// Made once and outlives main(): a callback thread may still run while the
// process ends.
std::atomic<CallbackQueue*> g_queue{nullptr};

extern "C" void on_shutdown_event(std::uint32_t code) {
  g_queue.load()->put(EventKind::kShutdown, code);
}
extern "C" void on_alarm_event(std::uint32_t code) { g_queue.load()->put(EventKind::kAlarm, code); }

}  // namespace

int follow_library_events(const Context& ctx, long count, double timeout_s) {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): lives until the process ends
  auto* queue = new CallbackQueue();
  if (queue->ready() == nullptr) {
    return ctx.fail({kExitInternal, "CreateEvent: " + win32_error_text(::GetLastError())});
  }
  g_queue.store(queue);
  RegisterCallBackFunction(on_shutdown_event, on_alarm_event);
  Connection conn;
  if (auto f = conn.open()) {
    RegisterCallBackFunction(nullptr, nullptr);
    return ctx.fail(*f);
  }
  ctx.note("watching events on " + conn.route_text() + "; Ctrl-C stops");
  const auto deadline = deadline_of(timeout_s);
  long printed = 0;
  int code = kExitOk;
  DropWarning library_drops("the library", "its queue of waiting events", GetDroppedEventCount());
  DropWarning own_drops("norbeckctl",
                        "its queue of " + std::to_string(kEventCapacity) + " waiting events", 0);
  const HANDLE interrupt = interruption_event();
  for (;;) {
    QueuedEvent e;
    while ((count <= 0 || printed < count) && queue->take(e)) {
      print_json(event_json(e));
      ++printed;
    }
    library_drops.check(GetDroppedEventCount(), false);
    own_drops.check(queue->dropped(), false);
    if (count > 0 && printed >= count) break;
    const int wait = left_ms(deadline);
    if (wait == 0) break;
    const HANDLE waits[2] = {queue->ready(), interrupt};
    const DWORD r = ::WaitForMultipleObjects(interrupt != nullptr ? 2U : 1U, waits, FALSE,
                                             wait < 0 ? INFINITE : static_cast<DWORD>(wait));
    if (r == WAIT_FAILED) {
      code = ctx.fail(
          {kExitInternal, "WaitForMultipleObjects: " + win32_error_text(::GetLastError())});
      break;
    }
    if (r == WAIT_OBJECT_0 + 1) {
      code = kExitInterrupted;
      break;
    }
  }
  RegisterCallBackFunction(nullptr, nullptr);
  library_drops.check(GetDroppedEventCount(), true);
  own_drops.check(queue->dropped(), true);
  return code;
}

}  // namespace norbeck::cli
