// The exported C functions: one-line shims over the process-wide Device.
#include "Norbeck.h"

#include "device.h"
#include "port.h"

// Every exported signature below passes int32_t across the C boundary, so the build stops here if
// that type is not four bytes.
static_assert(sizeof(int32_t) == 4, "the interface passes 32-bit ints");

namespace {

// Created when the library is loaded; its destructor (at unload) stops a
// receiver the host left running.
norbeck::Device g_device(norbeck::platform_port_provider());

}  // namespace

extern "C" {

// Each export forwards its arguments to the one g_device in the order it receives them and hands
// the Device's result back unchanged, so host threads calling at once all share one port and one
// receiver.
NORBECK_API int32_t Connect(void) { return g_device.connect(); }
NORBECK_API void Disconnect(void) { g_device.disconnect(); }
NORBECK_API void RegisterCallBackFunction(EventCallback shutdown_callback,
                                          EventCallback alarm_callback) {
  g_device.register_callbacks(shutdown_callback, alarm_callback);
}
// Reads the event notifier's count of dropped events as a 64-bit value.
NORBECK_API uint64_t GetDroppedEventCount(void) { return g_device.events().dropped(); }

NORBECK_API int32_t GetMCUVersion(int32_t* v) { return g_device.get_mcu_version(v); }
NORBECK_API int32_t GetOSControl(int32_t* v) { return g_device.get_os_control(v); }
NORBECK_API int32_t GetIgnitionStatus(int32_t* v) { return g_device.get_ignition_status(v); }
// The reply carries a 16-bit little-endian count of 10 mV steps that the row's scale of 10 turns
// into millivolts, so the bytes 0xD2 0x04 (1234) become 12340.
NORBECK_API int32_t GetSupplyVoltage(int32_t* mv) { return g_device.get_supply_voltage(mv); }
NORBECK_API int32_t GetPowerType(int32_t* v) { return g_device.get_power_type(v); }
// Hands out power-off code, power-on code, delay-off switch, delay-on switch, which is not the
// parameter order SetDelayTimeOption takes below.
NORBECK_API int32_t GetDelayTimeOption(int32_t* off_code, int32_t* on_code, int32_t* off_switch,
                                       int32_t* on_switch) {
  return g_device.get_delay_time_option(off_code, on_code, off_switch, on_switch);
}
NORBECK_API int32_t GetStartupShutdownOption(int32_t* v) {
  return g_device.get_startup_shutdown_option(v);
}
NORBECK_API int32_t GetAlarmTimer(int32_t* h, int32_t* m, int32_t* s) {
  return g_device.get_alarm_timer(h, m, s);
}
NORBECK_API int32_t GetWWANStatus(int32_t* wwan, int32_t* wakeup) {
  return g_device.get_wwan_status(wwan, wakeup);
}
NORBECK_API int32_t GetWiFiStatus(int32_t* v) { return g_device.get_wifi_status(v); }
NORBECK_API int32_t GetLANStatus(int32_t* v) { return g_device.get_lan_status(v); }
NORBECK_API int32_t GetRTCStatus(int32_t* v) { return g_device.get_rtc_status(v); }
NORBECK_API int32_t GetMDOStatus(int32_t* l1, int32_t* l2, int32_t* l3) {
  return g_device.get_mdo_status(l1, l2, l3);
}
NORBECK_API int32_t GetMDIStatus(int32_t* l1, int32_t* l2, int32_t* l3) {
  return g_device.get_mdi_status(l1, l2, l3);
}
NORBECK_API int32_t GetSIMCardStatus(int32_t* v) { return g_device.get_sim_card_status(v); }

// The mode must lie in 0..2; the range check compares as unsigned, so a negative mode such as -1
// also fails it.
NORBECK_API int32_t SetBootMode(int32_t mode) { return g_device.set_boot_mode(mode); }
NORBECK_API int32_t SetOSControl(int32_t v) { return g_device.set_os_control(v); }
// Hours, minutes and seconds are limited to 23, 59 and 59, and this row reports its result byte as
// a plain yes or no.
NORBECK_API int32_t SetRTCTimer(int32_t h, int32_t m, int32_t s) {
  return g_device.set_rtc_timer(h, m, s);
}
NORBECK_API int32_t SetDelayTimeOption(int32_t off_code, int32_t off_switch, int32_t on_code,
                                       int32_t on_switch) {
  return g_device.set_delay_time_option(off_code, off_switch, on_code, on_switch);
}
NORBECK_API int32_t SetStartupShutdownOption(int32_t option) {
  return g_device.set_startup_shutdown_option(option);
}
NORBECK_API int32_t SetAlarmTimer(int32_t h, int32_t m, int32_t s) {
  return g_device.set_alarm_timer(h, m, s);
}
NORBECK_API int32_t SetWWANControl(int32_t wwan, int32_t wakeup) {
  return g_device.set_wwan_control(wwan, wakeup);
}
NORBECK_API int32_t SetWiFiControl(int32_t v) { return g_device.set_wifi_control(v); }
NORBECK_API int32_t SetLANControl(int32_t v) { return g_device.set_lan_control(v); }
NORBECK_API int32_t SetRTCControl(int32_t v) { return g_device.set_rtc_control(v); }
// Takes no values: the request is always the single data byte 0x01 taken from the row's preset.
NORBECK_API int32_t SetFlashUpdate(void) { return g_device.set_flash_update(); }
NORBECK_API int32_t SetMDOControl(int32_t l1, int32_t l2, int32_t l3) {
  return g_device.set_mdo_control(l1, l2, l3);
}
NORBECK_API int32_t SetSIMCardSelect(int32_t v) { return g_device.set_sim_card_select(v); }

// Needs no connection; if either pointer is null, neither is written.
NORBECK_API void Get_DLL_Version(int32_t* major, int32_t* minor) {
  if (major == nullptr || minor == nullptr) return;
  *major = NORBECK_VERSION_MAJOR;
  *minor = NORBECK_VERSION_MINOR;
}

}  // extern "C"
