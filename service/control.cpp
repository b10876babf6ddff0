/*
 * Serves the control socket. start() listens, connected() admits or refuses each connection,
 * received() cuts the input into lines, and handle() parses each line as a JSON request and
 * dispatches it through handlers() to one handle_* method. Every reply goes through send(), which
 * applies a per-peer cap and the output budget shared with the data socket's clients. Peers are
 * never destroyed inside their own callbacks: close_peer() only marks them dead, and reap()
 * removes them on a zero-delay timer. Followers get each new history entry through entry_added(),
 * which the constructor registers with the supervisor.
 */
#include "control.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "norbeck_version.h"

namespace norbeckd {

using nlohmann::json;

// One accepted connection: its stream, the caller's credentials, the unfinished input line and its
// budget share. A dead peer stays in peers_ until reap() erases it.
struct Control::Peer {
  std::unique_ptr<norbeck::daemon::ByteStream> stream;
  norbeck::daemon::Peer who;
  std::string in;
  // What the stream has not sent yet, as the budget last heard.
  std::size_t in_stream = 0;
  // Handle from output_budget().join(); it is left once, in close_peer() or in the destructor for
  // peers not yet dead.
  OutputBudget::Holder holder = 0;
  // Set by an events request with follow true; from then on entry_added() sends every new entry.
  bool follow = false;
  bool closing = false;  // close once the output is sent
  // Set only by close_peer(); the methods that can run after a close check it before touching the
  // stream.
  bool dead = false;
};

namespace {

// Compact one-line JSON (indent -1 writes no newlines), as the one-reply-per-line framing needs;
// invalid UTF-8 is replaced instead of throwing.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// An absent value becomes JSON null.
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
  // Each entry the supervisor reports is forwarded to the following peers.
  supervisor_.on_entry([this](const HistoryEntry& e) { entry_added(e); });
}

// Dead peers already closed and left the budget in close_peer(), so they are skipped to avoid
// leaving twice; the reap timer is cancelled so it cannot fire after destruction.
Control::~Control() {
  loop_.cancel(reap_timer_);
  for (auto& p : peers_) {
    if (p->dead) continue;
    p->stream->close();
    daemon_.output_budget().leave(p->holder);
  }
  for (auto& r : refused_) r->close();
  if (listener_ != nullptr) listener_->close();
}

Control::Start Control::start() {
  path_ = daemon_.config().control_path;
  Start result = Start::kFailed;
  // The admin group is passed as a callable, so its current value is read whenever the listener
  // calls it rather than fixed here.
  listener_ = listen_control(
      loop_, daemon_.log(), path_, daemon_.config().group,
      [this] { return daemon_.config().admin_group; }, static_cast<int>(kControlBacklog), result);
  // kFailed or kInUse, as listen_control() set it.
  if (listener_ == nullptr) return result;
  norbeck::daemon::StreamListener::Handlers h;
  h.connection = [this](std::unique_ptr<norbeck::daemon::ByteStream> stream,
                        norbeck::daemon::Peer who) {
    connected(std::move(stream), std::move(who));
  };
  listener_->start(std::move(h));
  daemon_.log().write(LOG_NOTICE, "control socket on " + path_, {{"CONTROL", path_}});
  return Start::kListening;
}

void Control::connected(std::unique_ptr<norbeck::daemon::ByteStream> stream,
                        norbeck::daemon::Peer who) {
  // Refused with an error line, then closed.
  auto refuse = [this, &stream](const std::string& message) {
    const std::string line =
        dump({{"ok", false}, {"error", {{"code", "internal"}, {"message", message}}}}) + "\n";
    norbeck::daemon::ByteStream* raw = stream.get();
    norbeck::daemon::ByteStream::Handlers h;
    h.drained = [this, raw] { drop_refused(raw); };
    h.closed = [this, raw](const std::string&) { drop_refused(raw); };
    raw->start(std::move(h));
    raw->pause_reading(true);
    raw->write(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    // What the connection does not take at once waits for it, for at most
    // kMaxRefusedPending connections.
    if (raw->unsent() == 0 || !raw->is_open()) return;
    // With kMaxRefusedPending (8) already waiting, the oldest is closed and dropped so the ninth
    // fits.
    if (refused_.size() >= kMaxRefusedPending) {
      refused_.front()->close();
      drop_refused(refused_.front().get());
    }
    refused_.push_back(std::move(stream));
  };
  // Only live peers count: dead ones still sit in peers_ until reap().
  const auto live = [](const std::unique_ptr<Peer>& q) { return !q->dead; };
  if (static_cast<std::size_t>(std::count_if(peers_.begin(), peers_.end(), live)) >=
      kMaxControlPeers) {
    refuse(std::to_string(kMaxControlPeers) + " control clients connected");
    return;
  }
  // The per-user limit applies only to users for whom has_share() holds.
  if (has_share(who.user_key) &&
      static_cast<std::size_t>(std::count_if(peers_.begin(), peers_.end(), [&](const auto& q) {
        return !q->dead && q->who.user_key == who.user_key;
      })) >= kMaxControlPeersPerUser) {
    // Recorded in refusals_, which reports refusals per user.
    refusals_.refused(who, Clock::now());
    refuse(who.user + " has " + std::to_string(kMaxControlPeersPerUser) +
           " control connections open, its share; close one first");
    return;
  }
  auto p = std::make_unique<Peer>();
  p->stream = std::move(stream);
  p->who = std::move(who);
  Peer* raw = p.get();
  // The budget forgets a peer when it is closed: raw outlives its use.
  raw->holder = daemon_.output_budget().join(
      raw->who.user_key, [this, raw](std::size_t held) { evict_peer(*raw, held); },
      [this, raw] { sync_budget(*raw); });
  peers_.push_back(std::move(p));
  norbeck::daemon::ByteStream::Handlers h;
  h.received = [this, raw](const std::uint8_t* data, std::size_t size) {
    received(*raw, data, size);
  };
  h.closed = [this, raw](const std::string&) { close_peer(*raw); };
  // Gives back the budget for what was sent, then finishes a close that waited for the output to
  // drain.
  h.drained = [this, raw] {
    sync_budget(*raw);
    if (raw->closing) close_peer(*raw);
  };
  raw->stream->start(std::move(h));
}

// Both the drained and the closed callback may call this for one stream; the second call finds
// nothing and returns.
void Control::drop_refused(norbeck::daemon::ByteStream* stream) {
  const auto it = std::find_if(refused_.begin(), refused_.end(),
                               [stream](const auto& r) { return r.get() == stream; });
  if (it == refused_.end()) return;
  (*it)->close();
  // Perhaps from its own callback: destroyed on the next turn.
  dead_streams_.push_back(std::move(*it));
  refused_.erase(it);
  schedule_reap();
}

void Control::received(Peer& p, const std::uint8_t* data, std::size_t size) {
  if (p.closing || p.dead) return;
  p.in.append(reinterpret_cast<const char*>(data), size);
  std::size_t nl;
  // The loop stops as soon as the peer is closing or dead, since handling a line can close it (a
  // send over its cap).
  while (!p.closing && !p.dead && (nl = p.in.find('\n')) != std::string::npos) {
    std::string line = p.in.substr(0, nl);
    p.in.erase(0, nl + 1);
    // A trailing CR is dropped so CRLF clients work.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxControlRequest) {
      p.in.clear();
      send_error(
          p, "too-long",
          "a request is one line of at most " + std::to_string(kMaxControlRequest) + " bytes");
      p.closing = true;
      break;
    }
    // Blank or whitespace-only lines get no reply.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    handle(p, line);
  }
  if (p.dead) return;
  // A partial line without a newline is also bounded: 5000 bytes with no newline yet exceed the
  // 4096-byte limit and end the connection.
  if (!p.closing && p.in.size() > kMaxControlRequest) {
    p.in.clear();
    send_error(p, "too-long",
               "a request is one line of at most " + std::to_string(kMaxControlRequest) + " bytes");
    p.closing = true;
  }
  if (p.dead) return;
  // Nothing more is read from a peer that is to be closed.
  if (p.closing) p.stream->pause_reading(true);
  // With nothing unsent the peer closes now; otherwise the drained handler closes it.
  if (p.closing && p.stream->unsent() == 0) close_peer(p);
}

// Only ever returns bytes: with in_stream 300 and 100 still unsent, 200 are given back and
// in_stream becomes 100.
void Control::sync_budget(Peer& p) {
  const std::size_t now = p.stream->unsent();
  if (now < p.in_stream) {
    daemon_.output_budget().give_back(p.holder, p.in_stream - now);
    p.in_stream = now;
  }
}

void Control::send(Peer& p, const std::string& line) {
  if (p.dead) return;
  // The +1 is the newline. Example: 4194300 bytes unsent plus a 100-byte line exceeds the 4 MiB
  // cap, so the peer is closed instead of buffering more.
  if (p.stream->unsent() + line.size() + 1 > kMaxControlOutput) {
    daemon_.log().write(LOG_WARNING, "control client (pid " + std::to_string(p.who.pid) +
                                         ") disconnected: it does not read what it asked for");
    close_peer(p);
    return;
  }
  // When the shared budget refuses, this peer is evicted with what it holds, logged like an
  // eviction the budget chose.
  if (!daemon_.output_budget().take(p.holder, line.size() + 1)) {
    evict_peer(p, p.stream->unsent());
    return;
  }
  // Sent at once as far as the connection takes it, the rest as it can.
  std::string text = line;
  text += '\n';
  // Counted before the write, so sync_budget() can give back whatever the write sends at once.
  p.in_stream += text.size();
  p.stream->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The write may close the peer through its callbacks, hence the dead check.
  if (!p.dead) sync_budget(p);
}

void Control::send_error(Peer& p, const char* code, const std::string& message) {
  send(p, dump({{"ok", false}, {"error", {{"code", code}, {"message", message}}}}));
}

// Idempotent through dead; swapping with an empty string frees the input buffer's memory, not just
// its contents.
void Control::close_peer(Peer& p) {
  if (p.dead) return;
  p.dead = true;
  p.stream->close();
  daemon_.output_budget().leave(p.holder);
  p.in_stream = 0;
  std::string().swap(p.in);
  // Tells reap() that peers_ needs a scan, not just dead_streams_.
  reap_pending_ = true;
  schedule_reap();
}

// A timer at the current time runs on a later loop turn; at most one is outstanding.
void Control::schedule_reap() {
  // Removed from the lists at a safe point (not while their callbacks run).
  if (reap_timer_ != 0) return;
  reap_timer_ = loop_.at(Clock::now(), [this] {
    reap_timer_ = 0;
    reap();
  });
}

// held is the byte count the budget passed; the bound is shown in whole MiB by integer division.
void Control::evict_peer(Peer& p, std::size_t held) {
  if (p.dead) return;
  daemon_.log().write(
      LOG_WARNING,
      "control client (pid " + std::to_string(p.who.pid) + ", " + p.who.user +
          ") disconnected: it holds the most unsent output (" + std::to_string(held) +
          " bytes) and the output held for all clients reached its bound of " +
          std::to_string(daemon_.output_budget().limit() / 1024 / 1024) + " MiB",
      {{"CLIENT_PID", std::to_string(p.who.pid)}, {"CLIENT_UID", std::to_string(p.who.user_key)}});
  close_peer(p);
}

// Closed refused streams are destroyed on every reap; peers_ is scanned only when a peer was
// closed since the last reap.
void Control::reap() {
  dead_streams_.clear();
  if (!reap_pending_) return;
  reap_pending_ = false;
  peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [](const auto& p) { return p->dead; }),
               peers_.end());
}

bool Control::is_admin(const Peer& p) const { return p.who.admin; }

std::string Control::status_json() const {
  const ShutdownPolicy& pol = supervisor_.policy();
  json j;
  j["ok"] = true;
  j["link"] = mcu_.link_up() ? "up" : "down";
  j["port"] = daemon_.config().port;
  j["state"] = state_name(pol.state());
  const bool active = pol.state() != PolicyState::kIdle;
  // reason, code and deadline are null while idle; the code is also null when negative.
  j["reason"] = active ? json(pol.reason()) : json(nullptr);
  j["code"] = active && pol.code() >= 0 ? json(pol.code()) : json(nullptr);
  if (active && pol.deadline()) {
    const auto wall = wall_time(*pol.deadline());
    j["deadline"] = rfc3339(wall);
    // Wall deadline in seconds with a millisecond fraction: 1500 ms after the epoch gives 1.5.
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
  // The last history entry is reparsed from its JSON line so it nests as an object, not a string.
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
  // "uid 1000 (pid 4242)": the caller (Peer::user), for the history.
  std::string who;
};

const std::vector<Control::Handler>& Control::handlers() {
  // The middle field is admin_only: status and events are open to anyone who can connect, the
  // other three need an admin.
  static const std::vector<Handler> table = {
      {"status", false, &Control::handle_status},
      {"events", false, &Control::handle_events},
      {"shutdown-cancel", true, &Control::handle_shutdown_cancel},
      {"shutdown-test", true, &Control::handle_shutdown_test},
      {"reload", true, &Control::handle_reload},
  };
  return table;
}

// Checks run in order: valid JSON object, a "cmd" string, a known command, then admin rights; the
// first failure is the only reply.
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
    // Lists every known command, e.g. "status, events, shutdown-cancel, shutdown-test, reload".
    for (const Handler& row : table) names += (names.empty() ? "" : ", ") + std::string(row.name);
    send_error(p, "unknown-command", "'" + cmd + "' is not a command (" + names + ")");
    return;
  }
  if (h->admin_only && !is_admin(p)) {
    send_error(p, "permission-denied",
               "'" + cmd + "' is for root and members of the group " +
                   daemon_.config().admin_group + "; " + p.who.user + " is neither");
    return;
  }
  const Request r{p, req, cmd, p.who.user + " (pid " + std::to_string(p.who.pid) + ")"};
  (this->*(h->run))(r);
}

void Control::handle_status(const Request& r) { send(r.peer, status_json()); }

// since is exclusive: only entries with a larger seq are sent, so 0 replays the whole history.
void Control::handle_events(const Request& r) {
  Peer& p = r.peer;
  std::uint64_t since = 0;
  bool follow = false;
  const auto s = r.body.find("since");
  if (s != r.body.end()) {
    // The sign is checked as int64 before reading it as uint64, so -1 is refused instead of
    // wrapping.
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
    // A send over the cap closes the peer; the replay stops there.
    if (p.dead) return;
  }
  // A follower gets no end marker; later entries arrive through entry_added().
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
  // cancel() returns false when nothing is pending; the reply then names the current state.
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
  // The range is checked as int64 before get<int>(), so large values cannot be truncated into
  // range.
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
  // A test never runs the command, so dry_run is always true in this reply.
  json j = {{"ok", true}, {"state", state_name(pol.state())}, {"dry_run", true}};
  j["deadline"] = pol.deadline() ? json(rfc3339(wall_time(*pol.deadline()))) : json(nullptr);
  send(r.peer, dump(j));
}

void Control::handle_reload(const Request& r) {
  std::string error;
  if (daemon_.reload(&error)) {
    send(r.peer, dump({{"ok", true}}));
  } else {
    // The reload error text is passed on as an internal error.
    send_error(r.peer, "internal", error);
  }
}

void Control::entry_added(const HistoryEntry& e) {
  // The same line format as the replay in handle_events(), so a follower sees no seam between
  // replayed and live entries.
  const std::string line = "{\"ok\":true,\"event\":" + to_json_line(e) + "}";
  for (auto& p : peers_)
    if (p->follow && !p->dead) send(*p, line);
}

}  // namespace norbeckd
