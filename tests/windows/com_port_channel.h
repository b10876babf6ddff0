// The simulator's command channel, seen from a Windows program: a serial
// port whose far end is norbeck-mcu-sim's standard input and output
// (norbeck-wine-bridge sets it up under Wine).
#pragma once

#include <windows.h>

#include <string>

#include "text_sim_control.h"

namespace norbeck::wintest {

class ComPortChannel : public conformance::LineChannel {
 public:
  ComPortChannel() = default;
  ~ComPortChannel() override;
  ComPortChannel(const ComPortChannel&) = delete;
  ComPortChannel& operator=(const ComPortChannel&) = delete;

  // Opens the port; false with `error` set when it cannot be opened or set
  // up.  Every read and write then waits at most 10 s: an answer that does
  // not come is a failure, never a hang.
  bool open(const std::string& port, std::string& error);

  bool write_line(const std::string& line) override;
  bool read_line(std::string& line) override;
  bool wait_for_end() override;

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  std::string buffer_;  // read, not yet returned
};

}  // namespace norbeck::wintest
