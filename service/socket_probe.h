// Before the service binds one of its sockets: is the path free, or does
// another service listen there?
#pragma once

#include <string>

#include "log.h"

namespace norbeckd {

enum class SocketPath {
  kFree,    // nothing there, or a socket file nobody listens on (removed)
  kInUse,   // another service listens there (or may: it could not be told)
  kRefused  // something else is there, or it cannot be checked
};

// Makes `path` free for bind(), or says why not in the log.  A socket file
// is stale only when a connect to it fails with ECONNREFUSED; then, and only
// if it is still the same socket file (lstat: not a link, not replaced), it
// is removed.  A socket that accepts a connection belongs to a running
// service and is never touched: the message names the path and, from the
// peer's credentials, that service.  `setting` names the configuration key
// ("[Control] Path"), `field` the journal field (CONTROL).
SocketPath claim_socket_path(const Log& log, const std::string& path, const char* setting,
                             const char* field);

}  // namespace norbeckd
