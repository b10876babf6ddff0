// Norbeck.dll on Windows (or Wine): what only Windows has.  The port names,
// the line settings, the time-critical receiver, exclusive use of the port
// between processes, the BIOS version from WMI, and the loss of the line.
// The cases both platforms share are the conformance suite
// (tests/conformance/conformance_suite.cpp), linked into the same program;
// conformance_main.cpp runs both against the simulator.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "conformance.h"
#include "timing.h"
#include "win_checks.h"

namespace norbeck::wintest {

using conformance::set_port_variable;
using conformance::sim;
using conformance::wait_until;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using norbeck::testing::kEventWait;
using norbeck::testing::kLoadMargin;
using norbeck::testing::ms;

// ---------------------------------------------------------------------------
// Port names and line settings.

TEST(PortNames, DefaultCom5AndTheNamesOfNorbeckPort) {
  struct Case {
    const char* variable;  // nullptr: unset
    int32_t expected;
  };
  const Case cases[] = {
      {nullptr, NORBECK_SUCCESS},  // "COM5"
      {"", NORBECK_SUCCESS},       // empty counts as unset
      {"COM5", NORBECK_SUCCESS},
      {"\\\\.\\COM5", NORBECK_SUCCESS},
      {"COM9", NORBECK_ERR_NOT_CONNECTED},
      {"\\\\.\\COM9", NORBECK_ERR_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    set_port_variable(c.variable);
    EXPECT_EQ(Connect(), c.expected) << (c.variable ? c.variable : "(unset)");
    if (c.expected == NORBECK_SUCCESS) {
      int32_t v = -1;
      EXPECT_EQ(GetMCUVersion(&v), NORBECK_SUCCESS) << (c.variable ? c.variable : "(unset)");
    }
    Disconnect();
  }
  set_port_variable(nullptr);
}

TEST(LineSettings, ConnectSets115200EightNoneOneWithoutParityCheck) {
  if (!under_wine())
    GTEST_SKIP() << "needs a second handle on COM5, which Windows refuses (not shared)";
  // Leave the line in another state first.
  HANDLE h =
      ::CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(::GetCommState(h, &dcb));
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fParity = TRUE;
  ASSERT_TRUE(::SetCommState(h, &dcb));
  ::CloseHandle(h);

  ASSERT_EQ(Connect(), NORBECK_SUCCESS);
  h = ::CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB now{};
  now.DCBlength = sizeof now;
  ASSERT_TRUE(::GetCommState(h, &now));
  ::CloseHandle(h);
  Disconnect();
  EXPECT_EQ(now.BaudRate, static_cast<DWORD>(CBR_115200));
  EXPECT_EQ(now.ByteSize, 8);
  EXPECT_EQ(now.Parity, NOPARITY);
  EXPECT_EQ(now.StopBits, ONESTOPBIT);
  // Wine reads fParity back as 0 whatever was set, and DTR and RTS as
  // enabled on a pseudo-terminal (it has no modem lines): only Windows
  // reports what the library set.
  if (!under_wine()) {
    EXPECT_EQ(now.fParity, 0u);
    EXPECT_EQ(now.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(now.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
  }
}

// ---------------------------------------------------------------------------
// Connected to the simulator (the suite's fixture: a fresh MCU, connected).

class LibraryTest : public conformance::Conformance {};

std::atomic<int> g_shutdowns{0};
std::atomic<int> g_callback_priority{0};

void note_priority(uint32_t) {
  g_callback_priority = ::GetThreadPriority(::GetCurrentThread());
  ++g_shutdowns;
}

TEST_F(LibraryTest, CallbacksDoNotRunAtTheReceiversPriority) {
  g_shutdowns = 0;
  g_callback_priority = THREAD_PRIORITY_TIME_CRITICAL;
  RegisterCallBackFunction(note_priority, nullptr);
  sim().send_event(0x02, 1);
  ASSERT_TRUE(wait_until([] { return g_shutdowns == 1; }, kEventWait));
  EXPECT_NE(g_callback_priority.load(), THREAD_PRIORITY_TIME_CRITICAL);
}

TEST_F(LibraryTest, AnotherProcessCannotConnectWhileThePortIsHeld) {
  if (under_wine())
    GTEST_SKIP() << "Wine does not enforce share mode 0: a second open of COM5 succeeds";
  auto probe = [] {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string cmd = "\"" + this_program() + "\" --connect-probe";
    if (!::CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return -1000;
    ::WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<int>(code);
  };
  EXPECT_EQ(probe(), 100 + NORBECK_ERR_NOT_CONNECTED);
  Disconnect();
  EXPECT_EQ(probe(), 100 + NORBECK_SUCCESS);
}

// ---- BIOS version ----

struct ComThread {
  // Runs fn on a new thread, inside CoInitializeEx(mode) when mode >= 0.
  static void run(int mode, const std::function<void()>& fn) {
    std::thread([&] {
      HRESULT hr = S_OK;
      if (mode >= 0) hr = ::CoInitializeEx(nullptr, static_cast<DWORD>(mode));
      fn();
      if (mode >= 0 && SUCCEEDED(hr)) ::CoUninitialize();
    }).join();
  }
};

TEST(BiosVersion, WmiAnswersAndBothFunctionsAgree) {
  char narrow[64];
  std::memset(narrow, 'x', sizeof narrow);
  ASSERT_EQ(Get_BIOS_Version(narrow, sizeof narrow), 1);
  wchar_t wide[64];
  ASSERT_EQ(Get_BIOS_Version_W(wide, 64), 1);
  if (under_wine()) {
    // Wine's MSSMBios_RawSMBiosTables has no SmbiosMajorVersion and a null
    // SMBiosData: the read succeeds without table data, the walk finds an
    // empty version.
    EXPECT_STREQ(narrow, "");
    EXPECT_STREQ(wide, L"");
  } else {
    wchar_t expected[64] = {};
    ::MultiByteToWideChar(CP_ACP, 0, narrow, -1, expected, 64);
    EXPECT_STREQ(wide, expected);
  }
}

TEST(BiosVersion, BufferLimits) {
  char narrow[64];
  std::memset(narrow, 'x', sizeof narrow);
  EXPECT_EQ(Get_BIOS_Version(nullptr, 32), 0);
  EXPECT_EQ(Get_BIOS_Version(narrow, 0), 0);
  EXPECT_EQ(narrow[0], 'x');
  const int ok = Get_BIOS_Version(narrow, sizeof narrow);
  ASSERT_EQ(ok, 1);
  const std::size_t len = std::strlen(narrow);
  // Exactly fitting works; one byte less fails with an empty text.
  char exact[64];
  EXPECT_EQ(Get_BIOS_Version(exact, static_cast<int32_t>(len + 1)), 1);
  EXPECT_STREQ(exact, narrow);
  if (len > 0) {
    std::memset(exact, 'x', sizeof exact);
    EXPECT_EQ(Get_BIOS_Version(exact, static_cast<int32_t>(len)), 0);
    EXPECT_STREQ(exact, "");
  }
  wchar_t wide[64];
  std::fill(wide, wide + 64, L'x');
  EXPECT_EQ(Get_BIOS_Version_W(nullptr, 32), 0);
  EXPECT_EQ(Get_BIOS_Version_W(wide, static_cast<uint32_t>(len)),
            0);  // capacity = length: not written
  EXPECT_EQ(wide[0], L'x');
  EXPECT_EQ(Get_BIOS_Version_W(wide, static_cast<uint32_t>(len + 1)), 1);
  EXPECT_EQ(wide[len], L'\0');
}

TEST(BiosVersion, SingleThreadedApartmentGetsZeroAndComIsLeftAsFound) {
  int narrow_result = -1, wide_result = -1;
  ComThread::run(COINIT_APARTMENTTHREADED, [&] {
    char narrow[32];
    wchar_t wide[32];
    narrow_result = Get_BIOS_Version(narrow, 32);
    wide_result = Get_BIOS_Version_W(wide, 32);
  });
  EXPECT_EQ(narrow_result, 0);
  EXPECT_EQ(wide_result, 0);

  // A thread outside COM: the call leaves COM uninitialised again, so the
  // thread can enter a single-threaded apartment afterwards.
  HRESULT after = E_FAIL;
  ComThread::run(-1, [&] {
    char narrow[32];
    narrow_result = Get_BIOS_Version(narrow, 32);
    after = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(after)) ::CoUninitialize();
  });
  EXPECT_EQ(narrow_result, 1);
  EXPECT_EQ(after, S_OK);

  // A thread already in the multithreaded apartment: the call's own
  // initialisation is matched by exactly one CoUninitialize.
  ComThread::run(-1, [&] {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    wchar_t wide[32];
    wide_result = Get_BIOS_Version_W(wide, 32);
    const HRESULT still_mta = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(still_mta)) ::CoUninitialize();
    EXPECT_EQ(still_mta, RPC_E_CHANGED_MODE);
    ::CoUninitialize();
    after = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(after)) ::CoUninitialize();
  });
  EXPECT_EQ(wide_result, 1);
  EXPECT_EQ(after, S_OK);
}

TEST_F(LibraryTest, BiosVersionIsTheSameWithAConnectionOpen) {
  char connected[64] = {};
  ASSERT_EQ(Get_BIOS_Version(connected, sizeof connected), 1);
  Disconnect();
  char alone[64] = {};
  ASSERT_EQ(Get_BIOS_Version(alone, sizeof alone), 1);
  EXPECT_STREQ(connected, alone);
  EXPECT_TRUE(sim().received_bytes().empty());  // nothing went to the MCU
}

// ---- Last: the MCU's line goes away, and the simulator with it ----
// Registered by register_port_loss_test() from main, after every other test.

class PortLoss : public LibraryTest {
 public:
  void TestBody() override;
};

void PortLoss::TestBody() {
  int32_t v = -1;
  ASSERT_EQ(GetMCUVersion(&v), 1);
  sim().hang_up();  // the simulator ends: its pseudo-terminal is gone
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const int32_t r = GetMCUVersion(&v);
    EXPECT_TRUE(r == NORBECK_ERR_WRITE || r == NORBECK_ERR_TIMEOUT) << r;
    EXPECT_LT(ms(Clock::now() - start), ms(1000ms + kLoadMargin)) << "ms for a call on a lost line";
  }
  // The receiver sleeps until Disconnect: little CPU while the line is dead.
  const double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(process_cpu_seconds() - cpu0, 0.1);
  const auto start = Clock::now();
  Disconnect();
  EXPECT_LT(ms(Clock::now() - start), ms(kLoadMargin)) << "ms for Disconnect on a lost line";
  EXPECT_EQ(Connect(), NORBECK_ERR_NOT_CONNECTED);  // COM5 is gone with it
}

}  // namespace

void register_port_loss_test() {
  ::testing::RegisterTest("PortLoss", "CallsFailWithoutSpinningAndDisconnectIsQuick", nullptr,
                          nullptr, __FILE__, __LINE__,
                          []() -> LibraryTest* { return new PortLoss; });
}

}  // namespace norbeck::wintest
