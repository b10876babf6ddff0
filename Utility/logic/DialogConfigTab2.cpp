/*
 * Drives the page IDD_DIALOG_CONFIG2: voltage sets, power type, power-off and power-on delays, and
 * the RTC alarm. It uses the same read and set rows as the first config page. Getters fill edit
 * boxes through text tables or NumberText, and setters take combo boxes and report through their
 * messages. The read rows reach CRefreshingPage through kRefreshSteps, and handlers pass rows to
 * Show or Apply. The alarm button is the only handler with steps of its own: it sets the device
 * clock from the window system's local time before applying its row, and it stops if the clock
 * call fails.
 */
#include "DialogConfigTab2.h"

#include <cstddef>
#include <string>
#include <vector>

#include "code_text.h"
#include "resource.h"

namespace norbeck_ui {
namespace {

// Table 1: voltage sets; the combo item and the displayed text are the same.
const std::vector<std::string> kVoltageLevelText = {
    "11.5V  10.5V    23.0V   21.0V",
    "12.0V  11.0V    24.0V   22.0V",
    "12.5V  11.0V    25.0V   22.0V",
    "12.5V  11.5V    25.0V   23.0V",
};
// Table 2: power input type (display only).
const char* const kPowerTypeText[] = {"9~36V(default)", "Reserved(9~36)", "24V", "12V"};
// Table 3: delay switches.
const std::vector<std::string> kSwitchItems = {"Disable", "Enable"};
// The switch texts appear twice. The vector fills the delay-off and delay-on combos, and the array
// formats their read-back boxes.
const char* const kSwitchText[] = {"Disable", "Enable"};
// Table 4: delays; combo items and displayed texts differ in a few rows.
const std::vector<std::string> kPowerOffItems = {"20 Sec",  "1 Min",  "5 Mins",  "10 Mins",
                                                 "30 Mins", "1 Hour", "6 Hours", "18 Hours"};
// This read-back text differs from the combo list only in "20 sec" against "20 Sec".
const char* const kPowerOffText[] = {"20 sec",  "1 Min",  "5 Mins",  "10 Mins",
                                     "30 Mins", "1 Hour", "6 Hours", "18 Hours"};
const std::vector<std::string> kPowerOnItems = {"10 Sec",  "30 Sec",  "1Min",    "5 Mins",
                                                "10 Mins", "15 Mins", "30 Mins", "1 Hour"};
// Against the combo list, this read-back text has "10 sec", "30 sec" and "1 Min" where the list
// has "10 Sec", "30 Sec" and "1Min".
const char* const kPowerOnText[] = {"10 sec",  "30 sec",  "1 Min",   "5 Mins",
                                    "10 Mins", "15 Mins", "30 Mins", "1 Hour"};
// Table 5: RTC alarm switch.
const std::vector<std::string> kAlarmItems = {"Disable", "Enable"};
const char* const kAlarmText[] = {"Deiable", "Enable"};

// Alarm fields are shown as plain decimal: 5 gives "5", not "05".
std::string NumberText(int32_t value) { return Format("%d", static_cast<int>(value)); }

// "0", "1", ... for the alarm time lists.
std::vector<std::string> Numbers(int count) {
  std::vector<std::string> items;
  items.reserve(static_cast<std::size_t>(count));
  // The 0 flag has no width to pad, so "%0d" prints like "%d": Numbers(3) gives "0", "1", "2".
  for (int i = 0; i < count; ++i) items.push_back(Format("%0d", i));
  return items;
}

// The display routines.
constexpr ReadRow kStartupShutdownOption = Read<&IDevice::GetStartupShutdownOption>(
    ReadBox{IDC_EDIT_VOLTAGE_LEVEL, &CodeOf<kVoltageLevelText>});
// Power type has only a read row. Its four texts format the box, and the Get button reads it
// again.
constexpr ReadRow kPowerType =
    Read<&IDevice::GetPowerType>(ReadBox{IDC_EDIT_POWER_TYPE, &CodeOf<kPowerTypeText>});
// GetDelayTimeOption hands out power-off code, power-on code, delay-off, delay-on.
constexpr ReadRow kDelayTimeOption =
    Read<&IDevice::GetDelayTimeOption>(ReadBox{IDC_EDIT_POWER_OFF, &CodeOf<kPowerOffText>},
                                       ReadBox{IDC_EDIT_POWER_ON, &CodeOf<kPowerOnText>},
                                       ReadBox{IDC_EDIT_DELAY_OFF, &CodeOf<kSwitchText>},
                                       ReadBox{IDC_EDIT_DELAY_ON, &CodeOf<kSwitchText>});
// The alarm time fills its boxes in hour, minute, second order, the same order as the three combos
// of kSetAlarmTimer.
constexpr ReadRow kAlarmTimer = Read<&IDevice::GetAlarmTimer>(
    ReadBox{IDC_EDIT_ALARM_HOUR, &NumberText}, ReadBox{IDC_EDIT_ALARM_MIN, &NumberText},
    ReadBox{IDC_EDIT_ALARM_SEC, &NumberText});
constexpr ReadRow kRTCStatus =
    Read<&IDevice::GetRTCStatus>(ReadBox{IDC_EDIT_ALARM, &CodeOf<kAlarmText>});

// The Set buttons.  The alarm button sets the clock first.
constexpr SetRow kSetStartupShutdownOption = Set<&IDevice::SetStartupShutdownOption>(
    "Set Startup Shutdown Option Success.", "Set Startup Shutdown Option Failed!!!",
    &kStartupShutdownOption, IDC_COMBO_VOLTAGE_LEVEL);
// The positions go in the control's order: power off, delay off, power on, delay on.
constexpr SetRow kSetDelayTimeOption = Set<&IDevice::SetDelayTimeOption>(
    "Set Delay Time Option Success.", "Set Delay Time Option Failed!!!", &kDelayTimeOption,
    IDC_COMBO_POWER_OFF, IDC_COMBO_DELAY_OFF, IDC_COMBO_POWER_ON, IDC_COMBO_DELAY_ON);
// The delay set row lists its combos as off, delay off, on, delay on, but the delay read row lists
// its boxes as off, on, delay off, delay on. When either list is edited, each must keep its own
// order.
constexpr SetRow kSetRTCControl = Set<&IDevice::SetRTCControl>(
    "Set RTC Control Success.", "Set RTC Control Failed!!!", &kRTCStatus, IDC_COMBO_ALARM);
// This row sets only the alarm; OnSetAlarmTimer sets the clock itself before Apply.
constexpr SetRow kSetAlarmTimer = Set<&IDevice::SetAlarmTimer>(
    "Set Alarm Timer Success.", "Set Alarm Timer Failed!!!", &kAlarmTimer, IDC_COMBO_ALARM_HOUR,
    IDC_COMBO_ALARM_MIN, IDC_COMBO_ALARM_SEC);

// The one-time refresh, one routine per tick.
constexpr const ReadRow* kRefreshSteps[] = {&kStartupShutdownOption, &kPowerType, &kDelayTimeOption,
                                            &kAlarmTimer, &kRTCStatus};

}  // namespace

// The window system serves only OnSetAlarmTimer's reading of local time; the five read rows go to
// the base page.
CDialogConfigTab2::CDialogConfigTab2(IApplication& app, IDevice& device,
                                     IWindowSystem& window_system)
    : CRefreshingPage(IDD_DIALOG_CONFIG2, app, device, kRefreshSteps),
      m_windowSystem(window_system) {}

bool CDialogConfigTab2::OnInitDialog() {
  // The base setup runs first. Every list then gets 0 as its last argument, and the voltage list
  // uses the same strings its read-back box shows.
  CDialog::OnInitDialog();
  FillList(IDC_COMBO_DELAY_OFF, kSwitchItems, 0);
  FillList(IDC_COMBO_POWER_OFF, kPowerOffItems, 0);
  FillList(IDC_COMBO_DELAY_ON, kSwitchItems, 0);
  FillList(IDC_COMBO_POWER_ON, kPowerOnItems, 0);
  FillList(IDC_COMBO_VOLTAGE_LEVEL, kVoltageLevelText, 0);
  // The hour list holds 0 to 23 and the minute and second lists hold 0 to 59, built anew on each
  // call.
  FillList(IDC_COMBO_ALARM_HOUR, Numbers(24), 0);
  FillList(IDC_COMBO_ALARM_MIN, Numbers(60), 0);
  FillList(IDC_COMBO_ALARM_SEC, Numbers(60), 0);
  FillList(IDC_COMBO_ALARM, kAlarmItems, 0);
  return true;
}

void CDialogConfigTab2::OnCommand(int control_id) {
  // Any control id not listed falls through and does nothing.
  switch (control_id) {
    case IDC_BUTTON_SET_VOLTAGE: OnSetStartupShutdownOption(); break;
    // Power type has only a Get button; no setter for it appears here.
    case IDC_BUTTON_GET_POWER_TYPE: OnGetPowerType(); break;
    case IDC_BUTTON_SET_DELAY: OnSetDelayTimeOption(); break;
    case IDC_BUTTON_SET_RTC: OnSetRTCControl(); break;
    case IDC_BUTTON_SET_ALARM: OnSetAlarmTimer(); break;
    default: break;
  }
}

// ---- display routines ----------------------------------------------------

void CDialogConfigTab2::RefreshStartupShutdownOption() { Show(kStartupShutdownOption); }
void CDialogConfigTab2::RefreshPowerType() { Show(kPowerType); }
void CDialogConfigTab2::RefreshDelayTimeOption() { Show(kDelayTimeOption); }
void CDialogConfigTab2::RefreshAlarmTimer() { Show(kAlarmTimer); }
void CDialogConfigTab2::RefreshRTCStatus() { Show(kRTCStatus); }

// ---- buttons -------------------------------------------------------------

void CDialogConfigTab2::OnSetStartupShutdownOption() { Apply(kSetStartupShutdownOption); }
void CDialogConfigTab2::OnGetPowerType() { Show(kPowerType); }
void CDialogConfigTab2::OnSetDelayTimeOption() { Apply(kSetDelayTimeOption); }
void CDialogConfigTab2::OnSetRTCControl() { Apply(kSetRTCControl); }

void CDialogConfigTab2::OnSetAlarmTimer() {
  const LocalTime now = m_windowSystem.GetLocalTime();
  // The clock gets only the current hour, minute and second. If that call fails, the alarm is not
  // sent, and the only message is the clock failure.
  if (m_device.SetRTCTimer(now.hour, now.minute, now.second) != NORBECK_SUCCESS) {
    ReportStatus("Set RTC Timer Failed!!!");
    return;
  }
  // Once the clock is set, the alarm goes out like any other set row.
  Apply(kSetAlarmTimer);
}

}  // namespace norbeck_ui
