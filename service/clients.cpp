#include "clients.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "frame_codec.h"
#include "unix_socket_posix.h"

namespace norbeckd {
namespace {

constexpr std::size_t kReadChunk = 4096;
// Connections taken from the backlog in one turn.
constexpr int kAcceptsPerTurn = 16;

}  // namespace

Clients::Clients(norbeck::daemon::EventLoop& loop, const Log& log, Counters& counters,
                 OutputBudget& budget, Handlers handlers)
    : loop_(loop),
      log_(log),
      counters_(counters),
      budget_(budget),
      handlers_(std::move(handlers)),
      share_refusals_(log, "client slots of the data socket", kMaxClientsPerUser) {}

Clients::~Clients() {
  for (auto& c : clients_) {
    loop_.unwatch(c->fd);
    ::close(c->fd);
  }
  loop_.cancel(resume_timer_);
  if (listener_.fd() >= 0) loop_.unwatch(listener_.fd());
  listener_.close();
}

// ---------------------------------------------------------------------------
// The socket.

bool Clients::listen(const std::string& path, const std::string& group) {
  using norbeck::daemon::UnixListener;
  UnixListener::Failure f;
  if (listener_.bind(path, 0660, "[Socket] Path", f)) {
    apply_group(group);
    if (listener_.listen(static_cast<int>(kMaxClients), f)) {
      (void)loop_.watch_events(
          listener_.fd(), [this] { return listener_events(); },
          [this](short) {
            // At the end of the turn: bytes the line brought in this turn
            // came before these clients connected and are not theirs.
            if (accept_pending_) return;
            accept_pending_ = true;
            loop_.defer([this] {
              accept_pending_ = false;
              accept_clients();
            });
          });
      return true;
    }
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

void Clients::apply_group(const std::string& group_name) {
  const std::string& path = listener_.path();
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  const int rc = ::getgrnam_r(group_name.c_str(), &grp, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    const std::string why = rc != 0 ? errno_text(rc) : "no such group";
    log_.write(LOG_WARNING,
               "socket group '" + group_name + "' cannot be used (" + why + "); " + path +
                   " keeps the service's own group " + std::to_string(::getegid()) +
                   ", so only members of that group (and root) can connect. Create the group or "
                   "set [Socket] Group.",
               {{"SOCKET", path}, {"GROUP", group_name}});
    return;
  }
  // The socket this service made, never what another user put at its path.
  std::string problem;
  if (!listener_.set_group(found->gr_gid, problem)) {
    log_.write(LOG_WARNING,
               "cannot give " + path + " the group '" + group_name + "': " + problem +
                   "; it keeps the service's own group " + std::to_string(::getegid()),
               {{"SOCKET", path}, {"GROUP", group_name}});
  }
}

short Clients::listener_events() const {
  return static_cast<short>(Clock::now() >= accept_paused_until_ ? POLLIN : 0);
}

// ---------------------------------------------------------------------------
// The clients.

Clients::Client* Clients::find(std::uint64_t id) {
  for (auto& c : clients_)
    if (c->id == id) return c.get();
  return nullptr;
}

void Clients::accept_clients() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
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
        loop_.cancel(resume_timer_);
        resume_timer_ = loop_.at(accept_paused_until_, [this] { resume_timer_ = 0; });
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
    c->holder = budget_.join(cred.uid, [this, id](std::size_t held) { evict_client(id, held); });
    Client* raw = c.get();
    clients_.push_back(std::move(c));
    // One read per turn: a client that floods gets no more of the loop than
    // the others.
    (void)loop_.watch_events(
        fd, [raw] { return static_cast<short>(POLLIN | (raw->out.empty() ? 0 : POLLOUT)); },
        [this, raw](short revents) {
          if (revents & (POLLIN | POLLHUP | POLLERR)) read_client(*raw);
          if (revents & POLLOUT) flush_client(*raw);
        });
    // The greeting tells the client it is in: from now on it gets every
    // event.  Sent with the rest at the end of this turn.
    (void)send_to(*raw, {norbeck::kServiceGreeting});
  }
}

void Clients::read_client(Client& c) {
  if (c.evicted) return;  // dropped at the end of this turn
  std::uint8_t buf[kReadChunk];
  const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    drop_client_later(c, "");
    return;
  }
  const Clock::time_point now = Clock::now();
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

void Clients::client_frame(Client& c, const WireFrames& frames, Clock::time_point now) {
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
  handlers_.work();
}

bool Clients::send_to(Client& c, const std::vector<std::uint8_t>& wire) {
  if (c.evicted) return false;
  if (c.out.size() + wire.size() > kMaxClientOutput) {
    ++counters_.slow_clients;
    drop_client_later(c, "it does not read what the service sends");
    return false;
  }
  if (!budget_.take(c.holder, wire.size())) {
    evict_client(c.id, c.out.size());
    return false;
  }
  c.out.insert(c.out.end(), wire.begin(), wire.end());
  handlers_.work();
  return true;
}

void Clients::send_to_all(const std::vector<std::uint8_t>& wire) {
  for (auto& c : clients_) (void)send_to(*c, wire);
}

void Clients::flush_all() {
  for (auto& c : clients_)
    if (!c->out.empty()) flush_client(*c);
}

void Clients::flush_client(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(c.out.begin(), c.out.begin() + n);
      budget_.give_back(c.holder, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    drop_client_later(c, "");
    return;
  }
}

void Clients::drop_client_later(Client& c, std::string why) {
  for (const auto& d : to_drop_)
    if (d.first == c.id) return;
  to_drop_.emplace_back(c.id, std::move(why));
  handlers_.work();
}

void Clients::evict_client(std::uint64_t id, std::size_t held) {
  Client* c = find(id);
  if (c == nullptr || c->evicted) return;
  c->evicted = true;
  budget_.leave(c->holder);
  std::vector<std::uint8_t>().swap(c->out);
  ++counters_.slow_clients;
  drop_client_later(*c, "it holds the most unsent output (" + std::to_string(held) +
                            " bytes) and the output held for all clients reached its bound of " +
                            std::to_string(budget_.limit() / 1024 / 1024) + " MiB");
}

void Clients::reap() {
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

void Clients::drop_client(std::size_t index, const char* why) {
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
  loop_.unwatch(c.fd);
  ::close(c.fd);
  budget_.leave(c.holder);
  handlers_.dropping(index);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace norbeckd
