/*
 * Turns one text line into simulator calls and a text answer. run() splits the line at whitespace
 * and passes the tokens to a handler chosen by the first word. Each handler that takes arguments
 * checks all of its tokens before it touches the Simulator, so a line with an error appends one
 * "error: ..." line and changes nothing. Numbers go through number(), which reads decimal or 0x
 * hex, while raw and garbage bytes go through hex_byte(), which reads hex even without a prefix.
 * Answers accumulate in the caller's string. Quiet mode only silences ok(), so show, log and
 * received, which write their "ok" line directly, still answer.
 */
#include "mcu_sim/command_interpreter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

namespace norbeck::sim {
namespace {

// Printed by help unless the constructor was given another text. It lists the forms the handlers
// below accept, so a new command or argument has to be described here as well.
const char* const kCommandHelp =
    "Commands, one per line (numbers are decimal, or hex with 0x):\n"
    "  event shutdown CODE        send a shutdown event (class 04, command 02)\n"
    "  event alarm CODE           send an alarm event (class 04, command 03)\n"
    "  events [xN] KIND CODE...   send several events (KIND shutdown or alarm,\n"
    "                             each with its CODE) in one write, the list N\n"
    "                             times over (at most 4096 events in all)\n"
    "  set FIELD VALUE            change the MCU's state; FIELD is one of version,\n"
    "                             boot_mode, os_control, ignition, voltage (in mV,\n"
    "                             stored in 10 mV steps), power_type, delay_option,\n"
    "                             startup_shutdown, wwan, wifi, lan, rtc, mdo, mdi,\n"
    "                             sim_card, flash_updates\n"
    "  set alarm H M S            the alarm time\n"
    "  set clock H M S            the RTC clock\n"
    "  show                       print the state and the bytes dropped because\n"
    "                             nobody read the line (dropped_bytes)\n"
    "  fault KIND [ARG] [cls C] [cmd C] [count N]\n"
    "                             mangle the next reply (count N replies, -1 for\n"
    "                             all until 'fault clear'), optionally only for\n"
    "                             requests of class C and/or command C. KIND:\n"
    "                               drop            send no reply\n"
    "                               delay MS        send the reply MS ms late\n"
    "                               badcrc          corrupt the CRC byte\n"
    "                               length N        reply with N data bytes\n"
    "                               lead N          reply with lead byte N\n"
    "                               command N       reply with command byte N\n"
    "                               class N         reply with class byte N\n"
    "                               result N        control result byte N (the\n"
    "                                               control does not take effect)\n"
    "                               garbage HEX...  write these bytes first\n"
    "                               split MS        one byte per write, MS ms apart\n"
    "  fault clear                drop all faults\n"
    "  raw HEX...                 write these bytes on the line\n"
    "  log                        list the requests received so far\n"
    "  received                   print every byte read from the line so far\n"
    "  clear                      forget the requests and bytes received so far\n"
    "  help                       list the commands\n"
    "  quit                       stop and exit\n";

// Formats bytes as upper-case two-digit hex separated by single spaces, with no leading or
// trailing space: {0xF1, 0x02} gives "F1 02", and an empty vector gives an empty string. buf holds
// one space, two digits and the terminator.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    s += buf;
  }
  return s;
}

// Parses a whole token as an integer within [lo, hi].
std::optional<long long> number(const std::string& token, long long lo, long long hi) {
  // strtoll would turn an empty token into 0 with end already at the terminator, so an empty token
  // has to be refused before the call.
  if (token.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads "0x1F" as hex and "31" as decimal, but it also reads a leading zero as octal, so
  // "010" is 8. A sign is accepted, which is how a fault count can be -1.
  const long long v = std::strtoll(token.c_str(), &end, 0);
  // errno catches values that strtoll cannot hold, and *end != '\0' refuses trailing text such as
  // "12ms". Only after both checks is the range tested.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<std::uint8_t> byte_value(const std::string& token) {
  const auto v = number(token, 0, 255);
  if (!v) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

// A hex byte with or without 0x.
std::optional<std::uint8_t> hex_byte(const std::string& token) {
  std::string t = token;
  // Unlike byte_value(), a token without a prefix is read as hex: "10" gives 16 and "F1" gives
  // 241, and "0xF1" is first stripped to "F1". At most two digits may remain, so "123" and "0x100"
  // are refused before "0x" is put back on for number().
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.empty() || t.size() > 2) return std::nullopt;
  return byte_value("0x" + t);
}

// Maps a field name to its one-byte member, or returns nullptr when the name is not a one-byte
// field. voltage, flash_updates, alarm and clock are wider, and set() handles them before it
// reaches this table.
std::uint8_t* byte_field(McuState& s, const std::string& name) {
  if (name == "version") return &s.mcu_version;
  if (name == "boot_mode") return &s.boot_mode;
  if (name == "os_control") return &s.os_control;
  if (name == "ignition") return &s.ignition;
  if (name == "power_type") return &s.power_type;
  if (name == "delay_option") return &s.delay_option;
  if (name == "startup_shutdown") return &s.startup_shutdown;
  if (name == "wwan") return &s.wwan;
  if (name == "wifi") return &s.wifi;
  if (name == "lan") return &s.lan;
  if (name == "rtc") return &s.rtc;
  if (name == "mdo") return &s.mdo;
  if (name == "mdi") return &s.mdi;
  if (name == "sim_card") return &s.sim_card;
  return nullptr;
}

// Writes hours, minutes and seconds as "07:05:00". Values above 99 print in full, and the 16-byte
// buffer holds even "255:255:255".
std::string time_text(const std::uint8_t (&t)[3]) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", t[0], t[1], t[2]);
  return buf;
}

}  // namespace

CommandInterpreter::CommandInterpreter(Simulator& sim, bool quiet, std::string help_text)
    : sim_(sim), quiet_(quiet), help_text_(std::move(help_text)) {
  // An empty help_text selects the built-in command list.
  if (help_text_.empty()) help_text_ = kCommandHelp;
}

const char* CommandInterpreter::command_help() { return kCommandHelp; }

// Prints class and command as two hex digits each, then the decoded data and the exact wire bytes,
// both through hex(). A request with no data therefore shows "data []".
std::string CommandInterpreter::describe(const Request& r) {
  char head[64];
  std::snprintf(head, sizeof head, "class %02X command %02X data [", r.cls, r.cmd);
  return head + hex(r.data) + "] wire " + hex(r.wire);
}

std::string CommandInterpreter::show(const Simulator& sim) {
  // Every state field comes from this one copy, while dropped_bytes is read separately. Voltage is
  // reported in millivolts, so a stored 1200 prints as voltage=12000.
  const McuState s = sim.state();
  // NAME=VALUE fields in a fixed order; readers look fields up by name, so a
  // new one can be added anywhere.
  const std::pair<const char*, std::string> fields[] = {
      {"version", std::to_string(s.mcu_version)},
      {"boot_mode", std::to_string(s.boot_mode)},
      {"os_control", std::to_string(s.os_control)},
      {"ignition", std::to_string(s.ignition)},
      {"voltage", std::to_string(s.voltage_10mv * 10u)},
      {"power_type", std::to_string(s.power_type)},
      {"delay_option", std::to_string(s.delay_option)},
      {"startup_shutdown", std::to_string(s.startup_shutdown)},
      {"alarm", time_text(s.alarm)},
      {"clock", time_text(s.clock)},
      {"wwan", std::to_string(s.wwan)},
      {"wifi", std::to_string(s.wifi)},
      {"lan", std::to_string(s.lan)},
      {"rtc", std::to_string(s.rtc)},
      {"mdo", std::to_string(s.mdo)},
      {"mdi", std::to_string(s.mdi)},
      {"sim_card", std::to_string(s.sim_card)},
      {"flash_updates", std::to_string(s.flash_updates)},
      // Bytes dropped because nobody read the line (the output queue was full).
      {"dropped_bytes", std::to_string(sim.dropped_bytes())},
  };
  // Fields are joined by single spaces with no trailing space; the caller adds the "ok " prefix
  // and the newline.
  std::string text;
  for (const auto& [name, value] : fields) {
    if (!text.empty()) text += ' ';
    text += name;
    text += '=';
    text += value;
  }
  return text;
}

bool CommandInterpreter::run(const std::string& line, std::string& out) {
  std::istringstream in(line);
  Tokens t;
  // Runs of spaces or tabs count as one separator, and no quoting exists, so no argument can
  // contain a space.
  for (std::string w; in >> w;) t.push_back(w);
  // Blank lines, and lines whose first word starts with '#', produce no answer at all, even
  // outside quiet mode, and keep the interpreter running.
  if (t.empty() || t[0][0] == '#') return true;
  const std::string& c = t[0];
  // quit and exit both answer through ok(), so in quiet mode a quit line appends no text and the
  // caller sees only the false return.
  if (c == "quit" || c == "exit") {
    ok("bye", out);
    return false;
  }
  if (c == "help") {
    // The help text comes before its ok line; in quiet mode only the text is appended.
    out += help_text_;
    ok("help", out);
  } else if (c == "event") {
    event(t, out);
  } else if (c == "events") {
    events(t, out);
  } else if (c == "set") {
    set(t, out);
  } else if (c == "show") {
    // show always answers with "ok" and the fields, even in quiet mode.
    out += "ok " + show(sim_) + "\n";
  } else if (c == "fault") {
    fault(t, out);
  } else if (c == "raw") {
    raw(t, out);
  } else if (c == "log") {
    log(out);
  } else if (c == "received") {
    received(out);
  } else if (c == "clear") {
    // After this, log and received both start again from zero.
    sim_.clear_log();
    ok("log cleared", out);
  } else {
    error("unknown command '" + c + "' (try help)", out);
  }
  return true;
}

void CommandInterpreter::ok(const std::string& what, std::string& out) const {
  if (!quiet_) out += "ok " + what + "\n";
}

void CommandInterpreter::error(const std::string& what, std::string& out) {
  out += "error: " + what + "\n";
}

// Needs exactly three tokens. The kind picks command 0x02 for shutdown or 0x03 for alarm, and CODE
// is a byte in decimal or 0x hex.
void CommandInterpreter::event(const Tokens& t, std::string& out) {
  std::uint8_t cmd = 0;
  if (t.size() == 3 && t[1] == "shutdown") {
    cmd = 0x02;
  } else if (t.size() == 3 && t[1] == "alarm") {
    cmd = 0x03;
  } else {
    return error("usage: event shutdown|alarm CODE", out);
  }
  const auto code = byte_value(t[2]);
  if (!code) return error("event code must be 0..255", out);
  sim_.send_event(cmd, *code);
  ok("event " + t[1] + " " + std::to_string(*code), out);
}

void CommandInterpreter::events(const Tokens& t, std::string& out) {
  const char* const usage = "usage: events [xN] shutdown|alarm CODE [shutdown|alarm CODE ...]";
  std::size_t first = 1;
  std::size_t times = 1;
  // A second token such as "x3" is read as a repeat count; a bare "x" is not, and it then fails as
  // an unknown kind. For "events x3 shutdown 1 alarm 2" the list has two pairs and the burst has
  // six, in the order shutdown, alarm, shutdown, alarm, shutdown, alarm.
  if (t.size() > 1 && t[1].size() > 1 && t[1][0] == 'x') {
    const auto n = number(t[1].substr(1), 1, static_cast<long long>(kMaxEventBurst));
    if (!n) return error("the repeat count xN must be x1..x" + std::to_string(kMaxEventBurst), out);
    times = static_cast<std::size_t>(*n);
    first = 2;
  }
  // At least one KIND CODE pair must follow the optional count, and the tokens must come in whole
  // pairs.
  if (t.size() <= first || (t.size() - first) % 2 != 0) return error(usage, out);
  std::vector<std::pair<std::uint8_t, std::uint8_t>> list;
  for (std::size_t i = first; i < t.size(); i += 2) {
    std::uint8_t cmd = 0;
    if (t[i] == "shutdown") {
      cmd = 0x02;
    } else if (t[i] == "alarm") {
      cmd = 0x03;
    } else {
      return error(usage, out);
    }
    const auto code = byte_value(t[i + 1]);
    if (!code) return error("event code must be 0..255", out);
    list.emplace_back(cmd, *code);
  }
  // This is checked before the burst is built, so a refused line allocates nothing. For example,
  // three pairs with x2000 ask for 6000 events and are refused.
  if (list.size() * times > kMaxEventBurst) {
    return error("at most " + std::to_string(kMaxEventBurst) + " events in one write", out);
  }
  std::vector<std::pair<std::uint8_t, std::uint8_t>> burst;
  burst.reserve(list.size() * times);
  // The check above keeps the burst within kMaxEventBurst, which is the only refusal that
  // send_events() documents, so its result is not needed.
  for (std::size_t k = 0; k < times; ++k) burst.insert(burst.end(), list.begin(), list.end());
  (void)sim_.send_events(burst);
  ok("events " + std::to_string(burst.size()), out);
}

void CommandInterpreter::set(const Tokens& t, std::string& out) {
  if (t.size() < 3) return error("usage: set FIELD VALUE", out);
  const std::string& name = t[1];
  // alarm and clock take three bytes of 0..255 each. The time-of-day check that the control
  // command applies is not made here, so "set alarm 25 0 0" is stored.
  if (name == "alarm" || name == "clock") {
    if (t.size() != 5) return error("usage: set " + name + " H M S", out);
    std::uint8_t v[3];
    for (std::size_t i = 0; i < 3; ++i) {
      const auto b = byte_value(t[2 + i]);
      if (!b) return error("time fields must be 0..255", out);
      v[i] = *b;
    }
    sim_.update([&](McuState& s) {
      std::uint8_t* f = name == "alarm" ? s.alarm : s.clock;
      std::copy(v, v + 3, f);
    });
    return ok("set " + name + " " + t[2] + " " + t[3] + " " + t[4], out);
  }
  if (t.size() != 3) return error("usage: set FIELD VALUE", out);
  if (name == "voltage") {
    const auto mv = number(t[2], 0, 655350);
    if (!mv) return error("voltage must be 0..655350 mV", out);
    // Only whole tens of millivolts are kept and the rest is truncated: 12345 mV is stored as 1234
    // and answered as 12340. The upper bound of 655350 keeps the quotient within the uint16_t
    // field.
    const auto units = static_cast<std::uint16_t>(*mv / 10);
    sim_.update([&](McuState& s) { s.voltage_10mv = units; });
    return ok("set voltage " + std::to_string(units * 10), out);
  }
  if (name == "flash_updates") {
    // flash_updates takes the full uint32_t range.
    const auto n = number(t[2], 0, std::numeric_limits<std::uint32_t>::max());
    if (!n) return error("flash_updates must be a count", out);
    sim_.update([&](McuState& s) { s.flash_updates = static_cast<std::uint32_t>(*n); });
    return ok("set flash_updates " + std::to_string(*n), out);
  }
  McuState probe;
  // The name is looked up on a throwaway state first, so an unknown field is reported before its
  // value is parsed. The lambda below can then dereference byte_field() without a null check,
  // because the same name already found a member here.
  if (byte_field(probe, name) == nullptr) return error("unknown field '" + name + "'", out);
  const auto v = byte_value(t[2]);
  if (!v) return error(name + " must be 0..255", out);
  sim_.update([&](McuState& s) { *byte_field(s, name) = *v; });
  ok("set " + name + " " + std::to_string(*v), out);
}

void CommandInterpreter::fault(const Tokens& t, std::string& out) {
  if (t.size() < 2) return error("usage: fault KIND [ARG] [cls C] [cmd C] [count N]", out);
  // clear counts as a command only when it stands alone; "fault clear 1" falls through and is
  // refused as an unknown fault.
  if (t[1] == "clear" && t.size() == 2) {
    sim_.clear_faults();
    return ok("faults cleared", out);
  }
  Fault f;
  std::size_t i = 2;
  const std::string& kind = t[1];
  // Consumes the next token, if there is one, as a number in [lo, hi]. i advances even when the
  // token is refused, but every caller then returns an error.
  auto arg = [&](long long lo, long long hi) -> std::optional<long long> {
    if (i >= t.size()) return std::nullopt;
    return number(t[i++], lo, hi);
  };
  if (kind == "drop") {
    f.kind = FaultKind::kDrop;
  } else if (kind == "badcrc") {
    f.kind = FaultKind::kBadCrc;
  } else if (kind == "delay" || kind == "split") {
    f.kind = kind == "delay" ? FaultKind::kDelay : FaultKind::kSplit;
    // Delays and split gaps are limited to one hour.
    const auto ms = arg(0, 3600LL * 1000);
    if (!ms) return error(kind + " needs a time in ms", out);
    f.delay = std::chrono::milliseconds(*ms);
  } else if (kind == "length" || kind == "lead" || kind == "command" || kind == "class" ||
             kind == "result") {
    f.kind = kind == "length"    ? FaultKind::kWrongLength
             : kind == "lead"    ? FaultKind::kWrongLead
             : kind == "command" ? FaultKind::kWrongCommand
             : kind == "class"   ? FaultKind::kWrongClass
                                 : FaultKind::kResultByte;
    const auto v = arg(0, 255);
    if (!v) return error(kind + " needs a value 0..255", out);
    f.value = static_cast<std::uint8_t>(*v);
  } else if (kind == "garbage") {
    f.kind = FaultKind::kGarbageBefore;
    // Garbage bytes run until the first option keyword. They are read as hex, like raw bytes,
    // while the options that follow are read by number().
    for (; i < t.size() && t[i] != "cls" && t[i] != "cmd" && t[i] != "count"; ++i) {
      const auto b = hex_byte(t[i]);
      if (!b) return error("garbage bytes are hex, e.g. 55 AA", out);
      f.bytes.push_back(*b);
    }
    if (f.bytes.empty()) return error("garbage needs bytes", out);
  } else {
    return error("unknown fault '" + kind + "'", out);
  }
  // Options may come in any order and may repeat, with the last one winning. Any leftover token,
  // such as an argument given to drop, is refused here.
  while (i < t.size()) {
    const std::string& key = t[i++];
    if (key == "cls" || key == "cmd") {
      const auto v = arg(0, 255);
      if (!v) return error(key + " needs a value 0..255", out);
      (key == "cls" ? f.cls : f.cmd) = static_cast<int>(*v);
    } else if (key == "count") {
      const auto v = arg(-1, std::numeric_limits<int>::max());
      // count accepts -1, for a fault that stays until cleared, or any positive number; zero is
      // refused.
      if (!v || *v == 0) return error("count must be positive or -1", out);
      f.count = static_cast<int>(*v);
    } else {
      return error("unexpected '" + key + "'", out);
    }
  }
  sim_.inject(f);
  std::string what = "fault";
  // The answer echoes the line's own tokens after "fault" rather than the parsed values, so "fault
  // lead 0xF0" answers with 0xF0 exactly as typed.
  for (std::size_t k = 1; k < t.size(); ++k) what += " " + t[k];
  ok(what, out);
}

// Every token after raw must be a hex byte. The whole list is checked before anything is written,
// and an empty list is refused.
void CommandInterpreter::raw(const Tokens& t, std::string& out) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 1; i < t.size(); ++i) {
    const auto b = hex_byte(t[i]);
    if (!b) return error("raw bytes are hex, e.g. F1 00 04 02 01 EE F2", out);
    bytes.push_back(*b);
  }
  if (bytes.empty()) return error("usage: raw HEX...", out);
  sim_.send_raw(bytes);
  ok("raw " + std::to_string(bytes.size()) + " bytes", out);
}

void CommandInterpreter::log(std::string& out) const {
  const auto requests = sim_.requests();
  // This header line carries the count and is written even in quiet mode; requests are numbered
  // from 1 in the order received.
  out += "ok " + std::to_string(requests.size()) + " requests\n";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    out += "  " + std::to_string(i + 1) + ": " + describe(requests[i]) + "\n";
  }
}

void CommandInterpreter::received(std::string& out) const {
  const auto bytes = sim_.received_bytes();
  // When nothing has been read, the answer is "ok 0 bytes" with no colon.
  out += "ok " + std::to_string(bytes.size()) + " bytes";
  if (!bytes.empty()) out += ": " + hex(bytes);
  out += "\n";
}

}  // namespace norbeck::sim
