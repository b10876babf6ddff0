// The port interface between the platform-free core and the OS layer.
//
// A platform (DLL_source/platform/<os>/) supplies one PortProvider; tests
// supply fakes.  The core never sees a file descriptor or a HANDLE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace norbeck {

enum class ReadStatus {
  kData,    // count bytes were read
  kIdle,    // nothing read: woken by wake(), or nothing arrived within the
            // platform's own wait; the receiver checks its run flag and reads again
  kHungUp,  // the device is gone; further reads block until wake() and
            // return kIdle, so a receiver never spins on a dead port
};

struct ReadResult {
  ReadStatus status;
  std::size_t count;
};

class Port {
 public:
  virtual ~Port() = default;
  // Waits for input and reads what is there, at most cap bytes.  Called only
  // from the receiver thread.
  virtual ReadResult read(std::uint8_t* buf, std::size_t cap) = 0;
  // Writes the whole frame synchronously; false when the platform reports a
  // failure (a write may take up to 1500 ms on a stalled line).
  virtual bool write(const std::uint8_t* data, std::size_t len) = 0;
  // Makes a read() that is blocked now, or the next one, return kIdle soon.
  // May be called from any thread.
  virtual void wake() = 0;
};

class PortProvider {
 public:
  virtual ~PortProvider() = default;
  // Opens, configures (115200 8N1 raw, no flow control, modem lines dropped)
  // and purges the MCU port.  nullptr when that fails.
  virtual std::unique_ptr<Port> open() = 0;
  // Called on the receiver thread as it starts: raise its priority where the
  // process may.  Failure is silent.
  virtual void raise_receiver_priority() {}
};

// The provider of this build's platform layer.
PortProvider& platform_port_provider();

}  // namespace norbeck
