// A listening Unix stream socket of a root daemon: norbeckd's data socket
// and its control socket.
//
// Setting one up claims the path first: nothing there, or a socket file
// nobody listens on (removed, and only if it is still that file).  A socket
// that takes a connection belongs to a running service and is never
// touched; anything else at the path (a link, a file, a directory) is
// refused and left alone.  The socket is bound under umask 0117 (no moment
// in which others may connect), and from then on only the file bind() made
// is changed (mode, group) or removed: opened with O_PATH|O_NOFOLLOW and
// compared by device and inode first.
//
// The listener knows no protocol and writes no log: each step that fails
// says which it was, with errno or a message that names the path, the
// problem and the fix, and the daemon words its own log line.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace norbeck::daemon {

// "a symbolic link", "a regular file owned by uid 65534": what is at a path
// instead of what was expected.
std::string describe_file(const struct stat& st);

// Which file a path named when the daemon made it.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};

// Right after bind(): the socket file at `path` must be a socket owned by
// the daemon's user (lstat, not following a link).  false with `problem`
// otherwise.
bool identify_own_socket(const std::string& path, FileIdentity& id, std::string& problem);

// Gives the socket file at `path` the group `gid` (-1: unchanged) and the
// mode `mode` (0: unchanged) only when `path` still names the socket `id`
// recorded: opened with O_PATH|O_NOFOLLOW and checked with fstat (a link,
// another file or a replaced socket is left alone), then changed through
// that descriptor.  false with `problem` otherwise.
bool change_own_socket(const std::string& path, const FileIdentity& id, gid_t gid, mode_t mode,
                       std::string& problem);

enum class SocketPath {
  kFree,    // nothing there, or a socket file nobody listens on (removed)
  kInUse,   // another service listens there (or may: it could not be told)
  kRefused  // something else is there, or it cannot be checked
};

// Makes `path` free for bind(), or says why not in `problem`.  A socket
// file is stale only when a connect to it fails with ECONNREFUSED; then,
// and only if it is still the same socket file (lstat: not a link, not
// replaced), it is removed.  A socket that accepts a connection is never
// touched: the problem names the path and, from the peer's credentials, the
// service listening there.  `setting` names the configuration key that
// chooses another path ("[Control] Path").
SocketPath claim_socket_path(const std::string& path, const std::string& setting,
                             std::string& problem);

// Who is at the other end of an accepted connection, as the kernel says
// (SO_PEERCRED, SO_PEERGROUPS); pid 0 and uid and gid -1 when it does not.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // only when asked for
};

class UnixListener {
 public:
  // The step that failed.
  enum class Step {
    kNone,
    kTooLong,  // the path does not fit a socket address
    kClaim,    // claim_socket_path: problem says why; claim says what is there
    kCreate,   // socket(): error
    kBind,     // bind(): error
    kOwn,      // the file bind() made could not be checked or given its mode: problem
    kListen    // listen(): error
  };
  struct Failure {
    Step step = Step::kNone;
    int error = 0;
    SocketPath claim = SocketPath::kFree;
    std::string problem;
  };

  UnixListener() = default;
  // Closes the socket and removes the file it made (close()).
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Claims `path` (claim_socket_path, with `setting`), binds a
  // non-blocking socket there under umask 0117 and gives the file it made
  // `mode`.  It does not listen yet: the caller may give it a group first.
  // false with *failure filled (the socket, if made, closed again).
  bool bind(const std::string& path, mode_t mode, const std::string& setting, Failure& failure);
  // Gives the socket file the group `gid` (only the file bind() made).
  bool set_group(gid_t gid, std::string& problem);
  // Starts listening with a backlog of `backlog`.
  bool listen(int backlog, Failure& failure);

  // Accepts one connection (non-blocking, close-on-exec) with its peer's
  // credentials, and its groups when `with_groups`; -1 with errno as
  // accept4() sets it (EAGAIN: none waiting).
  int accept(PeerCredentials& peer, bool with_groups = false);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the socket and removes its file, only if the path still names
  // the file bind() made (a successor may have replaced it).
  void close();

 private:
  int fd_ = -1;
  std::string path_;
  FileIdentity id_;
};

}  // namespace norbeck::daemon
