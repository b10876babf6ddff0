// Bounds shared by the data socket and the control socket: each user's share
// of the client slots, and the output held for all clients together.
//
// Users are told apart by Peer::user_key (peer.h): the uid on POSIX.
//
// - A uid other than 0 holds at most kMaxClientsPerUser of the data socket's
//   kMaxClients slots and kMaxControlPeersPerUser of the control socket's
//   kMaxControlPeers; uid 0 is bounded only by the totals (root can stop the
//   service anyway).  A connection over the share is closed at once; the
//   first refusal of a uid is logged, the following ones are counted and
//   logged together at most once a minute.
// - The output waiting for clients of both sockets together is at most
//   kMaxHeldOutput bytes, on top of each client's own bound.  When one more
//   reply or event would pass it, clients are disconnected until it fits:
//   each time the one holding the most of the uid whose clients hold the
//   most together (a client that reads holds next to nothing, and one user
//   cannot crowd out another's large reply with many small holdings).  When
//   that is the client the output is for, it is the one to go.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "log.h"
#include "peer.h"

namespace norbeckd {

constexpr std::size_t kMaxClientsPerUser = 16;
constexpr std::size_t kMaxControlPeersPerUser = 8;
constexpr std::size_t kMaxHeldOutput = std::size_t{8} * 1024 * 1024;
// After a uid's logged refusal, its next ones are only counted for this long.
constexpr std::chrono::seconds kRefusalQuiet{60};

// A user as the shares and the budget tell them apart (Peer::user_key).
using UserKey = std::uint64_t;

// Whether a user is bounded by a share (every uid but 0).
inline bool has_share(UserKey user) { return user != 0; }

// The log of connections refused over a uid's share: one line for a uid's
// first refusal, then at most one a kRefusalQuiet with the count since.
class ShareRefusals {
 public:
  // what: "client slots of /run/norbeck/norbeckd.sock"; share: the bound.
  ShareRefusals(const Log& log, std::string what, std::size_t share)
      : log_(log), what_(std::move(what)), share_(share) {}
  void refused(const norbeck::daemon::Peer& peer, std::chrono::steady_clock::time_point now);
  // Refused over shares since the start.
  std::uint64_t total() const { return total_; }

 private:
  struct Burst {
    std::string user;  // Peer::user
    std::chrono::steady_clock::time_point logged;
    std::uint64_t since = 0;  // refused since that line
  };
  const Log& log_;
  std::string what_;
  std::size_t share_;
  std::map<UserKey, Burst> bursts_;
  std::uint64_t total_ = 0;
};

// The unsent output of every client of both sockets.
class OutputBudget {
 public:
  using Holder = std::uint64_t;
  // evict(held) disconnects the holder; the budget has already forgotten
  // it (it may call give_back or leave, which then do nothing).
  using Evict = std::function<void(std::size_t held)>;
  // Optional: gives back (give_back) what the holder's stream has sent
  // since it last said; called before the budget decides whom to evict.
  using Sync = std::function<void()>;

  explicit OutputBudget(std::size_t limit = kMaxHeldOutput) : limit_(limit) {}
  // A client of a user.
  Holder join(UserKey user, Evict evict, Sync sync = nullptr);
  // Forgets the holder and what it held.
  void leave(Holder h);
  // n more bytes for h.  false when h itself is to go (it holds the most,
  // or was evicted): it keeps what it had, and the caller disconnects it.
  bool take(Holder h, std::size_t n);
  // n bytes of h were sent.
  void give_back(Holder h, std::size_t n);
  std::size_t held() const { return held_; }
  std::size_t limit() const { return limit_; }

 private:
  struct Entry {
    UserKey uid;
    std::size_t held = 0;
    Evict evict;
    Sync sync;
  };
  // The holder to disconnect so that `h` may take n more bytes.
  std::map<Holder, Entry>::iterator victim(Holder h, std::size_t n);
  std::size_t limit_;
  std::size_t held_ = 0;
  Holder next_ = 1;
  std::map<Holder, Entry> holders_;
};

}  // namespace norbeckd
