// FdStream, the ByteStream over a non-blocking descriptor: bytes both ways
// in order (a large write that must wait for the reader), the end of stream
// and write errors reported once and from the loop, close() and destruction
// from inside a callback, and pausing.  Over a socket pair (recv/send) and
// over a pseudo-terminal (read/write), as a client socket and a serial line
// use it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event_loop.h"
#include "fd_stream.h"
#include "timing.h"

namespace {

using norbeck::daemon::ByteStream;
using norbeck::daemon::EventLoop;
using norbeck::daemon::FdStream;
using namespace std::chrono_literals;

template <typename Done>
bool turn_until(EventLoop& loop, Done done) {
  const auto end = std::chrono::steady_clock::now() + 20 * norbeck::testing::kLoadMargin;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!loop.turn(100ms)) return false;
  }
  return true;
}

// What a stream's handlers saw.
struct Seen {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> closed;
  int drained = 0;
  ByteStream::Handlers handlers() {
    return {[this](const std::uint8_t* d, std::size_t n) {
              EXPECT_GT(n, 0U);
              EXPECT_LE(n, ByteStream::kReadChunk);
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

// Two connected streams: a socket pair, or two pipes (one each way).
struct Pair {
  std::unique_ptr<FdStream> a;
  std::unique_ptr<FdStream> b;
};

Pair socket_pair(EventLoop& loop) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  return {
      std::make_unique<FdStream>(loop, sv[0], FdStream::socket_read(), FdStream::socket_write()),
      std::make_unique<FdStream>(loop, sv[1], FdStream::socket_read(), FdStream::socket_write())};
}

// A pseudo-terminal, raw both ways: a serial line as the MCU's line is one.
Pair pty_pair(EventLoop& loop) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(slave, 0);
  termios t{};
  EXPECT_EQ(::tcgetattr(slave, &t), 0);
  ::cfmakeraw(&t);
  EXPECT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  return {std::make_unique<FdStream>(loop, master), std::make_unique<FdStream>(loop, slave)};
}

struct Kind {
  const char* name;
  Pair (*make)(EventLoop&);
  // What the first stream hears when the second closes.
  const char* end;
};
// A socket reads 0 at its end; a pseudo-terminal's master fails with EIO
// once the slave is closed.
const Kind kKinds[] = {{"socket pair", socket_pair, "end of stream"},
                       {"pseudo-terminal", pty_pair, "read failed: Input/output error"}};

TEST(FdStream, CarriesBytesBothWaysInOrderAndEndsOnce) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    EventLoop loop;
    Pair p = kind.make(loop);
    Seen a;
    Seen b;
    p.a->start(a.handlers());
    p.b->start(b.handlers());
    // More than any socket or pipe buffer holds: the rest waits for POLLOUT.
    const std::vector<std::uint8_t> big = pattern(4 << 20);
    p.a->write(big.data(), big.size());
    EXPECT_GT(p.a->unsent(), 0U);
    const std::vector<std::uint8_t> small = pattern(100);
    p.b->write(small.data(), small.size());
    ASSERT_TRUE(turn_until(
        loop, [&] { return b.bytes.size() == big.size() && a.bytes.size() == small.size(); }));
    EXPECT_EQ(b.bytes, big);
    EXPECT_EQ(a.bytes, small);
    EXPECT_EQ(p.a->unsent(), 0U);
    EXPECT_EQ(a.drained, 1);  // the big write had to wait; the small one did not
    EXPECT_EQ(b.drained, 0);

    // The other end closes: the end of stream, once, and the stream is closed.
    p.b->close();
    EXPECT_FALSE(p.b->is_open());
    EXPECT_EQ(p.b->fd(), -1);
    ASSERT_TRUE(turn_until(loop, [&] { return !a.closed.empty(); }));
    EXPECT_EQ(a.closed, std::vector<std::string>{kind.end});
    EXPECT_FALSE(p.a->is_open());
    EXPECT_EQ(loop.watch_count(), 0U);
    p.a->write(small.data(), small.size());  // ignored once closed
    EXPECT_EQ(p.a->unsent(), 0U);
    (void)loop.turn(0ms);
    EXPECT_EQ(a.closed.size(), 1U);
    EXPECT_TRUE(b.closed.empty());  // closed by its owner: no callback
  }
}

TEST(FdStream, WriteErrorIsReportedFromTheLoop) {
  EventLoop loop;
  Pair p = socket_pair(loop);
  Seen a;
  p.a->start(a.handlers());
  p.b.reset();
  const std::vector<std::uint8_t> bytes = pattern(10);
  p.a->write(bytes.data(), bytes.size());
  EXPECT_TRUE(a.closed.empty());  // not from inside write()
  ASSERT_TRUE(turn_until(loop, [&] { return !a.closed.empty(); }));
  ASSERT_EQ(a.closed.size(), 1U);
  // Whichever comes first: the failed send or the end of stream.
  EXPECT_TRUE(a.closed[0].rfind("write failed: ", 0) == 0 || a.closed[0] == "end of stream")
      << a.closed[0];
  EXPECT_FALSE(p.a->is_open());
}

TEST(FdStream, CallbacksMayCloseOrDestroyTheStream) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed in received()" : "closed in received()");
    EventLoop loop;
    Pair p = socket_pair(loop);
    int received = 0;
    bool closed = false;
    p.a->start({[&](const std::uint8_t*, std::size_t) {
                  ++received;
                  if (destroy) {
                    p.a.reset();
                  } else {
                    p.a->close();
                  }
                },
                [&](const std::string&) { closed = true; },
                {}});
    p.b->start({});
    const std::vector<std::uint8_t> bytes = pattern(3 * ByteStream::kReadChunk);
    p.b->write(bytes.data(), bytes.size());
    p.b->close();
    ASSERT_TRUE(turn_until(loop, [&] { return received > 0; }));
    for (int i = 0; i < 5; ++i) (void)loop.turn(0ms);
    EXPECT_EQ(received, 1);
    EXPECT_FALSE(closed);
    EXPECT_EQ(loop.watch_count(), 0U);
  }
}

TEST(FdStream, PausedStreamReadsNothingUntilResumed) {
  EventLoop loop;
  Pair p = socket_pair(loop);
  Seen a;
  p.a->start(a.handlers());
  p.a->pause_reading(true);
  p.b->start({});
  const std::vector<std::uint8_t> bytes = pattern(100);
  p.b->write(bytes.data(), bytes.size());
  p.b->close();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.turn(10ms));
  EXPECT_TRUE(a.bytes.empty());
  EXPECT_TRUE(a.closed.empty());  // the end of stream waits behind the bytes
  p.a->pause_reading(false);
  ASSERT_TRUE(turn_until(loop, [&] { return !a.closed.empty(); }));
  EXPECT_EQ(a.bytes, bytes);
  EXPECT_EQ(a.closed, std::vector<std::string>{"end of stream"});
}

TEST(FdStream, ReadErrorNamesTheError) {
  // A descriptor that cannot be read (the write end of a pipe): EBADF.
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  ::close(fds[0]);  // the write end now polls as an error (POLLERR)
  FdStream s(loop, fds[1]);
  Seen seen;
  s.start(seen.handlers());
  ASSERT_TRUE(turn_until(loop, [&] { return !seen.closed.empty(); }));
  ASSERT_EQ(seen.closed.size(), 1U);
  EXPECT_EQ(seen.closed[0], "read failed: Bad file descriptor");
}

}  // namespace
