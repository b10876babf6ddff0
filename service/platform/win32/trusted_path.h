// The Windows counterpart of path_checks.h: which directories and files the
// service trusts.  A directory whose programs it runs (hooks.d) or into
// which it writes (history, metrics) and each hook program must be owned by
// SYSTEM, Administrators or the service's own account, and its access list
// must give no right to change it (write, append, add or delete entries,
// delete, change the access list or the owner) to anyone else.  A reparse
// point (symbolic link, junction, mount point) is never trusted, neither at
// the path nor on the way to it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "win_text.h"

namespace norbeckd::win {

using norbeck::daemon::win::Handle;

// The rights that change a file or a directory.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                      FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE |
                                      WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// "" when the object behind `handle` (named `path` in messages) may be
// trusted, else the problem with its fix: the path, what is wrong, and an
// icacls command that mends it, e.g.
//   C:\ProgramData\Norbeck\hooks.d grants Everyone (S-1-1-0) the right to
//   change it; remove that entry: icacls "C:\ProgramData\Norbeck\hooks.d"
//   /inheritance:d, then icacls "C:\ProgramData\Norbeck\hooks.d" /remove:g *S-1-1-0
std::string untrusted_object(HANDLE handle, const std::string& path);

// A directory that was checked, with every directory on the way to it held
// open without sharing delete: while it is held none of them can be
// renamed, removed or replaced, so what is later opened by its path is in
// the directory checked.
class TrustedDirectory {
 public:
  explicit operator bool() const { return !way_.empty(); }
  HANDLE get() const { return way_.empty() ? nullptr : way_.back().get(); }
  const std::string& path() const { return path_; }

 private:
  friend TrustedDirectory open_trusted_directory(const std::string&, std::string&, bool&);
  std::vector<Handle> way_;  // from the root's first directory to the path
  std::string path_;
};

// Opens the directory `path` (absolute) for listing when it may be trusted
// and neither it nor a name on the way to it is a reparse point; empty
// otherwise, with `problem` set (`missing` true when it, or a directory on
// the way, does not exist).  Only the directory itself must be owned and
// kept by SYSTEM or Administrators: the ones on the way cannot change under
// it while it is held (%ProgramData% lets users add entries).
TrustedDirectory open_trusted_directory(const std::string& path, std::string& problem,
                                        bool& missing);

// Opens the file `name` in the directory `directory` (opened by
// open_trusted_directory) for reading and execution without following a
// reparse point, sharing only reading: while the handle is held, the file
// can be neither written, renamed nor removed.  Empty with `problem` when it
// cannot be opened, is not a regular file or may not be trusted.
Handle open_trusted_file(const std::string& directory, const std::string& name,
                         std::string& problem);

}  // namespace norbeckd::win
