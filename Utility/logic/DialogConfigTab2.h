// The power tab, page "Config 2" (template 130): low-battery voltage
// protection, power input type, delay times and the RTC wake-up alarm.
#pragma once

#include <cstdint>
#include <string>

#include "app_context.h"
#include "device.h"
#include "dialog.h"
#include "ui_interfaces.h"

namespace norbeck_ui {

class CDialogConfigTab2 final : public CDialog {
 public:
  CDialogConfigTab2(IApplication& app, IDevice& device, IWindowSystem& window_system);

  bool OnInitDialog() override;
  void OnCommand(int control_id) override;
  void OnTimer(unsigned timer_id) override;

  // Buttons.
  void OnSetStartupShutdownOption();
  void OnGetPowerType();
  void OnSetDelayTimeOption();
  void OnSetRTCControl();
  void OnSetAlarmTimer();

  // Display routines: one query each, "?" in each box on failure.
  void RefreshStartupShutdownOption();
  void RefreshPowerType();
  void RefreshDelayTimeOption();
  void RefreshAlarmTimer();
  void RefreshRTCStatus();

  // Set by the main window when it starts the one-time refresh.
  int32_t m_bRefreshStarted = 0;
  int32_t m_nRefreshStep = 0;

 private:
  void ReportStatus(const std::string& text);
  bool Report(int32_t result, const char* success, const char* failure);

  IApplication& m_app;
  IDevice& m_device;
  IWindowSystem& m_windowSystem;
};

}  // namespace norbeck_ui
