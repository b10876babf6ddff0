// The application object: runs the main window modally and ends.
#pragma once

#include "app_context.h"
#include "device.h"
#include "ui_interfaces.h"

namespace norbeck_ui {

class CNorbeck_UtilityDlg;

class CNorbeck_UtilityApp final : public IApplication {
 public:
  CNorbeck_UtilityApp(IWindowSystem& window_system, IDevice& device)
      : m_windowSystem(window_system), m_device(device) {}

  // Runs the whole program; returns false so that the program ends.
  bool InitInstance();

  IMainWindow* GetMainWnd() override;

 private:
  IWindowSystem& m_windowSystem;
  IDevice& m_device;
  CNorbeck_UtilityDlg* m_pMainWnd = nullptr;
};

}  // namespace norbeck_ui
