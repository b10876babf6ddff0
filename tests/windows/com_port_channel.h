// The simulator's command channel, seen from a Windows program: a second
// serial port whose far end is norbeck-mcu-sim's standard input and output.
// Every command line gets one answer line ("ok ..." or "error: ...").
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace norbeck::wintest {

class SimControl {
 public:
  SimControl() = default;
  ~SimControl();
  SimControl(const SimControl&) = delete;
  SimControl& operator=(const SimControl&) = delete;

  // Opens the port and reads the simulator's first line (the path of its
  // pseudo-terminal), which tells that it serves.  False with `error` set
  // when either fails within 10 s.
  bool open(const std::string& port, std::string& error);
  bool is_open() const { return h_ != INVALID_HANDLE_VALUE; }
  const std::string& slave_path() const { return slave_path_; }

  // Sends one command and returns its answer line; "" when the channel
  // failed (the simulator has gone).
  std::string command(const std::string& line);
  // command() that must answer "ok"; returns the rest of the answer.
  std::string ok(const std::string& line);
  // The wire bytes of every request since the last "clear", in hex.
  std::vector<std::string> request_wires();
  // One field of "show", e.g. "boot_mode" or "clock".
  std::string state_field(const std::string& name);
  // Stops the simulator: its pseudo-terminal (the MCU's line) goes away.
  void quit();

 private:
  bool read_line(std::string& line);
  bool write_all(const std::string& text);

  HANDLE h_ = INVALID_HANDLE_VALUE;
  std::string slave_path_;
};

// Hex text of bytes: {0xF1, 0x00} -> "F1 00".
std::string hex_text(const std::vector<unsigned char>& bytes);

}  // namespace norbeck::wintest
