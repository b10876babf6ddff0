// The daemons' event loop: what it calls, in which order, what a callback
// may change under it, and that an idle loop does not wake up.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "event_loop.h"
#include "start_up.h"
#include "timing.h"

namespace {

using norbeck::daemon::EventLoop;
using namespace std::chrono_literals;

// A pipe whose ends close with the test.
struct Pipe {
  std::array<int, 2> fd{-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fd.data(), O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    for (const int f : fd)
      if (f >= 0) ::close(f);
  }
  int read_end() const { return fd[0]; }
  void put(char c) const { ASSERT_EQ(::write(fd[1], &c, 1), 1); }
  void drain() const {
    char buf[64];
    while (::read(fd[0], buf, sizeof buf) > 0) {
    }
  }
};

// Turns until done() or a bound far above what a busy machine needs; false
// when the bound passed first.
template <typename Done>
bool turn_until(EventLoop& loop, Done done) {
  const auto end = std::chrono::steady_clock::now() + 20 * norbeck::testing::kLoadMargin;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!loop.turn(100ms)) return false;
  }
  return true;
}

TEST(EventLoop, IdleLoopSleepsWithoutTimeOut) {
  EventLoop loop;
  Pipe p;
  ASSERT_TRUE(loop.watch(p.read_end(), [] {}));
  EXPECT_EQ(loop.next_timeout(), -1);
  const EventLoop::TimerId id = loop.after(10s, [] {});
  EXPECT_GT(loop.next_timeout(), 9000);
  EXPECT_LE(loop.next_timeout(), 10000);
  loop.cancel(id);
  EXPECT_EQ(loop.next_timeout(), -1);
  loop.defer([] {});
  EXPECT_EQ(loop.next_timeout(), 0);
}

TEST(EventLoop, TimersRunInTimeOrderAndThoseDueTogetherInTheOrderSet) {
  EventLoop loop;
  std::string order;
  const auto base = EventLoop::Clock::now();
  loop.at(base + 30ms, [&] { order += 'c'; });
  loop.at(base + 10ms, [&] { order += 'a'; });
  loop.at(base + 20ms, [&] { order += 'b'; });
  loop.at(base + 20ms, [&] { order += 'B'; });
  loop.at(base - 1s, [&] { order += '0'; });  // already past: the first turn
  ASSERT_TRUE(turn_until(loop, [&] { return order.size() == 5; }));
  EXPECT_EQ(order, "0abBc");
  // None ran before its time.
  EXPECT_GE(EventLoop::Clock::now(), base + 30ms);
  EXPECT_EQ(loop.timer_count(), 0U);
}

TEST(EventLoop, CallbacksMayChangeWhatTheLoopWaitsFor) {
  EventLoop loop;
  Pipe a, b;
  std::vector<std::string> calls;
  EventLoop::TimerId later = 0;
  // a's callback removes b's watch and cancels a timer due in the same
  // turn; neither is called afterwards.  It also removes itself.
  ASSERT_TRUE(loop.watch(a.read_end(), [&] {
    calls.emplace_back("a");
    a.drain();
    loop.unwatch(b.read_end());
    loop.cancel(later);
    loop.unwatch(a.read_end());
    loop.defer([&] { calls.emplace_back("deferred"); });
  }));
  ASSERT_TRUE(loop.watch(b.read_end(), [&] { calls.emplace_back("b"); }));
  later = loop.at(EventLoop::Clock::now(), [&] { calls.emplace_back("timer"); });
  a.put('x');
  b.put('y');
  ASSERT_TRUE(loop.turn(norbeck::testing::kLoadMargin));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "deferred"}));
  EXPECT_EQ(loop.watch_count(), 0U);
  // A timer that sets another for now: that one runs on the next turn, so
  // a timer cannot hold the loop.
  int runs = 0;
  loop.at(EventLoop::Clock::now(), [&] {
    ++runs;
    loop.at(EventLoop::Clock::now(), [&] { ++runs; });
  });
  ASSERT_TRUE(loop.turn(0ms));
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(loop.turn(0ms));
  EXPECT_EQ(runs, 2);
}

TEST(EventLoop, AskedEventsDecideEachTurn) {
  EventLoop loop;
  Pipe p;
  bool want_write = false;
  int writable = 0;
  ASSERT_TRUE(loop.watch_events(
      p.fd[1], [&] { return static_cast<short>(want_write ? POLLOUT : 0); },
      [&](short revents) {
        if (revents & POLLOUT) ++writable;
      }));
  ASSERT_TRUE(loop.turn(0ms));
  EXPECT_EQ(writable, 0) << "a watch that asks for nothing is not called";
  want_write = true;
  ASSERT_TRUE(loop.turn(0ms));
  EXPECT_EQ(writable, 1);
}

TEST(EventLoop, RefusesWhatItCannotWatch) {
  EventLoop loop;
  Pipe p;
  const struct {
    const char* name;
    int fd;
    int error;
  } cases[] = {{"negative descriptor", -1, EBADF}, {"already watched", p.read_end(), EEXIST}};
  ASSERT_TRUE(loop.watch(p.read_end(), [] {}));
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_FALSE(loop.watch(c.fd, [] {})) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  // The timer bound.
  for (std::size_t k = 0; k < EventLoop::kMaxTimers; ++k) ASSERT_NE(loop.after(1h, [] {}), 0U);
  errno = 0;
  EXPECT_EQ(loop.after(1h, [] {}), 0U);
  EXPECT_EQ(errno, EMFILE);
}

TEST(EventLoop, SignalsAndChildrenArriveThroughTheLoop) {
  ASSERT_TRUE(norbeck::daemon::block_signals({SIGUSR1}));
  EventLoop loop;
  std::vector<int> signals;
  ASSERT_TRUE(loop.on_signals({SIGUSR1}, [&](int signo) {
    signals.push_back(signo);
    loop.stop();
  }));
  // To this thread, which has it blocked and reads the signalfd.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(signals, std::vector<int>{SIGUSR1});

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(7);
  bool ended = false;
  if (!loop.watch_child(child, [&] { ended = true; })) {
    (void)::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "no pidfd on this kernel";
  }
  EXPECT_TRUE(turn_until(loop, [&] { return ended; }));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // The child's watch is gone with its end.
  EXPECT_EQ(loop.watch_count(), 1U);  // the signalfd
}

}  // namespace
