#include "control.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "norbeck_version.h"

namespace norbeckd {

using nlohmann::json;

struct Control::Peer {
  int fd = -1;
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
  std::string in, out;
  OutputBudget::Holder holder = 0;
  bool follow = false;
  bool closing = false;  // close once the output is sent
  bool dead = false;
};

namespace {

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json optional_json(const std::optional<int>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

Control::Control(norbeck::daemon::EventLoop& loop, const McuRequests& mcu, ServiceContext& service,
                 Supervisor& supervisor, History& history)
    : loop_(loop),
      mcu_(mcu),
      daemon_(service),
      supervisor_(supervisor),
      history_(history),
      refusals_(service.log(), "connections to the control socket", kMaxControlPeersPerUser) {
  supervisor_.on_entry([this](const HistoryEntry& e) { entry_added(e); });
}

Control::~Control() {
  for (auto& p : peers_) {
    if (p->dead) continue;
    loop_.unwatch(p->fd);
    ::close(p->fd);
    daemon_.output_budget().leave(p->holder);
  }
  if (listener_.fd() >= 0) loop_.unwatch(listener_.fd());
  listener_.close();
}

Control::Start Control::start() {
  using norbeck::daemon::UnixListener;
  const Log& log = daemon_.log();
  path_ = daemon_.config().control_path;
  UnixListener::Failure f;
  if (!listener_.bind(path_, 0660, "[Control] Path", f)) {
    switch (f.step) {
      case UnixListener::Step::kTooLong:
        log.write(LOG_ERR, "control socket path " + path_ + " is too long", {{"CONTROL", path_}});
        break;
      case UnixListener::Step::kClaim:
        log.write(LOG_ERR, f.problem, {{"CONTROL", path_}});
        if (f.claim == norbeck::daemon::SocketPath::kInUse) return Start::kInUse;
        break;
      case UnixListener::Step::kCreate:
        log.write(LOG_ERR, "cannot create the control socket: " + errno_text(f.error));
        break;
      case UnixListener::Step::kOwn:
        log.write(LOG_ERR, "cannot set up the control socket: " + f.problem, {{"CONTROL", path_}});
        break;
      case UnixListener::Step::kBind:
      case UnixListener::Step::kListen:
      case UnixListener::Step::kNone: listen_failed(f.error); break;
    }
    return Start::kFailed;
  }
  // The data socket's group: its members may read the state.
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  if (::getgrnam_r(daemon_.config().group.c_str(), &grp, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr) {
    std::string problem;
    if (!listener_.set_group(found->gr_gid, problem)) {
      log.write(LOG_WARNING,
                "cannot give the control socket " + path_ + " the group '" +
                    daemon_.config().group + "': " + problem +
                    "; it keeps the service's own group, so only that group and root can read "
                    "the state",
                {{"CONTROL", path_}, {"GROUP", daemon_.config().group}});
    }
  }
  if (!listener_.listen(static_cast<int>(kControlBacklog), f)) {
    listen_failed(f.error);
    listener_.close();
    return Start::kFailed;
  }
  loop_.watch(listener_.fd(), [this] { accept_peers(); });
  log.write(LOG_NOTICE, "control socket on " + path_, {{"CONTROL", path_}});
  return Start::kListening;
}

void Control::listen_failed(int error) const {
  daemon_.log().write(LOG_ERR,
                      "cannot listen on the control socket " + path_ + ": " + errno_text(error) +
                          " (does its directory exist and is it writable?)",
                      {{"CONTROL", path_}});
}

void Control::accept_peers() {
  for (int i = 0; i < 8; ++i) {
    norbeck::daemon::PeerCredentials cred;
    const int fd = listener_.accept(cred, true);
    if (fd < 0) return;
    // Refused with an error line, then closed.
    auto refuse = [fd](const std::string& message) {
      const std::string line =
          dump({{"ok", false}, {"error", {{"code", "internal"}, {"message", message}}}}) + "\n";
      (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
    };
    const auto live = [](const std::unique_ptr<Peer>& q) { return !q->dead; };
    if (static_cast<std::size_t>(std::count_if(peers_.begin(), peers_.end(), live)) >=
        kMaxControlPeers) {
      refuse(std::to_string(kMaxControlPeers) + " control clients connected");
      continue;
    }
    if (has_share(cred.uid) &&
        static_cast<std::size_t>(std::count_if(peers_.begin(), peers_.end(), [&](const auto& q) {
          return !q->dead && q->uid == cred.uid;
        })) >= kMaxControlPeersPerUser) {
      refusals_.refused(cred.uid, cred.pid, Clock::now());
      refuse("uid " + std::to_string(cred.uid) + " has " + std::to_string(kMaxControlPeersPerUser) +
             " control connections open, its share; close one first");
      continue;
    }
    auto p = std::make_unique<Peer>();
    p->fd = fd;
    p->pid = cred.pid;
    p->uid = cred.uid;
    p->gid = cred.gid;
    p->groups = std::move(cred.groups);
    Peer* raw = p.get();
    // The budget forgets a peer when it is closed: raw outlives its use.
    raw->holder = daemon_.output_budget().join(
        raw->uid, [this, raw](std::size_t held) { evict_peer(*raw, held); });
    peers_.push_back(std::move(p));
    loop_.watch_events(
        fd,
        [raw] {
          return static_cast<short>((raw->closing ? 0 : POLLIN) | (raw->out.empty() ? 0 : POLLOUT));
        },
        [this, raw](short revents) {
          if (revents & POLLOUT) write_peer(*raw);
          if (!raw->dead && (revents & (POLLIN | POLLHUP | POLLERR))) read_peer(*raw);
          reap();
        });
  }
}

void Control::read_peer(Peer& p) {
  if (p.closing) return;
  char buf[4096];
  const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    close_peer(p);
    return;
  }
  p.in.append(buf, static_cast<std::size_t>(n));
  std::size_t nl;
  while (!p.closing && !p.dead && (nl = p.in.find('\n')) != std::string::npos) {
    std::string line = p.in.substr(0, nl);
    p.in.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxControlRequest) {
      p.in.clear();
      send_error(
          p, "too-long",
          "a request is one line of at most " + std::to_string(kMaxControlRequest) + " bytes");
      p.closing = true;
      break;
    }
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    handle(p, line);
  }
  if (p.dead) return;
  if (!p.closing && p.in.size() > kMaxControlRequest) {
    p.in.clear();
    send_error(p, "too-long",
               "a request is one line of at most " + std::to_string(kMaxControlRequest) + " bytes");
    p.closing = true;
  }
  if (p.closing && p.out.empty()) close_peer(p);
}

void Control::write_peer(Peer& p) {
  while (!p.out.empty()) {
    const ssize_t n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      p.out.erase(0, static_cast<std::size_t>(n));
      daemon_.output_budget().give_back(p.holder, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    close_peer(p);
    return;
  }
  // All sent: the memory of a large reply goes back too.
  if (p.out.capacity() > kMaxControlRequest * 16) std::string().swap(p.out);
  if (p.closing) close_peer(p);
}

void Control::send(Peer& p, const std::string& line) {
  if (p.dead) return;
  if (p.out.size() + line.size() + 1 > kMaxControlOutput) {
    daemon_.log().write(LOG_WARNING, "control client (pid " + std::to_string(p.pid) +
                                         ") disconnected: it does not read what it asked for");
    close_peer(p);
    return;
  }
  if (!daemon_.output_budget().take(p.holder, line.size() + 1)) {
    evict_peer(p, p.out.size());
    return;
  }
  const bool was_empty = p.out.empty();
  p.out += line;
  p.out += '\n';
  if (was_empty) write_peer(p);
}

void Control::send_error(Peer& p, const char* code, const std::string& message) {
  send(p, dump({{"ok", false}, {"error", {{"code", code}, {"message", message}}}}));
}

void Control::close_peer(Peer& p) {
  if (p.dead) return;
  p.dead = true;
  loop_.unwatch(p.fd);
  ::close(p.fd);
  p.fd = -1;
  daemon_.output_budget().leave(p.holder);
  std::string().swap(p.out);
  std::string().swap(p.in);
  reap_pending_ = true;
  // Removed from the list at a safe point (not while its callback runs).
  loop_.at(Clock::now(), [this] { reap(); });
}

void Control::evict_peer(Peer& p, std::size_t held) {
  if (p.dead) return;
  daemon_.log().write(
      LOG_WARNING,
      "control client (pid " + std::to_string(p.pid) + ", uid " + std::to_string(p.uid) +
          ") disconnected: it holds the most unsent output (" + std::to_string(held) +
          " bytes) and the output held for all clients reached its bound of " +
          std::to_string(daemon_.output_budget().limit() / 1024 / 1024) + " MiB",
      {{"CLIENT_PID", std::to_string(p.pid)}, {"CLIENT_UID", std::to_string(p.uid)}});
  close_peer(p);
}

void Control::reap() {
  if (!reap_pending_) return;
  reap_pending_ = false;
  peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [](const auto& p) { return p->dead; }),
               peers_.end());
}

bool Control::is_admin(const Peer& p) const {
  if (p.uid == 0) return true;
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  if (::getgrnam_r(daemon_.config().admin_group.c_str(), &grp, buf.data(), buf.size(), &found) !=
          0 ||
      found == nullptr)
    return false;
  if (p.gid == found->gr_gid) return true;
  return std::find(p.groups.begin(), p.groups.end(), found->gr_gid) != p.groups.end();
}

std::string Control::status_json() const {
  const ShutdownPolicy& pol = supervisor_.policy();
  json j;
  j["ok"] = true;
  j["link"] = mcu_.link_up() ? "up" : "down";
  j["port"] = daemon_.config().port;
  j["state"] = state_name(pol.state());
  const bool active = pol.state() != PolicyState::kIdle;
  j["reason"] = active ? json(pol.reason()) : json(nullptr);
  j["code"] = active && pol.code() >= 0 ? json(pol.code()) : json(nullptr);
  if (active && pol.deadline()) {
    const auto wall = wall_time(*pol.deadline());
    j["deadline"] = rfc3339(wall);
    j["deadline_unix"] = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 wall.time_since_epoch())
                                                 .count()) /
                         1000.0;
  } else {
    j["deadline"] = nullptr;
    j["deadline_unix"] = nullptr;
  }
  // The command will not run: a shutdown-test is under way, or the service
  // runs with --dry-run.
  j["dry_run"] = daemon_.dry_run() || (active && pol.dry_run());
  j["supply_voltage_mv"] = optional_json(supervisor_.supply_mv());
  j["ignition"] = optional_json(supervisor_.ignition());
  j["last_seq"] = history_.last_seq();
  j["history_id"] = history_.id();
  j["warnings"] = supervisor_.warnings();
  j["mcu_version"] = optional_json(supervisor_.mcu_version());
  j["events_dropped"] = supervisor_.events_dropped();
  j["library_version"] =
      std::to_string(NORBECK_VERSION_MAJOR) + "." + std::to_string(NORBECK_VERSION_MINOR);
  switch (supervisor_.mcu_answers()) {
    case McuAnswers::kUnknown: j["mcu"] = nullptr; break;
    case McuAnswers::kAnswering: j["mcu"] = "answering"; break;
    case McuAnswers::kSilent: j["mcu"] = "silent"; break;
  }
  const auto silent_since = supervisor_.silent_since();
  j["mcu_silent_since"] = silent_since ? json(rfc3339(*silent_since)) : json(nullptr);
  const auto values_time = supervisor_.values_time();
  j["values_time"] = values_time ? json(rfc3339(*values_time)) : json(nullptr);
  const auto values_age = supervisor_.values_age();
  j["values_age_ms"] = values_age ? json(values_age->count()) : json(nullptr);
  j["stale"] = supervisor_.mcu_answers() == McuAnswers::kSilent;
  j["poll_interval_ms"] = daemon_.config().poll_interval.count();
  j["last_event"] = history_.entries().empty()
                        ? json(nullptr)
                        : json::parse(to_json_line(history_.entries().back()), nullptr, false);
  return dump(j);
}

// One handler per request, found by its "cmd".
struct Control::Request {
  Peer& peer;
  const json& body;
  const std::string& cmd;
  // "uid 1000 (pid 4242)": the caller, for the history.
  std::string who;
};

const std::vector<Control::Handler>& Control::handlers() {
  static const std::vector<Handler> table = {
      {"status", false, &Control::handle_status},
      {"events", false, &Control::handle_events},
      {"shutdown-cancel", true, &Control::handle_shutdown_cancel},
      {"shutdown-test", true, &Control::handle_shutdown_test},
      {"reload", true, &Control::handle_reload},
  };
  return table;
}

void Control::handle(Peer& p, const std::string& line) {
  const json req = json::parse(line, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    send_error(p, "bad-request", "a request is one JSON object on one line");
    return;
  }
  const auto cmd_it = req.find("cmd");
  if (cmd_it == req.end() || !cmd_it->is_string()) {
    send_error(p, "bad-request", "the request has no \"cmd\" string");
    return;
  }
  const std::string cmd = cmd_it->get<std::string>();
  const auto& table = handlers();
  const auto h =
      std::find_if(table.begin(), table.end(), [&](const Handler& row) { return cmd == row.name; });
  if (h == table.end()) {
    std::string names;
    for (const Handler& row : table) names += (names.empty() ? "" : ", ") + std::string(row.name);
    send_error(p, "unknown-command", "'" + cmd + "' is not a command (" + names + ")");
    return;
  }
  if (h->admin_only && !is_admin(p)) {
    send_error(p, "permission-denied",
               "'" + cmd + "' is for root and members of the group " +
                   daemon_.config().admin_group + "; uid " + std::to_string(p.uid) + " is neither");
    return;
  }
  const Request r{p, req, cmd,
                  "uid " + std::to_string(p.uid) + " (pid " + std::to_string(p.pid) + ")"};
  (this->*(h->run))(r);
}

void Control::handle_status(const Request& r) { send(r.peer, status_json()); }

void Control::handle_events(const Request& r) {
  Peer& p = r.peer;
  std::uint64_t since = 0;
  bool follow = false;
  const auto s = r.body.find("since");
  if (s != r.body.end()) {
    if (!s->is_number_integer() || s->get<std::int64_t>() < 0) {
      send_error(p, "bad-request", "\"since\" is a sequence number (0 or more)");
      return;
    }
    since = s->get<std::uint64_t>();
  }
  const auto f = r.body.find("follow");
  if (f != r.body.end()) {
    if (!f->is_boolean()) {
      send_error(p, "bad-request", "\"follow\" is true or false");
      return;
    }
    follow = f->get<bool>();
  }
  for (const HistoryEntry& e : history_.entries()) {
    if (e.seq > since) send(p, "{\"ok\":true,\"event\":" + to_json_line(e) + "}");
    if (p.dead) return;
  }
  if (follow) {
    p.follow = true;
  } else {
    send(p, dump({{"ok", true},
                  {"end", true},
                  {"last_seq", history_.last_seq()},
                  {"history_id", history_.id()}}));
  }
}

void Control::handle_shutdown_cancel(const Request& r) {
  if (supervisor_.cancel(r.who)) {
    send(r.peer, dump({{"ok", true}, {"state", "idle"}}));
  } else {
    send_error(r.peer, "not-pending",
               std::string("no shutdown is pending (state ") +
                   state_name(supervisor_.policy().state()) + ")");
  }
}

void Control::handle_shutdown_test(const Request& r) {
  const auto c = r.body.find("code");
  if (c == r.body.end() || !c->is_number_integer() || c->get<std::int64_t>() < 0 ||
      c->get<std::int64_t>() > 255) {
    send_error(r.peer, "bad-request", "\"code\" is the MCU's shutdown code, 0 to 255");
    return;
  }
  if (!supervisor_.test(c->get<int>(), r.who)) {
    send_error(r.peer, "busy",
               std::string("a shutdown is already ") + state_name(supervisor_.policy().state()) +
                   "; no test now");
    return;
  }
  const ShutdownPolicy& pol = supervisor_.policy();
  json j = {{"ok", true}, {"state", state_name(pol.state())}, {"dry_run", true}};
  j["deadline"] = pol.deadline() ? json(rfc3339(wall_time(*pol.deadline()))) : json(nullptr);
  send(r.peer, dump(j));
}

void Control::handle_reload(const Request& r) {
  std::string error;
  if (daemon_.reload(&error)) {
    send(r.peer, dump({{"ok", true}}));
  } else {
    send_error(r.peer, "internal", error);
  }
}

void Control::entry_added(const HistoryEntry& e) {
  const std::string line = "{\"ok\":true,\"event\":" + to_json_line(e) + "}";
  for (auto& p : peers_)
    if (p->follow && !p->dead) send(*p, line);
}

}  // namespace norbeckd
