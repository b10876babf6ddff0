// The shared library exports exactly the API's names, with C linkage.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

// Runs the command through the shell and returns its standard output; pclose is the deleter, so
// the pipe is closed on every return. If popen fails the result is empty, and the comparison below
// then fails.
std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 512> buf;
  while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
  return out;
}

// Comparing whole sets means the test fails both when an API name is missing and when anything
// extra is exported; a name listed twice counts once.
TEST(Exports, ExactlyTheApiNamesAreExported) {
  const std::set<std::string> expected = {"Connect",
                                          "Disconnect",
                                          "RegisterCallBackFunction",
                                          "GetMCUVersion",
                                          "GetOSControl",
                                          "GetIgnitionStatus",
                                          "GetSupplyVoltage",
                                          "GetPowerType",
                                          "GetDelayTimeOption",
                                          "GetStartupShutdownOption",
                                          "GetAlarmTimer",
                                          "GetWWANStatus",
                                          "GetWiFiStatus",
                                          "GetLANStatus",
                                          "GetRTCStatus",
                                          "GetMDOStatus",
                                          "GetMDIStatus",
                                          "GetSIMCardStatus",
                                          "SetBootMode",
                                          "SetOSControl",
                                          "SetRTCTimer",
                                          "SetDelayTimeOption",
                                          "SetStartupShutdownOption",
                                          "SetAlarmTimer",
                                          "SetWWANControl",
                                          "SetWiFiControl",
                                          "SetLANControl",
                                          "SetRTCControl",
                                          "SetFlashUpdate",
                                          "SetMDOControl",
                                          "SetSIMCardSelect",
                                          "Get_DLL_Version",
                                          "Get_BIOS_Version",
                                          "Get_BIOS_Version_W",
                                          "GetDroppedEventCount"};
  // Defined dynamic symbols that are functions or data (not the ELF markers).
  const std::string out = run("nm -D --defined-only " NORBECK_LIBRARY_PATH
                              " | awk '$2 ~ /^[TtDdBbRrWwVv]$/ {print $3}'");
  // The names are split on whitespace, so each name's line ending does not matter.
  std::set<std::string> exported;
  std::istringstream in(out);
  std::string name;
  while (in >> name) exported.insert(name);
  // On a mismatch gtest prints both sets, which shows the extra or missing names.
  EXPECT_EQ(exported, expected);
}

}  // namespace
