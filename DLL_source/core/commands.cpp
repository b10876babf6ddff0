// The fifteen queries and thirteen controls: range checks, bit packing and
// the command bytes.  The transaction itself is in device.cpp.
#include <cstdint>

#include "device.h"

namespace norbeck {
namespace {

// In range: 0..max, the value compared as unsigned so that negatives fail.
bool in(std::int32_t value, std::uint32_t max) { return static_cast<std::uint32_t>(value) <= max; }

std::uint8_t byte_of(std::int32_t value) { return static_cast<std::uint8_t>(value); }

}  // namespace

// ---- Queries ----

std::int32_t Device::get_mcu_version(std::int32_t* v) { std::int32_t* o[] = {v}; return query(0x01, o); }
std::int32_t Device::get_os_control(std::int32_t* v) { std::int32_t* o[] = {v}; return query(0x07, o); }
std::int32_t Device::get_ignition_status(std::int32_t* v) { std::int32_t* o[] = {v}; return query(0x0A, o); }
std::int32_t Device::get_supply_voltage(std::int32_t* mv) { std::int32_t* o[] = {mv}; return query(0x0B, o); }
std::int32_t Device::get_power_type(std::int32_t* v) { std::int32_t* o[] = {v}; return query(0x10, o); }

std::int32_t Device::get_delay_time_option(std::int32_t* off_code, std::int32_t* on_code,
                                           std::int32_t* off_switch, std::int32_t* on_switch) {
  std::int32_t* o[] = {off_code, on_code, off_switch, on_switch};
  return query(0x11, o);
}

std::int32_t Device::get_startup_shutdown_option(std::int32_t* v) { std::int32_t* o[] = {v}; return query(0x12, o); }

std::int32_t Device::get_alarm_timer(std::int32_t* h, std::int32_t* m, std::int32_t* s) {
  std::int32_t* o[] = {h, m, s};
  return query(0x13, o);
}

std::int32_t Device::get_wwan_status(std::int32_t* wwan, std::int32_t* wakeup) {
  std::int32_t* o[] = {wwan, wakeup};
  return query(0x15, o);
}

std::int32_t Device::get_wifi_status(std::int32_t* v) { std::int32_t* o[] = {v}; return query(0x16, o); }
std::int32_t Device::get_lan_status(std::int32_t* v) { std::int32_t* o[] = {v}; return query(0x1A, o); }
std::int32_t Device::get_rtc_status(std::int32_t* v) { std::int32_t* o[] = {v}; return query(0x1B, o); }

std::int32_t Device::get_mdo_status(std::int32_t* l1, std::int32_t* l2, std::int32_t* l3) {
  std::int32_t* o[] = {l1, l2, l3};
  return query(0x21, o);
}

std::int32_t Device::get_mdi_status(std::int32_t* l1, std::int32_t* l2, std::int32_t* l3) {
  std::int32_t* o[] = {l1, l2, l3};
  return query(0x22, o);
}

std::int32_t Device::get_sim_card_status(std::int32_t* v) { std::int32_t* o[] = {v}; return query(0x2D, o); }

// ---- Controls ----

std::int32_t Device::set_boot_mode(std::int32_t mode) {
  const std::uint8_t d[] = {byte_of(mode)};
  return control(0x02, in(mode, 2), d, 1);
}

std::int32_t Device::set_os_control(std::int32_t v) {
  const std::uint8_t d[] = {byte_of(v)};
  return control(0x07, in(v, 1), d, 1);
}

std::int32_t Device::set_rtc_timer(std::int32_t h, std::int32_t m, std::int32_t s) {
  const std::uint8_t d[] = {byte_of(h), byte_of(m), byte_of(s)};
  return control(0x09, in(h, 23) && in(m, 59) && in(s, 59), d, 3);
}

std::int32_t Device::set_delay_time_option(std::int32_t off_code, std::int32_t off_switch,
                                           std::int32_t on_code, std::int32_t on_switch) {
  const bool ok = in(off_code, 7) && in(off_switch, 1) && in(on_code, 7) && in(on_switch, 1);
  const std::uint8_t d[] = {static_cast<std::uint8_t>((off_code & 0x07) | ((on_code & 0x07) << 3) |
                                                      (off_switch == 1 ? 0x40 : 0) |
                                                      (on_switch == 1 ? 0x80 : 0))};
  return control(0x11, ok, d, 1);
}

std::int32_t Device::set_startup_shutdown_option(std::int32_t option) {
  const std::uint8_t d[] = {byte_of(option)};
  return control(0x12, in(option, 3), d, 1);
}

std::int32_t Device::set_alarm_timer(std::int32_t h, std::int32_t m, std::int32_t s) {
  const std::uint8_t d[] = {byte_of(h), byte_of(m), byte_of(s)};
  return control(0x13, in(h, 23) && in(m, 59) && in(s, 59), d, 3);
}

std::int32_t Device::set_wwan_control(std::int32_t wwan, std::int32_t wakeup) {
  const std::uint8_t d[] = {static_cast<std::uint8_t>((wwan == 1 ? 0x02 : 0) | (wakeup == 1 ? 0x01 : 0))};
  return control(0x15, in(wwan, 1) && in(wakeup, 1), d, 1);
}

std::int32_t Device::set_wifi_control(std::int32_t v) {
  const std::uint8_t d[] = {byte_of(v)};
  return control(0x16, in(v, 1), d, 1);
}

std::int32_t Device::set_lan_control(std::int32_t v) {
  const std::uint8_t d[] = {byte_of(v)};
  return control(0x1A, in(v, 1), d, 1);
}

std::int32_t Device::set_rtc_control(std::int32_t v) {
  const std::uint8_t d[] = {byte_of(v)};
  return control(0x1B, in(v, 1), d, 1);
}

std::int32_t Device::set_flash_update() {
  const std::uint8_t d[] = {0x01};
  return control(0x20, true, d, 1);
}

std::int32_t Device::set_mdo_control(std::int32_t l1, std::int32_t l2, std::int32_t l3) {
  const std::uint8_t d[] = {static_cast<std::uint8_t>((l1 == 1 ? 0x01 : 0) | (l2 == 1 ? 0x02 : 0) |
                                                      (l3 == 1 ? 0x04 : 0))};
  return control(0x21, in(l1, 1) && in(l2, 1) && in(l3, 1), d, 1);
}

std::int32_t Device::set_sim_card_select(std::int32_t v) {
  const std::uint8_t d[] = {byte_of(v)};
  return control(0x2D, in(v, 1), d, 1);
}

}  // namespace norbeck
