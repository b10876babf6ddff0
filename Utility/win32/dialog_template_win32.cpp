#include "dialog_template_win32.h"

#include <commctrl.h>

#include <cstdlib>
#include <string>

namespace norbeck_ui::win32 {
namespace {

// Predefined window classes of the dialog manager, by ordinal.
constexpr WORD kButtonClass = 0x0080;
constexpr WORD kEditClass = 0x0081;
constexpr WORD kStaticClass = 0x0082;
constexpr WORD kListBoxClass = 0x0083;
constexpr WORD kComboBoxClass = 0x0085;

std::wstring Widen(const char* text) {
  if (text == nullptr || *text == '\0') return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  return out;
}

}  // namespace

DWORD ControlStyle(const ControlTemplate& c) {
  DWORD style = WS_CHILD | WS_VISIBLE | c.style;
  switch (c.kind) {
    case ControlKind::kLabel:
      style |= SS_LEFT | WS_GROUP;  // LTEXT
      break;
    case ControlKind::kIcon: style |= SS_ICON; break;
    case ControlKind::kEdit: style |= ES_LEFT; break;
    case ControlKind::kComboBox:
    case ControlKind::kListBox: break;
    case ControlKind::kButton:
      // BS_PUSHBUTTON is 0; BS_DEFPUSHBUTTON comes from the template.  A
      // default push button is a tab stop, as DEFPUSHBUTTON makes it.
      if (c.style & style::kButtonDefault) style |= WS_TABSTOP | WS_GROUP;
      break;
    case ControlKind::kGroupBox: style |= BS_GROUPBOX; break;
    case ControlKind::kTabControl: break;
  }
  return style;
}

DWORD ControlExStyle(const ControlTemplate& c) {
  // The pages live inside the tab control: the dialog manager's keyboard
  // navigation (Tab, arrows, mnemonics) walks into them through it.
  return c.kind == ControlKind::kTabControl ? WS_EX_CONTROLPARENT : 0;
}

DWORD DialogStyle(const DialogTemplate& tmpl) {
  DWORD style = tmpl.style | DS_SETFONT | DS_FIXEDSYS;  // DS_SHELLFONT: "MS Shell Dlg" as given
  // A page is a control parent inside the main window (DS_CONTROL), so that
  // the main window's dialog manager moves the focus through its controls.
  if (style & WS_CHILD) style |= DS_CONTROL;
  return style;
}

void InMemoryTemplate::Dword(DWORD d) {
  Word(LOWORD(d));
  Word(HIWORD(d));
}

void InMemoryTemplate::Text(const char* text) {
  for (wchar_t ch : Widen(text)) Word(static_cast<WORD>(ch));
  Word(0);
}

void InMemoryTemplate::AlignDword() {
  if (words_.size() % 2 != 0) Word(0);
}

InMemoryTemplate::InMemoryTemplate(const DialogTemplate& tmpl) {
  // DLGTEMPLATEEX header.
  Word(1);       // dlgVer
  Word(0xFFFF);  // signature
  Dword(0);      // helpID
  Dword(tmpl.ex_style);
  Dword(DialogStyle(tmpl));
  Word(static_cast<WORD>(tmpl.control_count));
  Word(0);  // x
  Word(0);  // y
  Word(static_cast<WORD>(tmpl.cx));
  Word(static_cast<WORD>(tmpl.cy));
  Word(0);  // no menu
  Word(0);  // the dialog class
  Text(tmpl.caption);
  // DS_SETFONT: point size, weight, italic, character set, face.
  Word(static_cast<WORD>(tmpl.font_points));
  Word(FW_NORMAL);
  Word(MAKEWORD(0, DEFAULT_CHARSET));  // italic 0, then the character set byte
  Text(tmpl.font_face);

  for (std::size_t i = 0; i < tmpl.control_count; ++i) {
    const ControlTemplate& c = tmpl.controls[i];
    AlignDword();
    Dword(0);  // helpID
    Dword(ControlExStyle(c));
    Dword(ControlStyle(c));
    Word(static_cast<WORD>(c.x));
    Word(static_cast<WORD>(c.y));
    Word(static_cast<WORD>(c.cx));
    Word(static_cast<WORD>(c.cy));
    Dword(static_cast<DWORD>(c.id));  // -1 stays 0xFFFFFFFF, as IDC_STATIC
    switch (c.kind) {
      case ControlKind::kLabel:
      case ControlKind::kIcon:
        Word(0xFFFF);
        Word(kStaticClass);
        break;
      case ControlKind::kEdit:
        Word(0xFFFF);
        Word(kEditClass);
        break;
      case ControlKind::kComboBox:
        Word(0xFFFF);
        Word(kComboBoxClass);
        break;
      case ControlKind::kListBox:
        Word(0xFFFF);
        Word(kListBoxClass);
        break;
      case ControlKind::kButton:
      case ControlKind::kGroupBox:
        Word(0xFFFF);
        Word(kButtonClass);
        break;
      case ControlKind::kTabControl:
        for (const wchar_t* p = WC_TABCONTROLW; *p != L'\0'; ++p) Word(static_cast<WORD>(*p));
        Word(0);
        break;
    }
    if (c.kind == ControlKind::kIcon) {
      // The text of an icon control is the icon resource's number.
      Word(0xFFFF);
      Word(static_cast<WORD>(std::atoi(c.text)));
    } else {
      Text(c.text);
    }
    Word(0);  // no creation data
  }
}

}  // namespace norbeck_ui::win32
