/*
 * Turns what stat() reports about a file into an owner name, a group name and a mode for messages.
 * user_name() and group_name() fall back to the number when the lookup fails or finds no entry, so
 * they always return some text. file_access() fills a FileAccess only when stat() succeeds;
 * otherwise known stays false, the names stay empty and mode stays 0.
 */
#include "file_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <vector>

namespace norbeck::daemon {

std::string user_name(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  // A fixed buffer: when the entry does not fit, getpwuid_r fails and the uid's number is returned
  // instead.
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return pw.pw_name;
  }
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(65536);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return gr.gr_name;
  }
  return std::to_string(gid);
}

std::string mode_text(unsigned mode) {
  char buf[8];
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: st_mode 0100660
  // prints "0660".
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777u);
  return buf;
}

std::string FileAccess::text() const {
  return "owner " + owner + ", group " + group + ", mode " + mode_text(mode);
}

FileAccess file_access(const std::string& path) {
  FileAccess a;
  struct stat st {};
  // On failure the FileAccess is returned unfilled, with known still false.
  if (::stat(path.c_str(), &st) != 0) return a;
  a.known = true;
  a.owner = user_name(st.st_uid);
  a.group = group_name(st.st_gid);
  a.mode = static_cast<unsigned>(st.st_mode);
  return a;
}

}  // namespace norbeck::daemon
