// norbeckd's server: it owns the MCU line and shares it with the clients of
// its Unix socket, one transaction on the line at a time.  It puts the
// pieces together on the event loop (daemon_support/event_loop.h): the
// line (mcu_line.h), the clients of the data socket (clients.h) and the
// arbitration between them and the service's own requests (arbiter.h); it
// keeps the configuration (reloaded when its host asks: SIGHUP on Linux),
// the status line and the readiness, and stops when its host asks (SIGTERM
// and SIGINT on Linux, the service control manager on Windows:
// server_host.h).
//
// The service's own modules (the shutdown policy, the control socket, the
// clock sync, the metrics) register with the same loop and reach the MCU
// through mcu() and the service through ServiceContext; none of them holds
// the server.  Every callback runs in the loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arbiter.h"
#include "clients.h"
#include "config.h"
#include "event_loop.h"
#include "log.h"
#include "mcu_line.h"
#include "mcu_requests.h"
#include "server_host.h"
#include "service_context.h"

namespace norbeckd {

struct ServerOptions {
  std::string config_path;
  bool config_must_exist = false;
  std::string socket_override;  // --socket
  Config config;                // as loaded at start
  int ready_fd = -1;            // written "1" once ready, then closed (daemon mode)
  // Who runs the server; null: the platform's (make_platform_host with
  // ready_fd).  The caller keeps it alive while the server lives.
  ServerHost* host = nullptr;
  // --dry-run: the shutdown command is never run (the hooks still are).
  bool dry_run = false;
};

class Server : public ServiceContext {
 public:
  Server(norbeck::daemon::EventLoop& loop, const Log& log, ServerOptions options);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the loop until the host asks it to stop or the loop's stop().  Returns the
  // exit status: 0, or 1 when the socket cannot be set up (the reason is
  // logged).
  int run();

  // The MCU, for the service's modules.
  McuRequests& mcu() { return arbiter_; }
  bool link_up() const { return line_.up(); }

  // ServiceContext.
  const Config& config() const override { return config_; }
  const Log& log() const override { return log_; }
  bool dry_run() const override { return options_.dry_run; }
  void on_reload(ReloadListener fn) override { reload_listeners_.push_back(std::move(fn)); }
  void on_stop(std::function<void()> fn) override { stop_listeners_.push_back(std::move(fn)); }
  bool reload(std::string* error) override;
  void set_status_note(std::string note) override;
  const Counters& counters() const override { return counters_; }
  OutputBudget& output_budget() override { return output_budget_; }

 private:
  std::string status_text() const;
  void notify_status();
  ServerHost& host();
  void reload_requested();
  void stop_requested(const std::string& why);

  norbeck::daemon::EventLoop& loop_;
  const Log& log_;
  ServerOptions options_;
  Config config_;
  Counters counters_;
  OutputBudget output_budget_;
  McuLine line_;
  Clients clients_;
  Arbiter arbiter_;
  std::vector<ReloadListener> reload_listeners_;
  std::vector<std::function<void()>> stop_listeners_;
  std::string status_note_;
  std::unique_ptr<ServerHost> host_;
};

}  // namespace norbeckd
