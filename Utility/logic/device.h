// The device calls the utility makes, one per library function, so the pages
// can run against a fake device in tests.  LibraryDevice forwards each call to
// the function of the same name in Norbeck.h.
#pragma once

#include <cstdint>
#include <memory>

#include "Norbeck.h"

namespace norbeck_ui {

// Each getter writes its values through its pointers and returns a status code. The main window
// compares the results of Connect and SetFlashUpdate against NORBECK_SUCCESS.
class IDevice {
 public:
  virtual ~IDevice() = default;

  virtual int32_t Connect() = 0;
  virtual void Disconnect() = 0;
  // Passing two nulls unregisters both callbacks. The event log tab does this in its destructor,
  // before it clears its pointer.
  virtual void RegisterCallBackFunction(EventCallback shutdown, EventCallback alarm) = 0;
  // Fills both numbers and returns no status; the main window shows them as major.minor.
  virtual void Get_DLL_Version(int32_t* major, int32_t* minor) = 0;
  virtual unsigned char Get_BIOS_Version(char* buffer, int32_t size) = 0;

  virtual int32_t GetMCUVersion(int32_t* version) = 0;
  virtual int32_t GetOSControl(int32_t* os_control) = 0;
  virtual int32_t GetIgnitionStatus(int32_t* ignition) = 0;
  virtual int32_t GetSupplyVoltage(int32_t* millivolts) = 0;
  virtual int32_t GetPowerType(int32_t* power_type) = 0;
  // The getter's order is power off, power on, delay off, delay on. SetDelayTimeOption instead
  // takes power off, delay off, power on, delay on, so callers must match each order.
  virtual int32_t GetDelayTimeOption(int32_t* power_off_code, int32_t* power_on_code,
                                     int32_t* delay_off_switch, int32_t* delay_on_switch) = 0;
  virtual int32_t GetStartupShutdownOption(int32_t* option) = 0;
  virtual int32_t GetAlarmTimer(int32_t* hours, int32_t* minutes, int32_t* seconds) = 0;
  virtual int32_t GetWWANStatus(int32_t* wwan, int32_t* wakeup) = 0;
  virtual int32_t GetWiFiStatus(int32_t* wifi) = 0;
  virtual int32_t GetLANStatus(int32_t* lan) = 0;
  virtual int32_t GetRTCStatus(int32_t* rtc) = 0;
  virtual int32_t GetMDOStatus(int32_t* line1, int32_t* line2, int32_t* line3) = 0;
  virtual int32_t GetMDIStatus(int32_t* line1, int32_t* line2, int32_t* line3) = 0;
  virtual int32_t GetSIMCardStatus(int32_t* sim_card) = 0;

  virtual int32_t SetBootMode(int32_t mode) = 0;
  virtual int32_t SetOSControl(int32_t os_control) = 0;
  virtual int32_t SetRTCTimer(int32_t hours, int32_t minutes, int32_t seconds) = 0;
  virtual int32_t SetDelayTimeOption(int32_t power_off_code, int32_t delay_off_switch,
                                     int32_t power_on_code, int32_t delay_on_switch) = 0;
  virtual int32_t SetStartupShutdownOption(int32_t option) = 0;
  virtual int32_t SetAlarmTimer(int32_t hours, int32_t minutes, int32_t seconds) = 0;
  virtual int32_t SetWWANControl(int32_t wwan, int32_t wakeup) = 0;
  virtual int32_t SetWiFiControl(int32_t wifi) = 0;
  virtual int32_t SetLANControl(int32_t lan) = 0;
  virtual int32_t SetRTCControl(int32_t rtc) = 0;
  // Called by the main window's Save button, which reports success only when the result is
  // NORBECK_SUCCESS.
  virtual int32_t SetFlashUpdate() = 0;
  virtual int32_t SetMDOControl(int32_t line1, int32_t line2, int32_t line3) = 0;
  virtual int32_t SetSIMCardSelect(int32_t sim_card) = 0;
};

// The production device: the functions of libNorbeck.
std::unique_ptr<IDevice> MakeLibraryDevice();

}  // namespace norbeck_ui
