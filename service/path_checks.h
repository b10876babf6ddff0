// The checks the service makes before it trusts a path: a directory whose
// programs it runs (the hooks), and the directory of its sockets (the
// socket files themselves: unix_listener.h).
// docs/norbeckd.md ("Security") gives the reasoning.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace norbeckd {

// Whether files owned by this user may be trusted: root and the service's
// own (effective) user.
bool trusted_owner(uid_t uid);

// Opens the directory `path` (absolute) for reading when only root and the
// service's user can change what it holds; -1 otherwise, with errno set
// (ENOENT when it, or a directory on the way, does not exist) and
// `problem` naming the path, what is wrong and how to fix it.
//
// Walks from / one name at a time without following any link implicitly
// (openat with O_NOFOLLOW, checked with fstat), so the descriptor returned
// is the directory that was checked.  Each directory on the way must be
// owned by root or the service's user and not writable by its group or by
// others; one writable by them is accepted on the way (never as `path`
// itself) only with the sticky bit (like /tmp), and then what is looked up
// in it must be owned by root or the service's user too.  A symbolic link
// on the way is followed (at most 40) only when it sits in a directory that
// passed, so only root or the service's user can have made it.
int open_trusted_directory(const std::string& path, std::string& problem);

// The user the service runs as under systemd (norbeckd.sysusers), and the
// mode of its runtime directory (RuntimeDirectoryMode= of the unit).
constexpr const char* kServiceUser = "norbeck";
constexpr mode_t kRuntimeDirectoryMode = 0750;

// What ensure_socket_directory() did.
enum class SocketDirectory { kExists, kCreated, kFailed };

// The directory of a socket path, made as systemd's RuntimeDirectory= makes
// it when the service is started by hand: when it is missing and the
// service runs as root, mkdir (mode 0700 first), then opened without
// following a link, checked to be the directory just made (owned by root)
// and through that descriptor given the owner kServiceUser (root when there
// is no such user), the group `group_name` (the user's own group, or root's,
// when there is no such group) and kRuntimeDirectoryMode.  Only the last
// name is made: its parent must exist.  Not root: kFailed with `problem`
// giving the command that makes it.  An existing directory (or anything
// else at the path) is left alone.  `done` says what was made.
SocketDirectory ensure_socket_directory(const std::string& socket_path,
                                        const std::string& group_name, std::string& done,
                                        std::string& problem);

// "0755", "1777": a mode's permission bits for a message.
std::string mode_text(mode_t mode);

}  // namespace norbeckd
