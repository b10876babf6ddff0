// The metrics file ([Metrics] TextfilePath): every IntervalSec the service
// reads the MCU's digital inputs and outputs through its own queue, takes
// the supply voltage, ignition and firmware version as the supervisor last
// read them (or reads them too while the supervisor does not poll), then
// rewrites the file whole.  Events and link errors are counted from the
// service's start.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "metrics.h"
#include "event_loop.h"
#include "mcu_requests.h"
#include "service_context.h"
#include "supervisor.h"

namespace norbeckd {

// What a shutdown policy reports: pending or not, and when it falls due.
struct ShutdownMetrics {
  bool pending = false;
  std::optional<double> deadline_unix;
};

class MetricsExporter {
 public:
  // Registers with the server and follows its configuration (also after a
  // reload).  Does nothing while TextfilePath is empty.
  MetricsExporter(norbeck::daemon::EventLoop& loop, McuRequests& mcu, ServiceContext& service,
                  const Supervisor& supervisor);
  MetricsExporter(const MetricsExporter&) = delete;
  MetricsExporter& operator=(const MetricsExporter&) = delete;

  // Where the shutdown state comes from; without it, those metrics are left
  // out.
  void set_shutdown_source(std::function<ShutdownMetrics()> source) {
    shutdown_source_ = std::move(source);
  }

  // The snapshot the next file would hold (for tests and the status).
  MetricsSnapshot snapshot() const;

 private:
  void configure(const Config& config);
  void schedule(Clock::time_point when);
  void start_round();
  void finish_round();
  void write();
  void event(const norbeck::McuEvent& ev);
  void link(bool up);
  void forget_values();

  norbeck::daemon::EventLoop& loop_;
  McuRequests& mcu_;
  ServiceContext& daemon_;
  const Supervisor& supervisor_;
  std::string path_;
  std::chrono::seconds interval_{15};
  norbeck::daemon::EventLoop::TimerId timer_ = 0;
  bool timer_set_ = false;
  std::function<ShutdownMetrics()> shutdown_source_;

  // The values of the last round.
  MetricsSnapshot values_;
  // A round of reads in flight: how many replies are still to come, and
  // whether any request of it was answered.  `round_` counts rounds, so
  // that replies of a round that a link change ended are ignored.
  int outstanding_ = 0;
  bool answered_ = false;
  std::uint64_t round_ = 0;
  std::uint64_t line_losses_ = 0;
  bool stopped_ = false;    // the service is stopping: nothing of it is pending
  std::string last_error_;  // the failure last logged; empty when writing works
};

}  // namespace norbeckd
