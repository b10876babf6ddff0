// Which line Connect() uses, and why a Connect() failed: missing device,
// not a serial port, permission, another process holding it, a service
// that does not answer.  One implementation per platform:
// platform/posix/port_check.cpp (/proc, Unix sockets) and
// platform/win32/port_check.cpp (COM ports, named pipes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "platform_defaults.h"

namespace norbeck::cli {

// What Connect() opens, chosen as the library chooses it.
struct Route {
  enum class Kind { kSerial, kService };
  enum class Rule { kPortVariable, kServiceSocket, kDefault };
  Kind kind = Kind::kSerial;
  Rule rule = Rule::kDefault;
  std::string path;
  // The service socket (on Windows: pipe) looked at under rule 2 and why
  // it was not taken (empty when it was taken or NORBECK_PORT decided).
  std::string socket_path;
  std::string socket_problem;
  int socket_errno = 0;  // errno on POSIX, GetLastError() on Windows
};
Route choose_route();
const char* rule_name(Route::Rule rule);        // "NORBECK_PORT", "service-socket", "default"
std::string describe_rule(const Route& route);  // one sentence

// A process that has a file open.
struct Holder {
  std::int64_t pid = 0;
  std::string command;
};
// The processes (other than this one) with the character device rdev
// open, as far as /proc lets this user see (none on Windows: it does not
// say who holds a COM port).
std::vector<Holder> holders_of(std::uint64_t rdev);
// The processes (other than this one) holding a flock on the file at path,
// from /proc/locks: programs using the library lock the port so (none on
// Windows, where a COM port is open in one program at a time).
std::vector<Holder> lock_holders(const std::string& path);
std::string describe_holders(const std::vector<Holder>& holders);

// The fields `check` reports about a path.
struct PathFacts {
  bool exists = false;
  bool char_device = false;  // on Windows: a COM port
  bool socket = false;       // on Windows: a named pipe
  // Owner, group and mode below are known (POSIX); Windows has an ACL
  // instead, and `check` shows them as null.
  bool has_ownership = false;
  std::string owner;
  std::string group;
  unsigned mode = 0;
  bool accessible = false;  // read and write access for this user
  int stat_errno = 0;
  std::uint64_t rdev = 0;
};
PathFacts path_facts(const std::string& path);

// Whether the data socket of norbeckd accepts a client (it greets it with
// one end byte); on Windows whether its pipe exists.  The reason in *err
// when it does not (errno on POSIX, GetLastError() on Windows).
bool service_answers(const std::string& path, int* err);

// Why Connect() failed on this route (or why it would): the exit code and
// one line naming the cause and the fix.
Failure diagnose_connect_failure(const Route& route);

}  // namespace norbeck::cli
