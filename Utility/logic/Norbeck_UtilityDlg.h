// The main window (template 102): tab control, hidden status box, "Save", and
// the three pages; and the About box (template 100).
#pragma once

#include <string>

#include "DialogConfigTab1.h"
#include "DialogConfigTab2.h"
#include "DialogConfigTab3.h"
#include "app_context.h"
#include "device.h"
#include "dialog.h"
#include "resource.h"
#include "ui_interfaces.h"

namespace norbeck_ui {

class CAboutDlg final : public CDialog {
 public:
  CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
};

class CNorbeck_UtilityDlg final : public CDialog, public IMainWindow {
 public:
  CNorbeck_UtilityDlg(IApplication& app, IDevice& device, IWindowSystem& window_system);

  bool OnInitDialog() override;
  void OnCommand(int control_id) override;
  void OnSelChange(int control_id) override;
  bool OnSysCommand(unsigned command) override;
  void OnDestroy() override;

  void OnTabSelectionChanged();
  void OnSaveClicked();

  void SetStatusText(const std::string& text) override;

  // Starts a page's one-time refresh: the first call sets the flag, step 0
  // and timer 1 at 0 ms; every later call does nothing.
  template <class Page>
  void StartPageRefresh(Page& page) {
    if (page.m_bRefreshStarted != 0) return;
    page.m_bRefreshStarted = 1;
    page.m_nRefreshStep = 0;
    page.SetTimer(1, 0);
  }

  CDialogConfigTab1& SystemTab() { return m_tab1; }
  CDialogConfigTab2& PowerTab() { return m_tab2; }
  CDialogConfigTab3& EventLogTab() { return m_tab3; }

 private:
  void ShowPage(int index);

  IDevice& m_device;
  IWindowSystem& m_windowSystem;
  int m_nIcon = IDR_MAINFRAME;
  // Destroyed in reverse order: the event log tab first.
  CDialogConfigTab1 m_tab1;
  CDialogConfigTab2 m_tab2;
  CDialogConfigTab3 m_tab3;
};

}  // namespace norbeck_ui
