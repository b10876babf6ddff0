// Dialog templates as data: every control of the utility's dialogs with its
// number, kind, text, style and rectangle in dialog units, in template order
// (which is also the creation and tab order).  A front end builds its windows
// from these with one routine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norbeck_ui {

// Window and control style bits (the window system's own values, so a native
// front end can pass them on unchanged).
namespace style {
constexpr std::uint32_t kChild = 0x40000000u;
constexpr std::uint32_t kPopup = 0x80000000u;
constexpr std::uint32_t kVisible = 0x10000000u;
constexpr std::uint32_t kCaption = 0x00C00000u;
constexpr std::uint32_t kBorder = 0x00800000u;
constexpr std::uint32_t kVScroll = 0x00200000u;
constexpr std::uint32_t kSysMenu = 0x00080000u;
constexpr std::uint32_t kMinimizeBox = 0x00020000u;
constexpr std::uint32_t kTabStop = 0x00010000u;
constexpr std::uint32_t kModalFrame = 0x00000080u;  // dialog style DS_MODALFRAME
constexpr std::uint32_t kAppWindow = 0x00040000u;   // extended style: on the task bar
// Edit boxes.
constexpr std::uint32_t kEditAutoHScroll = 0x0080u;
constexpr std::uint32_t kEditReadOnly = 0x0800u;
// Combo boxes.
constexpr std::uint32_t kComboDropDown = 0x0002u;
constexpr std::uint32_t kComboSort = 0x0100u;
// List boxes.
constexpr std::uint32_t kListNotify = 0x0001u;
constexpr std::uint32_t kListSort = 0x0002u;
constexpr std::uint32_t kListNoIntegralHeight = 0x0100u;
// Buttons.
constexpr std::uint32_t kButtonDefault = 0x0001u;
}  // namespace style

enum class ControlKind {
  kLabel,       // left-aligned static text
  kIcon,        // static icon (text: the icon resource number)
  kEdit,        // edit box
  kComboBox,    // combo box; height is that of the dropped-down list
  kListBox,     // list box
  kButton,      // push button
  kGroupBox,    // group frame with a caption
  kTabControl,  // tab strip with its page area
};

struct ControlTemplate {
  int id;  // -1 for controls without a number
  ControlKind kind;
  const char* text;
  std::uint32_t style;
  int x, y, cx, cy;  // dialog units
};

struct DialogTemplate {
  int id;
  const char* caption;  // nullptr: no caption
  std::uint32_t style;
  std::uint32_t ex_style;
  int cx, cy;  // dialog units
  const char* font_face;
  int font_points;
  const ControlTemplate* controls;
  std::size_t control_count;
};

// The template with this number, or nullptr.
const DialogTemplate* FindDialogTemplate(int id);
// The control with this number in a template, or nullptr.
const ControlTemplate* FindControl(const DialogTemplate& dlg, int id);

}  // namespace norbeck_ui
