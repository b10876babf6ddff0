#include "DialogConfigTab1.h"

#include <cstring>

#include "code_text.h"
#include "resource.h"

namespace norbeck_ui {
namespace {

// Texts of the codes read back from the MCU.
const char* const kSwitchText[] = {"Disable", "Enable"};
// The OS control and SIM card tables differ in text from their combo lists in OnInitDialog ("Auto
// reboot" against "Auto Reboot", "1" against "SIM Card 1"). The switch and GPO tables match their
// lists item for item.
const char* const kOSControlText[] = {"None", "Auto reboot"};
const char* const kSIMCardText[] = {"1", "2"};
const char* const kIgnitionText[] = {"OFF", "ON"};
const char* const kGPO1Text[] = {"GPO1 : Low", "GPO1 : High"};
const char* const kGPO2Text[] = {"GPO2 : Low", "GPO2 : High"};
const char* const kGPO3Text[] = {"GPO3 : Low", "GPO3 : High"};
const char* const kGPI1Text[] = {"GPI1 : Low", "GPI1 : High"};
const char* const kGPI2Text[] = {"GPI2 : Low", "GPI2 : High"};
const char* const kGPI3Text[] = {"GPI3 : Low", "GPI3 : High"};

// Two digits with a leading zero after a fixed prefix: 7 gives "QX504R07" and 12 gives "QX504R12".
std::string VersionText(int32_t version) { return Format("QX504R%02d", static_cast<int>(version)); }
// Millivolts to volts with one decimal: 12000 gives "12.0 V" and 9800 gives "9.8 V". The width of
// 2 never pads, since "%.1f" already yields at least three characters.
std::string VoltsText(int32_t millivolts) {
  return Format("%2.1f V", static_cast<double>(millivolts) / 1000.0);
}

// The display routines.
constexpr ReadRow kMCUVersion =
    Read<&IDevice::GetMCUVersion>(ReadBox{IDC_EDIT_MCU_VERSION, &VersionText});
constexpr ReadRow kIgnitionStatus =
    Read<&IDevice::GetIgnitionStatus>(ReadBox{IDC_EDIT_IGNITION, &CodeOf<kIgnitionText>});
constexpr ReadRow kSupplyVoltage =
    Read<&IDevice::GetSupplyVoltage>(ReadBox{IDC_EDIT_INPUT_VOLTAGE, &VoltsText});
constexpr ReadRow kOSControl =
    Read<&IDevice::GetOSControl>(ReadBox{IDC_EDIT_OS_CONTROL, &CodeOf<kOSControlText>});
// One getter can fill several boxes: the WWAN row fills the WWAN and WWAN wake-up boxes, each with
// the switch texts.
constexpr ReadRow kWWANStatus =
    Read<&IDevice::GetWWANStatus>(ReadBox{IDC_EDIT_WWAN, &CodeOf<kSwitchText>},
                                  ReadBox{IDC_EDIT_WWAN_WAKEUP, &CodeOf<kSwitchText>});
constexpr ReadRow kWiFiStatus =
    Read<&IDevice::GetWiFiStatus>(ReadBox{IDC_EDIT_WIFI, &CodeOf<kSwitchText>});
constexpr ReadRow kLANStatus =
    Read<&IDevice::GetLANStatus>(ReadBox{IDC_EDIT_LAN, &CodeOf<kSwitchText>});
// The output and input rows each fill three boxes, each with its own pin table, so the pin name is
// part of the shown text, as in "GPO2 : High".
constexpr ReadRow kMDOStatus = Read<&IDevice::GetMDOStatus>(
    ReadBox{IDC_EDIT_GPO1, &CodeOf<kGPO1Text>}, ReadBox{IDC_EDIT_GPO2, &CodeOf<kGPO2Text>},
    ReadBox{IDC_EDIT_GPO3, &CodeOf<kGPO3Text>});
constexpr ReadRow kMDIStatus = Read<&IDevice::GetMDIStatus>(
    ReadBox{IDC_EDIT_GPI1, &CodeOf<kGPI1Text>}, ReadBox{IDC_EDIT_GPI2, &CodeOf<kGPI2Text>},
    ReadBox{IDC_EDIT_GPI3, &CodeOf<kGPI3Text>});
constexpr ReadRow kSIMCardStatus =
    Read<&IDevice::GetSIMCardStatus>(ReadBox{IDC_EDIT_SIM_CARD, &CodeOf<kSIMCardText>});

// The Set buttons.
constexpr SetRow kSetBootMode = Set<&IDevice::SetBootMode>(
    "Set Boot Mode Success.", "Set Boot Mode Failed!!!", nullptr, IDC_COMBO_BOOT_MODE);
// Boot mode is the one set row with no read row (nullptr above), since no boot mode getter appears
// here. Every other set row names the read row of the same setting.
constexpr SetRow kSetOSControl = Set<&IDevice::SetOSControl>(
    "Set OS Control Success.", "Set OS Control Failed!!!", &kOSControl, IDC_COMBO_OS_CONTROL);
constexpr SetRow kSetWWANControl =
    Set<&IDevice::SetWWANControl>("Set WWAN Control Success.", "Set WWAN Control Failed!!!",
                                  &kWWANStatus, IDC_COMBO_WWAN, IDC_COMBO_WWAN_WAKEUP);
constexpr SetRow kSetSIMCardSelect =
    Set<&IDevice::SetSIMCardSelect>("Set SIM Card Select Success.", "Set SIM Card Select Failed!!!",
                                    &kSIMCardStatus, IDC_COMBO_SIM_CARD);
constexpr SetRow kSetWiFiControl = Set<&IDevice::SetWiFiControl>(
    "Set WiFi Control Success.", "Set WiFi Control Failed!!!", &kWiFiStatus, IDC_COMBO_WIFI);
constexpr SetRow kSetLANControl = Set<&IDevice::SetLANControl>(
    "Set LAN Control Success.", "Set LAN Control Failed!!!", &kLANStatus, IDC_COMBO_LAN);
// The three output combos are listed in pin order GPO1, GPO2, GPO3, the same order as the boxes of
// kMDOStatus.
constexpr SetRow kSetMDOControl =
    Set<&IDevice::SetMDOControl>("Set MCU GPO Success.", "Set MCU GPO Failed!!!", &kMDOStatus,
                                 IDC_COMBO_GPO1, IDC_COMBO_GPO2, IDC_COMBO_GPO3);

// The one-time refresh, one routine per tick.
constexpr const ReadRow* kRefreshSteps[] = {
    &kMCUVersion, &kIgnitionStatus, &kSupplyVoltage, &kOSControl, &kWWANStatus,
    &kWiFiStatus, &kLANStatus,      &kMDOStatus,     &kMDIStatus, &kSIMCardStatus};

}  // namespace

// Every read row defined above reaches the base page through kRefreshSteps, including kMDIStatus,
// which has no set row.
CDialogConfigTab1::CDialogConfigTab1(IApplication& app, IDevice& device)
    : CRefreshingPage(IDD_DIALOG_CONFIG1, app, device, kRefreshSteps) {}

bool CDialogConfigTab1::OnInitDialog() {
  // The base dialog's own setup runs before any list or box here is filled.
  CDialog::OnInitDialog();
  FillList(IDC_COMBO_WWAN, {"Disable", "Enable"}, 1);
  FillList(IDC_COMBO_WWAN_WAKEUP, {"Disable", "Enable"}, 1);
  FillList(IDC_COMBO_WIFI, {"Disable", "Enable"}, 1);
  FillList(IDC_COMBO_GPO1, {"GPO1 : Low", "GPO1 : High"}, 1);
  FillList(IDC_COMBO_GPO2, {"GPO2 : Low", "GPO2 : High"}, 1);
  FillList(IDC_COMBO_GPO3, {"GPO3 : Low", "GPO3 : High"}, 1);
  FillList(IDC_COMBO_SIM_CARD, {"SIM Card 1", "SIM Card 2"}, 0);
  // Boot mode's three choices have no read-back text table, because nothing reads the boot mode
  // back.
  FillList(IDC_COMBO_BOOT_MODE, {"No Power", "Enter BIOS", "Enter OS"}, 0);
  FillList(IDC_COMBO_OS_CONTROL, {"None", "Auto Reboot"}, 1);
  FillList(IDC_COMBO_LAN, {"Disable", "Enable"}, 1);

  // The array is zeroed, and its text is taken with strnlen bounded to 32, so the box never gets
  // more than 32 characters even if the call leaves no NUL. A false return shows "unknown"
  // instead.
  char bios[32];
  std::memset(bios, 0, sizeof bios);
  if (m_device.Get_BIOS_Version(bios, sizeof bios)) {
    View().SetDlgItemText(IDC_EDIT_BIOS_VERSION, std::string(bios, strnlen(bios, sizeof bios)));
  } else {
    View().SetDlgItemText(IDC_EDIT_BIOS_VERSION, "unknown");
  }
  return true;
}

// Any control id not listed here is ignored.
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
    // The two Get buttons only read: they show the output and input rows and call no setter.
    case IDC_BUTTON_GET_MDO: OnGetMDOStatus(); break;
    case IDC_BUTTON_GET_MDI: OnGetMDIStatus(); break;
    default: break;
  }
}

// ---- display routines ----------------------------------------------------

void CDialogConfigTab1::RefreshMCUVersion() { Show(kMCUVersion); }
void CDialogConfigTab1::RefreshIgnitionStatus() { Show(kIgnitionStatus); }
void CDialogConfigTab1::RefreshSupplyVoltage() { Show(kSupplyVoltage); }
void CDialogConfigTab1::RefreshOSControl() { Show(kOSControl); }
void CDialogConfigTab1::RefreshWWANStatus() { Show(kWWANStatus); }
void CDialogConfigTab1::RefreshWiFiStatus() { Show(kWiFiStatus); }
void CDialogConfigTab1::RefreshLANStatus() { Show(kLANStatus); }
void CDialogConfigTab1::RefreshMDOStatus() { Show(kMDOStatus); }
void CDialogConfigTab1::RefreshMDIStatus() { Show(kMDIStatus); }
void CDialogConfigTab1::RefreshSIMCardStatus() { Show(kSIMCardStatus); }

// ---- buttons -------------------------------------------------------------

void CDialogConfigTab1::OnUpdateSystemInfo() {
  // The three boxes are cleared and UpdateWindow runs before any query, so the empty boxes can
  // paint before the device calls run.
  View().SetDlgItemText(IDC_EDIT_MCU_VERSION, "");
  View().SetDlgItemText(IDC_EDIT_IGNITION, "");
  View().SetDlgItemText(IDC_EDIT_INPUT_VOLTAGE, "");
  View().UpdateWindow();
  // Only these three rows are queried again; the switch and pin boxes keep what they last showed.
  RefreshMCUVersion();
  RefreshIgnitionStatus();
  RefreshSupplyVoltage();
}

// The messages and combo ids all live in the rows, so a new Set button needs a row above and a
// case in OnCommand.
void CDialogConfigTab1::OnSetBootMode() { Apply(kSetBootMode); }
void CDialogConfigTab1::OnSetOSControl() { Apply(kSetOSControl); }
void CDialogConfigTab1::OnSetWWANControl() { Apply(kSetWWANControl); }
void CDialogConfigTab1::OnSetSIMCardSelect() { Apply(kSetSIMCardSelect); }
void CDialogConfigTab1::OnSetWiFiControl() { Apply(kSetWiFiControl); }
void CDialogConfigTab1::OnSetLANControl() { Apply(kSetLANControl); }
void CDialogConfigTab1::OnSetMDOControl() { Apply(kSetMDOControl); }
void CDialogConfigTab1::OnGetMDOStatus() { Show(kMDOStatus); }
void CDialogConfigTab1::OnGetMDIStatus() { Show(kMDIStatus); }

}  // namespace norbeck_ui
