// norbeck-mcu-sim: serves a simulated power-management MCU on a new
// pseudo-terminal and takes commands on standard input.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mcu_sim/simulator.h"

namespace {

using norbeck::sim::Fault;
using norbeck::sim::FaultKind;
using norbeck::sim::McuState;
using norbeck::sim::Request;
using norbeck::sim::Simulator;

const char* const kUsage =
    "Usage: norbeck-mcu-sim [options]\n"
    "\n"
    "Simulates the power-management MCU on a new pseudo-terminal. The first line\n"
    "on standard output is the path of the pseudo-terminal's slave side, which\n"
    "the device library opens as its serial port.\n"
    "\n"
    "Options:\n"
    "  --link PATH     make PATH a symbolic link to the slave (an existing symbolic\n"
    "                  link is replaced, any other file is left alone and the\n"
    "                  program stops); the link is removed at exit\n"
    "  --exit-on-eof   exit at the end of standard input (default: keep serving\n"
    "                  until SIGINT or SIGTERM)\n"
    "  --quiet         print no \"ok\" lines for commands that succeed\n"
    "  --verbose       print each request received to standard error\n"
    "  --help          print this text and exit\n"
    "\n"
    "Commands on standard input, one per line (numbers are decimal, or hex with 0x):\n"
    "  event shutdown CODE        send a shutdown event (class 04, command 02)\n"
    "  event alarm CODE           send an alarm event (class 04, command 03)\n"
    "  set FIELD VALUE            change the MCU's state; FIELD is one of version,\n"
    "                             boot_mode, os_control, ignition, voltage (in mV,\n"
    "                             stored in 10 mV steps), power_type, delay_option,\n"
    "                             startup_shutdown, wwan, wifi, lan, rtc, mdo, mdi,\n"
    "                             sim_card, flash_updates\n"
    "  set alarm H M S            the alarm time\n"
    "  set clock H M S            the RTC clock\n"
    "  show                       print the state\n"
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
    "  clear                      forget the requests received so far\n"
    "  help                       list the commands\n"
    "  quit                       stop and exit\n";

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    s += buf;
  }
  return s;
}

std::string describe(const Request& r) {
  char head[64];
  std::snprintf(head, sizeof head, "class %02X command %02X data [", r.cls, r.cmd);
  return head + hex(r.data) + "] wire " + hex(r.wire);
}

// Parses a whole token as an integer within [lo, hi].
std::optional<long long> number(const std::string& token, long long lo, long long hi) {
  if (token.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(token.c_str(), &end, 0);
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
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.empty() || t.size() > 2) return std::nullopt;
  return byte_value("0x" + t);
}

std::string show(const McuState& s) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "version=%u boot_mode=%u os_control=%u ignition=%u voltage=%u power_type=%u "
                "delay_option=%u startup_shutdown=%u alarm=%02u:%02u:%02u clock=%02u:%02u:%02u "
                "wwan=%u wifi=%u lan=%u rtc=%u mdo=%u mdi=%u sim_card=%u flash_updates=%" PRIu32,
                s.mcu_version, s.boot_mode, s.os_control, s.ignition, s.voltage_10mv * 10u,
                s.power_type, s.delay_option, s.startup_shutdown, s.alarm[0], s.alarm[1],
                s.alarm[2], s.clock[0], s.clock[1], s.clock[2], s.wwan, s.wifi, s.lan, s.rtc,
                s.mdo, s.mdi, s.sim_card, s.flash_updates);
  return buf;
}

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

class Console {
 public:
  Console(Simulator& sim, bool quiet) : sim_(sim), quiet_(quiet) {}

  // Runs one command line; false when it asks to quit.
  bool run(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    if (t.empty() || t[0][0] == '#') return true;
    const std::string& c = t[0];
    if (c == "quit" || c == "exit") {
      ok("bye");
      return false;
    }
    if (c == "help") {
      std::fputs(kUsage, stdout);
      ok("help");
    } else if (c == "event") {
      event(t);
    } else if (c == "set") {
      set(t);
    } else if (c == "show") {
      std::printf("ok %s dropped_bytes=%llu\n", show(sim_.state()).c_str(),
                  static_cast<unsigned long long>(sim_.dropped_bytes()));
    } else if (c == "fault") {
      fault(t);
    } else if (c == "raw") {
      raw(t);
    } else if (c == "log") {
      const auto requests = sim_.requests();
      std::printf("ok %zu requests\n", requests.size());
      for (std::size_t i = 0; i < requests.size(); ++i) {
        std::printf("  %zu: %s\n", i + 1, describe(requests[i]).c_str());
      }
    } else if (c == "clear") {
      sim_.clear_log();
      ok("log cleared");
    } else {
      error("unknown command '" + c + "' (try help)");
    }
    std::fflush(stdout);
    return true;
  }

 private:
  void ok(const std::string& what) {
    if (!quiet_) std::printf("ok %s\n", what.c_str());
  }
  void error(const std::string& what) { std::printf("error: %s\n", what.c_str()); }

  void event(const std::vector<std::string>& t) {
    std::uint8_t cmd = 0;
    if (t.size() == 3 && t[1] == "shutdown") {
      cmd = 0x02;
    } else if (t.size() == 3 && t[1] == "alarm") {
      cmd = 0x03;
    } else {
      return error("usage: event shutdown|alarm CODE");
    }
    const auto code = byte_value(t[2]);
    if (!code) return error("event code must be 0..255");
    sim_.send_event(cmd, *code);
    ok("event " + t[1] + " " + std::to_string(*code));
  }

  void set(const std::vector<std::string>& t) {
    if (t.size() < 3) return error("usage: set FIELD VALUE");
    const std::string& name = t[1];
    if (name == "alarm" || name == "clock") {
      if (t.size() != 5) return error("usage: set " + name + " H M S");
      std::uint8_t v[3];
      for (int i = 0; i < 3; ++i) {
        const auto b = byte_value(t[2 + i]);
        if (!b) return error("time fields must be 0..255");
        v[i] = *b;
      }
      sim_.update([&](McuState& s) {
        std::uint8_t* f = name == "alarm" ? s.alarm : s.clock;
        std::copy(v, v + 3, f);
      });
      return ok("set " + name + " " + t[2] + " " + t[3] + " " + t[4]);
    }
    if (t.size() != 3) return error("usage: set FIELD VALUE");
    if (name == "voltage") {
      const auto mv = number(t[2], 0, 655350);
      if (!mv) return error("voltage must be 0..655350 mV");
      const auto units = static_cast<std::uint16_t>(*mv / 10);
      sim_.update([&](McuState& s) { s.voltage_10mv = units; });
      return ok("set voltage " + std::to_string(units * 10));
    }
    if (name == "flash_updates") {
      const auto n = number(t[2], 0, std::numeric_limits<std::uint32_t>::max());
      if (!n) return error("flash_updates must be a count");
      sim_.update([&](McuState& s) { s.flash_updates = static_cast<std::uint32_t>(*n); });
      return ok("set flash_updates " + std::to_string(*n));
    }
    McuState probe;
    if (byte_field(probe, name) == nullptr) return error("unknown field '" + name + "'");
    const auto v = byte_value(t[2]);
    if (!v) return error(name + " must be 0..255");
    sim_.update([&](McuState& s) { *byte_field(s, name) = *v; });
    ok("set " + name + " " + std::to_string(*v));
  }

  void fault(const std::vector<std::string>& t) {
    if (t.size() < 2) return error("usage: fault KIND [ARG] [cls C] [cmd C] [count N]");
    if (t[1] == "clear" && t.size() == 2) {
      sim_.clear_faults();
      return ok("faults cleared");
    }
    Fault f;
    std::size_t i = 2;
    const std::string& kind = t[1];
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
      const auto ms = arg(0, 3600 * 1000);
      if (!ms) return error(kind + " needs a time in ms");
      f.delay = std::chrono::milliseconds(*ms);
    } else if (kind == "length" || kind == "lead" || kind == "command" || kind == "class" ||
               kind == "result") {
      f.kind = kind == "length"    ? FaultKind::kWrongLength
               : kind == "lead"    ? FaultKind::kWrongLead
               : kind == "command" ? FaultKind::kWrongCommand
               : kind == "class"   ? FaultKind::kWrongClass
                                   : FaultKind::kResultByte;
      const auto v = arg(0, 255);
      if (!v) return error(kind + " needs a value 0..255");
      f.value = static_cast<std::uint8_t>(*v);
    } else if (kind == "garbage") {
      f.kind = FaultKind::kGarbageBefore;
      for (; i < t.size() && t[i] != "cls" && t[i] != "cmd" && t[i] != "count"; ++i) {
        const auto b = hex_byte(t[i]);
        if (!b) return error("garbage bytes are hex, e.g. 55 AA");
        f.bytes.push_back(*b);
      }
      if (f.bytes.empty()) return error("garbage needs bytes");
    } else {
      return error("unknown fault '" + kind + "'");
    }
    while (i < t.size()) {
      const std::string& key = t[i++];
      if (key == "cls" || key == "cmd") {
        const auto v = arg(0, 255);
        if (!v) return error(key + " needs a value 0..255");
        (key == "cls" ? f.cls : f.cmd) = static_cast<int>(*v);
      } else if (key == "count") {
        const auto v = arg(-1, std::numeric_limits<int>::max());
        if (!v || *v == 0) return error("count must be positive or -1");
        f.count = static_cast<int>(*v);
      } else {
        return error("unexpected '" + key + "'");
      }
    }
    sim_.inject(f);
    std::string what = "fault";
    for (std::size_t k = 1; k < t.size(); ++k) what += " " + t[k];
    ok(what);
  }

  void raw(const std::vector<std::string>& t) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < t.size(); ++i) {
      const auto b = hex_byte(t[i]);
      if (!b) return error("raw bytes are hex, e.g. F1 00 04 02 01 EE F2");
      bytes.push_back(*b);
    }
    if (bytes.empty()) return error("usage: raw HEX...");
    sim_.send_raw(bytes);
    ok("raw " + std::to_string(bytes.size()) + " bytes");
  }

  Simulator& sim_;
  bool quiet_;
};

// The --link symbolic link: made at start, removed at exit if it still
// points to this simulator's slave.
class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { remove(); }

  bool make(const std::string& path, const std::string& target) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "norbeck-mcu-sim: %s exists and is not a symbolic link\n",
                     path.c_str());
        return false;
      }
      if (::unlink(path.c_str()) != 0) {
        std::fprintf(stderr, "norbeck-mcu-sim: cannot replace %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
      }
    }
    if (::symlink(target.c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "norbeck-mcu-sim: cannot link %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return false;
    }
    path_ = path;
    target_ = target;
    return true;
  }

  void remove() {
    if (path_.empty()) return;
    std::vector<char> buf(target_.size() + 2);
    const ssize_t n = ::readlink(path_.c_str(), buf.data(), buf.size());
    if (n >= 0 && std::string(buf.data(), static_cast<std::size_t>(n)) == target_) {
      ::unlink(path_.c_str());
    }
    path_.clear();
  }

 private:
  std::string path_;
  std::string target_;
};

struct Options {
  std::string link;
  bool quiet = false;
  bool verbose = false;
  bool exit_on_eof = false;
};

int serve(const Options& opt, int signal_fd) {
  Simulator sim;
  // In place before the path goes out: a client may send at once.
  if (opt.verbose) {
    sim.set_request_observer([](const Request& r) {
      std::fprintf(stderr, "request: %s\n", describe(r).c_str());
    });
  }
  Link link;
  if (!opt.link.empty() && !link.make(opt.link, sim.slave_path())) return 1;
  std::printf("%s\n", sim.slave_path().c_str());
  std::fflush(stdout);

  Console console(sim, opt.quiet);
  std::string pending;
  bool input_open = true;
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("norbeck-mcu-sim: poll");
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == sizeof info && !opt.quiet) {
        std::fprintf(stderr, "norbeck-mcu-sim: %s, stopping\n", strsignal(static_cast<int>(info.ssi_signo)));
      }
      return 0;
    }
    if (fds[1].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!console.run(line)) return 0;
      }
      continue;
    }
    // End of input (or a broken one): the last line may lack its newline.
    if (!pending.empty() && !console.run(pending)) return 0;
    pending.clear();
    if (opt.exit_on_eof) return 0;
    input_open = false;  // serve on until a signal
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--link" && i + 1 < argc) {
      opt.link = argv[++i];
    } else if (a.rfind("--link=", 0) == 0 && a.size() > 7) {
      opt.link = a.substr(7);
    } else if (a == "--quiet" || a == "-q") {
      opt.quiet = true;
    } else if (a == "--verbose" || a == "-v") {
      opt.verbose = true;
    } else if (a == "--exit-on-eof") {
      opt.exit_on_eof = true;
    } else {
      std::fprintf(stderr, "norbeck-mcu-sim: unknown option '%s' (try --help)\n", a.c_str());
      return 2;
    }
  }

  // SIGINT and SIGTERM are taken through a descriptor; blocked before the
  // simulator's thread starts so that it inherits the mask and only the
  // main loop sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return 1;
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("norbeck-mcu-sim: signalfd");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  int rc = 1;
  try {
    rc = serve(opt, signal_fd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norbeck-mcu-sim: %s\n", e.what());
    rc = 1;
  }
  ::close(signal_fd);
  return rc;
}
