// Who is at the other end of a connection to the service's socket or pipe,
// as the platform tells it (SO_PEERCRED on Linux, the client's process and
// token on Windows).  Portable: no platform header.
#pragma once

#include <cstdint>
#include <string>

namespace norbeck::daemon {

struct Peer {
  // The client's process id (-1 when the platform does not tell it).
  std::int64_t pid = -1;
  // One number per user, for the per-user share of client slots: the uid on
  // POSIX, a number per SID on Windows.
  std::uint64_t user_key = 0;
  // The user for messages: "uid 1000" on POSIX (as the service's log lines
  // and replies have always named it), the account's name on Windows.
  std::string user;
  // May use the admin verbs: root or a member of [Control] AdminGroup on
  // POSIX; a member of the local Administrators group with an elevated token
  // on Windows.
  bool admin = false;
};

}  // namespace norbeck::daemon
