#include "DialogConfigTab1.h"

#include <cstring>

#include "code_text.h"
#include "resource.h"

namespace norbeck_ui {
namespace {

// Texts of the codes read back from the MCU.
const char* const kSwitchText[] = {"Disable", "Enable"};
const char* const kOSControlText[] = {"None", "Auto reboot"};
const char* const kSIMCardText[] = {"1", "2"};
const char* const kIgnitionText[] = {"OFF", "ON"};
const char* const kGPO1Text[] = {"GPO1 : Low", "GPO1 : High"};
const char* const kGPO2Text[] = {"GPO2 : Low", "GPO2 : High"};
const char* const kGPO3Text[] = {"GPO3 : Low", "GPO3 : High"};
const char* const kGPI1Text[] = {"GPI1 : Low", "GPI1 : High"};
const char* const kGPI2Text[] = {"GPI2 : Low", "GPI2 : High"};
const char* const kGPI3Text[] = {"GPI3 : Low", "GPI3 : High"};

constexpr unsigned kRefreshTimer = 1;
constexpr uint32_t kRefreshSteps = 10;
constexpr unsigned kStepIntervalMs = 50;

}  // namespace

CDialogConfigTab1::CDialogConfigTab1(IApplication& app, IDevice& device)
    : CDialog(IDD_DIALOG_CONFIG1), m_app(app), m_device(device) {}

void CDialogConfigTab1::FillList(int id, std::initializer_list<const char*> items, int selected) {
  IDialogView& view = View();
  view.ComboResetContent(id);
  int index = 0;
  for (const char* item : items) view.ComboInsertString(id, index++, item);
  view.ComboSetCurSel(id, selected);
}

bool CDialogConfigTab1::OnInitDialog() {
  CDialog::OnInitDialog();
  FillList(IDC_COMBO_WWAN, {"Disable", "Enable"}, 1);
  FillList(IDC_COMBO_WWAN_WAKEUP, {"Disable", "Enable"}, 1);
  FillList(IDC_COMBO_WIFI, {"Disable", "Enable"}, 1);
  FillList(IDC_COMBO_GPO1, {"GPO1 : Low", "GPO1 : High"}, 1);
  FillList(IDC_COMBO_GPO2, {"GPO2 : Low", "GPO2 : High"}, 1);
  FillList(IDC_COMBO_GPO3, {"GPO3 : Low", "GPO3 : High"}, 1);
  FillList(IDC_COMBO_SIM_CARD, {"SIM Card 1", "SIM Card 2"}, 0);
  FillList(IDC_COMBO_BOOT_MODE, {"No Power", "Enter BIOS", "Enter OS"}, 0);
  FillList(IDC_COMBO_OS_CONTROL, {"None", "Auto Reboot"}, 1);
  FillList(IDC_COMBO_LAN, {"Disable", "Enable"}, 1);

  char bios[32];
  std::memset(bios, 0, sizeof bios);
  if (m_device.Get_BIOS_Version(bios, sizeof bios)) {
    View().SetDlgItemText(IDC_EDIT_BIOS_VERSION, std::string(bios, strnlen(bios, sizeof bios)));
  } else {
    View().SetDlgItemText(IDC_EDIT_BIOS_VERSION, "unknown");
  }
  return true;
}

void CDialogConfigTab1::OnCommand(int control_id) {
  switch (control_id) {
    case IDC_BUTTON_UPDATE: OnUpdateSystemInfo(); break;
    case IDC_BUTTON_SET_BOOT_MODE: OnSetBootMode(); break;
    case IDC_BUTTON_SET_OS_CONTROL: OnSetOSControl(); break;
    case IDC_BUTTON_SET_WWAN: OnSetWWANControl(); break;
    case IDC_BUTTON_SELECT_SIM: OnSetSIMCardSelect(); break;
    case IDC_BUTTON_SET_WIFI: OnSetWiFiControl(); break;
    case IDC_BUTTON_SET_LAN: OnSetLANControl(); break;
    case IDC_BUTTON_SET_MDO: OnSetMDOControl(); break;
    case IDC_BUTTON_GET_MDO: OnGetMDOStatus(); break;
    case IDC_BUTTON_GET_MDI: OnGetMDIStatus(); break;
    default: break;
  }
}

void CDialogConfigTab1::OnTimer(unsigned timer_id) {
  if (timer_id != kRefreshTimer) return;
  View().KillTimer(kRefreshTimer);
  if (m_nRefreshStep <= 9) {
    switch (m_nRefreshStep) {
      case 0: RefreshMCUVersion(); break;
      case 1: RefreshIgnitionStatus(); break;
      case 2: RefreshSupplyVoltage(); break;
      case 3: RefreshOSControl(); break;
      case 4: RefreshWWANStatus(); break;
      case 5: RefreshWiFiStatus(); break;
      case 6: RefreshLANStatus(); break;
      case 7: RefreshMDOStatus(); break;
      case 8: RefreshMDIStatus(); break;
      case 9: RefreshSIMCardStatus(); break;
    }
    ++m_nRefreshStep;
  }
  if (m_nRefreshStep < kRefreshSteps) View().SetTimer(kRefreshTimer, kStepIntervalMs);
}

// ---- display routines ----------------------------------------------------

void CDialogConfigTab1::RefreshMCUVersion() {
  int32_t version = 0;
  if (m_device.GetMCUVersion(&version) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_MCU_VERSION, Format("QX504R%02d", static_cast<int>(version)));
  } else {
    View().SetDlgItemText(IDC_EDIT_MCU_VERSION, "?");
  }
}

void CDialogConfigTab1::RefreshIgnitionStatus() {
  int32_t ignition = 0;
  if (m_device.GetIgnitionStatus(&ignition) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_IGNITION, CodeText(kIgnitionText, ignition));
  } else {
    View().SetDlgItemText(IDC_EDIT_IGNITION, "?");
  }
}

void CDialogConfigTab1::RefreshSupplyVoltage() {
  int32_t millivolts = 0;
  if (m_device.GetSupplyVoltage(&millivolts) == NORBECK_SUCCESS) {
    const double volts = static_cast<double>(millivolts) / 1000.0;
    View().SetDlgItemText(IDC_EDIT_INPUT_VOLTAGE, Format("%2.1f V", volts));
  } else {
    View().SetDlgItemText(IDC_EDIT_INPUT_VOLTAGE, "?");
  }
}

void CDialogConfigTab1::RefreshOSControl() {
  int32_t code = 0;
  if (m_device.GetOSControl(&code) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_OS_CONTROL, CodeText(kOSControlText, code));
  } else {
    View().SetDlgItemText(IDC_EDIT_OS_CONTROL, "?");
  }
}

void CDialogConfigTab1::RefreshWWANStatus() {
  int32_t wwan = 0;
  int32_t wakeup = 0;
  if (m_device.GetWWANStatus(&wwan, &wakeup) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_WWAN, CodeText(kSwitchText, wwan));
    View().SetDlgItemText(IDC_EDIT_WWAN_WAKEUP, CodeText(kSwitchText, wakeup));
  } else {
    View().SetDlgItemText(IDC_EDIT_WWAN, "?");
    View().SetDlgItemText(IDC_EDIT_WWAN_WAKEUP, "?");
  }
}

void CDialogConfigTab1::RefreshWiFiStatus() {
  int32_t code = 0;
  if (m_device.GetWiFiStatus(&code) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_WIFI, CodeText(kSwitchText, code));
  } else {
    View().SetDlgItemText(IDC_EDIT_WIFI, "?");
  }
}

void CDialogConfigTab1::RefreshLANStatus() {
  int32_t code = 0;
  if (m_device.GetLANStatus(&code) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_LAN, CodeText(kSwitchText, code));
  } else {
    View().SetDlgItemText(IDC_EDIT_LAN, "?");
  }
}

void CDialogConfigTab1::RefreshMDOStatus() {
  int32_t gpo1 = 0, gpo2 = 0, gpo3 = 0;
  if (m_device.GetMDOStatus(&gpo1, &gpo2, &gpo3) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_GPO1, CodeText(kGPO1Text, gpo1));
    View().SetDlgItemText(IDC_EDIT_GPO2, CodeText(kGPO2Text, gpo2));
    View().SetDlgItemText(IDC_EDIT_GPO3, CodeText(kGPO3Text, gpo3));
  } else {
    View().SetDlgItemText(IDC_EDIT_GPO1, "?");
    View().SetDlgItemText(IDC_EDIT_GPO2, "?");
    View().SetDlgItemText(IDC_EDIT_GPO3, "?");
  }
}

void CDialogConfigTab1::RefreshMDIStatus() {
  int32_t gpi1 = 0, gpi2 = 0, gpi3 = 0;
  if (m_device.GetMDIStatus(&gpi1, &gpi2, &gpi3) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_GPI1, CodeText(kGPI1Text, gpi1));
    View().SetDlgItemText(IDC_EDIT_GPI2, CodeText(kGPI2Text, gpi2));
    View().SetDlgItemText(IDC_EDIT_GPI3, CodeText(kGPI3Text, gpi3));
  } else {
    View().SetDlgItemText(IDC_EDIT_GPI1, "?");
    View().SetDlgItemText(IDC_EDIT_GPI2, "?");
    View().SetDlgItemText(IDC_EDIT_GPI3, "?");
  }
}

void CDialogConfigTab1::RefreshSIMCardStatus() {
  int32_t code = 0;
  if (m_device.GetSIMCardStatus(&code) == NORBECK_SUCCESS) {
    View().SetDlgItemText(IDC_EDIT_SIM_CARD, CodeText(kSIMCardText, code));
  } else {
    View().SetDlgItemText(IDC_EDIT_SIM_CARD, "?");
  }
}

// ---- buttons -------------------------------------------------------------

void CDialogConfigTab1::ReportStatus(const std::string& text) {
  if (IMainWindow* main = m_app.GetMainWnd()) main->SetStatusText(text);
}

bool CDialogConfigTab1::Report(int32_t result, const char* success, const char* failure) {
  const bool ok = result == NORBECK_SUCCESS;
  ReportStatus(ok ? success : failure);
  return ok;
}

void CDialogConfigTab1::OnUpdateSystemInfo() {
  View().SetDlgItemText(IDC_EDIT_MCU_VERSION, "");
  View().SetDlgItemText(IDC_EDIT_IGNITION, "");
  View().SetDlgItemText(IDC_EDIT_INPUT_VOLTAGE, "");
  View().UpdateWindow();
  RefreshMCUVersion();
  RefreshIgnitionStatus();
  RefreshSupplyVoltage();
}

void CDialogConfigTab1::OnSetBootMode() {
  const int mode = View().ComboGetCurSel(IDC_COMBO_BOOT_MODE);
  Report(m_device.SetBootMode(mode), "Set Boot Mode Success.", "Set Boot Mode Failed!!!");
}

void CDialogConfigTab1::OnSetOSControl() {
  const int value = View().ComboGetCurSel(IDC_COMBO_OS_CONTROL);
  if (Report(m_device.SetOSControl(value), "Set OS Control Success.", "Set OS Control Failed!!!")) {
    RefreshOSControl();
  }
}

void CDialogConfigTab1::OnSetWWANControl() {
  const int wwan = View().ComboGetCurSel(IDC_COMBO_WWAN);
  const int wakeup = View().ComboGetCurSel(IDC_COMBO_WWAN_WAKEUP);
  if (Report(m_device.SetWWANControl(wwan, wakeup), "Set WWAN Control Success.", "Set WWAN Control Failed!!!")) {
    RefreshWWANStatus();
  }
}

void CDialogConfigTab1::OnSetSIMCardSelect() {
  const int sim = View().ComboGetCurSel(IDC_COMBO_SIM_CARD);
  if (Report(m_device.SetSIMCardSelect(sim), "Set SIM Card Select Success.", "Set SIM Card Select Failed!!!")) {
    RefreshSIMCardStatus();
  }
}

void CDialogConfigTab1::OnSetWiFiControl() {
  const int wifi = View().ComboGetCurSel(IDC_COMBO_WIFI);
  if (Report(m_device.SetWiFiControl(wifi), "Set WiFi Control Success.", "Set WiFi Control Failed!!!")) {
    RefreshWiFiStatus();
  }
}

void CDialogConfigTab1::OnSetLANControl() {
  const int lan = View().ComboGetCurSel(IDC_COMBO_LAN);
  if (Report(m_device.SetLANControl(lan), "Set LAN Control Success.", "Set LAN Control Failed!!!")) {
    RefreshLANStatus();
  }
}

void CDialogConfigTab1::OnSetMDOControl() {
  const int gpo1 = View().ComboGetCurSel(IDC_COMBO_GPO1);
  const int gpo2 = View().ComboGetCurSel(IDC_COMBO_GPO2);
  const int gpo3 = View().ComboGetCurSel(IDC_COMBO_GPO3);
  if (Report(m_device.SetMDOControl(gpo1, gpo2, gpo3), "Set MCU GPO Success.", "Set MCU GPO Failed!!!")) {
    RefreshMDOStatus();
  }
}

void CDialogConfigTab1::OnGetMDOStatus() { RefreshMDOStatus(); }

void CDialogConfigTab1::OnGetMDIStatus() { RefreshMDIStatus(); }

}  // namespace norbeck_ui
