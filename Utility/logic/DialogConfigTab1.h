// The system tab, page "Config 1" (template 129): BIOS and MCU versions,
// ignition, input voltage, and the switches of boot mode, OS control, WWAN,
// Wi-Fi, LAN wake-up, SIM card and the digital outputs; the digital inputs.
#pragma once

#include <cstdint>
#include <string>

#include "app_context.h"
#include "device.h"
#include "dialog.h"

namespace norbeck_ui {

class CDialogConfigTab1 final : public CDialog {
 public:
  CDialogConfigTab1(IApplication& app, IDevice& device);

  bool OnInitDialog() override;
  void OnCommand(int control_id) override;
  void OnTimer(unsigned timer_id) override;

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

  // Set by the main window when it starts the one-time refresh.
  int32_t m_bRefreshStarted = 0;
  uint32_t m_nRefreshStep = 0;

 private:
  void ReportStatus(const std::string& text);
  // Writes the success or failure text; true on success.
  bool Report(int32_t result, const char* success, const char* failure);
  void FillList(int id, std::initializer_list<const char*> items, int selected);

  IApplication& m_app;
  IDevice& m_device;
};

}  // namespace norbeck_ui
