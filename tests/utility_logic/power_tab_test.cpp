// The power tab against a fake view and a fake device.
#include <gtest/gtest.h>

#include "DialogConfigTab2.h"
#include "fakes.h"
#include "resource.h"

namespace norbeck_test {
namespace {

using norbeck_ui::CDialogConfigTab2;
using Strings = std::vector<std::string>;

// Gives "0" up to count-1, the texts of the hour and minute combos.
Strings Numbers(int count) {
  Strings s;
  for (int i = 0; i < count; ++i) s.push_back(std::to_string(i));
  return s;
}

class PowerTab : public RefreshingPageTest<CDialogConfigTab2, IDD_DIALOG_CONFIG2> {};

TEST_F(PowerTab, InitialisationFillsTheCombosInOrderAndAsksTheMcuNothing) {
  // Initialised by hand instead of through Open, so the device log still holds anything
  // initialisation called.
  page.AttachView(&view);
  ASSERT_TRUE(page.OnInitDialog());
  Strings order;
  for (const std::string& entry : view.log) {
    // rfind with position 0 tests for the "reset " prefix, and substr(6) strips it, leaving the
    // control id.
    if (entry.rfind("reset ", 0) == 0) order.push_back(entry.substr(6));
  }
  EXPECT_EQ(order,
            (Strings{"1008", "1009", "1011", "1013", "1006", "1023", "1025", "1027", "1016"}));
  EXPECT_EQ(view.combos[1008], (Strings{"Disable", "Enable"}));
  EXPECT_EQ(view.combos[1011], (Strings{"Disable", "Enable"}));
  EXPECT_EQ(view.combos[1009], (Strings{"20 Sec", "1 Min", "5 Mins", "10 Mins", "30 Mins", "1 Hour",
                                        "6 Hours", "18 Hours"}));
  EXPECT_EQ(view.combos[1013], (Strings{"10 Sec", "30 Sec", "1Min", "5 Mins", "10 Mins", "15 Mins",
                                        "30 Mins", "1 Hour"}));
  EXPECT_EQ(view.combos[1006],
            (Strings{"11.5V  10.5V    23.0V   21.0V", "12.0V  11.0V    24.0V   22.0V",
                     "12.5V  11.0V    25.0V   22.0V", "12.5V  11.5V    25.0V   23.0V"}));
  EXPECT_EQ(view.combos[1023], Numbers(24));
  EXPECT_EQ(view.combos[1025], Numbers(60));
  EXPECT_EQ(view.combos[1027], Numbers(60));
  EXPECT_EQ(view.combos[1016], (Strings{"Disable", "Enable"}));
  for (int id : {1006, 1008, 1009, 1011, 1013, 1016, 1023, 1025, 1027})
    EXPECT_EQ(view.selection[id], 0) << id;
  EXPECT_TRUE(device.Calls().empty());
  EXPECT_FALSE(view.TimerRunning(1));
}

TEST_F(PowerTab, RefreshRunsFiveStepsOnePerTickThenStops) {
  Open();
  StartRefresh();
  const Strings queries = {"GetStartupShutdownOption()", "GetPowerType()", "GetDelayTimeOption()",
                           "GetAlarmTimer()", "GetRTCStatus()"};
  for (std::size_t step = 0; step < queries.size(); ++step) {
    Tick();
    ASSERT_EQ(device.Calls().size(), step + 1);
    EXPECT_EQ(device.Calls().back(), queries[step]);
    // Between steps the timer is re-armed at 50 ms. After the last step it is killed, so no
    // interval is checked then.
    if (step + 1 < queries.size()) {
      EXPECT_EQ(view.TimerInterval(1), 50u);
    }
  }
  EXPECT_EQ(page.m_nRefreshStep, 5);
  EXPECT_FALSE(view.TimerRunning(1));
  // Further ticks, on timer 1 or on another id, read nothing and leave the step at 5.
  page.OnTimer(1);
  page.OnTimer(7);
  EXPECT_EQ(device.Calls().size(), queries.size());
  EXPECT_EQ(page.m_nRefreshStep, 5);
}

TEST_F(PowerTab, WithTheDeviceAbsentEveryBoxShowsAQuestionMarkAndEverySetFails) {
  device.FailEverything(-1);
  Open();
  StartRefresh();
  // Five ticks cover the whole refresh.
  for (int i = 0; i < 5; ++i) Tick();
  for (int id : {1001, 1003, 1004, 1005, 1010, 1012, 1015, 1022, 1024, 1026})
    EXPECT_EQ(view.Text(id), "?") << id;
  device.ClearCalls();
  for (int button : {1002, 1014, 1017, 1028}) page.OnCommand(button);
  EXPECT_EQ(Status(),
            (Strings{"Set Startup Shutdown Option Failed!!!", "Set Delay Time Option Failed!!!",
                     "Set RTC Control Failed!!!", "Set RTC Timer Failed!!!"}));
  const Strings calls = device.Calls();
  // rfind with position 0 is a prefix test. The failed clock write must be the last call, with no
  // SetAlarmTimer after it.
  EXPECT_EQ(calls.back().rfind("SetRTCTimer(", 0), 0u) << "no alarm time after a failed clock";
}

class PowerTabRead : public PowerTab, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PowerTabRead, ShowsTheTextOfTheCode) {
  const ReadCase& c = GetParam();
  device.values[c.query] = c.values;
  device.result[c.query] = c.result;
  Open();
  for (int id : {1001, 1003, 1004, 1005, 1010, 1012, 1015, 1022, 1024, 1026})
    view.texts[id] = "old";
  const std::string q = c.query;
  if (q == "GetStartupShutdownOption") page.RefreshStartupShutdownOption();
  if (q == "GetPowerType") page.OnCommand(1007);  // the Get button runs the same routine
  if (q == "GetDelayTimeOption") page.RefreshDelayTimeOption();
  if (q == "GetAlarmTimer") page.RefreshAlarmTimer();
  if (q == "GetRTCStatus") page.RefreshRTCStatus();
  EXPECT_EQ(device.Calls(), Strings{q + "()"});
  int changed = 0;
  for (int id : {1001, 1003, 1004, 1005, 1010, 1012, 1015, 1022, 1024, 1026})
    changed += view.Text(id) != "old";
  // The routine must write exactly its own group's boxes, even when the read fails and shows "?".
  EXPECT_EQ(changed, static_cast<int>(c.boxes.size())) << "only the group's own boxes";
  for (std::size_t i = 0; i < c.boxes.size(); ++i)
    EXPECT_EQ(view.Text(c.boxes[i]), c.texts[i]) << c.boxes[i];
  EXPECT_TRUE(Status().empty());
  EXPECT_EQ(view.selection[1009], 0) << "display routines leave the combos alone";
}

// Delay boxes: 1005 power off, 1012 power on, 1004 delay off, 1010 delay on.
// GetDelayTimeOption hands back power-off code, power-on code, delay-off, delay-on.
INSTANTIATE_TEST_SUITE_P(
    CodeTables, PowerTabRead,
    ::testing::Values(
        ReadCase{"GetStartupShutdownOption", {0}, 1, {1001}, {"11.5V  10.5V    23.0V   21.0V"}},
        ReadCase{"GetStartupShutdownOption", {1}, 1, {1001}, {"12.0V  11.0V    24.0V   22.0V"}},
        ReadCase{"GetStartupShutdownOption", {2}, 1, {1001}, {"12.5V  11.0V    25.0V   22.0V"}},
        ReadCase{"GetStartupShutdownOption", {3}, 1, {1001}, {"12.5V  11.5V    25.0V   23.0V"}},
        ReadCase{"GetStartupShutdownOption", {4}, 1, {1001}, {"Undefined"}},
        ReadCase{"GetStartupShutdownOption", {0}, -4, {1001}, {"?"}},
        ReadCase{"GetPowerType", {0}, 1, {1003}, {"9~36V(default)"}},
        ReadCase{"GetPowerType", {1}, 1, {1003}, {"Reserved(9~36)"}},
        ReadCase{"GetPowerType", {2}, 1, {1003}, {"24V"}},
        ReadCase{"GetPowerType", {3}, 1, {1003}, {"12V"}},
        ReadCase{"GetPowerType", {4}, 1, {1003}, {"Undefined"}},
        ReadCase{"GetPowerType", {-7}, 1, {1003}, {"Undefined"}},
        ReadCase{"GetPowerType", {0}, 0, {1003}, {"?"}},
        ReadCase{"GetDelayTimeOption",
                 {0, 0, 0, 0},
                 1,
                 {1005, 1012, 1004, 1010},
                 {"20 sec", "10 sec", "Disable", "Disable"}},
        ReadCase{"GetDelayTimeOption",
                 {1, 1, 1, 0},
                 1,
                 {1005, 1012, 1004, 1010},
                 {"1 Min", "30 sec", "Enable", "Disable"}},
        ReadCase{"GetDelayTimeOption",
                 {2, 2, 0, 1},
                 1,
                 {1005, 1012, 1004, 1010},
                 {"5 Mins", "1 Min", "Disable", "Enable"}},
        ReadCase{"GetDelayTimeOption",
                 {3, 3, 1, 1},
                 1,
                 {1005, 1012, 1004, 1010},
                 {"10 Mins", "5 Mins", "Enable", "Enable"}},
        ReadCase{"GetDelayTimeOption",
                 {4, 4, 0, 0},
                 1,
                 {1005, 1012, 1004, 1010},
                 {"30 Mins", "10 Mins", "Disable", "Disable"}},
        ReadCase{"GetDelayTimeOption",
                 {5, 5, 0, 0},
                 1,
                 {1005, 1012, 1004, 1010},
                 {"1 Hour", "15 Mins", "Disable", "Disable"}},
        ReadCase{"GetDelayTimeOption",
                 {6, 6, 0, 0},
                 1,
                 {1005, 1012, 1004, 1010},
                 {"6 Hours", "30 Mins", "Disable", "Disable"}},
        ReadCase{"GetDelayTimeOption",
                 {7, 7, 0, 0},
                 1,
                 {1005, 1012, 1004, 1010},
                 {"18 Hours", "1 Hour", "Disable", "Disable"}},
        ReadCase{"GetDelayTimeOption",
                 {8, 3, 2, 1},
                 1,
                 {1005, 1012, 1004, 1010},
                 {"Undefined", "5 Mins", "Undefined", "Enable"}},
        ReadCase{
            "GetDelayTimeOption", {1, 1, 1, 1}, -4, {1005, 1012, 1004, 1010}, {"?", "?", "?", "?"}},
        ReadCase{"GetAlarmTimer", {7, 5, 59}, 1, {1022, 1024, 1026}, {"7", "5", "59"}},
        ReadCase{"GetAlarmTimer", {255, 0, 200}, 1, {1022, 1024, 1026}, {"255", "0", "200"}},
        ReadCase{"GetAlarmTimer", {1, 2, 3}, -1, {1022, 1024, 1026}, {"?", "?", "?"}},
        ReadCase{"GetRTCStatus", {0}, 1, {1015}, {"Deiable"}},
        ReadCase{"GetRTCStatus", {1}, 1, {1015}, {"Enable"}},
        ReadCase{"GetRTCStatus", {2}, 1, {1015}, {"Undefined"}},
        ReadCase{"GetRTCStatus", {1}, 2, {1015}, {"?"}}),
    ReadCaseName());

class PowerTabSet : public PowerTab, public ::testing::WithParamInterface<SetCase> {
 protected:
  // Applies the case's combo positions, then presses its button.
  void Press() {
    for (const auto& s : GetParam().selections) view.selection[s.first] = s.second;
    page.OnCommand(GetParam().button);
  }
};

TEST_P(PowerTabSet, SuccessReportsThenRereadsOnlyItsGroup) {
  const SetCase& c = GetParam();
  Open();
  Press();
  // On success the Set call is followed by exactly one re-read, of the same group.
  EXPECT_EQ(device.Calls(), (Strings{c.call, std::string(c.reread) + "()"}));
  EXPECT_EQ(Status(), Strings{c.success});
}

TEST_P(PowerTabSet, FailureReportsAndRereadsNothing) {
  const SetCase& c = GetParam();
  // Every result other than 1 counts as failure. Open clears only the device log, so the status
  // list is cleared by hand each round.
  for (int32_t code : {0, 2, -1, -4, -6}) {
    device.result[c.control] = code;
    app.main.status.clear();
    Open();
    Press();
    EXPECT_EQ(device.Calls(), Strings{c.call}) << code;
    EXPECT_EQ(Status(), Strings{c.failure}) << code;
  }
}

// The last case passes -1, the position of a combo with nothing selected, and expects it to be
// sent unchanged.
INSTANTIATE_TEST_SUITE_P(
    Handlers, PowerTabSet,
    ::testing::Values(SetCase{1002,
                              {{1006, 3}},
                              "SetStartupShutdownOption(3)",
                              "SetStartupShutdownOption",
                              "Set Startup Shutdown Option Success.",
                              "Set Startup Shutdown Option Failed!!!",
                              "GetStartupShutdownOption"},
                      // Combos 1009 power off, 1008 delay off, 1013 power on, 1011 delay on.
                      SetCase{1014,
                              {{1009, 6}, {1008, 1}, {1013, 2}, {1011, 0}},
                              "SetDelayTimeOption(6,1,2,0)",
                              "SetDelayTimeOption",
                              "Set Delay Time Option Success.",
                              "Set Delay Time Option Failed!!!",
                              "GetDelayTimeOption"},
                      SetCase{1017,
                              {{1016, 1}},
                              "SetRTCControl(1)",
                              "SetRTCControl",
                              "Set RTC Control Success.",
                              "Set RTC Control Failed!!!",
                              "GetRTCStatus"},
                      SetCase{1002,
                              {{1006, -1}},
                              "SetStartupShutdownOption(-1)",
                              "SetStartupShutdownOption",
                              "Set Startup Shutdown Option Success.",
                              "Set Startup Shutdown Option Failed!!!",
                              "GetStartupShutdownOption"}),
    SetCaseName());

TEST_F(PowerTab, AlarmSetSendsThePcTimeOfDayFirstThenTheAlarm) {
  // The fourth field of the local time is not sent: 23, 4, 5, 999 goes out as SetRTCTimer(23,4,5).
  windows.SetLocalTime({23, 4, 5, 999});
  Open();
  view.selection[1023] = 6;
  view.selection[1025] = 30;
  view.selection[1027] = 59;
  page.OnCommand(1028);
  EXPECT_EQ(device.Calls(),
            (Strings{"SetRTCTimer(23,4,5)", "SetAlarmTimer(6,30,59)", "GetAlarmTimer()"}));
  EXPECT_EQ(Status(), Strings{"Set Alarm Timer Success."});
}

TEST_F(PowerTab, AlarmSetStopsWhenTheClockCannotBeSet) {
  // With the clock write failing, SetAlarmTimer is never called and only the RTC failure is
  // reported.
  device.result["SetRTCTimer"] = 0;
  windows.SetLocalTime({0, 0, 0, 0});
  Open();
  page.OnCommand(1028);
  EXPECT_EQ(device.Calls(), Strings{"SetRTCTimer(0,0,0)"});
  EXPECT_EQ(Status(), Strings{"Set RTC Timer Failed!!!"});
}

TEST_F(PowerTab, AlarmSetFailureAfterTheClockWasSetRereadsNothing) {
  device.result["SetAlarmTimer"] = -6;
  Open();
  // A -1 position is sent as-is, together with the default clock's 14, 7 and 9.
  view.selection[1023] = -1;
  page.OnCommand(1028);
  EXPECT_EQ(device.Calls(), (Strings{"SetRTCTimer(14,7,9)", "SetAlarmTimer(-1,0,0)"}));
  EXPECT_EQ(Status(), Strings{"Set Alarm Timer Failed!!!"});
}

}  // namespace
}  // namespace norbeck_test
