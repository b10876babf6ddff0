// Opening the MCU's line, the one platform part of McuLine (mcu_line.h):
// platform/posix/mcu_port_posix.cpp opens a serial device for exclusive use
// (raw, 115200 8N1); platform/win32/mcu_port_win32.cpp a COM port,
// overlapped, with the same settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "byte_stream.h"
#include "event_loop.h"

namespace norbeckd {

struct McuPortOpen {
  // The line, not started; nullptr when it cannot be opened.
  std::unique_ptr<norbeck::daemon::ByteStream> stream;
  // Otherwise the platform's error code (errno, GetLastError()), never 0 or
  // -1: a code other than the last one logged is news.
  std::int64_t error = 0;
  // ... and what it means, with the fix where one is known: "Device or
  // resource busy (another program holds it)".
  std::string problem;
};

McuPortOpen open_mcu_port(norbeck::daemon::EventLoop& loop, const std::string& port);

}  // namespace norbeckd
