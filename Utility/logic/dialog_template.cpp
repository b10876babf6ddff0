/*
 * Describes every dialog of the utility as static data. Each DialogTemplate gives a window's id,
 * title, styles, size in dialog units, font and its array of controls. Each ControlTemplate gives
 * a control's id, kind, text, style and rectangle as x, y, width and height. FindDialogTemplate
 * looks up a template by id and FindControl looks up a control inside one; both return nullptr
 * when nothing matches. The ids in these tables must agree with the ids the page code passes to
 * IDialogView, such as IDC_LIST_SHUTDOWN and IDC_LIST_ALARM on the event log tab.
 */
#include "dialog_template.h"

#include <iterator>

#include "resource.h"

namespace norbeck_ui {
namespace {

using K = ControlKind;
using namespace style;

// Read-only boxes with a border that scroll sideways, used for values read from the device.
constexpr std::uint32_t kBox = kEditReadOnly | kEditAutoHScroll | kBorder | kTabStop;
// Drop-down combo boxes with a vertical scroll bar, the sort style and a tab stop.
constexpr std::uint32_t kList = kComboDropDown | kVScroll | kComboSort | kTabStop;
// Push buttons need only the tab stop, because their kind already makes them buttons.
constexpr std::uint32_t kPush = kTabStop;
// The style of the two event log list boxes on the third page.
constexpr std::uint32_t kLog =
    kVScroll | kBorder | kTabStop | kListNotify | kListSort | kListNoIntegralHeight;
constexpr std::uint32_t kPage = kChild;  // child window without caption or border, hidden
// Every template uses this face at point size 8.
constexpr const char* kFace = "MS Shell Dlg";

// About box.
const ControlTemplate kAbout[] = {
    {-1, K::kIcon, "128", 0, 14, 14, 21, 20},
    {IDOK, K::kButton, "OK", kButtonDefault, 116, 41, 50, 14},
};

// Main window.
const ControlTemplate kMain[] = {
    {IDC_TAB_MAIN, K::kTabControl, "", 0, 7, 7, 466, 256},
    {IDC_EDIT_STATUS, K::kEdit, "", kEditReadOnly | kEditAutoHScroll | kBorder | kTabStop, 7, 268,
     399, 20},
    {IDC_BUTTON_SAVE, K::kButton, "Save", kPush, 411, 264, 62, 24},
};

// System tab.
const ControlTemplate kConfig1[] = {
    {-1, K::kLabel, "MCU Version :", 0, 112, 22, 46, 8},
    {1001, K::kEdit, "", kBox, 162, 19, 45, 14},
    {-1, K::kLabel, "OS Control :", 0, 241, 63, 40, 8},
    {1003, K::kEdit, "", kBox, 285, 61, 47, 14},
    {-1, K::kLabel, "Ignition :", 0, 218, 22, 30, 8},
    {1004, K::kEdit, "", kBox, 252, 19, 40, 14},
    {-1, K::kLabel, "Input Voltage :", 0, 301, 22, 49, 8},
    {1005, K::kEdit, "", kBox, 354, 19, 40, 14},
    {-1, K::kLabel, "WWAN :", 0, 41, 104, 28, 8},
    {-1, K::kLabel, "WWAN Wakeup :", 0, 13, 123, 56, 8},
    {1010, K::kEdit, "", kBox, 73, 101, 40, 14},
    {1006, K::kComboBox, "", kList, 118, 101, 41, 50},
    {1012, K::kEdit, "", kBox, 73, 121, 40, 14},
    {1008, K::kComboBox, "", kList, 118, 121, 41, 50},
    {1002, K::kButton, "Set", kPush, 164, 107, 50, 21},
    {-1, K::kLabel, "Wi-Fi :", 0, 27, 206, 22, 8},
    {1015, K::kEdit, "", kBox, 53, 203, 40, 14},
    {1009, K::kComboBox, "", kList, 99, 203, 48, 50},
    {1007, K::kButton, "Set", kPush, 154, 199, 50, 21},
    {-1, K::kLabel, "LAN Wakeup :", 0, 245, 206, 46, 8},
    {1022, K::kEdit, "", kBox, 295, 203, 40, 14},
    {1024, K::kEdit, "", kBox, 231, 121, 54, 14},
    {1026, K::kEdit, "", kBox, 290, 121, 54, 14},
    {1029, K::kEdit, "", kBox, 349, 121, 54, 14},
    {1011, K::kComboBox, "", kList, 231, 101, 54, 50},
    {1013, K::kComboBox, "", kList, 290, 101, 54, 50},
    {1016, K::kComboBox, "", kList, 349, 101, 54, 50},
    {1014, K::kButton, "Set", kPush, 407, 101, 48, 14},
    {1017, K::kButton, "Get", kPush, 407, 121, 48, 14},
    {1030, K::kEdit, "", kBox, 231, 160, 54, 14},
    {1031, K::kEdit, "", kBox, 290, 160, 54, 14},
    {1032, K::kEdit, "", kBox, 349, 160, 54, 14},
    {1021, K::kButton, "Get", kPush, 407, 157, 48, 21},
    {-1, K::kLabel, "SIM Card :", 0, 13, 163, 35, 8},
    {1033, K::kEdit, "", kBox, 53, 160, 28, 14},
    {1018, K::kComboBox, "", kList, 87, 160, 58, 50},
    {1028, K::kButton, "Select SIM Card", kPush, 151, 157, 63, 21},
    {-1, K::kLabel, "Boot Mode :", 0, 39, 63, 40, 8},
    {1019, K::kComboBox, "", kList, 83, 61, 54, 50},
    {1034, K::kButton, "Set", kPush, 146, 57, 50, 21},
    {1020, K::kComboBox, "", kList, 338, 61, 59, 50},
    {1035, K::kButton, "Set", kPush, 403, 57, 50, 21},
    {1023, K::kComboBox, "", kList, 340, 203, 48, 50},
    {1036, K::kButton, "Set", kPush, 395, 199, 50, 21},
    {-1, K::kGroupBox, "System Information", 0, 7, 7, 452, 36},
    {1039, K::kButton, "Update", kPush, 404, 16, 50, 21},
    {-1, K::kGroupBox, "Boot Mode", 0, 7, 48, 213, 35},
    {-1, K::kGroupBox, "OS Control", 0, 225, 48, 234, 35},
    {-1, K::kGroupBox, "WWAN", 0, 7, 88, 213, 54},
    {-1, K::kGroupBox, "Wi-Fi", 0, 7, 189, 213, 37},
    {-1, K::kGroupBox, "LAN Wakeup", 0, 225, 189, 234, 37},
    {-1, K::kGroupBox, "SIM Card", 0, 7, 147, 213, 37},
    {-1, K::kGroupBox, "MDO", 0, 225, 88, 234, 54},
    {-1, K::kGroupBox, "MDI", 0, 225, 147, 234, 37},
    {-1, K::kLabel, "BIOS Version :", 0, 11, 22, 47, 8},
    {1040, K::kEdit, "", kBox, 62, 19, 42, 14},
};

// Power tab.
const ControlTemplate kConfig2[] = {
    {-1, K::kLabel, "      12V       /     24V", 0, 123, 19, 64, 8},
    {-1, K::kLabel, "      12V       /     24V", 0, 249, 19, 64, 8},
    {-1, K::kLabel, "Startup/Shutdown Startup/Shutdown", 0, 102, 28, 120, 8},
    {-1, K::kLabel, "Startup/Shutdown Startup/Shutdown", 0, 228, 28, 120, 8},
    {-1, K::kLabel, "Voltage Level :", 0, 49, 42, 48, 8},
    {1001, K::kEdit, "", kBox, 101, 40, 120, 14},
    {1006, K::kComboBox, "", kList, 227, 40, 120, 100},
    {1002, K::kButton, "Set", kPush, 358, 22, 59, 30},
    {-1, K::kLabel, "Power Type :", 0, 134, 77, 44, 8},
    {1003, K::kEdit, "", kBox, 182, 75, 78, 14},
    {1007, K::kButton, "Get", kPush, 265, 72, 65, 19},
    {-1, K::kLabel, "Delay Off :", 0, 39, 112, 36, 8},
    {1004, K::kEdit, "", kBox, 79, 110, 40, 14},
    {1008, K::kComboBox, "", kList, 126, 110, 46, 100},
    {-1, K::kLabel, "Power Off :", 0, 188, 112, 38, 8},
    {1005, K::kEdit, "", kBox, 231, 110, 40, 14},
    {1009, K::kComboBox, "", kList, 276, 110, 46, 100},
    {-1, K::kLabel, "Delay On :", 0, 39, 131, 35, 8},
    {1010, K::kEdit, "", kBox, 79, 129, 40, 14},
    {1011, K::kComboBox, "", kList, 126, 129, 46, 100},
    {-1, K::kLabel, "Power On :", 0, 188, 131, 37, 8},
    {-1, K::kLabel, "Alarm :", 0, 146, 177, 24, 8},
    {1012, K::kEdit, "", kBox, 231, 129, 40, 14},
    {1013, K::kComboBox, "", kList, 276, 129, 46, 100},
    {1014, K::kButton, "Set", kPush, 338, 114, 88, 26},
    {1015, K::kEdit, "", kBox, 174, 175, 40, 14},
    {1016, K::kComboBox, "", kList, 219, 175, 44, 100},
    {1017, K::kButton, "Set", kPush, 268, 172, 50, 19},
    {-1, K::kLabel, "Alarm Timer :", 0, 38, 206, 43, 8},
    {-1, K::kLabel, "Hour :", 0, 88, 206, 21, 8},
    {1022, K::kEdit, "", kBox, 113, 204, 24, 14},
    {1023, K::kComboBox, "", kList, 142, 204, 31, 150},
    {-1, K::kLabel, "Min :", 0, 180, 206, 16, 8},
    {1024, K::kEdit, "", kBox, 200, 204, 24, 14},
    {1025, K::kComboBox, "", kList, 229, 204, 31, 150},
    {-1, K::kLabel, "Sec :", 0, 266, 206, 17, 8},
    {1026, K::kEdit, "", kBox, 288, 204, 24, 14},
    {1027, K::kComboBox, "", kList, 317, 204, 31, 150},
    {1028, K::kButton, "Set", kPush, 355, 201, 68, 19},
    {-1, K::kGroupBox, "Low Battery Voltage Protection", 0, 7, 7, 452, 53},
    {-1, K::kGroupBox, "Power Input Type", 0, 7, 63, 452, 33},
    {-1, K::kGroupBox, "Delay Time", 0, 7, 99, 452, 51},
    {-1, K::kGroupBox, "RTC Wake Up Timer", 0, 7, 154, 452, 74},
};

// Event log tab.
const ControlTemplate kConfig3[] = {
    {-1, K::kLabel, "System Shutdown Event :", 0, 7, 7, 84, 8},
    {IDC_LIST_SHUTDOWN, K::kListBox, "", kLog, 7, 18, 452, 90},
    {-1, K::kLabel, "System Alarm Event :", 0, 7, 125, 70, 8},
    {IDC_LIST_ALARM, K::kListBox, "", kLog, 7, 138, 452, 90},
};

// Lists five templates: the About box, the main window and the three pages. The pages share one
// size, 466 by 235, have no title, and use only kPage. The main window is 480 by 295 and is the
// only one with a minimize box and kAppWindow in the field after the styles. Each control count
// comes from std::size of its array, so adding a control to an array needs no other change here.
const DialogTemplate kTemplates[] = {
    {IDD_ABOUTBOX, "About Norbeck_Utility", kPopup | kCaption | kSysMenu | kModalFrame, 0, 173, 62,
     kFace, 8, kAbout, std::size(kAbout)},
    {IDD_NORBECK_UTILITY_DIALOG, "Norbeck_Utility",
     kPopup | kCaption | kSysMenu | kMinimizeBox | kModalFrame, kAppWindow, 480, 295, kFace, 8,
     kMain, std::size(kMain)},
    {IDD_DIALOG_CONFIG1, nullptr, kPage, 0, 466, 235, kFace, 8, kConfig1, std::size(kConfig1)},
    {IDD_DIALOG_CONFIG2, nullptr, kPage, 0, 466, 235, kFace, 8, kConfig2, std::size(kConfig2)},
    {IDD_DIALOG_CONFIG3, nullptr, kPage, 0, 466, 235, kFace, 8, kConfig3, std::size(kConfig3)},
};

}  // namespace

// A linear search over the five entries. It returns a pointer into the static table, which stays
// valid for the whole program, or nullptr for an unknown id.
const DialogTemplate* FindDialogTemplate(int id) {
  for (const DialogTemplate& t : kTemplates) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

const ControlTemplate* FindControl(const DialogTemplate& dlg, int id) {
  // -1 marks unnamed labels, group boxes and the About icon, which share that id, so it never
  // names a single control.
  if (id == -1) return nullptr;
  // The same id can name different controls in different templates; for example 1001 is a value
  // box on both the system and power tabs. So the search needs the right dialog, and it returns
  // the first match in that dialog.
  for (std::size_t i = 0; i < dlg.control_count; ++i) {
    if (dlg.controls[i].id == id) return &dlg.controls[i];
  }
  // Reached when no control in this dialog has the id.
  return nullptr;
}

}  // namespace norbeck_ui
