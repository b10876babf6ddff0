// The service's listening endpoints, made by the platform part: Unix stream
// sockets on POSIX (platform/posix/service_listener_posix.cpp), named pipes
// on Windows.  Each hands over its connections as a ByteStream with the
// Peer (stream_listener.h); setting one up, and each failure to, is logged
// there in the platform's words.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "event_loop.h"
#include "log.h"
#include "stream_listener.h"

namespace norbeckd {

// What setting up an endpoint came to.
enum class ListenResult {
  kListening,
  kFailed,  // the reason is logged
  kInUse    // another service listens there: this one must not start
};

class ServiceListener : public norbeck::daemon::StreamListener {
 public:
  // Lets the members of `group` connect (at start, and when [Socket] Group
  // changes); why it cannot is logged and the endpoint keeps what it had.
  virtual void apply_group(const std::string& group) = 0;
};

// The data socket at `path` ([Socket] Path) for `group` ([Socket] Group),
// with a backlog of `backlog`; peers without admin.  nullptr when it cannot
// listen.  Connections come at the end of the turn in which they were
// noticed, at most 16 a turn; a failure to accept pauses accepting for a
// second.
std::unique_ptr<ServiceListener> listen_data(norbeck::daemon::EventLoop& loop, const Log& log,
                                             const std::string& path, const std::string& group,
                                             int backlog);

// The control socket at `path` ([Control] Path): the members of `group`
// (the data socket's) may connect; a peer is admin when it is root or a
// member of the group admin_group() names when it connects ([Control]
// AdminGroup).  nullptr with *result kFailed or kInUse when it cannot
// listen.
std::unique_ptr<ServiceListener> listen_control(norbeck::daemon::EventLoop& loop, const Log& log,
                                                const std::string& path, const std::string& group,
                                                std::function<std::string()> admin_group,
                                                int backlog, ListenResult& result);

}  // namespace norbeckd
