/*
 * Checks directories before the service trusts them, and makes a missing socket directory.
 * open_trusted() walks an absolute path from / one name at a time with openat and O_NOFOLLOW. Each
 * directory passed is kept in a Walk as an O_PATH descriptor, so ".." and absolute link targets
 * move among descriptors already checked instead of being resolved by the kernel. A symbolic link
 * is expanded by pushing its target's names onto the front of the queue still to walk.
 * ensure_socket_directory() makes only the last name, as root, and sets owner, group and mode
 * through a descriptor of what it made.
 */
#include "path_checks.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

#include "log.h"
#include "unix_listener.h"

namespace norbeckd {
namespace {

// Symbolic links followed on the way to a directory, as the kernel's own
// bound (ELOOP).
constexpr int kMaxLinks = 40;

// Empty names are dropped and "." and ".." kept: "/a//b/" gives {"a", "b"}, and "" or "/" gives
// nothing.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  // Avoids "//name" under the root.
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string owner_problem(const std::string& path, uid_t uid) {
  return path + " is owned by uid " + std::to_string(uid) +
         ", not by root or the service's user (uid " + std::to_string(::geteuid()) +
         "); make root its owner (chown root " + path + ")";
}

std::string writable_problem(const std::string& path, mode_t mode) {
  return path + " is writable by its group or by others (mode " + mode_text(mode) +
         "); make it writable by its owner only (chmod go-w " + path + ")";
}

using norbeck::daemon::describe_file;

// The directories of a walk from /, each open with O_PATH and checked.
class Walk {
 public:
  Walk() = default;
  ~Walk() { clear(); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  struct Level {
    int fd;
    std::string path;
    mode_t mode;
    bool shared;  // writable by others, with the sticky bit
  };

  // Takes `fd` (an O_PATH descriptor of a directory named `where`) as the
  // next level when it may be trusted; "" then, else the problem (and `fd`
  // is closed).
  std::string enter(int fd, const struct stat& st, const std::string& where) {
    std::string why;
    const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Ownership is checked first; a group- or other-writable directory passes only with the sticky
    // bit, and is then marked shared.
    if (!trusted_owner(st.st_uid)) {
      why = owner_problem(where, st.st_uid);
    } else if (writable && (st.st_mode & S_ISVTX) == 0) {
      why = writable_problem(where, st.st_mode);
    }
    if (!why.empty()) {
      ::close(fd);
      return why;
    }
    levels_.push_back({fd, where, st.st_mode, writable});
    return why;
  }
  // The root level is never popped, so ".." at / stays at /, as the kernel treats it.
  void up() {
    if (levels_.size() > 1) {
      ::close(levels_.back().fd);
      levels_.pop_back();
    }
  }
  void to_root() {
    while (levels_.size() > 1) up();
  }
  // Also run by the destructor, so every return path of a walk closes its descriptors.
  void clear() {
    for (const Level& l : levels_) ::close(l.fd);
    levels_.clear();
  }
  const Level& last() const { return levels_.back(); }

 private:
  std::vector<Level> levels_;
};

}  // namespace

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

namespace {

// open_trusted_directory() with the error apart: the walk's descriptors are
// closed before errno is set.
int open_trusted(const std::string& path, std::string& problem, int& error) {
  // Records the message and errno value and returns -1, so each failure path is a single return.
  auto refuse = [&problem, &error](int e, std::string why) {
    problem = std::move(why);
    error = e;
    return -1;
  };
  // Relative paths are refused before anything is opened.
  if (path.empty() || path[0] != '/')
    return refuse(EINVAL, "'" + path + "' is not an absolute path");
  Walk walk;
  struct stat st {};
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    const int e = errno;
    return refuse(e, "/: " + errno_text(e));
  }
  if (::fstat(root, &st) != 0) {
    const int e = errno;
    ::close(root);
    return refuse(e, "/: " + errno_text(e));
  }
  // enter() closes the descriptor when it refuses it.
  if (std::string why = walk.enter(root, st, "/"); !why.empty()) return refuse(EPERM, why);

  std::deque<std::string> todo = components(path);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == ".") continue;
    // ".." pops the walk instead of opening "..", so a name reached through a link cannot climb
    // past what was checked.
    if (name == "..") {
      walk.up();
      continue;
    }
    const std::string parent_path = walk.last().path;
    const bool parent_shared = walk.last().shared;
    const std::string where = join(parent_path, name);
    // O_PATH with O_NOFOLLOW opens a link itself, so fstat sees the link and not its target.
    const int fd = ::openat(walk.last().fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      return refuse(e, where + ": " + errno_text(e));
    }
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return refuse(e, where + ": " + errno_text(e));
    }
    // In a directory others may write to (sticky), anyone could have made
    // the name: only root's or the service's own entries count.
    if (parent_shared && !trusted_owner(st.st_uid)) {
      ::close(fd);
      std::string why = where;
      why.append(" is ")
          .append(describe_file(st))
          .append(" in ")
          .append(parent_path)
          .append(
              ", which others may write to; only entries of root or the service's user "
              "are used there");
      return refuse(EPERM, why);
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      // An empty name makes readlinkat read the link the descriptor refers to.
      const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
      const int e = errno;
      ::close(fd);
      if (n < 0) return refuse(e, where + ": " + errno_text(e));
      // A result filling the whole buffer may be truncated: with PATH_MAX 4096, a 4096-byte read
      // is refused.
      if (n == 0 || static_cast<std::size_t>(n) >= sizeof target)
        return refuse(ENAMETOOLONG, where + ": a symbolic link too long or empty");
      // Counts every link met in the whole walk, not just nested ones; the 41st is refused.
      if (++links > kMaxLinks) return refuse(ELOOP, where + ": " + errno_text(ELOOP));
      const std::string text(target, static_cast<std::size_t>(n));
      const std::deque<std::string> more = components(text);
      // Walking /a/b/c where b points to ../x leaves {"..", "x", "c"} to walk from /a, which ends
      // at /x/c.
      todo.insert(todo.begin(), more.begin(), more.end());
      // n > 0 here, so text[0] exists; an absolute target restarts from /.
      if (text[0] == '/') walk.to_root();
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      return refuse(ENOTDIR, where + " is not a directory");
    }
    if (std::string why = walk.enter(fd, st, where); !why.empty()) return refuse(EPERM, why);
  }
  // The directory itself: the sticky bit does not keep others from adding
  // files to it.
  const Walk::Level& last = walk.last();
  // shared is only set on writable directories with the sticky bit, since enter() refuses others;
  // the target itself is refused even then.
  if (last.shared) return refuse(EPERM, writable_problem(last.path, last.mode));
  // Reopening "." through the checked O_PATH descriptor gives a readable descriptor of that same
  // directory; the walk's own descriptors are closed on return.
  const int dir = ::openat(last.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    const int e = errno;
    return refuse(e, last.path + ": " + errno_text(e));
  }
  return dir;
}

}  // namespace

int open_trusted_directory(const std::string& path, std::string& problem) {
  int error = 0;
  const int fd = open_trusted(path, problem, error);
  // Set only now, after open_trusted() has returned and its Walk has closed everything.
  if (fd < 0) errno = error;
  return fd;
}

SocketDirectory ensure_socket_directory(const std::string& socket_path,
                                        const std::string& group_name, std::string& done,
                                        std::string& problem) {
  const std::size_t slash = socket_path.rfind('/');
  // "sock" and "/sock" have no directory to make and are reported as existing.
  if (slash == std::string::npos || slash == 0) return SocketDirectory::kExists;
  const std::string dir = socket_path.substr(0, slash);
  struct stat st {};
  // lstat, so a link at the path also counts as existing; an error other than ENOENT is reported
  // as existing too.
  if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) return SocketDirectory::kExists;
  const std::string make = "install -d -o " + std::string(kServiceUser) + " -g " + group_name +
                           " -m " + mode_text(kRuntimeDirectoryMode) + " " + dir;
  if (::geteuid() != 0) {
    problem = "the directory " + dir + " of the socket " + socket_path +
              " does not exist, and only root may make it. Make it as the unit's "
              "RuntimeDirectory= does: sudo " +
              make + " (or start the service with systemctl start norbeckd)";
    return SocketDirectory::kFailed;
  }
  // For /run/x/s.sock the directory is /run/x, the parent /run and the name x; for /run/s.sock the
  // parent is /.
  const std::size_t last = dir.rfind('/');
  const std::string parent = last == 0 ? "/" : dir.substr(0, last);
  const std::string name = dir.substr(last + 1);
  const int parent_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    problem = "cannot make the directory " + dir + " of the socket " + socket_path + ": " + parent +
              ": " + errno_text(errno) + "; make it: " + make;
    return SocketDirectory::kFailed;
  }
  // Private until it has its owner and mode.
  if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) {
    const int e = errno;
    ::close(parent_fd);
    if (e == EEXIST) return SocketDirectory::kExists;  // made meanwhile: left alone
    problem = "cannot make the directory " + dir + " of the socket " + socket_path + ": " +
              errno_text(e) + "; make it: " + make;
    return SocketDirectory::kFailed;
  }
  // The process is root here, so a root-owned directory reached without following a link is the
  // one mkdirat made.
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(parent_fd);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
    if (fd >= 0) ::close(fd);
    problem = "the directory " + dir +
              " just made was replaced before it could be set up; "
              "nothing was changed";
    return SocketDirectory::kFailed;
  }
  std::vector<char> buf(16384);
  uid_t uid = 0;
  gid_t gid = 0;
  std::string owner = "root", group_used = "root";
  passwd pw{};
  passwd* user = nullptr;
  // Any lookup failure, including a buffer too small, leaves uid and gid at 0 and the names at
  // root.
  if (::getpwnam_r(kServiceUser, &pw, buf.data(), buf.size(), &user) == 0 && user != nullptr) {
    uid = user->pw_uid;
    gid = user->pw_gid;
    owner = kServiceUser;
    group_used = kServiceUser;
  }
  std::vector<char> gbuf(16384);
  struct group gr {};
  struct group* found = nullptr;
  // A found group overrides the gid; otherwise the user's group, or root's, stays.
  if (::getgrnam_r(group_name.c_str(), &gr, gbuf.data(), gbuf.size(), &found) == 0 &&
      found != nullptr) {
    gid = found->gr_gid;
    group_used = group_name;
  }
  // Through the descriptor, the owner and mode land on the checked directory even if the name was
  // swapped since; on failure it stays root-owned and 0700.
  if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, kRuntimeDirectoryMode) != 0) {
    const int e = errno;
    ::close(fd);
    problem = "cannot give the directory " + dir + " its owner and mode: " + errno_text(e) +
              "; make it: " + make;
    return SocketDirectory::kFailed;
  }
  ::close(fd);
  done = "made the directory " + dir + " of the socket " + socket_path + " (owner " + owner +
         ", group " + group_used + ", mode " + mode_text(kRuntimeDirectoryMode) +
         ") as the unit's RuntimeDirectory= would";
  return SocketDirectory::kCreated;
}

}  // namespace norbeckd
