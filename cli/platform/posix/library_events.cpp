// `events --follow` from the library's callbacks on POSIX: the callbacks
// fill the model's event queue, whose eventfd and the interruption pipe
// this waits on with poll().
#include <Norbeck.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "event_follow.h"
#include "interruption_wait.h"

namespace norbeck::cli {
namespace {

using norbeck::model::EventKind;
using norbeck::model::EventQueue;
using norbeck::model::QueuedEvent;

// The queue the library's callbacks (plain functions, no user data) fill.
// It is made once and outlives main(): a callback thread may still run
// while the process ends.
std::atomic<EventQueue*> g_queue{nullptr};

extern "C" void on_shutdown_event(std::uint32_t code) {
  g_queue.load()->put(EventKind::kShutdown, code);
}
extern "C" void on_alarm_event(std::uint32_t code) { g_queue.load()->put(EventKind::kAlarm, code); }

}  // namespace

int follow_library_events(const Context& ctx, long count, double timeout_s) {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): lives until the process ends
  EventQueue* queue = new EventQueue(kEventCapacity);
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
    pollfd fds[2] = {{queue->wake_fd(), POLLIN, 0}, {interruption_fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, wait);
    if (r < 0 && errno != EINTR) {
      code =
          ctx.fail({kExitInternal, std::string("poll: ") + std::generic_category().message(errno)});
      break;
    }
    if (fds[1].revents != 0) {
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
