#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "command_table.h"
#include "file_access.h"
#include "frame_codec.h"
#include "serial_line_posix.h"
#include "start_up.h"

namespace norbeckd {
namespace {

// Why the service's user may not open the line, and the fix: " (owner root,
// group dialout, mode 0660; norbeckd runs as norbeck, not in that group:
// ...)".
std::string permission_help(const std::string& port) {
  const norbeck::daemon::FileAccess a = norbeck::daemon::file_access(port);
  if (!a.known) return "";
  const std::string me = norbeck::daemon::user_name(::geteuid());
  std::string fix;
  if (a.group_read_write()) {
    fix = "add the user " + me + " to the group " + a.group + " (sudo usermod -aG " + a.group +
          " " + me + "; under systemd the unit's SupplementaryGroups=" + a.group +
          " gives it), then restart norbeckd";
  } else {
    fix = "give the group " + a.group +
          " read and write access (mode 0660, e.g. by a udev rule) "
          "and add the user " +
          me + " to it";
  }
  return " (" + a.text() + "; norbeckd runs as " + me + "): " + fix;
}

constexpr std::size_t kReadChunk = 4096;

// "Terminated", "Interrupt" (sigdescr_np, unlike strsignal, is safe on any
// thread).
std::string signal_text(int signo) {
  const char* text = ::sigdescr_np(signo);
  return text != nullptr ? text : "signal " + std::to_string(signo);
}

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// A request frame the MCU knows: lead byte 0, query or control class, a
// command of that class, and the data length of its request.
bool known_request(const norbeck::DecodedFrame& f) {
  if (f.lead != 0x00) return false;
  if (f.cls != norbeck::kClassQuery && f.cls != norbeck::kClassControl) return false;
  const int row = norbeck::find_row(f.cls, f.cmd);
  if (row < 0) return false;
  const norbeck::CommandRow& r = norbeck::kCommands[row];
  const int request_len = r.cls == norbeck::kClassQuery ? 0 : r.data_len;
  return f.data_len == request_len;
}

int poll_timeout(Clock::time_point now, Clock::time_point due) {
  if (due <= now) return 0;
  // Rounded up, so that the loop never wakes just before it is due.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      due - now + std::chrono::microseconds(999));
  return static_cast<int>(std::min<std::int64_t>(ms.count(), std::int64_t{24} * 3600 * 1000));
}

}  // namespace

int WireFrames::feed(std::uint8_t byte) {
  if (byte == norbeck::kFrameStart) {
    wire_.clear();
    collecting_ = true;
  }
  if (collecting_) wire_.push_back(byte);
  const int r = reader_.feed(byte);
  if (r != 0) collecting_ = false;
  return r;
}

Server::Server(const Log& log, ServerOptions options)
    : log_(log),
      options_(std::move(options)),
      config_(options_.config),
      share_refusals_(log, "client slots of the data socket", kMaxClientsPerUser) {
  if (!options_.socket_override.empty()) config_.socket_path = options_.socket_override;
}

Server::~Server() {
  for (auto& c : clients_) ::close(c->fd);
  close_line();
  listener_.close();
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

// ---------------------------------------------------------------------------
// The socket.

bool Server::setup_socket() {
  using norbeck::daemon::UnixListener;
  const std::string& path = config_.socket_path;
  UnixListener::Failure f;
  if (listener_.bind(path, 0660, "[Socket] Path", f)) {
    apply_group();
    if (listener_.listen(static_cast<int>(kMaxClients), f)) return true;
  }
  switch (f.step) {
    case UnixListener::Step::kTooLong:
      log_.write(LOG_ERR, "socket path " + path + " is too long", {{"SOCKET", path}});
      break;
    case UnixListener::Step::kClaim: log_.write(LOG_ERR, f.problem, {{"SOCKET", path}}); break;
    case UnixListener::Step::kCreate:
      log_.write(LOG_ERR, "cannot create the socket: " + errno_text(f.error));
      break;
    case UnixListener::Step::kBind:
      log_.write(LOG_ERR,
                 "cannot bind " + path + ": " + errno_text(f.error) +
                     " (does its directory exist and is it writable?)",
                 {{"SOCKET", path}});
      break;
    case UnixListener::Step::kOwn:
      log_.write(LOG_ERR, "cannot set up the socket: " + f.problem, {{"SOCKET", path}});
      break;
    case UnixListener::Step::kListen:
    case UnixListener::Step::kNone:
      log_.write(LOG_ERR, "cannot listen on " + path + ": " + errno_text(f.error),
                 {{"SOCKET", path}});
      break;
  }
  return false;
}

void Server::apply_group() {
  const std::string& path = config_.socket_path;
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  const int rc = ::getgrnam_r(config_.group.c_str(), &grp, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    const std::string why = rc != 0 ? errno_text(rc) : "no such group";
    log_.write(LOG_WARNING,
               "socket group '" + config_.group + "' cannot be used (" + why + "); " + path +
                   " keeps the service's own group " + std::to_string(::getegid()) +
                   ", so only members of that group (and root) can connect. Create the group or "
                   "set [Socket] Group.",
               {{"SOCKET", path}, {"GROUP", config_.group}});
    return;
  }
  // The socket this service made, never what another user put at its path.
  std::string problem;
  if (!listener_.set_group(found->gr_gid, problem)) {
    log_.write(LOG_WARNING,
               "cannot give " + path + " the group '" + config_.group + "': " + problem +
                   "; it keeps the service's own group " + std::to_string(::getegid()),
               {{"SOCKET", path}, {"GROUP", config_.group}});
  }
}

std::string Server::status_text() const {
  return "STATUS=port " + config_.port + ": " +
         (line_fd_ >= 0 ? "link up" : "link down, retrying") + "; socket " + config_.socket_path +
         (status_note_.empty() ? "" : "; " + status_note_);
}

void Server::set_status_note(std::string note) {
  if (note == status_note_) return;
  status_note_ = std::move(note);
  notify_status();
}

void Server::notify_status() { (void)sd_notify(0, status_text().c_str()); }

// ---------------------------------------------------------------------------
// The line.

void Server::open_line(Clock::time_point now) {
  const int fd = norbeck::open_serial_line(config_.port.c_str());
  if (fd < 0) {
    const int e = errno;
    ++failed_opens_;
    if (e != last_open_errno_) {
      log_.write(LOG_WARNING,
                 "cannot open the MCU line " + config_.port + ": " + errno_text(e) +
                     (e == EWOULDBLOCK || e == EBUSY ? " (another program holds it)" : "") +
                     (e == EACCES || e == EPERM ? permission_help(config_.port) : "") +
                     "; retrying after " + seconds_text(retry_delay_) +
                     ", the wait doubling up to " + seconds_text(kLongestRetry),
                 {{"PORT", config_.port}, {"LINK", "down"}});
      last_open_errno_ = e;
      notify_status();
    }
    retry_at_ = now + retry_delay_;
    retry_delay_ = std::min<std::chrono::milliseconds>(retry_delay_ * 2, kLongestRetry);
    return;
  }
  line_fd_ = fd;
  line_frames_ = WireFrames();
  line_out_.clear();
  retry_delay_ = kFirstRetry;
  last_open_errno_ = 0;
  log_.write(
      LOG_NOTICE,
      "MCU line " + config_.port + " open" +
          (failed_opens_ > 0 ? " after " + std::to_string(failed_opens_) + " failed attempts" : ""),
      {{"PORT", config_.port}, {"LINK", "up"}});
  failed_opens_ = 0;
  notify_status();
  link_changed(true);
}

void Server::close_line() {
  if (line_fd_ < 0) return;
  norbeck::close_serial_line(line_fd_);
  line_fd_ = -1;
  line_out_.clear();
}

void Server::line_lost(const std::string& why, Clock::time_point now) {
  close_line();
  // A transaction on the line has lost its reply; a client times out, an
  // internal requester learns it at once.
  if (txn_ && txn_->client == kInternal) finish(std::move(txn_->done), -1);
  txn_.reset();
  fail_internal(-1);
  log_.write(LOG_WARNING,
             "MCU line " + config_.port + " lost (" + why + "); reopening after " +
                 seconds_text(kFirstRetry) + ", the wait doubling up to " +
                 seconds_text(kLongestRetry),
             {{"PORT", config_.port}, {"LINK", "down"}});
  retry_at_ = now + kFirstRetry;
  retry_delay_ = 2 * kFirstRetry;
  last_open_errno_ = -1;  // the next failure to open is news
  notify_status();
  link_changed(false);
}

void Server::read_line(Clock::time_point now) {
  std::uint8_t buf[kReadChunk];
  const ssize_t n = ::read(line_fd_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    line_lost(n == 0 ? "end of file" : errno_text(errno), now);
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    const int r = line_frames_.feed(buf[i]);
    if (r == norbeck::kFrameOk) {
      line_frame(line_frames_);
    } else if (r != 0) {
      ++counters_.damaged_frames;
    }
  }
}

void Server::flush_line(Clock::time_point now) {
  while (!line_out_.empty()) {
    const ssize_t n = ::write(line_fd_, line_out_.data(), line_out_.size());
    if (n > 0) {
      line_out_.erase(line_out_.begin(), line_out_.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;  // the rest when the line takes it
    line_lost(n == 0 ? "write accepted nothing" : errno_text(errno), now);
    return;
  }
}

void Server::line_frame(const WireFrames& frames) {
  const norbeck::DecodedFrame& f = frames.frame();
  if (f.lead != 0x00) {
    ++counters_.unmatched_frames;
    return;
  }
  if (f.cls == norbeck::kClassEvent) {
    ++counters_.events;
    for (auto& c : clients_) (void)send_to(*c, frames.wire());
    // Acted on only when the library would take it for an event.
    const std::optional<norbeck::McuEvent> event = norbeck::decode_event(f.cmd, f.data, f.data_len);
    if (event && !event_listeners_.empty()) {
      // A copy: a listener may add listeners.
      const auto listeners = event_listeners_;
      for (const auto& fn : listeners) fn(*event);
    }
    return;
  }
  if (txn_ && f.cls == txn_->cls && f.cmd == txn_->cmd) {
    ++counters_.replies;
    if (txn_->client == kInternal) {
      finish(std::move(txn_->done), 1, std::vector<std::uint8_t>(f.data, f.data + f.data_len));
    } else if (Client* c = find(txn_->client)) {
      (void)send_to(*c, frames.wire());
    }
    txn_.reset();
    return;
  }
  ++counters_.unmatched_frames;
}

// ---------------------------------------------------------------------------
// The clients.

Server::Client* Server::find(std::uint64_t id) {
  for (auto& c : clients_)
    if (c->id == id) return c.get();
  return nullptr;
}

void Server::accept_clients() {
  for (int i = 0; i < 16; ++i) {
    norbeck::daemon::PeerCredentials cred;
    const int fd = listener_.accept(cred);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN) {
        // Out of descriptors and the like: the connection stays in the
        // backlog, so the socket is left out of poll() for a second rather
        // than spinning on it.  Logged once until a client gets in.
        if (!refusing_) log_.write(LOG_ERR, "cannot accept a client: " + errno_text(errno));
        refusing_ = true;
        accept_paused_until_ = Clock::now() + std::chrono::seconds(1);
      }
      return;
    }
    if (clients_.size() >= kMaxClients) {
      ::close(fd);
      ++counters_.refused_clients;
      ++refused_since_;
      if (!refusing_) {
        log_.write(LOG_WARNING,
                   std::to_string(kMaxClients) + " clients connected: refusing new clients",
                   {{"CLIENTS", std::to_string(clients_.size())}});
        refusing_ = true;
      }
      continue;
    }
    if (has_share(cred.uid) && static_cast<std::size_t>(std::count_if(
                                   clients_.begin(), clients_.end(), [&](const auto& k) {
                                     return k->uid == cred.uid;
                                   })) >= kMaxClientsPerUser) {
      // Closed without the greeting, as when every slot is taken.
      ::close(fd);
      ++counters_.refused_clients;
      share_refusals_.refused(cred.uid, cred.pid, Clock::now());
      continue;
    }
    if (refusing_) {
      log_.write(LOG_NOTICE,
                 "accepting clients again; " + std::to_string(refused_since_) + " were refused",
                 {{"REFUSED", std::to_string(refused_since_)}});
      refusing_ = false;
      refused_since_ = 0;
    }
    auto c = std::make_unique<Client>();
    const std::uint64_t id = next_client_id_++;
    c->id = id;
    c->fd = fd;
    c->pid = cred.pid;
    c->uid = cred.uid;
    c->holder =
        output_budget_.join(cred.uid, [this, id](std::size_t held) { evict_client(id, held); });
    clients_.push_back(std::move(c));
    // The greeting tells the client it is in: from now on it gets every
    // event.  Sent with the rest at the end of this turn.
    (void)send_to(*clients_.back(), {norbeck::kServiceGreeting});
  }
}

void Server::read_client(Client& c, Clock::time_point now) {
  // One read per turn: a client that floods gets no more of the loop than
  // the others.
  if (c.evicted) return;  // dropped at the end of this turn
  std::uint8_t buf[kReadChunk];
  const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    drop_client_later(c, "");
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    const int r = c.reader.feed(buf[i]);
    if (r == norbeck::kFrameOk) {
      client_frame(c, c.reader, now);
    } else if (r != 0) {
      ++c.rejected;
      ++counters_.rejected_frames;
    }
  }
  if (c.rejected > 0 && !c.told_rejected) {
    c.told_rejected = true;
    log_.write(
        LOG_NOTICE,
        "client " + std::to_string(c.id) + " (pid " + std::to_string(c.pid) +
            ") sent frames that are not requests the MCU knows; they are dropped and counted",
        {{"CLIENT_PID", std::to_string(c.pid)}});
  }
}

void Server::client_frame(Client& c, const WireFrames& frames, Clock::time_point now) {
  const norbeck::DecodedFrame& f = frames.frame();
  if (!known_request(f)) {
    ++c.rejected;
    ++counters_.rejected_frames;
    return;
  }
  if (c.queue.size() >= kMaxQueuedPerClient) {
    ++c.queue_full;
    ++counters_.queue_full;
    return;
  }
  c.queue.push_back(Pending{frames.wire(), f.cls, f.cmd, now});
}

bool Server::send_to(Client& c, const std::vector<std::uint8_t>& wire) {
  if (c.evicted) return false;
  if (c.out.size() + wire.size() > kMaxClientOutput) {
    ++counters_.slow_clients;
    drop_client_later(c, "it does not read what the service sends");
    return false;
  }
  if (!output_budget_.take(c.holder, wire.size())) {
    evict_client(c.id, c.out.size());
    return false;
  }
  // Sent at the end of this turn of the loop, together with whatever else
  // the turn brings for this client: few, large writes.
  c.out.insert(c.out.end(), wire.begin(), wire.end());
  return true;
}

void Server::flush_client(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(c.out.begin(), c.out.begin() + n);
      output_budget_.give_back(c.holder, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    drop_client_later(c, "");
    return;
  }
}

void Server::drop_client_later(Client& c, std::string why) {
  for (const auto& d : to_drop_)
    if (d.first == c.id) return;
  to_drop_.emplace_back(c.id, std::move(why));
}

void Server::evict_client(std::uint64_t id, std::size_t held) {
  Client* c = find(id);
  if (c == nullptr || c->evicted) return;
  c->evicted = true;
  output_budget_.leave(c->holder);
  std::vector<std::uint8_t>().swap(c->out);
  ++counters_.slow_clients;
  drop_client_later(*c, "it holds the most unsent output (" + std::to_string(held) +
                            " bytes) and the output held for all clients reached its bound of " +
                            std::to_string(output_budget_.limit() / 1024 / 1024) + " MiB");
}

void Server::reap_clients() {
  for (const auto& d : to_drop_) {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i]->id == d.first) {
        drop_client(i, d.second.c_str());
        break;
      }
    }
  }
  to_drop_.clear();
}

void Server::drop_client(std::size_t index, const char* why) {
  Client& c = *clients_[index];
  const std::string who = "client " + std::to_string(c.id) + " (pid " + std::to_string(c.pid) +
                          ", uid " + std::to_string(c.uid) + ")";
  if (why != nullptr && why[0] != '\0') {
    log_.write(LOG_WARNING, who + " disconnected: " + why, {{"CLIENT_PID", std::to_string(c.pid)}});
  }
  if (c.rejected + c.queue_full + c.expired > 0) {
    log_.write(LOG_NOTICE,
               who + " gone; dropped from it: " + std::to_string(c.rejected) +
                   " frames that were not requests, " + std::to_string(c.queue_full) +
                   " requests beyond its queue of " + std::to_string(kMaxQueuedPerClient) + ", " +
                   std::to_string(c.expired) + " requests that waited more than 1000 ms",
               {{"CLIENT_PID", std::to_string(c.pid)},
                {"REJECTED", std::to_string(c.rejected)},
                {"QUEUE_FULL", std::to_string(c.queue_full)},
                {"EXPIRED", std::to_string(c.expired)}});
  }
  ::close(c.fd);
  output_budget_.leave(c.holder);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
  if (next_turn_ > index) --next_turn_;
  if (next_turn_ > clients_.size()) next_turn_ = 0;
}

// ---------------------------------------------------------------------------
// Transactions.

void Server::start_transaction(Clock::time_point now) {
  if (txn_ || line_fd_ < 0 || !line_out_.empty()) return;
  if (clients_.empty() && internal_.empty()) return;
  // Slots 0..n-1 are the clients, slot n the service's own requests.
  const std::size_t n = clients_.size();
  for (std::size_t k = 0; k <= n; ++k) {
    const std::size_t i = (next_turn_ + k) % (n + 1);
    if (i == n) {
      if (start_internal(now)) {
        next_turn_ = 0;
        return;
      }
      continue;
    }
    Client& c = *clients_[i];
    while (!c.queue.empty() && now - c.queue.front().arrived > kRequestMaxAge) {
      c.queue.pop_front();
      ++c.expired;
      ++counters_.expired;
    }
    if (c.queue.empty()) continue;
    Pending p = std::move(c.queue.front());
    c.queue.pop_front();
    next_turn_ = i + 1;
    txn_ = std::make_unique<Transaction>(
        Transaction{c.id, p.cls, p.cmd, now + kReplyTimeout, nullptr});
    ++counters_.requests_sent;
    line_out_ = std::move(p.wire);
    flush_line(now);
    return;
  }
}

bool Server::start_internal(Clock::time_point now) {
  while (!internal_.empty() && now - internal_.front().arrived > kRequestMaxAge) {
    finish(std::move(internal_.front().done), -4);
    internal_.pop_front();
    ++counters_.expired;
  }
  if (internal_.empty()) return false;
  Internal r = std::move(internal_.front());
  internal_.pop_front();
  txn_ = std::make_unique<Transaction>(
      Transaction{kInternal, r.cls, r.cmd, now + kReplyTimeout, std::move(r.done)});
  ++counters_.requests_sent;
  line_out_ = std::move(r.wire);
  flush_line(now);
  return true;
}

// ---------------------------------------------------------------------------
// The service's own requests, timers, descriptors and listeners.

void Server::submit(std::uint8_t cls, std::uint8_t cmd, std::vector<std::uint8_t> data,
                    ReplyHandler done) {
  std::uint8_t wire[norbeck::kSendBufferSize];
  const std::size_t len = norbeck::encode_frame(cls, cmd, data.data(), data.size(), wire);
  if (len == 0 || line_fd_ < 0) {
    // Too long to send is a caller's mistake no line can answer.
    finish(std::move(done), -1);
    return;
  }
  internal_.push_back(Internal{std::vector<std::uint8_t>(wire, wire + len), cls, cmd, Clock::now(),
                               std::move(done)});
}

std::optional<ReplyFields> reply_fields(norbeck::Cmd c, int status,
                                        const std::vector<std::uint8_t>& data) {
  const norbeck::CommandRow& row = norbeck::kCommands[norbeck::row_of(c)];
  if (status != 1 || data.size() != static_cast<std::size_t>(norbeck::reply_data_len(row)))
    return std::nullopt;
  std::uint32_t fields[norbeck::kMaxFields] = {};
  norbeck::decode_fields(row, data.data(), fields);
  ReplyFields out{};
  for (std::size_t i = 0; i < norbeck::kMaxFields; ++i) out[i] = fields[i] * row.scale;
  return out;
}

void Server::finish(ReplyHandler done, int status, std::vector<std::uint8_t> data) {
  if (!done) return;
  (void)at(Clock::now(),
           [done = std::move(done), status, data = std::move(data)] { done(status, data); });
}

void Server::fail_internal(int status) {
  std::deque<Internal> queued;
  queued.swap(internal_);
  for (Internal& r : queued) finish(std::move(r.done), status);
}

void Server::link_changed(bool up) {
  const auto listeners = link_listeners_;
  for (const auto& fn : listeners) fn(up);
}

Server::TimerId Server::at(Clock::time_point when, std::function<void()> fn) {
  const TimerId id = next_timer_id_++;
  timers_.emplace(id, Timer{when, std::move(fn)});
  return id;
}

void Server::cancel_timer(TimerId id) { timers_.erase(id); }

Clock::time_point Server::next_timer() const {
  Clock::time_point t = Clock::time_point::max();
  for (const auto& entry : timers_) t = std::min(t, entry.second.when);
  return t;
}

void Server::run_timers(Clock::time_point now) {
  // The timers due now, earliest first (by id among equals); those they set
  // wait for the next turn.
  std::vector<std::pair<Clock::time_point, TimerId>> due;
  for (const auto& entry : timers_)
    if (entry.second.when <= now) due.emplace_back(entry.second.when, entry.first);
  std::sort(due.begin(), due.end());
  for (const auto& d : due) {
    auto it = timers_.find(d.second);
    if (it == timers_.end()) continue;  // cancelled by an earlier one
    std::function<void()> fn = std::move(it->second.fn);
    timers_.erase(it);
    fn();
  }
}

void Server::watch_fd(int fd, std::function<void()> readable) {
  watch_fd_events(
      fd, [] { return static_cast<short>(POLLIN); }, [fn = std::move(readable)](short) { fn(); });
}

void Server::watch_fd_events(int fd, std::function<short()> events,
                             std::function<void(short revents)> ready) {
  for (auto& w : watched_) {
    if (w.fd == fd) {
      w.events = std::move(events);
      w.ready = std::move(ready);
      return;
    }
  }
  watched_.push_back(Watch{fd, std::move(events), std::move(ready)});
}

void Server::unwatch_fd(int fd) {
  watched_.erase(
      std::remove_if(watched_.begin(), watched_.end(), [fd](const Watch& w) { return w.fd == fd; }),
      watched_.end());
}

// ---------------------------------------------------------------------------
// Configuration.

bool Server::reload(std::string* error_out) {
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
  if (next.group != old.group) apply_group();
  if (next.port != old.port) {
    if (line_fd_ >= 0) {
      close_line();
      if (txn_ && txn_->client == kInternal) finish(std::move(txn_->done), -1);
      txn_.reset();
      fail_internal(-1);
      log_.write(LOG_NOTICE,
                 "MCU line " + old.port + " closed: the configuration names " + next.port,
                 {{"PORT", old.port}, {"LINK", "down"}});
      link_changed(false);
    }
    retry_delay_ = kFirstRetry;
    last_open_errno_ = 0;
    failed_opens_ = 0;
    open_line(Clock::now());
  }
  notify_status();
  const auto listeners = reload_listeners_;
  for (const auto& fn : listeners) fn(config_);
  return true;
}

// ---------------------------------------------------------------------------
// The loop.

int Server::run() {
  // Blocked here as well as by main(): a server that a test runs on a
  // thread of its own takes them the same way.
  if (!norbeck::daemon::block_signals({SIGTERM, SIGINT, SIGHUP}) ||
      (signal_fd_ = norbeck::daemon::open_signal_fd({SIGTERM, SIGINT, SIGHUP})) < 0) {
    log_.write(LOG_ERR, "cannot set up signal handling: " + errno_text(errno));
    return 1;
  }

  if (!setup_socket()) return 1;
  log_.write(LOG_NOTICE, "listening on " + config_.socket_path + ", MCU line " + config_.port,
             {{"SOCKET", config_.socket_path}, {"PORT", config_.port}});
  const Clock::time_point start = Clock::now();
  open_line(start);
  // Ready once the socket listens, whether the MCU is there or not.
  (void)sd_notify(0, ("READY=1\n" + status_text()).c_str());
  if (options_.ready_fd >= 0) {
    (void)!::write(options_.ready_fd, "1", 1);
    ::close(options_.ready_fd);
    options_.ready_fd = -1;
  }
  if (sd_watchdog_enabled(0, &watchdog_usec_) > 0 && watchdog_usec_ > 0) {
    watchdog_at_ = start + std::chrono::microseconds(watchdog_usec_ / 2);
  } else {
    watchdog_usec_ = 0;
  }

  std::vector<pollfd> fds;
  while (running_) {
    Clock::time_point now = Clock::now();
    // A request queued outside the loop's turn (at start, by a listener).
    start_transaction(now);
    // What is due: the transaction's deadline, the next open, the watchdog.
    Clock::time_point due = Clock::time_point::max();
    if (txn_) due = std::min(due, txn_->deadline);
    if (line_fd_ < 0) due = std::min(due, retry_at_);
    if (watchdog_usec_ > 0) due = std::min(due, watchdog_at_);
    due = std::min(due, next_timer());
    const bool accepting = now >= accept_paused_until_;
    if (!accepting) due = std::min(due, accept_paused_until_);
    const int timeout = due == Clock::time_point::max() ? -1 : poll_timeout(now, due);

    // The line before the listening socket: bytes that came before a client
    // connected are not that client's.
    fds.clear();
    fds.push_back({signal_fd_, POLLIN, 0});
    const std::size_t line_index = fds.size();
    fds.push_back(
        {line_fd_,
         static_cast<short>(line_fd_ >= 0 ? (POLLIN | (line_out_.empty() ? 0 : POLLOUT)) : 0), 0});
    fds.push_back({accepting ? listener_.fd() : -1, POLLIN, 0});
    const std::size_t first_client = fds.size();
    for (auto& c : clients_)
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    const std::size_t client_count = clients_.size();
    const std::size_t first_watched = fds.size();
    for (const auto& w : watched_) fds.push_back({w.fd, w.events(), 0});

    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      log_.write(LOG_ERR, "poll failed: " + errno_text(errno));
      return 1;
    }
    now = Clock::now();

    if (ready > 0 && fds[0].revents != 0) {
      signalfd_siginfo si{};
      while (::read(signal_fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGHUP) {
          (void)sd_notify(0, "RELOADING=1");
          (void)reload(nullptr);
          (void)sd_notify(0, ("READY=1\n" + status_text()).c_str());
        } else {
          log_.write(LOG_NOTICE, "stopping on " + signal_text(static_cast<int>(si.ssi_signo)));
          running_ = false;
        }
      }
    }
    if (ready > 0 && line_fd_ >= 0 && fds[line_index].fd == line_fd_) {
      const short ev = fds[line_index].revents;
      if (ev & POLLIN) {
        read_line(now);
      } else if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
        line_lost("hang-up", now);
      }
      if (line_fd_ >= 0 && (ev & POLLOUT)) flush_line(now);
    }
    // Clients as they were when poll() was called; accepted ones next time.
    if (ready > 0) {
      for (std::size_t k = 0; k < client_count; ++k) {
        const short ev = fds[first_client + k].revents;
        if (ev == 0) continue;
        Client& c = *clients_[k];
        if (ev & (POLLIN | POLLHUP | POLLERR)) read_client(c, now);
        if (ev & POLLOUT) flush_client(c);
      }
      if (fds[2].revents & POLLIN) accept_clients();
      for (std::size_t k = first_watched; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        // Looked up again: an earlier callback may have unwatched it.
        for (const auto& w : watched_) {
          if (w.fd == fds[k].fd) {
            const std::function<void(short)> fn = w.ready;
            fn(fds[k].revents);
            break;
          }
        }
      }
    }

    if (txn_ && now >= txn_->deadline) {
      ++counters_.timeouts;
      if (txn_->client == kInternal) finish(std::move(txn_->done), -4);
      txn_.reset();
    }
    if (line_fd_ < 0 && now >= retry_at_) open_line(now);
    reap_clients();
    start_transaction(now);
    for (auto& c : clients_)
      if (!c->out.empty()) flush_client(*c);
    reap_clients();
    if (watchdog_usec_ > 0 && now >= watchdog_at_) {
      (void)sd_notify(0, "WATCHDOG=1");
      watchdog_at_ = now + std::chrono::microseconds(watchdog_usec_ / 2);
    }
    run_timers(Clock::now());
  }
  const auto stops = stop_listeners_;
  for (const auto& fn : stops) fn();
  (void)sd_notify(0, "STOPPING=1");
  return 0;
}

}  // namespace norbeckd
