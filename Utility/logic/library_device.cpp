/*
 * Adapts the IDevice interface to the free functions declared in device.h: each override passes
 * its arguments to the global function of the same name and returns that function's result
 * unchanged. LibraryDevice holds no state, so every instance reaches the device through the same
 * functions, and MakeLibraryDevice is the only way code outside this file gets one.
 */
#include "device.h"

namespace norbeck_ui {
namespace {

class LibraryDevice final : public IDevice {
 public:
  int32_t Connect() override { return ::Connect(); }
  void Disconnect() override { ::Disconnect(); }
  // Both callbacks are handed over in one call; nothing here keeps them, so when and on which
  // thread they are called is decided by the global function.
  void RegisterCallBackFunction(EventCallback shutdown, EventCallback alarm) override {
    ::RegisterCallBackFunction(shutdown, alarm);
  }
  // The two version parts come back through the pointers; there is no status code to return.
  void Get_DLL_Version(int32_t* major, int32_t* minor) override { ::Get_DLL_Version(major, minor); }
  unsigned char Get_BIOS_Version(char* buffer, int32_t size) override {
    return ::Get_BIOS_Version(buffer, size);
  }

  int32_t GetMCUVersion(int32_t* v) override { return ::GetMCUVersion(v); }
  int32_t GetOSControl(int32_t* v) override { return ::GetOSControl(v); }
  int32_t GetIgnitionStatus(int32_t* v) override { return ::GetIgnitionStatus(v); }
  int32_t GetSupplyVoltage(int32_t* mv) override { return ::GetSupplyVoltage(mv); }
  int32_t GetPowerType(int32_t* v) override { return ::GetPowerType(v); }
  // Out-parameter order is off code, on code, off switch, on switch.
  int32_t GetDelayTimeOption(int32_t* off_code, int32_t* on_code, int32_t* off_switch,
                             int32_t* on_switch) override {
    return ::GetDelayTimeOption(off_code, on_code, off_switch, on_switch);
  }
  int32_t GetStartupShutdownOption(int32_t* v) override { return ::GetStartupShutdownOption(v); }
  int32_t GetAlarmTimer(int32_t* h, int32_t* m, int32_t* s) override {
    return ::GetAlarmTimer(h, m, s);
  }
  int32_t GetWWANStatus(int32_t* wwan, int32_t* wakeup) override {
    return ::GetWWANStatus(wwan, wakeup);
  }
  int32_t GetWiFiStatus(int32_t* v) override { return ::GetWiFiStatus(v); }
  int32_t GetLANStatus(int32_t* v) override { return ::GetLANStatus(v); }
  int32_t GetRTCStatus(int32_t* v) override { return ::GetRTCStatus(v); }
  int32_t GetMDOStatus(int32_t* l1, int32_t* l2, int32_t* l3) override {
    return ::GetMDOStatus(l1, l2, l3);
  }
  int32_t GetMDIStatus(int32_t* l1, int32_t* l2, int32_t* l3) override {
    return ::GetMDIStatus(l1, l2, l3);
  }
  int32_t GetSIMCardStatus(int32_t* v) override { return ::GetSIMCardStatus(v); }

  int32_t SetBootMode(int32_t v) override { return ::SetBootMode(v); }
  int32_t SetOSControl(int32_t v) override { return ::SetOSControl(v); }
  int32_t SetRTCTimer(int32_t h, int32_t m, int32_t s) override { return ::SetRTCTimer(h, m, s); }
  // The argument order differs from GetDelayTimeOption's: here the off switch comes second and the
  // on code third, so values taken from a read must be reordered before they are passed back.
  int32_t SetDelayTimeOption(int32_t off_code, int32_t off_switch, int32_t on_code,
                             int32_t on_switch) override {
    return ::SetDelayTimeOption(off_code, off_switch, on_code, on_switch);
  }
  int32_t SetStartupShutdownOption(int32_t v) override { return ::SetStartupShutdownOption(v); }
  int32_t SetAlarmTimer(int32_t h, int32_t m, int32_t s) override {
    return ::SetAlarmTimer(h, m, s);
  }
  int32_t SetWWANControl(int32_t wwan, int32_t wakeup) override {
    return ::SetWWANControl(wwan, wakeup);
  }
  int32_t SetWiFiControl(int32_t v) override { return ::SetWiFiControl(v); }
  int32_t SetLANControl(int32_t v) override { return ::SetLANControl(v); }
  int32_t SetRTCControl(int32_t v) override { return ::SetRTCControl(v); }
  int32_t SetFlashUpdate() override { return ::SetFlashUpdate(); }
  int32_t SetMDOControl(int32_t l1, int32_t l2, int32_t l3) override {
    return ::SetMDOControl(l1, l2, l3);
  }
  int32_t SetSIMCardSelect(int32_t v) override { return ::SetSIMCardSelect(v); }
};

}  // namespace

// Each call returns a new, separately owned object; main declares it before the application
// object, so it is destroyed after the application.
std::unique_ptr<IDevice> MakeLibraryDevice() { return std::make_unique<LibraryDevice>(); }

}  // namespace norbeck_ui
