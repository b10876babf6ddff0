/*
 * Builds the service's core from the MCU line, the data-socket clients and the arbiter, and drives
 * it through a host. The line's and the clients' handlers pass frames, link changes and wake-ups
 * on to arbiter_, and status changes on to the host. run() starts the host, listens, opens the
 * line, reports ready and then blocks in the loop. reload() swaps in a freshly read configuration
 * but keeps the three paths, and tells the changed parts and the listeners.
 */
#include "server.h"

#include <cerrno>

namespace norbeckd {

// config_ copies options_.config after the move, which works because options_ is declared before
// config_. host_ is made only when no host was passed in, so exactly one of the two hosts is used.
Server::Server(norbeck::daemon::EventLoop& loop, const Log& log, ServerOptions options)
    : loop_(loop),
      log_(log),
      options_(std::move(options)),
      config_(options_.config),
      line_(loop, log, counters_,
            McuLine::Handlers{[this](const WireFrames& f) { arbiter_.line_frame(f); },
                              [this](bool up) { arbiter_.line_changed(up); },
                              [this] { notify_status(); }}),
      clients_(loop, log, counters_, output_budget_,
               Clients::Handlers{[this] { arbiter_.wake(); },
                                 [this](std::size_t index) { arbiter_.client_dropping(index); }}),
      arbiter_(loop, line_, clients_, counters_),
      host_(options_.host != nullptr ? nullptr : make_platform_host(options_.ready_fd)) {
  options_.ready_fd = -1;  // the host has it now
  // --socket also wins over the path read at start; reload() applies it again to each newly read
  // configuration.
  if (!options_.socket_override.empty()) config_.socket_path = options_.socket_override;
}

Server::~Server() = default;

// E.g. "port P: link down, retrying; socket S; N", where N is the status note; the last part is
// left off when the note is empty.
std::string Server::status_text() const {
  return "port " + config_.port + ": " + (line_.up() ? "link up" : "link down, retrying") +
         "; socket " + config_.socket_path + (status_note_.empty() ? "" : "; " + status_note_);
}

void Server::set_status_note(std::string note) {
  if (note == status_note_) return;
  status_note_ = std::move(note);
  notify_status();
}

ServerHost& Server::host() { return options_.host != nullptr ? *options_.host : *host_; }

void Server::notify_status() { host().status(status_text()); }

bool Server::reload(std::string* error_out) {
  // Reading into a fresh default leaves config_ untouched when the load fails.
  Config next = default_config();
  std::string error;
  if (!load_config(options_.config_path, options_.config_must_exist, next, error)) {
    log_.write(LOG_ERR,
               "reloading the configuration failed, the previous one stays in force: " + error);
    if (error_out != nullptr) *error_out = error;
    return false;
  }
  if (!options_.socket_override.empty()) next.socket_path = options_.socket_override;
  const Config old = config_;
  // Everything but the paths of the sockets and the history, which are
  // opened once at start.
  config_ = next;
  // The paths come back from the old configuration; a changed path only shows up as a note in the
  // log line below.
  config_.socket_path = old.socket_path;
  config_.control_path = old.control_path;
  config_.history_path = old.history_path;
  std::string notes;
  if (next.socket_path != old.socket_path) {
    notes = "; [Socket] Path " + next.socket_path + " takes effect when the service restarts";
  }
  if (next.control_path != old.control_path) {
    notes += "; [Control] Path " + next.control_path + " takes effect when the service restarts";
  }
  if (next.history_path != old.history_path) {
    notes += "; [History] Path " + next.history_path + " takes effect when the service restarts";
  }
  log_.write(LOG_NOTICE, "configuration reloaded from " + options_.config_path + notes);
  // Group and port are pushed out only when they differ, so reloading an unchanged file keeps the
  // line as it is.
  if (next.group != old.group) clients_.apply_group(config_.group);
  if (next.port != old.port) line_.change_port(next.port);
  notify_status();
  // Iterating over a copy keeps the loop valid if a listener registers another listener.
  const auto listeners = reload_listeners_;
  for (const auto& fn : listeners) fn(config_);
  return true;
}

void Server::reload_requested() {
  // ready() follows even after a failed reload, which ends the reloading() state on the host.
  host().reloading();
  (void)reload(nullptr);
  host().ready(status_text());
}

void Server::stop_requested(const std::string& why) {
  log_.write(LOG_NOTICE, "stopping on " + why);
  loop_.stop();
}

int Server::run() {
  std::string error;
  if (!host().start(loop_,
                    ServerHost::Requests{[this] { reload_requested(); },
                                         [this](const std::string& why) { stop_requested(why); }},
                    error)) {
    log_.write(LOG_ERR, error);
    return 1;
  }
  if (!clients_.listen(config_.socket_path, config_.group)) return 1;
  log_.write(LOG_NOTICE, "listening on " + config_.socket_path + ", MCU line " + config_.port,
             {{"SOCKET", config_.socket_path}, {"PORT", config_.port}});
  line_.open(config_.port);
  // Ready once the socket listens, whether the MCU is there or not.
  host().ready(status_text());
  // errno is read at once, before another call can change it.
  if (loop_.run() != 0) {
    log_.write(LOG_ERR, "poll failed: " + errno_text(errno));
    return 1;
  }
  // Stop listeners run on a copy, and all before the host hears stopping().
  const auto stops = stop_listeners_;
  for (const auto& fn : stops) fn();
  host().stopping();
  return 0;
}

}  // namespace norbeckd
