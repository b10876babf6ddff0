// The service's Windows event loop and HandleStream (daemon_support/platform/
// win32), under Wine or Windows: timers in order, deferred work, work posted
// from other threads, overlapped I/O through the completion port, a named
// pipe pair driven through HandleStream both ways (a large write, the end of
// stream, close() with a read pending, a stream destroyed in its callback),
// watches of an event and of a process, and that an idle loop sleeps.
//
//   norbeck_windows_event_loop_tests.exe [gtest options]
//   norbeck_windows_event_loop_tests.exe --exit-after MS CODE   (the child)
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "byte_stream.h"
#include "event_loop.h"
#include "handle_stream.h"

namespace {

using norbeck::daemon::ByteStream;
using norbeck::daemon::EventLoop;
using norbeck::daemon::HandleStream;
using namespace std::chrono_literals;

// Bound of a wait for something bound to happen: Wine on a loaded machine
// can take seconds to start a thread or deliver a completion.
constexpr auto kPatience = 60s;

template <typename Done>
bool turn_until(EventLoop& loop, Done done) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!loop.turn(200ms)) return false;
  }
  return true;
}

// A closed handle on leaving the scope.
struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE handle = nullptr) : h(handle) {}
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE release() {
    HANDLE r = h;
    h = nullptr;
    return r;
  }
};

std::wstring unique_pipe_name() {
  static int n = 0;
  return L"\\\\.\\pipe\\norbeck-loop-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++n);
}

// Both ends of a named pipe, overlapped and attached to the loop; the server
// end connected through the loop (ConnectNamedPipe with an Overlapped).
struct PipePair {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
};

PipePair make_pipe_pair(EventLoop& loop) {
  PipePair p;
  const std::wstring name = unique_pipe_name();
  Handle server(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024,
      64 * 1024, 0, nullptr));
  EXPECT_NE(server.h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(loop.attach(server.h)) << GetLastError();
  EventLoop::Overlapped connect;
  DWORD connect_error = 1;
  bool connected = false;
  connect.done = [&](DWORD error, DWORD) {
    connect_error = error;
    connected = true;
  };
  const BOOL at_once = ConnectNamedPipe(server.h, &connect.ov);
  const DWORD started = GetLastError();
  EXPECT_TRUE(!at_once && started == ERROR_IO_PENDING) << started;
  Handle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr));
  EXPECT_NE(client.h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(loop.attach(client.h)) << GetLastError();
  EXPECT_TRUE(turn_until(loop, [&] { return connected; }));
  EXPECT_EQ(connect_error, 0U);
  p.server = server.release();
  p.client = client.release();
  return p;
}

struct Seen {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> closed;
  int drained = 0;
  std::size_t largest = 0;  // of the pieces handed over
  ByteStream::Handlers handlers() {
    return {[this](const std::uint8_t* d, std::size_t n) {
              EXPECT_GT(n, 0U);
              EXPECT_LE(n, ByteStream::kReadChunk);
              if (n > largest) largest = n;
              bytes.insert(bytes.end(), d, d + n);
            },
            [this](const std::string& why) { closed.push_back(why); }, [this] { ++drained; }};
  }
};

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  return v;
}

TEST(WindowsEventLoop, TimersRunInOrderAndDeferredWorkAtTheEndOfTheTurn) {
  EventLoop loop;
  ASSERT_TRUE(loop.valid());
  // Timers in their order whatever turns they fall into (a late turn under
  // load runs several); b's deferred work at the end of b's own turn.
  std::string ran;
  int turns = 0;
  int turn_of_b = -1;
  int turn_of_d = -2;
  loop.after(60ms, [&] { ran += 'c'; });
  loop.after(20ms, [&] { ran += 'a'; });
  const EventLoop::TimerId cancelled = loop.after(40ms, [&] { ran += 'x'; });
  loop.after(40ms, [&] {
    ran += 'b';
    turn_of_b = turns;
    loop.defer([&] { turn_of_d = turns; });
  });
  loop.cancel(cancelled);
  EXPECT_EQ(loop.timer_count(), 3U);
  EXPECT_GE(loop.next_timeout(), 0);
  EXPECT_LE(loop.next_timeout(), 20);
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (ran.size() < 3 && std::chrono::steady_clock::now() < end) {
    ++turns;
    ASSERT_TRUE(loop.turn(200ms));
  }
  EXPECT_EQ(ran, "abc");
  EXPECT_EQ(turn_of_d, turn_of_b);
  EXPECT_EQ(loop.timer_count(), 0U);
  // A defer outside the loop runs on the next turn, which does not sleep.
  loop.defer([&] { ran += 'e'; });
  EXPECT_EQ(loop.next_timeout(), 0);
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(ran, "abce");
}

TEST(WindowsEventLoop, PostedWorkRunsInTheLoopThreadInOrderAndWakesIt) {
  EventLoop loop;
  const DWORD loop_thread = GetCurrentThreadId();
  constexpr int kPerThread = 200;
  std::vector<int> order[2];
  int wrong_thread = 0;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        while (!loop.post([&, t, i] {
          order[t].push_back(i);
          if (GetCurrentThreadId() != loop_thread) ++wrong_thread;
        })) {
          std::this_thread::sleep_for(1ms);  // beyond the bound: the loop catches up
        }
      }
    });
  }
  go = true;
  // The loop sleeps without a time-out: only the posts wake it.
  EXPECT_EQ(loop.next_timeout(), -1);
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while ((order[0].size() + order[1].size()) < 2 * kPerThread &&
         std::chrono::steady_clock::now() < end)
    ASSERT_TRUE(loop.turn(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)));
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong_thread, 0);
  for (const auto& o : order) {
    ASSERT_EQ(o.size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(o[static_cast<std::size_t>(i)], i);
  }

  // The bound: kMaxPosted waiting, the next refused until the loop ran them.
  int ran = 0;
  for (std::size_t i = 0; i < EventLoop::kMaxPosted; ++i) ASSERT_TRUE(loop.post([&] { ++ran; }));
  EXPECT_FALSE(loop.post([&] { ++ran; }));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  ASSERT_TRUE(turn_until(loop, [&] { return ran == static_cast<int>(EventLoop::kMaxPosted); }));
  EXPECT_TRUE(loop.post([&] { loop.stop(); }));
  EXPECT_EQ(loop.run(), 0);  // stopped by the posted function
}

TEST(WindowsEventLoop, OverlappedOperationsCompleteThroughThePort) {
  EventLoop loop;
  const PipePair pp = make_pipe_pair(loop);
  Handle server(pp.server);
  Handle client(pp.client);
  struct Result {
    int calls = 0;
    DWORD error = 0;
    DWORD bytes = 0;
  };
  auto op_for = [](Result& r) {
    auto op = std::make_unique<EventLoop::Overlapped>();
    op->done = [&r](DWORD error, DWORD bytes) {
      ++r.calls;
      r.error = error;
      r.bytes = bytes;
    };
    return op;
  };
  char buf[16];
  // A read that completes at once (the bytes are there) still comes through
  // the port, once, in the loop's turn and not before.
  Result written;
  auto write_op = op_for(written);
  const char text[] = "hello";
  const BOOL w = WriteFile(client.h, text, 5, nullptr, &write_op->ov);
  ASSERT_TRUE(w || GetLastError() == ERROR_IO_PENDING) << GetLastError();
  ASSERT_TRUE(turn_until(loop, [&] { return written.calls > 0; }));
  Result read;
  auto read_op = op_for(read);
  const BOOL r = ReadFile(server.h, buf, sizeof buf, nullptr, &read_op->ov);
  ASSERT_TRUE(r || GetLastError() == ERROR_IO_PENDING) << GetLastError();
  EXPECT_EQ(read.calls, 0);
  ASSERT_TRUE(turn_until(loop, [&] { return read.calls > 0; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.turn(20ms));
  EXPECT_EQ(written.calls, 1);
  EXPECT_EQ(written.error, 0U);
  EXPECT_EQ(written.bytes, 5U);
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(read.error, 0U);
  EXPECT_EQ(std::string(buf, read.bytes), "hello");

  // A pending read cancelled: ERROR_OPERATION_ABORTED.
  Result cancelled;
  auto cancel_op = op_for(cancelled);
  ASSERT_FALSE(ReadFile(server.h, buf, sizeof buf, nullptr, &cancel_op->ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(CancelIoEx(server.h, &cancel_op->ov)) << GetLastError();
  ASSERT_TRUE(turn_until(loop, [&] { return cancelled.calls > 0; }));
  EXPECT_EQ(cancelled.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(cancelled.bytes, 0U);

  // A pending read whose other end goes: ERROR_BROKEN_PIPE.
  Result broken;
  auto broken_op = op_for(broken);
  ASSERT_FALSE(ReadFile(server.h, buf, sizeof buf, nullptr, &broken_op->ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  CloseHandle(client.release());
  ASSERT_TRUE(turn_until(loop, [&] { return broken.calls > 0; }));
  EXPECT_EQ(broken.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(WindowsEventLoop, PipeStreamsCarryBytesBothWaysAndEndOnce) {
  EventLoop loop;
  const PipePair pp = make_pipe_pair(loop);
  // The server reads a byte at a time, as a COM port with no read time-outs
  // is read.
  auto server = std::make_unique<HandleStream>(loop, pp.server, 1);
  auto client = std::make_unique<HandleStream>(loop, pp.client);
  Seen s;
  Seen c;
  server->start(s.handlers());
  client->start(c.handlers());
  // Far more than the pipe's buffer: written in order as the reader takes it.
  const std::vector<std::uint8_t> big = pattern(3 << 20);
  const std::vector<std::uint8_t> small = pattern(1000);
  server->write(big.data(), big.size() / 2);
  server->write(big.data() + big.size() / 2, big.size() - big.size() / 2);
  client->write(small.data(), small.size());
  EXPECT_GT(server->unsent(), 0U);
  ASSERT_TRUE(turn_until(
      loop, [&] { return c.bytes.size() >= big.size() && s.bytes.size() >= small.size(); }));
  EXPECT_TRUE(c.bytes == big);
  EXPECT_TRUE(s.bytes == small);
  EXPECT_EQ(s.largest, 1U);
  EXPECT_GT(c.largest, 1U);
  EXPECT_EQ(server->unsent(), 0U);
  EXPECT_GE(s.drained, 1);

  // The client goes: the server's stream ends once, with the end of stream.
  client->close();
  EXPECT_FALSE(client->is_open());
  EXPECT_EQ(client->handle(), INVALID_HANDLE_VALUE);
  ASSERT_TRUE(turn_until(loop, [&] { return !s.closed.empty(); }));
  EXPECT_EQ(s.closed, std::vector<std::string>{"end of stream"});
  EXPECT_FALSE(server->is_open());
  server->write(small.data(), small.size());  // ignored once closed
  EXPECT_EQ(server->unsent(), 0U);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.turn(20ms));
  EXPECT_EQ(s.closed.size(), 1U);
  EXPECT_TRUE(c.closed.empty());  // closed by its owner: no callback
}

TEST(WindowsEventLoop, CloseWithAReadPendingCallsNothing) {
  // Closed from outside, destroyed at once, closed and destroyed from inside
  // its own callback: the cancelled read's completion finds nothing to call
  // and frees the stream's buffers only then.
  for (const int how : {0, 1, 2}) {
    SCOPED_TRACE(how);
    EventLoop loop;
    const PipePair pp = make_pipe_pair(loop);
    auto server = std::make_unique<HandleStream>(loop, pp.server);
    auto client = std::make_unique<HandleStream>(loop, pp.client);
    int calls = 0;
    server->start({[&](const std::uint8_t*, std::size_t) {
                     ++calls;
                     if (how == 2) server.reset();
                   },
                   [&](const std::string&) { ++calls; }, [&] { ++calls; }});
    client->start({});
    ASSERT_TRUE(loop.turn(20ms));  // the read is pending now
    if (how == 0) server->close();
    if (how == 1) server.reset();
    const std::vector<std::uint8_t> bytes = pattern(100);
    client->write(bytes.data(), bytes.size());
    if (how == 2) {
      ASSERT_TRUE(turn_until(loop, [&] { return calls > 0; }));
    }
    const int before = calls;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.turn(20ms));
    EXPECT_EQ(calls, before);
    EXPECT_EQ(calls, how == 2 ? 1 : 0);
    client.reset();
  }
}

TEST(WindowsEventLoop, PausedStreamHoldsWhatCameUntilResumed) {
  EventLoop loop;
  const PipePair pp = make_pipe_pair(loop);
  HandleStream server(loop, pp.server);
  HandleStream client(loop, pp.client);
  Seen s;
  server.start(s.handlers());
  client.start({});
  server.pause_reading(true);
  const std::vector<std::uint8_t> bytes = pattern(3 * ByteStream::kReadChunk);
  client.write(bytes.data(), bytes.size());
  ASSERT_TRUE(turn_until(loop, [&] { return client.unsent() == 0; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.turn(20ms));
  EXPECT_TRUE(s.bytes.empty());
  client.close();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.turn(20ms));
  EXPECT_TRUE(s.closed.empty());  // the end waits behind the bytes
  server.pause_reading(false);
  ASSERT_TRUE(turn_until(loop, [&] { return !s.closed.empty(); }));
  EXPECT_TRUE(s.bytes == bytes);
  EXPECT_EQ(s.closed, std::vector<std::string>{"end of stream"});
}

TEST(WindowsEventLoop, WatchedEventIsReportedEachTimeItIsSet) {
  EventLoop loop;
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));  // auto-reset
  int signalled = 0;
  ASSERT_TRUE(loop.watch(event.h, [&] { ++signalled; }));
  EXPECT_FALSE(loop.watch(event.h, [] {}));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(loop.watch_count(), 1U);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(SetEvent(event.h));
    ASSERT_TRUE(turn_until(loop, [&] { return signalled == i; }));
  }
  // Set from another thread while the loop sleeps without a time-out.
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    SetEvent(event.h);
  });
  ASSERT_TRUE(turn_until(loop, [&] { return signalled == 4; }));
  setter.join();
  loop.unwatch(event.h);
  EXPECT_EQ(loop.watch_count(), 0U);
  ASSERT_TRUE(SetEvent(event.h));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.turn(20ms));
  EXPECT_EQ(signalled, 4);
  loop.unwatch(event.h);  // unknown now: ignored
}

TEST(WindowsEventLoop, WatchedProcessIsReportedOnceWhenItEnds) {
  EventLoop loop;
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0U);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --exit-after 100 7";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi))
      << GetLastError();
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  int ended = 0;
  ASSERT_TRUE(loop.watch(process.h, [&] { ++ended; }));
  ASSERT_TRUE(turn_until(loop, [&] { return ended > 0; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.turn(20ms));
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(loop.watch_count(), 0U);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.h, &code));
  EXPECT_EQ(code, 7U);
}

TEST(WindowsEventLoop, IdleLoopSleepsUntilItsLimit) {
  // A pending read, a watched event and no timer: nothing is due, the loop
  // would sleep for good; with a limit it returns having called nothing.
  EventLoop loop;
  const PipePair pp = make_pipe_pair(loop);
  HandleStream server(loop, pp.server);
  HandleStream client(loop, pp.client);
  int calls = 0;
  server.start({[&](const std::uint8_t*, std::size_t) { ++calls; },
                [&](const std::string&) { ++calls; }, [&] { ++calls; }});
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(loop.watch(event.h, [&] { ++calls; }));
  ASSERT_TRUE(loop.turn(0ms));
  EXPECT_EQ(loop.next_timeout(), -1);
  const std::uint64_t wakeups = loop.wakeups();
  constexpr auto kLimit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop.turn(kLimit));
  const auto slept = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(loop.wakeups(), wakeups + 1);
  // It slept the whole limit (less a tick of the system's clock), nothing
  // woke it early.
  EXPECT_GE(slept, kLimit - 20ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(slept).count();
}

TEST(WindowsEventLoop, RefusesWhatItCannotAttachOrWatch) {
  EventLoop loop;
  EXPECT_FALSE(loop.attach(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(loop.watch(nullptr, [] {}));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // A handle attached to a port cannot be attached to a second one.
  EventLoop other;
  const PipePair pp = make_pipe_pair(loop);
  EXPECT_FALSE(other.attach(pp.server));
  CloseHandle(pp.server);
  CloseHandle(pp.client);
}

}  // namespace

int main(int argc, char** argv) {
  // The child of the process watch: sleeps, then exits with the code given.
  if (argc == 4 && std::strcmp(argv[1], "--exit-after") == 0) {
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return std::atoi(argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
