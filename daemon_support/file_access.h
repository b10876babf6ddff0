// Who may use a file, for messages that name its owner, group and mode and
// the fix (norbeckd's serial line, norbeckctl's checks of the port and the
// sockets).  Linux; no configuration reader, so that norbeckctl can link it
// alone.
#pragma once

#include <sys/types.h>

#include <string>

namespace norbeck::daemon {

// The user's and the group's names; the number when there is no name.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);
// "0660": a mode's permission bits.
std::string mode_text(unsigned mode);

// The owner, group and mode of a file, as stat() sees it (links followed,
// as open() follows them).
struct FileAccess {
  bool known = false;  // stat() succeeded
  std::string owner;
  std::string group;
  unsigned mode = 0;
  // "owner root, group dialout, mode 0660"
  std::string text() const;
  // The group may read and write it.
  bool group_read_write() const { return (mode & 060u) == 060u; }
};
FileAccess file_access(const std::string& path);

}  // namespace norbeck::daemon
