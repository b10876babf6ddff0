// The system tab against a fake view and a fake device.
#include <gtest/gtest.h>

#include "DialogConfigTab1.h"
#include "fakes.h"
#include "resource.h"

namespace norbeck_test {
namespace {

using norbeck_ui::CDialogConfigTab1;
using Strings = std::vector<std::string>;

class SystemTab : public RefreshingPageTest<CDialogConfigTab1, IDD_DIALOG_CONFIG1> {};

// Attaches the view and calls OnInitDialog directly instead of Open, so that view.log and the
// device's call record still hold everything initialisation did.
TEST_F(SystemTab, InitialisationFillsListsInOrderAndReadsOnlyTheBiosVersion) {
  page.AttachView(&view);
  ASSERT_TRUE(page.OnInitDialog());
  struct Expect {
    int id;
    Strings items;
    int selected;
  };
  // Each row gives a list's control id, its items in order and the position initialisation
  // selects. SIM card and boot mode start at position 0, and every other list starts at 1.
  const Expect lists[] = {
      {1006, {"Disable", "Enable"}, 1},         {1008, {"Disable", "Enable"}, 1},
      {1009, {"Disable", "Enable"}, 1},         {1011, {"GPO1 : Low", "GPO1 : High"}, 1},
      {1013, {"GPO2 : Low", "GPO2 : High"}, 1}, {1016, {"GPO3 : Low", "GPO3 : High"}, 1},
      {1018, {"SIM Card 1", "SIM Card 2"}, 0},  {1019, {"No Power", "Enter BIOS", "Enter OS"}, 0},
      {1020, {"None", "Auto Reboot"}, 1},       {1023, {"Disable", "Enable"}, 1},
  };
  Strings order;
  // rfind with position 0 is a prefix test. For example, "reset 1006" passes and substr(6) leaves
  // "1006", so order keeps the list ids in the order they were reset.
  for (const std::string& entry : view.log) {
    if (entry.rfind("reset ", 0) == 0) order.push_back(entry.substr(6));
  }
  EXPECT_EQ(order, (Strings{"1006", "1008", "1009", "1011", "1013", "1016", "1018", "1019", "1020",
                            "1023"}));
  for (const Expect& e : lists) {
    EXPECT_EQ(view.combos[e.id], e.items) << e.id;
    EXPECT_EQ(view.selection[e.id], e.selected) << e.id;
  }
  EXPECT_EQ(view.Text(1040), "R1.08");
  // Initialisation asks the device only for the BIOS version, with a 32-byte buffer. No MCU query
  // runs until the refresh is started.
  EXPECT_EQ(device.Calls(), Strings{"Get_BIOS_Version(32)"});
  // Timer 1 is not armed and box 1001 stays empty, so the refresh starts only through
  // StartRefresh.
  EXPECT_FALSE(view.TimerRunning(1));
  EXPECT_EQ(view.Text(1001), "");
}

TEST_F(SystemTab, BiosVersionFailureShowsUnknown) {
  // With the fake's BIOS read failing, the page writes "unknown" into box 1040 instead of a
  // version.
  device.bios_ok = false;
  Open();
  EXPECT_EQ(view.Text(1040), "unknown");
}

// 31 characters plus the terminator fill the 32-byte buffer from initialisation exactly. The text
// must come through uncut.
TEST_F(SystemTab, BiosVersionOfThirtyOneCharactersIsShownWhole) {
  device.bios = std::string(31, 'B');
  Open();
  EXPECT_EQ(view.Text(1040), std::string(31, 'B'));
}

TEST_F(SystemTab, RefreshRunsTenStepsOnePerTickThenStops) {
  Open();
  StartRefresh();
  const Strings queries = {"GetMCUVersion()",   "GetIgnitionStatus()", "GetSupplyVoltage()",
                           "GetOSControl()",    "GetWWANStatus()",     "GetWiFiStatus()",
                           "GetLANStatus()",    "GetMDOStatus()",      "GetMDIStatus()",
                           "GetSIMCardStatus()"};
  // StartRefresh arms timer 1 with interval 0, so the first step runs at the very next timer
  // message.
  EXPECT_EQ(view.TimerInterval(1), 0u);
  // Each Tick must add exactly one device call, in the order of queries. m_nRefreshStep counts the
  // steps done, so it equals step + 1 after each tick.
  for (std::size_t step = 0; step < queries.size(); ++step) {
    Tick();
    const Strings calls = device.Calls();
    ASSERT_EQ(calls.size(), step + 1) << "one query per tick";
    EXPECT_EQ(calls.back(), queries[step]);
    EXPECT_EQ(page.m_nRefreshStep, step + 1);
    // Timer 1 is re-armed at 50 between steps. After the tenth step it is not armed again, which
    // the check after the loop confirms.
    if (step + 1 < queries.size()) {
      EXPECT_TRUE(view.TimerRunning(1));
      EXPECT_EQ(view.TimerInterval(1), 50u);
    }
  }
  EXPECT_FALSE(view.TimerRunning(1)) << "no tick after the last step";
  // A stray timer-1 message after the end only stops the stopped timer.
  page.OnTimer(1);
  EXPECT_EQ(device.Calls().size(), queries.size());
  EXPECT_FALSE(view.TimerRunning(1));
  // Other timers are not the refresh's.
  page.m_nRefreshStep = 0;
  page.OnTimer(2);
  EXPECT_EQ(device.Calls().size(), queries.size());
}

TEST_F(SystemTab, TimerIsStoppedBeforeTheStepRunsAndArmedAfterIt) {
  Open();
  StartRefresh();
  view.log.clear();
  // Only the tick's own entries are left in view.log, because the log was cleared just before it.
  Tick();
  // The timer is killed, then the step writes box 1001, then the timer is set again. The fake's
  // default MCU version 0 shows as "QX504R00", with the number padded to two digits.
  EXPECT_EQ(view.log, (Strings{"killtimer 1", "text 1001=QX504R00", "settimer 1 50"}));
}

TEST_F(SystemTab, WithEveryCallFailingTheRefreshFillsEveryBoxWithQuestionMarks) {
  // Every device call then returns -1, which the page must show as "?" in each box.
  device.FailEverything(-1);
  Open();
  StartRefresh();
  // Ten ticks run all ten refresh steps.
  for (int i = 0; i < 10; ++i) Tick();
  // The fifteen boxes the ten steps fill: one each, except WWAN with two and the GPO and GPI lines
  // with three each.
  for (int id :
       {1001, 1004, 1005, 1003, 1010, 1012, 1015, 1022, 1024, 1026, 1029, 1030, 1031, 1032, 1033}) {
    EXPECT_EQ(view.Text(id), "?") << id;
  }
  // Box 1040 keeps "R1.08": FailEverything leaves the BIOS read at Open alone, and the refresh
  // never writes that box.
  EXPECT_EQ(view.Text(1040), "R1.08");
}

// A ReadCase gives a query name, the fake's output values, its return code, the boxes to check and
// their expected texts.
class SystemTabRead : public SystemTab, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SystemTabRead, ShowsTheTextOfTheCode) {
  const ReadCase& c = GetParam();
  // The fake device keys both its output values and its return code by the query name.
  device.values[c.query] = c.values;
  device.result[c.query] = c.result;
  Open();
  // Every box holds an old text first, so a routine that skips a box shows.
  for (int id : c.boxes) view.texts[id] = "old";
  const std::string q = c.query;
  // Runs only the one refresh routine that matches the case's query, with no timer involved.
  if (q == "GetMCUVersion") page.RefreshMCUVersion();
  if (q == "GetIgnitionStatus") page.RefreshIgnitionStatus();
  if (q == "GetSupplyVoltage") page.RefreshSupplyVoltage();
  if (q == "GetOSControl") page.RefreshOSControl();
  if (q == "GetWWANStatus") page.RefreshWWANStatus();
  if (q == "GetWiFiStatus") page.RefreshWiFiStatus();
  if (q == "GetLANStatus") page.RefreshLANStatus();
  if (q == "GetMDOStatus") page.RefreshMDOStatus();
  if (q == "GetMDIStatus") page.RefreshMDIStatus();
  if (q == "GetSIMCardStatus") page.RefreshSIMCardStatus();
  // The routine must make exactly one device call, shown as the query name followed by "()".
  EXPECT_EQ(device.Calls(), Strings{q + "()"});
  for (std::size_t i = 0; i < c.boxes.size(); ++i)
    EXPECT_EQ(view.Text(c.boxes[i]), c.texts[i]) << c.boxes[i];
  // Refresh routines never touch a list.
  EXPECT_EQ(view.selection[1006], 1);
  EXPECT_EQ(view.selection[1020], 1);
}

// Only a result of 1 counts as success; 0, 2, -1, -2 and -4 all give "?". Voltage arrives as a
// number of thousandths shown with one decimal: 12340 gives "12.3 V", 9050 gives "9.1 V", but
// 12350 gives "12.3 V" and -1500 gives "-1.5 V". A SIM status of 0 shows "1" and 1 shows "2", and
// any other code shows "Undefined".
INSTANTIATE_TEST_SUITE_P(
    CodeTables, SystemTabRead,
    ::testing::Values(ReadCase{"GetMCUVersion", {7}, 1, {1001}, {"QX504R07"}},
                      ReadCase{"GetMCUVersion", {123}, 1, {1001}, {"QX504R123"}},
                      ReadCase{"GetMCUVersion", {255}, 1, {1001}, {"QX504R255"}},
                      ReadCase{"GetMCUVersion", {7}, -4, {1001}, {"?"}},
                      ReadCase{"GetIgnitionStatus", {0}, 1, {1004}, {"OFF"}},
                      ReadCase{"GetIgnitionStatus", {1}, 1, {1004}, {"ON"}},
                      ReadCase{"GetIgnitionStatus", {2}, 1, {1004}, {"Undefined"}},
                      ReadCase{"GetIgnitionStatus", {1}, 0, {1004}, {"?"}},
                      ReadCase{"GetSupplyVoltage", {12340}, 1, {1005}, {"12.3 V"}},
                      ReadCase{"GetSupplyVoltage", {24000}, 1, {1005}, {"24.0 V"}},
                      ReadCase{"GetSupplyVoltage", {0}, 1, {1005}, {"0.0 V"}},
                      ReadCase{"GetSupplyVoltage", {9050}, 1, {1005}, {"9.1 V"}},
                      ReadCase{"GetSupplyVoltage", {12350}, 1, {1005}, {"12.3 V"}},
                      ReadCase{"GetSupplyVoltage", {655350}, 1, {1005}, {"655.4 V"}},
                      ReadCase{"GetSupplyVoltage", {-1500}, 1, {1005}, {"-1.5 V"}},
                      ReadCase{"GetSupplyVoltage", {12000}, -1, {1005}, {"?"}},
                      ReadCase{"GetOSControl", {0}, 1, {1003}, {"None"}},
                      ReadCase{"GetOSControl", {1}, 1, {1003}, {"Auto reboot"}},
                      ReadCase{"GetOSControl", {2}, 1, {1003}, {"Undefined"}},
                      ReadCase{"GetOSControl", {-1}, 1, {1003}, {"Undefined"}},
                      ReadCase{"GetOSControl", {0}, 2, {1003}, {"?"}},
                      ReadCase{"GetWWANStatus", {1, 0}, 1, {1010, 1012}, {"Enable", "Disable"}},
                      ReadCase{"GetWWANStatus", {0, 1}, 1, {1010, 1012}, {"Disable", "Enable"}},
                      ReadCase{"GetWWANStatus", {1, 1}, -4, {1010, 1012}, {"?", "?"}},
                      ReadCase{"GetWiFiStatus", {0}, 1, {1015}, {"Disable"}},
                      ReadCase{"GetWiFiStatus", {1}, 1, {1015}, {"Enable"}},
                      ReadCase{"GetWiFiStatus", {255}, 1, {1015}, {"Undefined"}},
                      ReadCase{"GetWiFiStatus", {1}, -2, {1015}, {"?"}},
                      ReadCase{"GetLANStatus", {0}, 1, {1022}, {"Disable"}},
                      ReadCase{"GetLANStatus", {1}, 1, {1022}, {"Enable"}},
                      ReadCase{"GetLANStatus", {3}, 1, {1022}, {"Undefined"}},
                      ReadCase{"GetLANStatus", {1}, -1, {1022}, {"?"}},
                      ReadCase{"GetMDOStatus",
                               {1, 0, 1},
                               1,
                               {1024, 1026, 1029},
                               {"GPO1 : High", "GPO2 : Low", "GPO3 : High"}},
                      ReadCase{"GetMDOStatus",
                               {0, 1, 0},
                               1,
                               {1024, 1026, 1029},
                               {"GPO1 : Low", "GPO2 : High", "GPO3 : Low"}},
                      ReadCase{"GetMDOStatus", {0, 0, 0}, -4, {1024, 1026, 1029}, {"?", "?", "?"}},
                      ReadCase{"GetMDIStatus",
                               {0, 1, 1},
                               1,
                               {1030, 1031, 1032},
                               {"GPI1 : Low", "GPI2 : High", "GPI3 : High"}},
                      ReadCase{"GetMDIStatus",
                               {1, 0, 0},
                               1,
                               {1030, 1031, 1032},
                               {"GPI1 : High", "GPI2 : Low", "GPI3 : Low"}},
                      ReadCase{"GetMDIStatus", {0, 0, 0}, 0, {1030, 1031, 1032}, {"?", "?", "?"}},
                      ReadCase{"GetSIMCardStatus", {0}, 1, {1033}, {"1"}},
                      ReadCase{"GetSIMCardStatus", {1}, 1, {1033}, {"2"}},
                      ReadCase{"GetSIMCardStatus", {2}, 1, {1033}, {"Undefined"}},
                      ReadCase{"GetSIMCardStatus", {0}, -4, {1033}, {"?"}}),
    ReadCaseName());

// A SetCase gives the button, the list selections to make, the expected set call, the control
// name, the two status texts and the getter to reread, or nullptr for none.
class SystemTabSet : public SystemTab, public ::testing::WithParamInterface<SetCase> {
 protected:
  void Press() {
    // The selections are written before the command because the handler reads the selected
    // positions when the button is pressed.
    for (const auto& s : GetParam().selections) view.selection[s.first] = s.second;
    page.OnCommand(GetParam().button);
  }
};

TEST_P(SystemTabSet, SuccessReportsAndRereadsItsOwnItem) {
  const SetCase& c = GetParam();
  Open();
  Press();
  Strings expected{c.call};
  // Boot mode has no reread, so its call record holds only the set call.
  if (c.reread != nullptr) expected.push_back(std::string(c.reread) + "()");
  EXPECT_EQ(device.Calls(), expected);
  EXPECT_EQ(Status(), Strings{c.success});
}

TEST_P(SystemTabSet, FailureReportsAndRereadsNothing) {
  const SetCase& c = GetParam();
  // Any code but 1 counts as failure, including 0, 2 and 255.
  for (int32_t code : {0, 2, 255, -1, -4, -6}) {
    device.result[c.control] = code;
    // Each round starts with an empty status list. Open starts a fresh call record, which the
    // single-call check below relies on.
    app.main.status.clear();
    Open();
    // Boxes 1003 and 1010 are ones a reread of OS control or WWAN would overwrite. Keeping
    // "before" shows that no getter ran after the failure.
    view.texts[1003] = view.texts[1010] = view.texts[1033] = "before";
    Press();
    EXPECT_EQ(device.Calls(), Strings{c.call}) << code;
    EXPECT_EQ(Status(), Strings{c.failure}) << code;
    EXPECT_EQ(view.Text(1003), "before");
    EXPECT_EQ(view.Text(1010), "before");
  }
}

// With no main window the status text has nowhere to go. The device calls still run: the set call,
// plus the reread when there is one.
TEST_P(SystemTabSet, WithoutAMainWindowTheTextIsDroppedButTheRereadRuns) {
  const SetCase& c = GetParam();
  app.has_main = false;
  Open();
  Press();
  EXPECT_EQ(device.Calls().size(), c.reread != nullptr ? 2u : 1u);
  EXPECT_TRUE(Status().empty());
}

// Button 1035 appears twice. The second row checks that position -1 is passed to the library as it
// is.
INSTANTIATE_TEST_SUITE_P(
    Handlers, SystemTabSet,
    ::testing::Values(SetCase{1034,
                              {{1019, 2}},
                              "SetBootMode(2)",
                              "SetBootMode",
                              "Set Boot Mode Success.",
                              "Set Boot Mode Failed!!!",
                              nullptr},
                      SetCase{1035,
                              {{1020, 0}},
                              "SetOSControl(0)",
                              "SetOSControl",
                              "Set OS Control Success.",
                              "Set OS Control Failed!!!",
                              "GetOSControl"},
                      SetCase{1002,
                              {{1006, 1}, {1008, 0}},
                              "SetWWANControl(1,0)",
                              "SetWWANControl",
                              "Set WWAN Control Success.",
                              "Set WWAN Control Failed!!!",
                              "GetWWANStatus"},
                      SetCase{1028,
                              {{1018, 1}},
                              "SetSIMCardSelect(1)",
                              "SetSIMCardSelect",
                              "Set SIM Card Select Success.",
                              "Set SIM Card Select Failed!!!",
                              "GetSIMCardStatus"},
                      SetCase{1007,
                              {{1009, 0}},
                              "SetWiFiControl(0)",
                              "SetWiFiControl",
                              "Set WiFi Control Success.",
                              "Set WiFi Control Failed!!!",
                              "GetWiFiStatus"},
                      SetCase{1036,
                              {{1023, 0}},
                              "SetLANControl(0)",
                              "SetLANControl",
                              "Set LAN Control Success.",
                              "Set LAN Control Failed!!!",
                              "GetLANStatus"},
                      SetCase{1014,
                              {{1011, 1}, {1013, 0}, {1016, 1}},
                              "SetMDOControl(1,0,1)",
                              "SetMDOControl",
                              "Set MCU GPO Success.",
                              "Set MCU GPO Failed!!!",
                              "GetMDOStatus"},
                      // No item selected (text typed into the field): -1 goes to the library.
                      SetCase{1035,
                              {{1020, -1}},
                              "SetOSControl(-1)",
                              "SetOSControl",
                              "Set OS Control Success.",
                              "Set OS Control Failed!!!",
                              "GetOSControl"}),
    SetCaseName());

// Buttons 1017 and 1021 reread the GPO and GPI lines only. For example, the third values 0 and 1
// show as "GPO3 : Low" and "GPI3 : High", and no status text is posted.
TEST_F(SystemTab, GetButtonsRereadTheirLinesWithoutStatusText) {
  device.values["GetMDOStatus"] = {1, 1, 0};
  device.values["GetMDIStatus"] = {0, 0, 1};
  Open();
  page.OnCommand(1017);
  page.OnCommand(1021);
  EXPECT_EQ(device.Calls(), (Strings{"GetMDOStatus()", "GetMDIStatus()"}));
  EXPECT_EQ(view.Text(1029), "GPO3 : Low");
  EXPECT_EQ(view.Text(1032), "GPI3 : High");
  EXPECT_TRUE(Status().empty());
}

// Button 1039 empties the MCU version, ignition and voltage boxes, repaints once, then rereads the
// three in that order.
TEST_F(SystemTab, UpdateEmptiesTheThreeBoxesRepaintsThenRereadsThem) {
  device.values["GetMCUVersion"] = {9};
  device.values["GetSupplyVoltage"] = {11800};
  device.result["GetIgnitionStatus"] = -4;
  Open();
  for (int id : {1001, 1004, 1005}) view.texts[id] = "old";
  view.texts[1040] = "R1.08";
  page.OnCommand(1039);
  EXPECT_EQ(view.repaints, 1);
  // texts_at_repaint records the boxes as they stood at the repaint, so the empty text proves the
  // clearing came before it.
  EXPECT_EQ(view.texts_at_repaint[1001], "");
  EXPECT_EQ(view.texts_at_repaint[1004], "");
  EXPECT_EQ(view.texts_at_repaint[1005], "");
  EXPECT_EQ(device.Calls(),
            (Strings{"GetMCUVersion()", "GetIgnitionStatus()", "GetSupplyVoltage()"}));
  EXPECT_EQ(view.Text(1001), "QX504R09");
  // A failing ignition read (-4) shows "?", while its neighbours still update: 9 gives "QX504R09"
  // and 11800 gives "11.8 V".
  EXPECT_EQ(view.Text(1004), "?");
  EXPECT_EQ(view.Text(1005), "11.8 V");
  EXPECT_EQ(view.Text(1040), "R1.08");
}

TEST_F(SystemTab, RoutinesAfterTheWindowIsGoneDoNotCrash) {
  Open();
  // Once the view is detached, no list can be read, so the WWAN handler passes -1 for both
  // positions.
  page.DetachView();
  device.result["SetWWANControl"] = -6;
  page.OnCommand(1002);
  page.RefreshMDIStatus();
  // The failure is still reported and the MDI refresh still queries the device, even with no
  // window to write into.
  EXPECT_EQ(device.Calls(), (Strings{"SetWWANControl(-1,-1)", "GetMDIStatus()"}))
      << "no list: no position";
  EXPECT_EQ(Status(), Strings{"Set WWAN Control Failed!!!"});
}

}  // namespace
}  // namespace norbeck_test
