// The system tab, page "Config 1" (template 129): BIOS and MCU versions,
// ignition, input voltage, and the switches of boot mode, OS control, WWAN,
// Wi-Fi, LAN wake-up, SIM card and the digital outputs; the digital inputs.
#pragma once

#include <cstdint>
#include <string>

#include "app_context.h"
#include "device.h"
#include "refreshing_page.h"

namespace norbeck_ui {

class CDialogConfigTab1 final : public CRefreshingPage {
 public:
  CDialogConfigTab1(IApplication& app, IDevice& device);

  bool OnInitDialog() override;
  void OnCommand(int control_id) override;

  // Buttons.
  void OnUpdateSystemInfo();
  void OnSetBootMode();
  void OnSetOSControl();
  void OnSetWWANControl();
  void OnSetSIMCardSelect();
  void OnSetWiFiControl();
  void OnSetLANControl();
  void OnSetMDOControl();
  void OnGetMDOStatus();
  void OnGetMDIStatus();

  // Display routines: one query each, "?" in each box on failure.
  void RefreshMCUVersion();
  void RefreshIgnitionStatus();
  void RefreshSupplyVoltage();
  void RefreshOSControl();
  void RefreshWWANStatus();
  void RefreshWiFiStatus();
  void RefreshLANStatus();
  void RefreshMDOStatus();
  void RefreshMDIStatus();
  void RefreshSIMCardStatus();
};

}  // namespace norbeck_ui
