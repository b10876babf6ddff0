// The event log tab: lines, the 11-line cap, and events from library threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DialogConfigTab3.h"
#include "fakes.h"
#include "resource.h"

namespace norbeck_test {
namespace {

using norbeck_ui::CDialogConfigTab3;
using Strings = std::vector<std::string>;

// Builds the tab on the fakes, attaches the view and runs OnInitDialog, which registers both
// callbacks. The destructor frees the tab explicitly, first, while the device, window system and
// view it uses still exist.
class EventLog : public ::testing::Test {
 protected:
  EventLog() : tab(std::make_unique<CDialogConfigTab3>(device, windows)) {
    tab->AttachView(&view);
    tab->OnInitDialog();
  }
  ~EventLog() override { tab.reset(); }
  // Fires an event the way the library does: on a thread of its own.
  void Fire(bool shutdown, uint32_t code) {
    // Uses whichever callback is currently registered with the fake device. The join means the
    // callback has returned, but the line it posts waits until RunPosted.
    EventCallback cb = shutdown ? device.shutdown_cb() : device.alarm_cb();
    ASSERT_NE(cb, nullptr);
    std::thread([cb, code] { cb(code); }).join();
  }
  Strings Lines(int id) { return view.lists[id]; }

  FakeDevice device;
  FakeWindowSystem windows;
  FakeView view{IDD_DIALOG_CONFIG3};
  std::unique_ptr<CDialogConfigTab3> tab;
};

TEST_F(EventLog, RegistersBothCallbacksAtInitialisation) {
  EXPECT_EQ(device.Calls(), Strings{"RegisterCallBackFunction(f,f)"});
  EXPECT_EQ(device.shutdown_cb(), &norbeck_ui::OnShutdownEvent);
  EXPECT_EQ(device.alarm_cb(), &norbeck_ui::OnAlarmEvent);
}

struct LineCase {
  bool shutdown;
  uint32_t code;
  const char* line;
};

class EventLines : public EventLog, public ::testing::WithParamInterface<LineCase> {};

TEST_P(EventLines, FormatsTheLineIntoItsOwnListOnly) {
  const LineCase& c = GetParam();
  windows.SetLocalTime({14, 7, 9, 42});
  Fire(c.shutdown, c.code);
  // Firing alone must leave both lists empty, because appending happens only when the posted work
  // runs.
  EXPECT_TRUE(Lines(IDC_LIST_SHUTDOWN).empty() && Lines(IDC_LIST_ALARM).empty())
      << "lines reach the list on the user-interface thread";
  windows.RunPosted();
  EXPECT_EQ(Lines(c.shutdown ? IDC_LIST_SHUTDOWN : IDC_LIST_ALARM), Strings{c.line});
  EXPECT_TRUE(Lines(c.shutdown ? IDC_LIST_ALARM : IDC_LIST_SHUTDOWN).empty());
}

// Codes outside the known set give an empty line. Only the low 8 bits count, so 0x101 logs as 1,
// 0x100 as 0 (empty) and 0xFFFFFF02 as 2.
INSTANTIATE_TEST_SUITE_P(
    Codes, EventLines,
    ::testing::Values(LineCase{true, 1, "14:7:9:42 => Power Button Off"},
                      LineCase{true, 2, "14:7:9:42 => Input Voltage too Low Off"},
                      LineCase{true, 3, "14:7:9:42 => Input Voltage too High Off"},
                      LineCase{true, 6, "14:7:9:42 => Direct Power off"}, LineCase{true, 0, ""},
                      LineCase{true, 4, ""}, LineCase{true, 5, ""}, LineCase{true, 255, ""},
                      LineCase{true, 0x101, "14:7:9:42 => Power Button Off"},  // low 8 bits
                      LineCase{true, 0x100, ""}, LineCase{false, 1, "14:7:9:42 => Voltage too Low"},
                      LineCase{false, 2, "14:7:9:42 => Voltage too high"}, LineCase{false, 3, ""},
                      LineCase{false, 0, ""},
                      LineCase{false, 0xFFFFFF02u, "14:7:9:42 => Voltage too high"}),
    [](const ::testing::TestParamInfo<LineCase>& test) {
      // Names such as Shutdown_257 or Alarm_4294967042 stay distinct, because no two cases share
      // both the kind and the code.
      return std::string(test.param.shutdown ? "Shutdown_" : "Alarm_") +
             std::to_string(test.param.code);
    });

TEST_F(EventLog, TimeFieldsHaveNoLeadingZeros) {
  // Hour 9, minute 5, second 3 and the last field 7 are printed as plain decimals joined by
  // colons, with no zero padding.
  windows.SetLocalTime({9, 5, 3, 7});
  Fire(true, 6);
  windows.RunPosted();
  EXPECT_EQ(Lines(IDC_LIST_SHUTDOWN), Strings{"9:5:3:7 => Direct Power off"});
}

TEST_F(EventLog, AListKeepsTheNewestElevenLinesInOrderOfArrival) {
  for (int i = 0; i < 15; ++i) {
    windows.SetLocalTime({0, 0, 0, i});
    Fire(true, i == 4 ? 4 : 1);  // one empty line, which counts too
    windows.RunPosted();
    EXPECT_LE(view.ListBoxGetCount(IDC_LIST_SHUTDOWN), 11);
  }
  Strings expected;
  for (int i = 4; i < 15; ++i)
    expected.push_back(i == 4 ? "" : "0:0:0:" + std::to_string(i) + " => Power Button Off");
  EXPECT_EQ(Lines(IDC_LIST_SHUTDOWN), expected);
  EXPECT_TRUE(Lines(IDC_LIST_ALARM).empty()) << "each list is trimmed on its own";
  // max_lines is the fake view's record of its line cap, 11.
  EXPECT_EQ(view.max_lines, 11);
}

TEST_F(EventLog, LinesQueuedWhileTheInterfaceIsBusyArriveInOrderAndCapped) {
  for (int i = 0; i < 20; ++i) {
    windows.SetLocalTime({1, 2, 3, i});
    Fire(false, 1);
  }
  windows.RunPosted();
  const Strings lines = Lines(IDC_LIST_ALARM);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.front(), "1:2:3:9 => Voltage too Low");
  EXPECT_EQ(lines.back(), "1:2:3:19 => Voltage too Low");
  EXPECT_EQ(view.max_lines, 11);
}

TEST_F(EventLog, EventsAreLoggedWhileThePageIsHidden) {
  tab->ShowWindow(false);
  Fire(true, 2);
  windows.RunPosted();
  EXPECT_EQ(Lines(IDC_LIST_SHUTDOWN).size(), 1u);
}

TEST_F(EventLog, AfterDestructionCallbacksAreUnregisteredAndLateEventsDropped) {
  EventCallback late = device.shutdown_cb();  // a notification thread that already read it
  Fire(true, 1);                              // queued, not yet appended
  tab->DetachView();                          // the window is destroyed
  windows.RunPosted();
  EXPECT_TRUE(Lines(IDC_LIST_SHUTDOWN).empty());
  // The window is gone but the tab still exists and its callback is still registered. The posted
  // line must be dropped, not appended.
  Fire(true, 2);  // between window and tab destruction
  windows.RunPosted();
  tab.reset();
  EXPECT_EQ(device.Calls().back(), "RegisterCallBackFunction(null,null)");
  EXPECT_EQ(device.shutdown_cb(), nullptr);
  // A copy of the callback taken before unregistration runs after the tab is destroyed. It must
  // post nothing.
  std::thread([late] { late(3); }).join();
  EXPECT_EQ(windows.RunPosted(), 0) << "nothing posted after the tab is gone";
  EXPECT_TRUE(Lines(IDC_LIST_SHUTDOWN).empty());
}

// Notification threads of a burst run while the window and then the tab go
// away.  Run under AddressSanitizer and ThreadSanitizer: any access to freed
// memory or unsynchronised access is reported there; here the lists must
// never exceed 11 lines and nothing may hang.
TEST(EventLogBurst, BurstFromManyThreadsWhileTheWindowCloses) {
  for (int round = 0; round < 20; ++round) {
    FakeDevice device;
    FakeWindowSystem windows;
    auto view = std::make_unique<FakeView>(IDD_DIALOG_CONFIG3);
    auto tab = std::make_unique<CDialogConfigTab3>(device, windows);
    tab->AttachView(view.get());
    tab->OnInitDialog();
    const EventCallback shutdown = device.shutdown_cb();
    const EventCallback alarm = device.alarm_cb();

    constexpr int kThreads = 8;
    constexpr int kEvents = 60;
    std::atomic<int> started{0};
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++started;
        for (int i = 0; i < kEvents; ++i) {
          // One short-lived notification thread per event, like the library.
          std::thread([&, t, i] {
            ((t + i) % 2 ? shutdown : alarm)(static_cast<uint32_t>(i % 8));
            ++fired;
          }).join();
        }
      });
    }
    // The user-interface thread appends while the burst runs ...
    while (fired.load() < kThreads * kEvents / 3) {
      windows.RunPosted();
      ASSERT_LE(view->ListBoxGetCount(IDC_LIST_SHUTDOWN), 11);
      ASSERT_LE(view->ListBoxGetCount(IDC_LIST_ALARM), 11);
      std::this_thread::yield();
    }
    // ... then the window closes, and the tab object goes, mid-burst.
    tab->DetachView();
    view.reset();
    windows.RunPosted();
    tab.reset();
    const int after_close = fired.load();
    windows.RunPosted();
    for (auto& th : threads) th.join();
    windows.RunPosted();
    // All 480 callbacks must have returned. A callback that blocked once the tab was gone would
    // hang the join above.
    EXPECT_EQ(fired.load(), kThreads * kEvents);
    EXPECT_LT(after_close, kThreads * kEvents + 1);
  }
}

}  // namespace
}  // namespace norbeck_test
