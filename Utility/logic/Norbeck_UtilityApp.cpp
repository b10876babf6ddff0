#include "Norbeck_UtilityApp.h"

#include "Norbeck_UtilityDlg.h"

namespace norbeck_ui {

bool CNorbeck_UtilityApp::InitInstance() {
  m_windowSystem.SetRegistryKey("Local AppWizard-Generated Applications");
  {
    CNorbeck_UtilityDlg dlg(*this, m_device, m_windowSystem);
    m_pMainWnd = &dlg;
    m_windowSystem.DoModal(dlg);
    // The event log tab is destroyed first, when dlg goes out of scope; the
    // main window pointer is cleared before that, as the window is gone.
    m_pMainWnd = nullptr;
  }
  return false;
}

IMainWindow* CNorbeck_UtilityApp::GetMainWnd() { return m_pMainWnd; }

}  // namespace norbeck_ui
