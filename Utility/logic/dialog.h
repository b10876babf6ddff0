// Base of the utility's dialogs: the template number, the window once it
// exists, and the handlers a front end calls.  The window is reached only
// through IDialogView; before the window exists and after it is destroyed
// every request goes to a view that does nothing and reads empty values.
#pragma once

#include <string>

#include "ui_interfaces.h"

namespace norbeck_ui {

// Strings of the string table.
std::string LoadResourceString(int id);

class CDialog {
 public:
  explicit CDialog(int template_id) : m_nTemplateId(template_id) {}
  virtual ~CDialog() = default;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  int GetTemplateId() const { return m_nTemplateId; }
  bool HasWindow() const { return m_pView != nullptr; }

  // Front end: the window was created (before OnInitDialog) or destroyed.
  void AttachView(IDialogView* view) { m_pView = view; }
  void DetachView() { m_pView = nullptr; }

  // Window operations offered to the owner of the dialog.
  void ShowWindow(bool show) { View().ShowWindow(show); }
  bool IsWindowVisible() const { return View().IsWindowVisible(); }
  void MoveWindow(const Rect& rect) { View().MoveWindow(rect); }
  void SetTimer(unsigned id, unsigned milliseconds) { View().SetTimer(id, milliseconds); }

  // Handlers, called by the front end on the user-interface thread.
  virtual bool OnInitDialog() { return true; }
  virtual void OnCommand(int /*control_id*/) {}  // button clicked
  virtual void OnTimer(unsigned /*timer_id*/) {}
  virtual void OnSelChange(int /*control_id*/) {}                    // tab selection changed
  virtual bool OnSysCommand(unsigned /*command*/) { return false; }  // false: default handling
  virtual void OnDestroy() {}                                        // window is going away

 protected:
  IDialogView& View() const;

 private:
  int m_nTemplateId;
  IDialogView* m_pView = nullptr;
};

}  // namespace norbeck_ui
