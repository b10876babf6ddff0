/*
 * Implements SimControl by sending one text command per call over a LineChannel and parsing the
 * answer line. command() writes a line and reads one answer, ok() demands that it start with "ok "
 * and returns the rest, and next_line() reads the further lines of a multi-line answer such as
 * that to "log". A channel failure drops the channel, so alive() turns false and every later
 * command fails at once. The state travels as "name=value" tokens, read through kByteFields plus
 * four special fields and written back field by field with "set". Every error is thrown as
 * std::runtime_error prefixed "simulator: ".
 */
#include "text_sim_control.h"

#include <cstdio>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "bytes.h"

namespace norbeck::conformance {
namespace {

using testing::hex;
using testing::to_hex;

// Pairs a field name in the text protocol with the McuState member it fills, so that parse_state()
// and set_state() share one table.
struct ByteField {
  const char* name;
  std::uint8_t McuState::*member;
};

// The one-byte fields of "set" and "show".
const ByteField kByteFields[] = {
    {"version", &McuState::mcu_version},
    {"boot_mode", &McuState::boot_mode},
    {"os_control", &McuState::os_control},
    {"ignition", &McuState::ignition},
    {"power_type", &McuState::power_type},
    {"delay_option", &McuState::delay_option},
    {"startup_shutdown", &McuState::startup_shutdown},
    {"wwan", &McuState::wwan},
    {"wifi", &McuState::wifi},
    {"lan", &McuState::lan},
    {"rtc", &McuState::rtc},
    {"mdo", &McuState::mdo},
    {"mdi", &McuState::mdi},
    {"sim_card", &McuState::sim_card},
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("simulator: " + what); }

// Parses a whole decimal string: stoul's exceptions for empty or out-of-range text are turned into
// used = 0, and trailing characters leave used short of the size, so "12a" and "" both fail.
unsigned long number(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) fail("'" + text + "' is not a number (" + what + ")");
  return v;
}

// "HH:MM:SS" -> three bytes.
void parse_time(const std::string& text, std::uint8_t (&out)[3]) {
  unsigned h = 0, m = 0, s = 0;
  char tail = 0;
  // The trailing %c makes sscanf return 4 when anything follows the seconds, so "1:2:3x" is
  // rejected, and "23:59" yields 2; only exactly three numbers pass.
  if (std::sscanf(text.c_str(), "%u:%u:%u%c", &h, &m, &s, &tail) != 3 || h > 255 || m > 255 ||
      s > 255) {
    fail("'" + text + "' is not a time");
  }
  out[0] = static_cast<std::uint8_t>(h);
  out[1] = static_cast<std::uint8_t>(m);
  out[2] = static_cast<std::uint8_t>(s);
}

// Turns the three bytes into the space-separated arguments "set alarm" and "set clock" take, e.g.
// {1, 2, 255} gives "1 2 255".
std::string time_args(const std::uint8_t (&t)[3]) {
  return std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]);
}

bool same_time(const std::uint8_t (&a)[3], const std::uint8_t (&b)[3]) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

}  // namespace

TextSimControl::TextSimControl(std::unique_ptr<LineChannel> channel)
    : channel_(std::move(channel)) {}

// Once the channel has been dropped, every command fails here without touching it.
std::string TextSimControl::command(const std::string& line) {
  if (!channel_) fail("'" + line + "': the simulator has gone");
  std::string answer;
  if (!channel_->write_line(line) || !channel_->read_line(answer)) {
    // Dropping the channel makes alive() false, so main's cleanup does not try to send "quit" over
    // a dead channel.
    channel_.reset();
    // The channel failed, or its time limit passed without a whole line.
    fail("'" + line + "': no answer (the channel failed, or no line came within its time limit)");
  }
  return answer;
}

std::string TextSimControl::ok(const std::string& line) {
  const std::string answer = command(line);
  // compare() with a shorter answer just mismatches, so an answer such as "ok" without a space or
  // "error ..." is rejected; "ok 5 requests" returns "5 requests".
  if (answer.compare(0, 3, "ok ") != 0) fail("'" + line + "' -> '" + answer + "'");
  return answer.substr(3);
}

// Reads a follow-up line without sending anything; the command named in after only labels the
// error.
std::string TextSimControl::next_line(const std::string& after) {
  std::string line;
  if (!channel_ || !channel_->read_line(line)) {
    channel_.reset();
    fail("the answer to '" + after + "' ended early");
  }
  return line;
}

McuState TextSimControl::parse_state(const std::string& show) {
  std::istringstream in(show);
  McuState s;
  // Bits 0 to 13 are the fourteen byte fields in table order, then voltage 14, alarm 15, clock 16
  // and flash_updates 17; a repeated field just sets its bit again, the later value winning.
  unsigned seen = 0;  // one bit per field below
  for (std::string kv; in >> kv;) {
    const std::size_t eq = kv.find('=');
    // Tokens without '=' are skipped, so words around the fields do not matter.
    if (eq == std::string::npos) continue;
    const std::string name = kv.substr(0, eq), value = kv.substr(eq + 1);
    unsigned bit = 0;
    bool known = false;
    for (const ByteField& f : kByteFields) {
      if (name == f.name) {
        const unsigned long v = number(value, name);
        if (v > 255) fail(name + "=" + value + " is not a byte");
        s.*f.member = static_cast<std::uint8_t>(v);
        known = true;
        break;
      }
      // When no name matches, the loop leaves bit at 14, the first bit after the byte fields; the
      // special fields below offset from there.
      ++bit;
    }
    if (!known) {
      if (name == "voltage") {
        // The text value is ten times voltage_10mv, as set_state() writes it: "voltage=12340"
        // stores 1234, and any remainder below 10 is dropped.
        s.voltage_10mv = static_cast<std::uint16_t>(number(value, name) / 10);
      } else if (name == "alarm") {
        parse_time(value, s.alarm);
        ++bit;
      } else if (name == "clock") {
        parse_time(value, s.clock);
        bit += 2;
      } else if (name == "flash_updates") {
        s.flash_updates = static_cast<std::uint32_t>(number(value, name));
        bit += 3;
      } else {
        continue;  // a field this suite does not use
      }
    }
    seen |= 1u << bit;
  }
  // With fourteen byte fields this is (1 << 18) - 1; a missing field leaves its bit clear and
  // throws rather than keeping a default.
  const unsigned all = (1u << (std::size(kByteFields) + 4)) - 1;
  if (seen != all) fail("'show' lacks fields: '" + show + "'");
  return s;
}

McuState TextSimControl::state() { return parse_state(ok("show")); }

void TextSimControl::set_state(const McuState& target) {
  // Reads the current state first and sends "set" only for fields that differ, so unchanged fields
  // cost no round trip.
  const McuState now = state();
  for (const ByteField& f : kByteFields) {
    if (now.*f.member != target.*f.member) {
      ok(std::string("set ") + f.name + " " + std::to_string(target.*f.member));
    }
  }
  if (now.voltage_10mv != target.voltage_10mv)
    ok("set voltage " + std::to_string(target.voltage_10mv * 10u));
  if (!same_time(now.alarm, target.alarm)) ok("set alarm " + time_args(target.alarm));
  if (!same_time(now.clock, target.clock)) ok("set clock " + time_args(target.clock));
  if (now.flash_updates != target.flash_updates)
    ok("set flash_updates " + std::to_string(target.flash_updates));
}

std::string TextSimControl::fault_command(const Fault& f) {
  const std::string value = std::to_string(f.value);
  const std::string ms = std::to_string(f.delay.count());
  std::string text = "fault ";
  switch (f.kind) {
    case FaultKind::kDelay: text += "delay " + ms; break;
    case FaultKind::kDrop: text += "drop"; break;
    case FaultKind::kBadCrc: text += "badcrc"; break;
    case FaultKind::kWrongLength: text += "length " + value; break;
    case FaultKind::kWrongLead: text += "lead " + value; break;
    case FaultKind::kWrongCommand: text += "command " + value; break;
    case FaultKind::kWrongClass: text += "class " + value; break;
    case FaultKind::kResultByte: text += "result " + value; break;
    case FaultKind::kGarbageBefore: text += "garbage " + to_hex(f.bytes); break;
    case FaultKind::kSplit: text += "split " + ms; break;
  }
  // Negative cls or cmd leaves the fault unrestricted and a count of 1 is left out; e.g. a kDelay
  // of 1500 ms with cls 2, cmd 11 and count -1 gives "fault delay 1500 cls 2 cmd 11 count -1".
  if (f.cls >= 0) text += " cls " + std::to_string(f.cls);
  if (f.cmd >= 0) text += " cmd " + std::to_string(f.cmd);
  if (f.count != 1) text += " count " + std::to_string(f.count);
  return text;
}

void TextSimControl::inject(const Fault& fault) { ok(fault_command(fault)); }

void TextSimControl::clear_faults() { ok("fault clear"); }

void TextSimControl::send_event(std::uint8_t cmd, std::uint8_t code) {
  // Other command bytes are refused before anything is sent; cmd 0x02 with code 1 becomes "event
  // shutdown 1".
  if (cmd != 0x02 && cmd != 0x03) fail("events are 0x02 (shutdown) and 0x03 (alarm)");
  ok(std::string("event ") + (cmd == 0x02 ? "shutdown " : "alarm ") + std::to_string(code));
}

void TextSimControl::send_raw(const std::vector<std::uint8_t>& bytes) {
  ok("raw " + to_hex(bytes));
}

std::vector<Request> TextSimControl::requests() {
  // "ok N requests", then N lines "  i: class XX command XX data [..] wire ..".
  std::istringstream head(ok("log"));
  std::size_t count = 0;
  // The head is "N requests" after ok() strips "ok "; only the leading count is read, and exactly
  // N further lines must follow.
  if (!(head >> count)) fail("'log' did not give a count");
  std::vector<Request> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string entry = next_line("log");
    unsigned cls = 0, cmd = 0;
    const std::size_t at = entry.find("class ");
    const std::size_t open = entry.find("data [");
    const std::size_t close = entry.find(']', open);
    const std::size_t wire = entry.find(" wire ", close);
    if (at == std::string::npos || open == std::string::npos || close == std::string::npos ||
        wire == std::string::npos ||
        std::sscanf(entry.c_str() + at, "class %x command %x", &cls, &cmd) != 2) {
      fail("unreadable log line '" + entry + "'");
    }
    Request r;
    r.cls = static_cast<std::uint8_t>(cls);
    r.cmd = static_cast<std::uint8_t>(cmd);
    // open + 6 skips "data [" and wire + 6 skips " wire ", so data is the hex between the brackets
    // and wire is the rest of the line.
    r.data = hex(entry.substr(open + 6, close - open - 6));
    r.wire = hex(entry.substr(wire + 6));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::uint8_t> TextSimControl::received_bytes() {
  // "ok N bytes" or "ok N bytes: XX XX ..".
  const std::string answer = ok("received");
  const std::size_t colon = answer.find(':');
  std::vector<std::uint8_t> bytes =
      colon == std::string::npos ? std::vector<std::uint8_t>{} : hex(answer.substr(colon + 1));
  // Checks the count against the bytes actually parsed: "3 bytes: 01 02 03" passes, and with no
  // colon the whole answer must read "0 bytes".
  if (std::to_string(bytes.size()) + " bytes" != answer.substr(0, answer.find(':'))) {
    fail("unreadable answer to 'received': '" + answer + "'");
  }
  return bytes;
}

void TextSimControl::clear_log() { ok("clear"); }

void TextSimControl::hang_up() {
  // Already gone: nothing to send, and calling it twice does not fail.
  if (!channel_) return;
  const bool ended = channel_->write_line("quit") && channel_->wait_for_end();
  // The channel is dropped even when the end was not seen, so alive() is false either way.
  channel_.reset();
  if (!ended) fail("the simulator did not end after 'quit'");
}

}  // namespace norbeck::conformance
