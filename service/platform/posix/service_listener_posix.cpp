// The service's endpoints on POSIX: Unix stream sockets (unix_listener.h),
// mode 0660, with a group.
#include <grp.h>
#include <unistd.h>

#include <vector>

#include "service_listener.h"
#include "unix_socket_posix.h"
#include "unix_stream_listener.h"
#include "wire_frames.h"

namespace norbeckd {

// Checked at compile time, so the greeting byte the service sends and the one the client library
// expects can never differ.
static_assert(kServiceGreeting == norbeck::kServiceGreeting,
              "the service greets its clients with the byte the library waits for");

namespace {

using norbeck::daemon::UnixListener;
using norbeck::daemon::UnixStreamListener;

// The group `name`'s id, or why not.
bool group_id(const std::string& name, gid_t& gid, std::string& why) {
  // The buffer holds the group's strings for getgrnam_r; if it is too small, the call returns an
  // error (ERANGE), found stays null and that error becomes the reason.
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  const int rc = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
  // A null result with rc 0 means the lookup worked but no group has that name, so the reason is
  // "no such group".
  if (found == nullptr) {
    why = rc != 0 ? errno_text(rc) : "no such group";
    return false;
  }
  gid = found->gr_gid;
  return true;
}

// A ServiceListener backed by a UnixStreamListener; it also keeps a reference to the log, which
// must outlive it, for the warnings of apply_group.
class UnixServiceListener final : public ServiceListener {
 public:
  UnixServiceListener(norbeck::daemon::EventLoop& loop, const Log& log,
                      UnixStreamListener::Options options)
      : log_(log), listener_(loop, std::move(options)) {}

  UnixListener& socket() { return listener_.socket(); }
  void start(Handlers handlers) override { listener_.start(std::move(handlers)); }
  void close() override { listener_.close(); }

  // The data socket's group.
  void apply_group(const std::string& group_name) override {
    // The path of the socket as bound, used only in the warnings.
    const std::string& path = listener_.socket().path();
    gid_t gid = 0;
    std::string why;
    // An unknown group is not fatal: the socket keeps the effective group of the process and the
    // service keeps running, with a warning that names who can still connect.
    if (!group_id(group_name, gid, why)) {
      log_.write(LOG_WARNING,
                 "socket group '" + group_name + "' cannot be used (" + why + "); " + path +
                     " keeps the service's own group " + std::to_string(::getegid()) +
                     ", so only members of that group (and root) can connect. Create the group "
                     "or set [Socket] Group.",
                 {{"SOCKET", path}, {"GROUP", group_name}});
      return;
    }
    // The socket this service made, never what another user put at its path.
    std::string problem;
    // set_group acts on the socket object this listener created and bound, not on whatever name
    // sits at the path now.
    if (!listener_.socket().set_group(gid, problem)) {
      log_.write(LOG_WARNING,
                 "cannot give " + path + " the group '" + group_name + "': " + problem +
                     "; it keeps the service's own group " + std::to_string(::getegid()),
                 {{"SOCKET", path}, {"GROUP", group_name}});
    }
  }

 private:
  const Log& log_;
  UnixStreamListener listener_;
};

}  // namespace

std::unique_ptr<ServiceListener> listen_data(norbeck::daemon::EventLoop& loop, const Log& log,
                                             const std::string& path, const std::string& group,
                                             int backlog) {
  // Up to 16 connections are accepted per loop turn on the data socket, against 8 on the control
  // socket.
  UnixStreamListener::Options options;
  options.accepts_per_turn = 16;
  // Bytes the line brought in the turn the clients were noticed came before
  // they connected and are not theirs.
  options.at_end_of_turn = true;
  // After an accept failure the listener pauses rather than stopping; what the pause lasts is up
  // to UnixStreamListener.
  options.pause_after_failure = true;
  auto l = std::make_unique<UnixServiceListener>(loop, log, std::move(options));
  UnixListener::Failure f;
  // The group is set after bind and before listen: until listen, no client can connect, so none
  // connects while the socket still has the wrong group.
  if (l->socket().bind(path, 0660, "[Socket] Path", f)) {
    l->apply_group(group);
    if (l->socket().listen(backlog, f)) return l;
  }
  // f.step names the step that failed, and each step gets its own message; kListen and kNone share
  // the listen message, with the errno from f.error.
  switch (f.step) {
    case UnixListener::Step::kTooLong:
      log.write(LOG_ERR, "socket path " + path + " is too long", {{"SOCKET", path}});
      break;
    case UnixListener::Step::kClaim: log.write(LOG_ERR, f.problem, {{"SOCKET", path}}); break;
    case UnixListener::Step::kCreate:
      log.write(LOG_ERR, "cannot create the socket: " + errno_text(f.error));
      break;
    case UnixListener::Step::kBind:
      log.write(LOG_ERR,
                "cannot bind " + path + ": " + errno_text(f.error) +
                    " (does its directory exist and is it writable?)",
                {{"SOCKET", path}});
      break;
    case UnixListener::Step::kOwn:
      log.write(LOG_ERR, "cannot set up the socket: " + f.problem, {{"SOCKET", path}});
      break;
    case UnixListener::Step::kListen:
    case UnixListener::Step::kNone:
      log.write(LOG_ERR, "cannot listen on " + path + ": " + errno_text(f.error),
                {{"SOCKET", path}});
      break;
  }
  // On any failure the listener is destroyed on return here, so the caller only has to check for
  // null.
  return nullptr;
}

// Unlike listen_data, this also tells the caller why it failed through result, so a control socket
// that is still in use by another process can be told apart from any other failure.
std::unique_ptr<ServiceListener> listen_control(norbeck::daemon::EventLoop& loop, const Log& log,
                                                const std::string& path, const std::string& group,
                                                std::function<std::string()> admin_group,
                                                int backlog, ListenResult& result) {
  // Shared by the bind, listen and kNone failures, all of which may come from a missing or
  // read-only directory.
  const auto listen_failed = [&](int error) {
    log.write(LOG_ERR,
              "cannot listen on the control socket " + path + ": " + errno_text(error) +
                  " (does its directory exist and is it writable?)",
              {{"CONTROL", path}});
  };
  UnixStreamListener::Options options;
  options.accepts_per_turn = 8;
  options.admin_group = std::move(admin_group);
  auto l = std::make_unique<UnixServiceListener>(loop, log, std::move(options));
  // Set to kFailed up front, so every early return reports failure unless a step below changes it.
  result = ListenResult::kFailed;
  UnixListener::Failure f;
  if (!l->socket().bind(path, 0660, "[Control] Path", f)) {
    switch (f.step) {
      case UnixListener::Step::kTooLong:
        log.write(LOG_ERR, "control socket path " + path + " is too long", {{"CONTROL", path}});
        break;
      case UnixListener::Step::kClaim:
        log.write(LOG_ERR, f.problem, {{"CONTROL", path}});
        // kInUse only when the claim found the path held by a live socket; other claim problems
        // stay kFailed.
        if (f.claim == norbeck::daemon::SocketPath::kInUse) result = ListenResult::kInUse;
        break;
      case UnixListener::Step::kCreate:
        log.write(LOG_ERR, "cannot create the control socket: " + errno_text(f.error));
        break;
      case UnixListener::Step::kOwn:
        log.write(LOG_ERR, "cannot set up the control socket: " + f.problem, {{"CONTROL", path}});
        break;
      case UnixListener::Step::kBind:
      case UnixListener::Step::kListen:
      case UnixListener::Step::kNone: listen_failed(f.error); break;
    }
    return nullptr;
  }
  // The data socket's group: its members may read the state.
  gid_t gid = 0;
  std::string why;
  // When the group does not exist, the control socket silently keeps the service's own group; only
  // a failed set_group is logged.
  if (group_id(group, gid, why)) {
    std::string problem;
    if (!l->socket().set_group(gid, problem)) {
      log.write(LOG_WARNING,
                "cannot give the control socket " + path + " the group '" + group +
                    "': " + problem +
                    "; it keeps the service's own group, so only that group and root can read "
                    "the state",
                {{"CONTROL", path}, {"GROUP", group}});
    }
  }
  // A failed listen closes the already bound listener before the null return.
  if (!l->socket().listen(backlog, f)) {
    listen_failed(f.error);
    l->close();
    return nullptr;
  }
  // kListening only after listen succeeded; the caller then owns the listener.
  result = ListenResult::kListening;
  return l;
}

}  // namespace norbeckd
