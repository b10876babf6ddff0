/*
 * Turns a listening Unix socket's readiness into accepted connections. The loop polls for POLLIN
 * only once paused_until_ has passed, and each readiness accepts up to accepts_per_turn
 * connections, either at once or, with at_end_of_turn, from one deferred call. Each descriptor
 * becomes an FdStream using recv/send, handed to handlers.connection with a Peer from its
 * credentials. close() replaces alive_, so deferred accepts queued earlier see their weak pointer
 * expired.
 */
#include "unix_stream_listener.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "fd_stream.h"
#include "log_sink.h"

namespace norbeck::daemon {

UnixStreamListener::UnixStreamListener(EventLoop& loop, Options options)
    : loop_(loop), options_(std::move(options)) {}

UnixStreamListener::~UnixStreamListener() { close(); }

void UnixStreamListener::start(Handlers handlers) {
  handlers_ = std::move(handlers);
  // Handlers are stored even without a socket, and a second start() only replaces them.
  if (socket_.fd() < 0 || watched_) return;
  watched_ = loop_.watch_events(
      socket_.fd(),
      [this] { return static_cast<short>(EventLoop::Clock::now() >= paused_until_ ? POLLIN : 0); },
      [this](short) {
        if (!options_.at_end_of_turn) {
          accept_some();
          return;
        }
        // At most one deferred accept waits at a time.
        if (accept_pending_) return;
        accept_pending_ = true;
        loop_.defer([this, alive = std::weak_ptr<bool>(alive_)] {
          if (alive.expired()) return;
          accept_pending_ = false;
          accept_some();
        });
      });
}

void UnixStreamListener::close() {
  loop_.cancel(resume_timer_);
  resume_timer_ = 0;
  if (watched_) loop_.unwatch(socket_.fd());
  watched_ = false;
  socket_.close();
  alive_ = std::make_shared<bool>(true);
}

bool UnixStreamListener::is_admin(const PeerCredentials& cred) const {
  if (cred.uid == 0) return true;
  if (!options_.admin_group) return false;
  const std::string name = options_.admin_group();
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  // A group entry larger than the 16384-byte buffer makes getgrnam_r fail, so the peer is then not
  // admin.
  if (::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return false;
  if (cred.gid == found->gr_gid) return true;
  return std::find(cred.groups.begin(), cred.groups.end(), found->gr_gid) != cred.groups.end();
}

void UnixStreamListener::accept_some() {
  for (int i = 0; i < options_.accepts_per_turn && socket_.fd() >= 0; ++i) {
    PeerCredentials cred;
    const int fd = socket_.accept(cred, static_cast<bool>(options_.admin_group));
    if (fd < 0) {
      // These count against accepts_per_turn.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EAGAIN means the backlog is empty. Without pause_after_failure, other errors just end this
      // turn's accepts.
      if (errno != EAGAIN && options_.pause_after_failure) {
        const int e = errno;
        paused_until_ = EventLoop::Clock::now() + kPauseAfterFailure;
        loop_.cancel(resume_timer_);
        // Only wakes the loop, which then polls the socket again.
        resume_timer_ = loop_.at(paused_until_, [this] { resume_timer_ = 0; });
        if (handlers_.failed) handlers_.failed(errno_text(e));
      }
      return;
    }
    Peer peer;
    peer.pid = cred.pid;
    peer.user_key = cred.uid;
    peer.user = "uid " + std::to_string(cred.uid);
    peer.admin = is_admin(cred);
    auto stream =
        std::make_unique<FdStream>(loop_, fd, FdStream::socket_read(), FdStream::socket_write());
    if (handlers_.connection) handlers_.connection(std::move(stream), std::move(peer));
  }
}

}  // namespace norbeck::daemon
