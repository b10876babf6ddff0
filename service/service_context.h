// What the service's modules need of the service itself, besides the event
// loop and the MCU (mcu_requests.h): its configuration and log, its reload
// and stop, its status line, the counters of the line and the output held
// for all clients.  The server answers it; a module holds this, not the
// server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "client_limits.h"
#include "config.h"
#include "log.h"

namespace norbeckd {

using Clock = std::chrono::steady_clock;

// The service's bounds (and those in client_limits.h: each uid's share of
// the slots, the output held for all clients).
constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxQueuedPerClient = 4;
// Unsent output a client may have before it counts as not reading.
constexpr std::size_t kMaxClientOutput = std::size_t{64} * 1024;
// The MCU answers within this time; a request that has waited longer for
// the line has been given up by its caller and is dropped unsent.
constexpr std::chrono::milliseconds kReplyTimeout{1000};
constexpr std::chrono::milliseconds kRequestMaxAge{1000};
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLongestRetry{30};

struct Counters {
  std::uint64_t requests_sent = 0;
  std::uint64_t replies = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t events = 0;
  std::uint64_t unmatched_frames = 0;  // replies nobody waited for
  std::uint64_t damaged_frames = 0;    // from the MCU: bad CRC, malformed, overlong
  std::uint64_t rejected_frames = 0;   // from clients: not a known request
  std::uint64_t queue_full = 0;        // from clients: more than kMaxQueuedPerClient
  std::uint64_t expired = 0;           // waited more than kRequestMaxAge
  std::uint64_t refused_clients = 0;   // all slots taken, or the uid's share
  std::uint64_t slow_clients = 0;      // disconnected for not reading
};

class ServiceContext {
 public:
  using ReloadListener = std::function<void(const Config& config)>;

  virtual ~ServiceContext() = default;

  virtual const Config& config() const = 0;
  virtual const Log& log() const = 0;
  // Started with --dry-run: the shutdown command is never run.
  virtual bool dry_run() const = 0;
  // After a successful reload, with the new configuration.
  virtual void on_reload(ReloadListener fn) = 0;
  // Once, when the loop ends (SIGTERM, SIGINT).
  virtual void on_stop(std::function<void()> fn) = 0;
  // Re-reads the configuration (as SIGHUP does).  false with the reason in
  // *error (when given) if it cannot be read; the old one stays in force.
  virtual bool reload(std::string* error) = 0;
  // Sets what the service's status line (sd_notify STATUS=) adds after its
  // own words; an empty string for nothing.
  virtual void set_status_note(std::string note) = 0;
  virtual const Counters& counters() const = 0;
  // The output held for the clients of the data socket and of the modules'
  // sockets (the control socket) together.
  virtual OutputBudget& output_budget() = 0;
};

}  // namespace norbeckd
