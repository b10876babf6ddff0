// The StreamListener over a listening Unix stream socket (unix_listener.h):
// each connection becomes an FdStream, and its peer what SO_PEERCRED (and
// SO_PEERGROUPS) say: user_key the uid, user "uid N", admin for uid 0 and
// the members of the administrators' group (by its gid, as the peer's
// primary group or one of its supplementary groups).
//
// The socket is set up (bind, group, listen) through socket() before
// start().  At most Options::accepts_per_turn connections are taken from
// the backlog each turn.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "event_loop.h"
#include "stream_listener.h"
#include "unix_listener.h"

namespace norbeck::daemon {

class UnixStreamListener final : public StreamListener {
 public:
  struct Options {
    // Connections taken from the backlog in one turn.
    int accepts_per_turn = 16;
    // Accept at the end of the turn in which the socket became readable
    // (loop.defer), not at once: what other watches brought in this turn
    // came before these connections.
    bool at_end_of_turn = false;
    // After a failure to accept other than "nobody waits" the socket is
    // left out of poll() for kPauseAfterFailure (the connection stays in the
    // backlog; no spinning on it) and handlers.failed is called.
    bool pause_after_failure = false;
    // Peer.admin for members of this group (its name, asked at each
    // connection: it may change with a reload); empty: only uid 0.
    std::function<std::string()> admin_group;
  };
  static constexpr std::chrono::seconds kPauseAfterFailure{1};

  UnixStreamListener(EventLoop& loop, Options options);
  ~UnixStreamListener() override;
  UnixStreamListener(const UnixStreamListener&) = delete;
  UnixStreamListener& operator=(const UnixStreamListener&) = delete;

  // The socket, to bind, give a group and listen before start().
  UnixListener& socket() { return socket_; }

  void start(Handlers handlers) override;
  void close() override;

 private:
  void accept_some();
  bool is_admin(const PeerCredentials& cred) const;

  EventLoop& loop_;
  Options options_;
  UnixListener socket_;
  Handlers handlers_;
  bool watched_ = false;
  bool accept_pending_ = false;
  EventLoop::Clock::time_point paused_until_{};
  EventLoop::TimerId resume_timer_ = 0;
  // Deferred accepts of a listener that is gone do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norbeck::daemon
