// The text-channel backend reads back what the simulator's "show" prints,
// field by field, and the commands it writes are the ones the simulator
// takes.  Linux only (it needs a simulator in process).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "mcu_sim/command_interpreter.h"
#include "text_sim_control.h"

namespace norbeck::conformance {
namespace {

McuState unusual_state() {
  McuState s;
  s.mcu_version = 0xFE;
  s.boot_mode = 2;
  s.os_control = 1;
  s.ignition = 0;
  s.voltage_10mv = 65535;
  s.power_type = 3;
  s.delay_option = 0xB5;
  s.startup_shutdown = 4;
  s.alarm[0] = 23;
  s.alarm[1] = 59;
  s.alarm[2] = 58;
  s.clock[0] = 1;
  s.clock[1] = 2;
  s.clock[2] = 255;
  s.wwan = 6;
  s.wifi = 7;
  s.lan = 8;
  s.rtc = 9;
  s.mdo = 10;
  s.mdi = 11;
  s.sim_card = 12;
  s.flash_updates = 4000000000u;
  return s;
}

TEST(TextSimControl, ShowReadsBackEveryFieldAndIgnoresOthers) {
  sim::Simulator simulator;
  simulator.set_state(unusual_state());
  const std::string show = sim::CommandInterpreter::show(simulator);
  EXPECT_EQ(TextSimControl::parse_state(show), unusual_state()) << show;
  // A field this suite does not know, anywhere in the line.
  EXPECT_EQ(TextSimControl::parse_state("queued=3 " + show + " dropped=17"), unusual_state());
  // A field it needs is missing or unreadable: an error, not a default.
  EXPECT_THROW(TextSimControl::parse_state(show.substr(0, show.rfind(" flash_updates="))),
               std::runtime_error);
  std::string bad = show;
  bad.replace(bad.find("alarm=23:59:58"), 14, "alarm=23:59");
  EXPECT_THROW(TextSimControl::parse_state(bad), std::runtime_error);
}

TEST(TextSimControl, EveryFaultCommandIsAccepted) {
  sim::Simulator simulator;
  sim::CommandInterpreter commands(simulator);
  Fault f;
  f.cls = 2;
  f.cmd = 0x0B;
  f.count = -1;
  f.delay = std::chrono::milliseconds(1500);
  f.value = 0xF1;
  f.bytes = {0x55, 0xAA, 0xF2};
  for (FaultKind kind :
       {FaultKind::kDelay, FaultKind::kDrop, FaultKind::kBadCrc, FaultKind::kWrongLength,
        FaultKind::kWrongLead, FaultKind::kWrongCommand, FaultKind::kWrongClass,
        FaultKind::kResultByte, FaultKind::kGarbageBefore, FaultKind::kSplit}) {
    f.kind = kind;
    const std::string line = TextSimControl::fault_command(f);
    std::string answer;
    EXPECT_TRUE(commands.run(line, answer));
    EXPECT_EQ(answer, "ok " + line + "\n");
  }
}

}  // namespace
}  // namespace norbeck::conformance
