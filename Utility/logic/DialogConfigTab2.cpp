#include "DialogConfigTab2.h"

#include "code_text.h"
#include "resource.h"

namespace norbeck_ui {
namespace {

// Table 1: voltage sets; the combo item and the displayed text are the same.
const char* const kVoltageLevelText[] = {
    "11.5V  10.5V    23.0V   21.0V",
    "12.0V  11.0V    24.0V   22.0V",
    "12.5V  11.0V    25.0V   22.0V",
    "12.5V  11.5V    25.0V   23.0V",
};
// Table 2: power input type (display only).
const char* const kPowerTypeText[] = {"9~36V(default)", "Reserved(9~36)", "24V", "12V"};
// Table 3: delay switches.
const char* const kSwitchItems[] = {"Disable", "Enable"};
const char* const kSwitchText[] = {"Disable", "Enable"};
// Table 4: delays; combo items and displayed texts differ in a few rows.
const char* const kPowerOffItems[] = {"20 Sec", "1 Min", "5 Mins", "10 Mins", "30 Mins", "1 Hour", "6 Hours", "18 Hours"};
const char* const kPowerOffText[] = {"20 sec", "1 Min", "5 Mins", "10 Mins", "30 Mins", "1 Hour", "6 Hours", "18 Hours"};
const char* const kPowerOnItems[] = {"10 Sec", "30 Sec", "1Min", "5 Mins", "10 Mins", "15 Mins", "30 Mins", "1 Hour"};
const char* const kPowerOnText[] = {"10 sec", "30 sec", "1 Min", "5 Mins", "10 Mins", "15 Mins", "30 Mins", "1 Hour"};
// Table 5: RTC alarm switch.
const char* const kAlarmItems[] = {"Disable", "Enable"};
const char* const kAlarmText[] = {"Deiable", "Enable"};

constexpr unsigned kRefreshTimer = 1;
constexpr int32_t kRefreshSteps = 5;
constexpr unsigned kStepIntervalMs = 50;

template <std::size_t N>
void FillCombo(IDialogView& view, int id, const char* const (&items)[N]) {
  view.ComboResetContent(id);
  for (std::size_t i = 0; i < N; ++i) view.ComboInsertString(id, static_cast<int>(i), items[i]);
  view.ComboSetCurSel(id, 0);
}

void FillNumbers(IDialogView& view, int id, int count) {
  view.ComboResetContent(id);
  for (int i = 0; i < count; ++i) view.ComboInsertString(id, i, Format("%0d", i));
  view.ComboSetCurSel(id, 0);
}

}  // namespace

CDialogConfigTab2::CDialogConfigTab2(IApplication& app, IDevice& device, IWindowSystem& window_system)
    : CDialog(IDD_DIALOG_CONFIG2), m_app(app), m_device(device), m_windowSystem(window_system) {}

bool CDialogConfigTab2::OnInitDialog() {
  CDialog::OnInitDialog();
  IDialogView& view = View();
  FillCombo(view, IDC_COMBO_DELAY_OFF, kSwitchItems);
  FillCombo(view, IDC_COMBO_POWER_OFF, kPowerOffItems);
  FillCombo(view, IDC_COMBO_DELAY_ON, kSwitchItems);
  FillCombo(view, IDC_COMBO_POWER_ON, kPowerOnItems);
  FillCombo(view, IDC_COMBO_VOLTAGE_LEVEL, kVoltageLevelText);
  FillNumbers(view, IDC_COMBO_ALARM_HOUR, 24);
  FillNumbers(view, IDC_COMBO_ALARM_MIN, 60);
  FillNumbers(view, IDC_COMBO_ALARM_SEC, 60);
  FillCombo(view, IDC_COMBO_ALARM, kAlarmItems);
  return true;
}

void CDialogConfigTab2::OnCommand(int control_id) {
  switch (control_id) {
    case IDC_BUTTON_SET_VOLTAGE: OnSetStartupShutdownOption(); break;
    case IDC_BUTTON_GET_POWER_TYPE: OnGetPowerType(); break;
    case IDC_BUTTON_SET_DELAY: OnSetDelayTimeOption(); break;
    case IDC_BUTTON_SET_RTC: OnSetRTCControl(); break;
    case IDC_BUTTON_SET_ALARM: OnSetAlarmTimer(); break;
    default: break;
  }
}

void CDialogConfigTab2::OnTimer(unsigned timer_id) {
  if (timer_id != kRefreshTimer) return;
  View().KillTimer(kRefreshTimer);
  bool ran = true;
  switch (m_nRefreshStep) {
    case 0: RefreshStartupShutdownOption(); break;
    case 1: RefreshPowerType(); break;
    case 2: RefreshDelayTimeOption(); break;
    case 3: RefreshAlarmTimer(); break;
    case 4: RefreshRTCStatus(); break;
    default: ran = false; break;
  }
  if (ran) ++m_nRefreshStep;
  if (ran && m_nRefreshStep < kRefreshSteps) View().SetTimer(kRefreshTimer, kStepIntervalMs);
}

// ---- display routines ----------------------------------------------------

void CDialogConfigTab2::RefreshStartupShutdownOption() {
  int32_t code = 0;
  if (m_device.GetStartupShutdownOption(&code) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_VOLTAGE_LEVEL, CodeText(kVoltageLevelText, code));
  } else {
    View().SetDlgItemText(IDC_EDIT_VOLTAGE_LEVEL, "?");
  }
}

void CDialogConfigTab2::RefreshPowerType() {
  int32_t code = 0;
  if (m_device.GetPowerType(&code) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_POWER_TYPE, CodeText(kPowerTypeText, code));
  } else {
    View().SetDlgItemText(IDC_EDIT_POWER_TYPE, "?");
  }
}

void CDialogConfigTab2::RefreshDelayTimeOption() {
  int32_t power_off = 0, power_on = 0, delay_off = 0, delay_on = 0;
  if (m_device.GetDelayTimeOption(&power_off, &power_on, &delay_off, &delay_on) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_POWER_OFF, CodeText(kPowerOffText, power_off));
    View().SetDlgItemText(IDC_EDIT_POWER_ON, CodeText(kPowerOnText, power_on));
    View().SetDlgItemText(IDC_EDIT_DELAY_OFF, CodeText(kSwitchText, delay_off));
    View().SetDlgItemText(IDC_EDIT_DELAY_ON, CodeText(kSwitchText, delay_on));
  } else {
    View().SetDlgItemText(IDC_EDIT_POWER_OFF, "?");
    View().SetDlgItemText(IDC_EDIT_POWER_ON, "?");
    View().SetDlgItemText(IDC_EDIT_DELAY_OFF, "?");
    View().SetDlgItemText(IDC_EDIT_DELAY_ON, "?");
  }
}

void CDialogConfigTab2::RefreshAlarmTimer() {
  int32_t hour = 0, minute = 0, second = 0;
  if (m_device.GetAlarmTimer(&hour, &minute, &second) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_ALARM_HOUR, Format("%d", static_cast<int>(hour)));
    View().SetDlgItemText(IDC_EDIT_ALARM_MIN, Format("%d", static_cast<int>(minute)));
    View().SetDlgItemText(IDC_EDIT_ALARM_SEC, Format("%d", static_cast<int>(second)));
  } else {
    View().SetDlgItemText(IDC_EDIT_ALARM_HOUR, "?");
    View().SetDlgItemText(IDC_EDIT_ALARM_MIN, "?");
    View().SetDlgItemText(IDC_EDIT_ALARM_SEC, "?");
  }
}

void CDialogConfigTab2::RefreshRTCStatus() {
  int32_t code = 0;
  if (m_device.GetRTCStatus(&code) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_ALARM, CodeText(kAlarmText, code));
  } else {
    View().SetDlgItemText(IDC_EDIT_ALARM, "?");
  }
}

// ---- buttons -------------------------------------------------------------

void CDialogConfigTab2::ReportStatus(const std::string& text) {
  if (IMainWindow* main = m_app.GetMainWnd()) main->SetStatusText(text);
}

bool CDialogConfigTab2::Report(int32_t result, const char* success, const char* failure) {
  const bool ok = result == NORBECK_SUCCESS;
  ReportStatus(ok ? success : failure);
  return ok;
}

void CDialogConfigTab2::OnSetStartupShutdownOption() {
  const int option = View().ComboGetCurSel(IDC_COMBO_VOLTAGE_LEVEL);
  if (Report(m_device.SetStartupShutdownOption(option), "Set Startup Shutdown Option Success.",
             "Set Startup Shutdown Option Failed!!!")) {
    RefreshStartupShutdownOption();
  }
}

void CDialogConfigTab2::OnGetPowerType() { RefreshPowerType(); }

void CDialogConfigTab2::OnSetDelayTimeOption() {
  const int power_off = View().ComboGetCurSel(IDC_COMBO_POWER_OFF);
  const int delay_off = View().ComboGetCurSel(IDC_COMBO_DELAY_OFF);
  const int power_on = View().ComboGetCurSel(IDC_COMBO_POWER_ON);
  const int delay_on = View().ComboGetCurSel(IDC_COMBO_DELAY_ON);
  if (Report(m_device.SetDelayTimeOption(power_off, delay_off, power_on, delay_on), "Set Delay Time Option Success.",
             "Set Delay Time Option Failed!!!")) {
    RefreshDelayTimeOption();
  }
}

void CDialogConfigTab2::OnSetRTCControl() {
  const int alarm = View().ComboGetCurSel(IDC_COMBO_ALARM);
  if (Report(m_device.SetRTCControl(alarm), "Set RTC Control Success.", "Set RTC Control Failed!!!")) {
    RefreshRTCStatus();
  }
}

void CDialogConfigTab2::OnSetAlarmTimer() {
  const LocalTime now = m_windowSystem.GetLocalTime();
  if (m_device.SetRTCTimer(now.hour, now.minute, now.second) != NORBECK_SUCCESS) {
    ReportStatus("Set RTC Timer Failed!!!");
    return;
  }
  const int hour = View().ComboGetCurSel(IDC_COMBO_ALARM_HOUR);
  const int minute = View().ComboGetCurSel(IDC_COMBO_ALARM_MIN);
  const int second = View().ComboGetCurSel(IDC_COMBO_ALARM_SEC);
  if (Report(m_device.SetAlarmTimer(hour, minute, second), "Set Alarm Timer Success.", "Set Alarm Timer Failed!!!")) {
    RefreshAlarmTimer();
  }
}

}  // namespace norbeck_ui
