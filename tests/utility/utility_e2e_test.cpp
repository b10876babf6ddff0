// The whole utility (Qt front end, page logic, libNorbeck) against the MCU
// simulator on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <memory>

#include "mcu_sim/simulator.h"
#include "qt_test_support.h"

namespace norbeck_test {
namespace {

using norbeck::sim::McuState;
using norbeck::sim::Simulator;

// Each test gets a fresh simulator and exports its pseudo-terminal slave path as NORBECK_PORT
// before the device is made in SetUp. TearDown clears the variable and then destroys the
// simulator, so no later test sees a stale path.
class UtilityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<Simulator>();
    setenv("NORBECK_PORT", sim->slave_path().c_str(), 1);
    device = norbeck_ui::MakeLibraryDevice();
  }
  void TearDown() override {
    unsetenv("NORBECK_PORT");
    sim.reset();
  }
  // Counts the simulator's logged requests that match both the class and the command byte. Each
  // match adds the boolean as 0 or 1.
  std::size_t Requests(std::uint8_t cls, std::uint8_t cmd) const {
    std::size_t n = 0;
    for (const auto& r : sim->requests()) n += r.cls == cls && r.cmd == cmd;
    return n;
  }

  std::unique_ptr<Simulator> sim;
  std::unique_ptr<norbeck_ui::IDevice> device;
};

TEST_F(UtilityE2E, SystemPageShowsTheMcuStateAndChangesIt) {
  sim->update([](McuState& s) {
    s.mcu_version = 7;
    s.voltage_10mv = 1235;  // 12350 mV: shown as 12.3 V
    s.ignition = 0;
    s.os_control = 1;
    s.wwan = 0x02;
    s.wifi = 1;
    s.lan = 7;
    s.mdo = 0x05;
    s.mdi = 0x02;
    s.sim_card = 1;
  });
  RunUtility(*device, [&](OpenWindow& w) {
    // A step counter of 10 means the system page has finished its whole refresh. The 15 s bound
    // stops the test from hanging if the MCU never answers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dlg.SystemTab().m_nRefreshStep == 10; }, 15000));
    const int p = IDD_DIALOG_CONFIG1;
    EXPECT_EQ(w.Text(p, 1001), "QX504R07");
    EXPECT_EQ(w.Text(p, 1004), "OFF");
    EXPECT_EQ(w.Text(p, 1005), "12.3 V");
    EXPECT_EQ(w.Text(p, 1003), "Auto reboot");
    EXPECT_EQ(w.Text(p, 1010), "Enable");
    EXPECT_EQ(w.Text(p, 1012), "Disable");
    EXPECT_EQ(w.Text(p, 1015), "Enable");
    EXPECT_EQ(w.Text(p, 1022), "Undefined");
    EXPECT_EQ(w.Text(p, 1024), "GPO1 : High");
    EXPECT_EQ(w.Text(p, 1026), "GPO2 : Low");
    EXPECT_EQ(w.Text(p, 1029), "GPO3 : High");
    EXPECT_EQ(w.Text(p, 1030), "GPI1 : Low");
    EXPECT_EQ(w.Text(p, 1031), "GPI2 : High");
    EXPECT_EQ(w.Text(p, 1033), "2");
    // The refresh sends exactly ten requests, so nothing before this point may have queried the
    // MCU twice or sent an extra command.
    EXPECT_EQ(sim->request_count(), 10u) << "one query per step, nothing else";

    // Wi-Fi off through its list and button.
    w.Control<QComboBox>(p, 1009).setCurrentIndex(0);
    // List 1009 at index 0 followed by button 1007 turns Wi-Fi off in the simulator. The status
    // box 1015 is re-read and shows Disable, so the write and the display agree.
    w.Click(p, 1007);
    EXPECT_EQ(sim->state().wifi, 0);
    EXPECT_EQ(w.Text(p, 1015), "Disable");
    EXPECT_EQ(w.main.GetDlgItemText(IDC_EDIT_STATUS), "Set WiFi Control Success.");

    // The three outputs at once.
    w.Control<QComboBox>(p, 1011).setCurrentIndex(0);
    w.Control<QComboBox>(p, 1013).setCurrentIndex(1);
    w.Control<QComboBox>(p, 1016).setCurrentIndex(1);
    // Indices 0, 1 and 1 for the three output lists turn mdo from 0x05 into 0x06, with bit 0 clear
    // and bits 1 and 2 set. The GPO1 display follows and shows Low.
    w.Click(p, 1014);
    EXPECT_EQ(sim->state().mdo, 0x06);
    EXPECT_EQ(w.Text(p, 1024), "GPO1 : Low");

    // Update re-reads the system values.
    sim->update([](McuState& s) { s.voltage_10mv = 905; });
    // The voltage becomes 905 × 10 mV = 9050 mV, and only the Update button's re-read brings the
    // display to "9.1 V".
    w.Click(p, 1039);
    EXPECT_EQ(w.Text(p, 1005), "9.1 V");

    // A refused control keeps the box and reports the failure.
    sim->inject({norbeck::sim::FaultKind::kResultByte, 0x03, 0x1A, 1, {}, 0x02, {}});
    w.Control<QComboBox>(p, 1023).setCurrentIndex(1);
    w.Click(p, 1036);
    EXPECT_EQ(w.main.GetDlgItemText(IDC_EDIT_STATUS), "Set LAN Control Failed!!!");
    // On failure the LAN status keeps its old text, Undefined, and only the main status box
    // reports the error.
    EXPECT_EQ(w.Text(p, 1022), "Undefined");

    // Save sits on the main window, not on a page. One click must cause exactly one flash update
    // in the simulator.
    QTest::mouseClick(qobject_cast<QPushButton*>(w.main.Control(IDC_BUTTON_SAVE)), Qt::LeftButton);
    EXPECT_EQ(sim->state().flash_updates, 1u);
    EXPECT_EQ(w.main.GetDlgItemText(IDC_EDIT_STATUS), "Update Flash Success.");
  });
}

TEST_F(UtilityE2E, PowerPageReadsOnceAndSetsTheAlarmAfterTheClock) {
  sim->update([](McuState& s) {
    s.startup_shutdown = 2;
    s.power_type = 3;
    // The value is 0x80 | 0x10 | 6 = 0x96. The page shows code 6 as "6 Hours" and code 2 as "1
    // Min".
    s.delay_option = 0x80 | (2 << 3) | 6;  // delay on, power-on code 2, power-off code 6
    s.alarm[0] = 7;
    s.alarm[1] = 5;
    s.alarm[2] = 59;
    s.rtc = 0;
  });
  RunUtility(*device, [&](OpenWindow& w) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dlg.SystemTab().m_nRefreshStep == 10; }, 15000));
    // The power page has not started reading yet, because its refresh waits until its tab is first
    // selected.
    EXPECT_EQ(w.dlg.PowerTab().m_bRefreshStarted, 0);
    w.SelectTab(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dlg.PowerTab().m_nRefreshStep == 5; }, 15000));
    const int p = IDD_DIALOG_CONFIG2;
    EXPECT_EQ(w.Text(p, 1001), "12.5V  11.0V    25.0V   22.0V");
    EXPECT_EQ(w.Text(p, 1003), "12V");
    EXPECT_EQ(w.Text(p, 1005), "6 Hours");
    EXPECT_EQ(w.Text(p, 1012), "1 Min");
    EXPECT_EQ(w.Text(p, 1004), "Disable");
    EXPECT_EQ(w.Text(p, 1010), "Enable");
    EXPECT_EQ(w.Text(p, 1022), "7");
    EXPECT_EQ(w.Text(p, 1024), "5");
    EXPECT_EQ(w.Text(p, 1026), "59");
    EXPECT_EQ(w.Text(p, 1015), "Deiable");

    // Leaving the tab and selecting it again must not start a second five-step read. The 150 ms
    // wait gives any such read time to show up in the request count.
    const std::size_t before = sim->request_count();
    w.SelectTab(0);
    w.SelectTab(1);
    QTest::qWait(150);
    EXPECT_EQ(sim->request_count(), before) << "no second refresh";

    w.Control<QComboBox>(p, 1023).setCurrentIndex(6);
    w.Control<QComboBox>(p, 1025).setCurrentIndex(30);
    w.Control<QComboBox>(p, 1027).setCurrentIndex(0);
    // Clearing the log leaves only the requests sent by the alarm button to be counted.
    sim->clear_log();
    w.Click(p, 1028);
    const auto requests = sim->requests();
    // Exactly three requests: command 0x09 (the clock) first, then 0x13 to set the alarm, then
    // 0x13 with class 0x02 to read it back.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].cmd, 0x09) << "the clock first";
    EXPECT_EQ(requests[1].cmd, 0x13);
    EXPECT_EQ(requests[2].cmd, 0x13);
    EXPECT_EQ(requests[2].cls, 0x02) << "then the alarm is read back";
    const McuState s = sim->state();
    EXPECT_EQ(s.alarm[0], 6);
    EXPECT_EQ(s.alarm[1], 30);
    EXPECT_EQ(s.alarm[2], 0);
    EXPECT_EQ(w.Text(p, 1022), "6");
    EXPECT_EQ(w.main.GetDlgItemText(IDC_EDIT_STATUS), "Set Alarm Timer Success.");

    // Delay options: power off, delay off, power on, delay on.
    w.Control<QComboBox>(p, 1009).setCurrentIndex(7);
    w.Control<QComboBox>(p, 1008).setCurrentIndex(1);
    w.Control<QComboBox>(p, 1013).setCurrentIndex(7);
    w.Control<QComboBox>(p, 1011).setCurrentIndex(1);
    w.Click(p, 1014);
    // Index 7 in both delay lists and index 1 in both enable lists make the stored byte 0xFF. The
    // two displays, re-read afterwards, show 18 Hours and 1 Hour.
    EXPECT_EQ(sim->state().delay_option, 0xFF);
    EXPECT_EQ(w.Text(p, 1005), "18 Hours");
    EXPECT_EQ(w.Text(p, 1012), "1 Hour");
  });
}

TEST_F(UtilityE2E, EventsFromTheMcuAppearInTheirLists) {
  RunUtility(*device, [&](OpenWindow& w) {
    QListWidget& shutdown = w.Control<QListWidget>(IDD_DIALOG_CONFIG3, IDC_LIST_SHUTDOWN);
    QListWidget& alarm = w.Control<QListWidget>(IDD_DIALOG_CONFIG3, IDC_LIST_ALARM);
    // The library runs each event on a thread of its own, so only events
    // that do not overlap keep their order: wait for each line.
    sim->send_event(0x02, 1);
    // Each wait lets one event's line land before the next event is sent, so the order in the
    // lists can be checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shutdown.count() == 1; }, 5000));
    sim->send_event(0x03, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alarm.count() == 1; }, 5000));
    sim->send_event(0x02, 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shutdown.count() == 2; }, 5000));
    EXPECT_TRUE(shutdown.item(0)->text().endsWith(" => Power Button Off"))
        << shutdown.item(0)->text().toStdString();
    // Shutdown code 4 adds a line with no text, and that line still takes a place in the list.
    EXPECT_EQ(shutdown.item(1)->text(), QString());
    EXPECT_TRUE(alarm.item(0)->text().endsWith(" => Voltage too high"));
    int max_count = 0;
    QObject::connect(alarm.model(), &QAbstractItemModel::rowsInserted, &alarm,
                     [&] { max_count = std::max(max_count, alarm.count()); });
    // Together with the earlier alarm these make 16 lines. max_count ending at 11 shows that the
    // list never held more than 11 lines after any insertion.
    for (int i = 0; i < 15; ++i) sim->send_event(0x03, 1);
    // 16 alarm lines in all: the last 11 stay, all of them "Voltage too Low".
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          if (alarm.count() != 11) return false;
          for (int i = 0; i < 11; ++i) {
            if (!alarm.item(i)->text().endsWith("Low")) return false;
          }
          return true;
        },
        5000));
    EXPECT_EQ(max_count, 11);
    // A burst still arriving while the window closes.
    for (int i = 0; i < 40; ++i) sim->send_event(i % 2 ? 0x02 : 0x03, 1);
  });
}

TEST_F(UtilityE2E, SystemRefreshTakesItsTenTicks) {
  QElapsedTimer clock;
  qint64 elapsed = 0;
  RunUtility(*device, [&](OpenWindow& w) {
    // Measured from the first step (the window's first tick) to the last.
    clock.start();
    // By the time this callback runs, the refresh may already be past step 0. The first step is
    // therefore recorded and printed with the timing.
    const uint32_t first = w.dlg.SystemTab().m_nRefreshStep;
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dlg.SystemTab().m_nRefreshStep == 10; }, 15000));
    elapsed = clock.elapsed();
    std::printf("system page refresh: %lld ms for steps %u..9 (50 ms between steps)\n",
                static_cast<long long>(elapsed), first);
  });
  // A bound on the wait, not a speed: with a silent MCU it would take 10 s.
  EXPECT_LT(elapsed, 5000);
}

}  // namespace
}  // namespace norbeck_test
