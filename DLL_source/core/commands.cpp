// The fifteen queries and thirteen controls, each the call of its row of the
// command table (command_table.h), which holds the bytes, layouts and
// argument limits.  The transaction itself is in device.cpp.
#include <cstdint>

#include "device.h"

namespace norbeck {

// ---- Queries ----

std::int32_t Device::get_mcu_version(std::int32_t* v) { return query<Cmd::kGetMCUVersion>(v); }
// Each method names one Cmd, and that Cmd's row fixes the class and command bytes, the reply
// length and how the reply splits into the out-parameters, which must be passed in the row's field
// order.
std::int32_t Device::get_os_control(std::int32_t* v) { return query<Cmd::kGetOSControl>(v); }
std::int32_t Device::get_ignition_status(std::int32_t* v) {
  return query<Cmd::kGetIgnitionStatus>(v);
}
std::int32_t Device::get_supply_voltage(std::int32_t* mv) {
  return query<Cmd::kGetSupplyVoltage>(mv);
}
std::int32_t Device::get_power_type(std::int32_t* v) { return query<Cmd::kGetPowerType>(v); }

// Reply byte bits 0-2, 3-5, 6 and 7 fill off_code, on_code, off_switch and on_switch, so 0xC5
// gives 5, 0, 1, 1.
std::int32_t Device::get_delay_time_option(std::int32_t* off_code, std::int32_t* on_code,
                                           std::int32_t* off_switch, std::int32_t* on_switch) {
  return query<Cmd::kGetDelayTimeOption>(off_code, on_code, off_switch, on_switch);
}

std::int32_t Device::get_startup_shutdown_option(std::int32_t* v) {
  return query<Cmd::kGetStartupShutdownOption>(v);
}

std::int32_t Device::get_alarm_timer(std::int32_t* h, std::int32_t* m, std::int32_t* s) {
  return query<Cmd::kGetAlarmTimer>(h, m, s);
}

// wwan comes from bit 1 and wakeup from bit 0 of the reply byte, so 0x02 gives wwan 1, wakeup 0.
std::int32_t Device::get_wwan_status(std::int32_t* wwan, std::int32_t* wakeup) {
  return query<Cmd::kGetWWANStatus>(wwan, wakeup);
}

std::int32_t Device::get_wifi_status(std::int32_t* v) { return query<Cmd::kGetWiFiStatus>(v); }
std::int32_t Device::get_lan_status(std::int32_t* v) { return query<Cmd::kGetLANStatus>(v); }
// Only bit 0 of the reply counts, so 0xFE reads as 0.
std::int32_t Device::get_rtc_status(std::int32_t* v) { return query<Cmd::kGetRTCStatus>(v); }

// l1, l2 and l3 are bits 0, 1 and 2 of one reply byte, so 0x05 gives 1, 0, 1.
std::int32_t Device::get_mdo_status(std::int32_t* l1, std::int32_t* l2, std::int32_t* l3) {
  return query<Cmd::kGetMDOStatus>(l1, l2, l3);
}

std::int32_t Device::get_mdi_status(std::int32_t* l1, std::int32_t* l2, std::int32_t* l3) {
  return query<Cmd::kGetMDIStatus>(l1, l2, l3);
}

std::int32_t Device::get_sim_card_status(std::int32_t* v) {
  return query<Cmd::kGetSIMCardStatus>(v);
}

// ---- Controls ----

std::int32_t Device::set_boot_mode(std::int32_t mode) { return control<Cmd::kSetBootMode>(mode); }
std::int32_t Device::set_os_control(std::int32_t v) { return control<Cmd::kSetOSControl>(v); }

std::int32_t Device::set_rtc_timer(std::int32_t h, std::int32_t m, std::int32_t s) {
  return control<Cmd::kSetRTCTimer>(h, m, s);
}

// The arguments are checked against 7, 1, 7, 1 and packed into one byte: (5, 1, 0, 1) becomes 5 |
// 1<<6 | 0<<3 | 1<<7 = 0xC5, the byte GetDelayTimeOption reads back as 5, 0, 1, 1.
std::int32_t Device::set_delay_time_option(std::int32_t off_code, std::int32_t off_switch,
                                           std::int32_t on_code, std::int32_t on_switch) {
  return control<Cmd::kSetDelayTimeOption>(off_code, off_switch, on_code, on_switch);
}

// option may be 0..3.
std::int32_t Device::set_startup_shutdown_option(std::int32_t option) {
  return control<Cmd::kSetStartupShutdownOption>(option);
}

std::int32_t Device::set_alarm_timer(std::int32_t h, std::int32_t m, std::int32_t s) {
  return control<Cmd::kSetAlarmTimer>(h, m, s);
}

// (1, 0) packs to 0x02, since wwan goes to bit 1 and wakeup to bit 0.
std::int32_t Device::set_wwan_control(std::int32_t wwan, std::int32_t wakeup) {
  return control<Cmd::kSetWWANControl>(wwan, wakeup);
}

std::int32_t Device::set_wifi_control(std::int32_t v) { return control<Cmd::kSetWiFiControl>(v); }
std::int32_t Device::set_lan_control(std::int32_t v) { return control<Cmd::kSetLANControl>(v); }
std::int32_t Device::set_rtc_control(std::int32_t v) { return control<Cmd::kSetRTCControl>(v); }
std::int32_t Device::set_flash_update() { return control<Cmd::kSetFlashUpdate>(); }

// (1, 0, 1) packs to 0x05.
std::int32_t Device::set_mdo_control(std::int32_t l1, std::int32_t l2, std::int32_t l3) {
  return control<Cmd::kSetMDOControl>(l1, l2, l3);
}

std::int32_t Device::set_sim_card_select(std::int32_t v) {
  return control<Cmd::kSetSIMCardSelect>(v);
}

}  // namespace norbeck
