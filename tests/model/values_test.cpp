// The value tables and conversions shared by norbeckctl, norbeckd and the
// MQTT bridge.
#include <gtest/gtest.h>

#include <string>

#include "mcu_event.h"
#include "values.h"

namespace norbeck::values {
namespace {

// Checks the value tables and conversions by feeding text or codes to each parser, formatter and
// lookup and comparing with the exact result the MCU tables allow. DurationCase pairs one text
// with the code it must give as a power-off delay and as a power-on delay, nullopt where that
// table lacks the duration or the text is rejected. Later tests round-trip codes through
// formatting and parsing, check named codes and reasons, read a filled Status back through to_json
// and item_text, and bound the excerpt of outside text.
struct DurationCase {
  const char* text;
  std::optional<int> off_code;
  std::optional<int> on_code;
};

TEST(ValuesTest, DurationsMatchTheMcuTablesExactly) {
  // Each text goes to both parsers, so a duration in only one table shows nullopt on the other
  // side: "15min" is power-on code 5 but no power-off code, "20s" is off code 0 only. Bare
  // seconds, "s" and unit words meet ("60", "60s", "1min" all give off 1, on 2), the unit ignores
  // case ("1H"), and a sign, space, fraction, "m" or a huge number is rejected.
  const DurationCase cases[] = {
      {"20s", 0, std::nullopt},
      {"20", 0, std::nullopt},
      {"1min", 1, 2},
      {"60", 1, 2},
      {"60s", 1, 2},
      {"5min", 2, 3},
      {"300", 2, 3},
      {"10min", 3, 4},
      {"15min", std::nullopt, 5},
      {"30min", 4, 6},
      {"1h", 5, 7},
      {"3600s", 5, 7},
      {"6h", 6, std::nullopt},
      {"18h", 7, std::nullopt},
      {"64800", 7, std::nullopt},
      {"10s", std::nullopt, 0},
      {"30s", std::nullopt, 1},
      {"1H", 5, 7},
      {"21s", std::nullopt, std::nullopt},
      {"2h", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"min", std::nullopt, std::nullopt},
      {"-20s", std::nullopt, std::nullopt},
      {"+60", std::nullopt, std::nullopt},
      {"5 min", std::nullopt, std::nullopt},
      {"5m", std::nullopt, std::nullopt},
      {"99999999999h", std::nullopt, std::nullopt},
      {"1.5h", std::nullopt, std::nullopt},
  };
  for (const DurationCase& c : cases) {
    EXPECT_EQ(parse_power_off_delay(c.text), c.off_code) << "power-off " << c.text;
    EXPECT_EQ(parse_power_on_delay(c.text), c.on_code) << "power-on " << c.text;
  }
}

TEST(ValuesTest, DurationListsAndFormatsRoundTrip) {
  EXPECT_EQ(allowed_power_off_delays(), "20s, 1min, 5min, 10min, 30min, 1h, 6h, 18h");
  EXPECT_EQ(allowed_power_on_delays(), "10s, 30s, 1min, 5min, 10min, 15min, 30min, 1h");
  // Codes 0 to 7 exist in both tables, and each one formatted must parse back to the same code, so
  // format_duration may only write spellings the parsers accept.
  for (int code = 0; code < 8; ++code) {
    EXPECT_EQ(parse_power_off_delay(format_duration(*power_off_delay_seconds(code))), code);
    EXPECT_EQ(parse_power_on_delay(format_duration(*power_on_delay_seconds(code))), code);
  }
  // One past the last code and one below the first give nullopt instead of reading outside the
  // tables.
  EXPECT_EQ(power_off_delay_seconds(8), std::nullopt);
  EXPECT_EQ(power_on_delay_seconds(-1), std::nullopt);
}

TEST(ValuesTest, BooleansAndTimes) {
  const std::pair<const char*, std::optional<bool>> bools[] = {
      {"on", true},          {"yes", true},       {"true", true},     {"1", true},
      {"ON", true},          {"off", false},      {"no", false},      {"false", false},
      {"0", false},          {"Off", false},      {"", std::nullopt}, {"2", std::nullopt},
      {"onn", std::nullopt}, {"y", std::nullopt},
  };
  // Booleans take on/yes/true/1 and off/no/false/0 in any letter case ("ON", "Off"); anything
  // else, empty included, gives nullopt.
  for (const auto& [text, want] : bools) EXPECT_EQ(parse_bool(text), want) << text;

  using Hms = std::array<int, 3>;
  // parse_hms wants exactly three colon-separated fields, hour 0 to 23, minute and second 0 to 59,
  // one or two digits each ("0:0:0" passes, "012" and "-1" do not).
  const std::pair<const char*, std::optional<Hms>> times[] = {
      {"06:30:00", Hms{6, 30, 0}}, {"23:59:59", Hms{23, 59, 59}}, {"0:0:0", Hms{0, 0, 0}},
      {"24:00:00", std::nullopt},  {"12:60:00", std::nullopt},    {"12:00:60", std::nullopt},
      {"12:00", std::nullopt},     {"12:00:00:00", std::nullopt}, {"012:00:00", std::nullopt},
      {"ab:00:00", std::nullopt},  {"12::00", std::nullopt},      {"", std::nullopt},
      {"-1:00:00", std::nullopt},
  };
  for (const auto& [text, want] : times) EXPECT_EQ(parse_hms(text), want) << text;
  // format_hms pads each field to two digits.
  EXPECT_EQ(format_hms(6, 5, 0), "06:05:00");
}

TEST(ValuesTest, NamedCodes) {
  EXPECT_EQ(parse_os_control("none"), 0);
  EXPECT_EQ(parse_os_control("auto-reboot"), 1);
  EXPECT_EQ(parse_os_control("1"), 1);
  EXPECT_EQ(parse_os_control("2"), std::nullopt);
  EXPECT_EQ(parse_boot_mode("no-power"), 0);
  EXPECT_EQ(parse_boot_mode("bios"), 1);
  EXPECT_EQ(parse_boot_mode("os"), 2);
  EXPECT_EQ(parse_boot_mode("3"), std::nullopt);
  // SIM text is 1-based and the code 0-based: "1" gives 0, "2" gives 1, "0" is rejected.
  EXPECT_EQ(parse_sim("1"), 0);
  EXPECT_EQ(parse_sim("2"), 1);
  EXPECT_EQ(parse_sim("0"), std::nullopt);
  EXPECT_EQ(parse_battery_protection("3"), 3);
  EXPECT_EQ(parse_battery_protection("4"), std::nullopt);
  EXPECT_STREQ(power_type_name(0), "9-36V");
  EXPECT_STREQ(power_type_name(3), "12V");
  EXPECT_EQ(power_type_name(4), nullptr);
  EXPECT_EQ(battery_protection(2)->startup_12v_mv, 12500);
  EXPECT_EQ(battery_protection(3)->shutdown_24v_mv, 23000);

  const std::pair<int, const char*> shutdown[] = {{1, "power-button-off"},
                                                  {2, "input-voltage-low"},
                                                  {3, "input-voltage-high"},
                                                  {6, "direct-power-off"}};
  for (const auto& [code, reason] : shutdown) EXPECT_STREQ(shutdown_reason(code), reason);
  // Codes without a name, from 0 through the gaps at 4 and 5 up to the top byte 255, give nullptr.
  for (const int unknown : {0, 4, 5, 7, 255}) EXPECT_EQ(shutdown_reason(unknown), nullptr);
  EXPECT_STREQ(alarm_reason(1), "voltage-low");
  EXPECT_STREQ(alarm_reason(2), "voltage-high");
  EXPECT_EQ(alarm_reason(3), nullptr);

  // The list a configuration checks its reason names against: every code
  // with a name, in code order.
  const auto names = norbeck::model::shutdown_reason_names();
  // The list holds exactly the four named shutdown codes in ascending code order, so index i lines
  // up with the table above.
  ASSERT_EQ(names.size(), std::size(shutdown));
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_STREQ(names[i], shutdown[i].second);
}

// A status as the library could return it: some items with codes outside
// the tables, one item that failed.
TEST(ValuesTest, StatusJsonKeepsCodesAndListsFailedItems) {
  Status s;
  // The member pointer of each table entry sets every item's rc to 1, which the single error
  // checked below shows is not listed as a failure; only wifi, set negative, must appear in
  // errors.
  for (const ItemInfo& info : items()) (s.*info.member).rc = 1;
  s.mcu_version.raw = {7};
  s.os_control.raw = {9};  // unknown
  s.ignition.raw = {1};
  s.supply_voltage.raw = {24310};
  s.power_type.raw = {2};
  s.battery_protection.raw = {5};  // unknown
  // Off code 2 reads as 300 s from the table; on code 9 lies outside it, so power_on_s is null
  // while code.power_on keeps 9.
  s.delay.raw = {2, 9, 1, 0};      // 5 min, unknown on delay, off enabled
  s.wake_alarm.raw = {6, 30, 0};
  s.rtc_wake.raw = {0};
  s.wwan.raw = {1, 0};
  s.wifi.rc = -4;  // no answer
  s.lan_wake.raw = {1};
  s.sim.raw = {1};
  s.digital_outputs.raw = {0, 1, 0};
  s.digital_inputs.raw = {1, 1, 0};
  s.library_version = "1.0";

  const nlohmann::json j = to_json(s);
  const nlohmann::json& v = j.at("values");
  EXPECT_EQ(v.at("mcu_version"), 7);
  // An unknown code keeps its raw number beside a null value, so a reader still sees what the MCU
  // sent.
  EXPECT_EQ(v.at("os_control"), (nlohmann::json{{"code", 9}, {"value", nullptr}}));
  EXPECT_EQ(v.at("ignition"), (nlohmann::json{{"code", 1}, {"value", true}}));
  EXPECT_EQ(v.at("supply_voltage_mv"), 24310);
  EXPECT_EQ(v.at("power_type").at("value"), "24V");
  EXPECT_EQ(v.at("battery_protection").at("code"), 5);
  EXPECT_TRUE(v.at("battery_protection").at("startup_12v_mv").is_null());
  EXPECT_EQ(v.at("delay").at("power_off_s"), 300);
  EXPECT_TRUE(v.at("delay").at("power_on_s").is_null());
  EXPECT_EQ(v.at("delay").at("code").at("power_on"), 9);
  EXPECT_EQ(v.at("delay").at("off_enabled"), true);
  EXPECT_EQ(v.at("delay").at("on_enabled"), false);
  EXPECT_EQ(v.at("wake_alarm"), "06:30:00");
  EXPECT_EQ(v.at("rtc_wake").at("value"), false);
  EXPECT_EQ(v.at("wwan").at("power"), true);
  EXPECT_EQ(v.at("wwan").at("wake"), false);
  EXPECT_TRUE(v.at("wifi").is_null());
  // Raw 1 shows as card 2, the same 1-based numbering parse_sim takes.
  EXPECT_EQ(v.at("sim"), (nlohmann::json{{"code", 1}, {"value", 2}}));
  EXPECT_EQ(v.at("digital_outputs"), (nlohmann::json{false, true, false}));
  EXPECT_EQ(v.at("digital_inputs"), (nlohmann::json{true, true, false}));
  EXPECT_EQ(v.at("library_version"), "1.0");
  // An item never set is null, not absent.
  EXPECT_TRUE(v.at("bios_version").is_null());
  ASSERT_EQ(j.at("errors").size(), 1u);
  EXPECT_EQ(j.at("errors")[0].at("item"), "wifi");
  EXPECT_EQ(j.at("errors")[0].at("code"), -4);

  // The command-line forms read back by the parsers.
  EXPECT_EQ(item_text(*find_item("delay"), s.delay),
            "off=300 off-enabled=on on=code9 on-enabled=off");
  EXPECT_EQ(item_text(*find_item("do"), s.digital_outputs), "1=off 2=on 3=off");
  EXPECT_EQ(item_text(*find_item("os-control"), s.os_control), "9");
  // A failed item gives empty text.
  EXPECT_EQ(item_text(*find_item("wifi"), s.wifi), "");
  // The JSON key and the command-line name find the same item.
  EXPECT_EQ(find_item("supply_voltage_mv"), find_item("supply-voltage"));
  EXPECT_EQ(find_item("nonsense"), nullptr);
}

// What a message shows of outside text: short, printable, and the length of
// what was cut.
TEST(ValuesTest, ExcerptIsBoundedPrintableAndSaysWhatWasCut) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  // Backslash doubles and every byte outside printable ASCII, 0x7f and UTF-8 bytes included,
  // becomes \xHH; text longer than the limit is cut to that many bytes and followed by its whole
  // length, while text exactly at the limit stays whole.
  const Case cases[] = {
      {"on", 64, "on"},
      {"", 64, ""},
      {R"({"power": true})", 64, R"({"power": true})"},
      {"a\\b", 64, "a\\\\b"},
      {"tab\there\n"s, 64, "tab\\x09here\\x0a"},
      {"nul\0end"s, 64, "nul\\x00end"},
      {"\xc3\xa4\xff\x7f"s, 64, "\\xc3\\xa4\\xff\\x7f"},
      {"abcdef", 3, "abc... (6 bytes)"},
      {"abc", 3, "abc"},
      {std::string(10 * 1024 * 1024, 'x'), 64, std::string(64, 'x') + "... (10485760 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(excerpt(c.text, c.limit), c.shown);
  }
  // The worst case: every byte escaped.
  const std::string worst = excerpt(std::string(1000, '\x01'));
  // With no limit given, 64 input bytes are kept, so 1000 bytes of 0x01 become 64 four-character
  // escapes: the limit counts input bytes, not output characters.
  EXPECT_EQ(worst, [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\\x01";
    return s + "... (1000 bytes)";
  }());
}

}  // namespace
}  // namespace norbeck::values
