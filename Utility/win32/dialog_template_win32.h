// In-memory dialog templates (DLGTEMPLATEEX) built from the utility's
// template data, so the Win32 dialogs and the Qt widgets share one
// description of every window and control.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "dialog_template.h"

namespace norbeck_ui::win32 {

// Window styles of one control as the dialog manager creates it: the
// template's style plus WS_CHILD | WS_VISIBLE and the bits that make the
// kind (static text, group box, push button, ...).
DWORD ControlStyle(const ControlTemplate& control);
DWORD ControlExStyle(const ControlTemplate& control);
// Style of the dialog window itself: the template's style plus the shell
// dialog font; pages become control parents (see the .cpp).
DWORD DialogStyle(const DialogTemplate& tmpl);

// The DLGTEMPLATEEX of `tmpl`, aligned for DialogBoxIndirectParamW and
// CreateDialogIndirectParamW (the vector's storage is DWORD-aligned).
class InMemoryTemplate {
 public:
  explicit InMemoryTemplate(const DialogTemplate& tmpl);
  const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }
  std::size_t SizeInBytes() const { return words_.size() * sizeof(WORD); }

 private:
  void Word(WORD w) { words_.push_back(w); }
  void Dword(DWORD d);
  void Text(const char* text);  // zero-terminated UTF-16
  void AlignDword();

  // WORDs; the first is DWORD-aligned because the vector's allocation is.
  std::vector<WORD> words_;
};

}  // namespace norbeck_ui::win32
