// The descriptor port of the POSIX platform under both of its uses: the
// serial line (a pseudo-terminal here) and the service socket (one end of a
// socket pair).  Each case runs against both: bytes in and out, a wake-up
// ends a blocked read, the far end gone is a hang-up after which a read
// sleeps until woken (no spinning on a descriptor that stays readable), and
// a write the far end never takes fails within its time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "port.h"
#include "serial_line_posix.h"
#include "timing.h"
#include "wait.h"

namespace norbeck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::kLoadMargin;
using testing::ms;

enum class Kind { kSerial, kService };

// A port and the descriptor of its far end.
struct Line {
  std::unique_ptr<Port> port;
  int far = -1;
  ~Line() {
    port.reset();
    if (far >= 0) ::close(far);
  }
  void close_far() {
    ::close(far);
    far = -1;
  }
};

std::unique_ptr<Line> open_line(Kind kind) {
  auto line = std::make_unique<Line>();
  if (kind == Kind::kSerial) {
    line->far = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (line->far < 0 || ::grantpt(line->far) != 0 || ::unlockpt(line->far) != 0) return nullptr;
    const int fd = open_serial_line(::ptsname(line->far));
    if (fd < 0) return nullptr;
    line->port = make_serial_port(fd);
  } else {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
      return nullptr;
    line->far = pair[1];
    line->port = make_service_port(pair[0]);
  }
  return line->port ? std::move(line) : nullptr;
}

// CPU time of the calling thread.
std::chrono::microseconds thread_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

class FdPortTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    line_ = open_line(GetParam());
    ASSERT_TRUE(line_) << "cannot open the line";
  }
  Port& port() { return *line_->port; }
  std::unique_ptr<Line> line_;
};

TEST_P(FdPortTest, BytesPassBothWays) {
  const std::vector<std::uint8_t> in = {0xF1, 0x00, 0x02, 0x01, 0x05, 0x32, 0xF2};
  ASSERT_EQ(::write(line_->far, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  std::vector<std::uint8_t> got;
  while (got.size() < in.size()) {
    std::uint8_t buf[64];
    const ReadResult r = port().read(buf, sizeof buf);
    ASSERT_EQ(r.status, ReadStatus::kData);
    got.insert(got.end(), buf, buf + r.count);
  }
  EXPECT_EQ(got, in);

  const std::uint8_t out[] = {0xF1, 0x00, 0x02, 0x01, 0xAC, 0xF2};
  ASSERT_TRUE(port().write(out, sizeof out));
  std::uint8_t back[sizeof out] = {};
  EXPECT_EQ(::read(line_->far, back, sizeof back), static_cast<ssize_t>(sizeof out));
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + sizeof back),
            std::vector<std::uint8_t>(out, out + sizeof out));
}

TEST_P(FdPortTest, WakeEndsABlockedReadAndTheFarEndGoneIsAHangUpWithoutSpinning) {
  // A read blocked on a silent line ends when woken.
  auto idle = std::async(std::launch::async, [this] {
    std::uint8_t buf[16];
    return port().read(buf, sizeof buf).status;
  });
  port().wake();
  ASSERT_EQ(idle.wait_for(kLoadMargin), std::future_status::ready) << "read not woken";
  EXPECT_EQ(idle.get(), ReadStatus::kIdle);

  // The far end goes: one hang-up, then reads sleep until woken, although
  // the descriptor stays readable (end of file) for ever.
  line_->close_far();
  std::uint8_t buf[16];
  EXPECT_EQ(port().read(buf, sizeof buf).status, ReadStatus::kHungUp);
  std::atomic<bool> reading{false};
  auto asleep = std::async(std::launch::async, [this, &reading] {
    const auto cpu0 = thread_cpu();
    const auto start = Clock::now();
    reading = true;
    std::uint8_t b[16];
    const ReadStatus status = port().read(b, sizeof b).status;
    return std::make_tuple(status, Clock::now() - start, thread_cpu() - cpu0);
  });
  ASSERT_TRUE(testing::wait_until([&reading] { return reading.load(); }, kLoadMargin));
  EXPECT_EQ(asleep.wait_for(200ms), std::future_status::timeout) << "read returned at once";
  port().wake();
  ASSERT_EQ(asleep.wait_for(kLoadMargin), std::future_status::ready) << "read not woken";
  const auto [status, wall, cpu] = asleep.get();
  EXPECT_EQ(status, ReadStatus::kIdle);
  // A read that polled the dead descriptor would have used a good share of
  // the time (a twentieth still, on a machine busy many times over).
  EXPECT_LT(std::chrono::duration_cast<std::chrono::microseconds>(cpu).count() * 20,
            std::chrono::duration_cast<std::chrono::microseconds>(wall).count())
      << ms(cpu) << " ms of CPU while asleep for " << ms(wall) << " ms";
}

TEST_P(FdPortTest, AWriteTheFarEndNeverTakesFailsWithinItsTimeOut) {
  // Fill everything between here and the far end, which never reads.
  const std::vector<std::uint8_t> chunk(4096, 0x55);
  int writes = 0;
  auto start = Clock::now();
  bool ok = true;
  while (ok && writes < 4096) {
    start = Clock::now();
    ok = port().write(chunk.data(), chunk.size());
    ++writes;
  }
  ASSERT_FALSE(ok) << "the far end took " << writes << " writes of " << chunk.size() << " bytes";
  EXPECT_LT(ms(Clock::now() - start), ms(1500ms + kLoadMargin)) << "ms for the failed write";
}

INSTANTIATE_TEST_SUITE_P(SerialAndService, FdPortTest,
                         ::testing::Values(Kind::kSerial, Kind::kService),
                         [](const ::testing::TestParamInfo<Kind>& param_info) {
                           return std::string(param_info.param == Kind::kSerial ? "Serial"
                                                                                : "Service");
                         });

}  // namespace
}  // namespace norbeck
