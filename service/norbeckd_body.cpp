#include "norbeckd_body.h"

#include <chrono>

#include "clock_sync.h"
#include "control.h"
#include "history.h"
#include "metrics_exporter.h"
#include "supervisor.h"

namespace norbeckd {

int run_norbeckd(norbeck::daemon::EventLoop& loop, const Log& log, const ServerOptions& options) {
  Server server(loop, log, options);
  // The history first, so that its numbering goes on from the last run.
  History history(log, options.config.history_path);
  history.load();
  Supervisor supervisor(loop, server.mcu(), server, history);
  Control control(loop, server.mcu(), server, supervisor, history);
  // Without a control socket the service still acts on events; but where
  // another service answers, this one must not run beside it.
  if (control.start() == Control::Start::kInUse) return 1;
  // The service's own work on the line, in the loop's thread.
  MetricsExporter metrics(loop, server.mcu(), server, supervisor);
  McuClockSync clock_sync(loop, server.mcu(), server);
  metrics.set_shutdown_source([&supervisor] {
    // Pending, or committed and under way.
    const ShutdownPolicy& policy = supervisor.policy();
    ShutdownMetrics m;
    m.pending = policy.state() != PolicyState::kIdle;
    if (m.pending && policy.deadline()) {
      const auto wall = wall_time(*policy.deadline()).time_since_epoch();
      m.deadline_unix =
          static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()) /
          1000.0;
    }
    return m;
  });
  return server.run();
}

}  // namespace norbeckd
