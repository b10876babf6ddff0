// The power tab, page "Config 2" (template 130): low-battery voltage
// protection, power input type, delay times and the RTC wake-up alarm.
#pragma once

#include <cstdint>
#include <string>

#include "app_context.h"
#include "device.h"
#include "refreshing_page.h"
#include "ui_interfaces.h"

namespace norbeck_ui {

class CDialogConfigTab2 final : public CRefreshingPage {
 public:
  CDialogConfigTab2(IApplication& app, IDevice& device, IWindowSystem& window_system);

  bool OnInitDialog() override;
  void OnCommand(int control_id) override;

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

 private:
  IWindowSystem& m_windowSystem;
};

}  // namespace norbeck_ui
