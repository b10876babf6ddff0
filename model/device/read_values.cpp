/*
 * Reads the MCU's values through libNorbeck calls. A static table pairs each Status member pointer
 * with a lambda that calls the matching library query and returns its return code and
 * out-parameters as an Item. read() finds an item's entry by that member pointer. read_status()
 * and read_items_until_silent() walk items() in order and store each result through the same
 * pointer. read_status() starts from read_versions(), so its Status also carries the version
 * strings.
 */
#include "read_values.h"

#include <Norbeck.h>

#include <array>
#include <cstdint>
#include <string>

namespace norbeck::values {
namespace {

// For queries with one out-parameter: only raw[0] is filled, and the other raw slots keep the
// values Item starts with.
Item read_one(std::int32_t (*query)(std::int32_t*)) {
  Item item;
  item.rc = query(&item.raw[0]);
  return item;
}

// The query of each item, in the order of items().
struct Reader {
  Item Status::*member;
  Item (*read)();
};

// Built once, on the first call, as a function-local static. A new item needs an entry here and a
// larger array size.
const std::array<Reader, 15>& readers() {
  static const std::array<Reader, 15> kReaders = {{
      {&Status::mcu_version, [] { return read_one(GetMCUVersion); }},
      {&Status::os_control, [] { return read_one(GetOSControl); }},
      {&Status::ignition, [] { return read_one(GetIgnitionStatus); }},
      {&Status::supply_voltage, [] { return read_one(GetSupplyVoltage); }},
      {&Status::power_type, [] { return read_one(GetPowerType); }},
      {&Status::battery_protection, [] { return read_one(GetStartupShutdownOption); }},
      {&Status::delay,
       [] {
         Item item;
         item.rc = GetDelayTimeOption(&item.raw[0], &item.raw[1], &item.raw[2], &item.raw[3]);
         return item;
       }},
      {&Status::wake_alarm,
       [] {
         Item item;
         item.rc = GetAlarmTimer(&item.raw[0], &item.raw[1], &item.raw[2]);
         return item;
       }},
      {&Status::rtc_wake, [] { return read_one(GetRTCStatus); }},
      {&Status::wwan,
       [] {
         Item item;
         item.rc = GetWWANStatus(&item.raw[0], &item.raw[1]);
         return item;
       }},
      {&Status::wifi, [] { return read_one(GetWiFiStatus); }},
      {&Status::lan_wake, [] { return read_one(GetLANStatus); }},
      {&Status::sim, [] { return read_one(GetSIMCardStatus); }},
      {&Status::digital_outputs,
       [] {
         Item item;
         item.rc = GetMDOStatus(&item.raw[0], &item.raw[1], &item.raw[2]);
         return item;
       }},
      {&Status::digital_inputs,
       [] {
         Item item;
         item.rc = GetMDIStatus(&item.raw[0], &item.raw[1], &item.raw[2]);
         return item;
       }},
  }};
  return kReaders;
}

}  // namespace

// Linear search over the table. An unmatched member yields NORBECK_ERR_RANGE with an empty raw.
Item read(const ItemInfo& info) {
  for (const Reader& r : readers()) {
    if (r.member == info.member) return r.read();
  }
  // Every item of items() has a reader (model_device_tests check it).
  return Item{NORBECK_ERR_RANGE, {}};
}

Status read_status() {
  Status status = read_versions();
  for (const ItemInfo& info : items()) status.*info.member = read(info);
  return status;
}

// Example: if the third item gets no answer, the call returns 3 and the fourth item onward keep
// their old values.
std::size_t read_items_until_silent(Status* status) {
  std::size_t asked = 0;
  for (const ItemInfo& info : items()) {
    Item& item = (*status).*info.member;
    item = read(info);
    ++asked;
    if (no_answer(item.rc)) break;
  }
  return asked;
}

Status read_versions() {
  Status status;
  std::int32_t major = 0;
  std::int32_t minor = 0;
  Get_DLL_Version(&major, &minor);
  status.library_version = std::to_string(major) + "." + std::to_string(minor);
  char bios[1000] = {};
  // Only a return of 1 sets bios_version. The zeroed buffer keeps the string terminated if the
  // call writes less.
  if (Get_BIOS_Version(bios, static_cast<std::int32_t>(sizeof bios)) == 1) {
    status.bios_version = std::string(bios);
  }
  return status;
}

}  // namespace norbeck::values
