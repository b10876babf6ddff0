// A named pipe of norbeckd on Windows, the counterpart of UnixListener:
// the data pipe \\.\pipe\norbeck and the control pipe
// \\.\pipe\norbeck-control.
//
// Setting one up claims the name first.  The first instance is made with
// FILE_FLAG_FIRST_PIPE_INSTANCE, so a pipe of that name that another
// process already made (another norbeckd, another service, or a squatter
// that would read the clients' data and answer in the service's place) is
// refused, never joined; before that, a client open of the name (anonymous
// impersonation level, so a squatter cannot act as the service) tells
// whether a pipe is there and which process serves it
// (GetNamedPipeServerProcessId).  The refusal names the pipe and, when it
// could be told, the process.  Every instance carries the descriptor of
// pipe_security.h (LocalSystem and Administrators full access, the
// configured local group read and write, nobody else) and
// PIPE_REJECT_REMOTE_CLIENTS: no client from another machine.
//
// Accepting: one instance always waits in an overlapped ConnectNamedPipe on
// the loop's completion port.  When a client connects, the next instance is
// made before anything else (the name never has no instance of the
// service's), then the client is identified (the Peer: its process id, its
// user from its token through ImpersonateNamedPipeClient, OpenThreadToken
// and RevertToSelf, a key per user SID, whether the token is a member of
// BUILTIN\Administrators, which a UAC-filtered token is not) and handed to
// the owner with its handle, attached to the loop.  The owner wraps it in a
// ByteStream (HandleStream) and calls connection_ended() once it has closed
// it.  A client that cannot be identified is disconnected and reported.
// Impersonation lasts three calls; if RevertToSelf fails, the process ends
// at once (kRevertFailedExitCode): a service that cannot stop being its
// client must not go on.
//
// Bounds: at most max_connections + 1 instances (at most kMaxConnections,
// PIPE_UNLIMITED_INSTANCES aside): max_connections the owner keeps, and one
// more that it may take and refuse with a message, as norbeckd refuses the
// client beyond kMaxClients (64) on Linux.  With all of them connected no
// instance waits (clients get ERROR_PIPE_BUSY) until the owner calls
// connection_ended().  Each instance has 4096-byte buffers each way.
//
// The listener writes no log: listen() says which step failed with a
// message naming the pipe, the problem and the fix, and problems while
// accepting go to the `trouble` callback, for the daemon to word its log.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "event_loop.h"
#include "peer.h"
#include "pipe_security.h"

namespace norbeck::daemon {

// The key of a user for the per-user share of client slots: FNV-1a of the
// SID's bytes, the same for the same SID in every pipe and every run, never
// 0.  0 for an invalid SID.
std::uint64_t user_key_of(const void* sid);

// Who is at the other end of a connected pipe instance: the client's
// process id (GetNamedPipeClientProcessId; -1 when not told), its user
// ("DOMAIN\name", or the SID's text), user_key_of its SID, and admin when
// its token is a member of BUILTIN\Administrators (CheckTokenMembership).
// False with `problem` when the client's token cannot be had (e.g. it
// connected at the anonymous impersonation level, or left).  Ends the
// process if RevertToSelf fails.
bool identify_pipe_client(HANDLE pipe, Peer& peer, std::string& problem);

// The process serving a pipe, when it can be told: "process 1234
// (C:\path\program.exe)"; "" when there is no pipe of that name.
// `pid` is the process id or -1.
std::string describe_pipe_server(const std::wstring& name, std::int64_t& pid);

class PipeListener {
 public:
  // The most connections a listener can be asked to keep (the pipe's
  // instances are at most 254 with the one more).
  static constexpr std::size_t kMaxConnections = 253;
  static constexpr DWORD kBufferSize = 4096;
  // After a failure to make or connect an instance, the next try.
  static constexpr DWORD kRetryMs = 1000;
  // The exit code when RevertToSelf fails (the service control manager
  // restarts a service that ends this way).
  static constexpr UINT kRevertFailedExitCode = 70;

  // Who may connect, and the configuration keys for messages.
  struct Security {
    // The local group whose members may use the pipe (read and write).
    std::string group = "Norbeck Users";
    std::string group_setting = "[Socket] Group";
    // The key that names the pipe ("[Control] Path" for the control pipe).
    std::string path_setting = "[Socket] Path";
  };

  // The step that failed.
  enum class Step {
    kNone,
    kName,      // not a local pipe name (\\.\pipe\...)
    kGroup,     // the group does not exist or is not a local group
    kSecurity,  // the security descriptor could not be made
    kInUse,     // another process serves a pipe of that name: holder_pid
    kCreate,    // CreateNamedPipeW: error
    kAttach,    // EventLoop::attach: error
    kConnect    // ConnectNamedPipe: error
  };
  struct Failure {
    Step step = Step::kNone;
    DWORD error = 0;
    // kInUse: the process serving the pipe, or -1 when it cannot be told.
    std::int64_t holder_pid = -1;
    // The whole message: the pipe, the problem and the fix.
    std::string problem;
  };

  // `pipe`: a connected instance, attached to the loop; the owner closes it
  // (and then calls connection_ended()).
  using Accepted = std::function<void(HANDLE pipe, const Peer& peer)>;
  using Trouble = std::function<void(const std::string& problem)>;

  // `max_connections`: 1 to kMaxConnections (clamped).
  PipeListener(EventLoop& loop, std::size_t max_connections, Accepted accepted,
               Trouble trouble = {});
  // close().
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Claims the pipe `name` (e.g. \\.\pipe\norbeck) and starts accepting.
  // False with `failure` filled; nothing is left made.
  bool listen(const std::string& name, const Security& who, Failure& failure);

  // The owner has closed a connection it was handed.  Makes an instance
  // wait again when the bound had stopped that.
  void connection_ended();

  // Connections handed over and not yet ended.
  std::size_t connections() const { return connections_; }
  // Whether an instance waits for a client.
  bool waiting() const { return waiting_ != nullptr; }
  const std::string& name() const { return name_; }
  // The descriptor every instance gets, in SDDL (describe_security).
  std::string security_text() const;
  // Stops accepting: the waiting instance is cancelled and closed.
  // Connections handed over stay the owner's.
  void close();

 private:
  struct Instance;

  bool make_instance(bool first, Step& step, DWORD& error, std::string& problem);
  void connected(std::unique_ptr<Instance> instance);
  void refill();
  void retry_later();

  EventLoop& loop_;
  std::size_t max_connections_;
  Accepted accepted_;
  Trouble trouble_;
  std::string name_;
  std::wstring wide_name_;
  std::string path_setting_;
  SecurityBytes descriptor_;
  SidBytes owner_;  // the owner of the pipe the first instance made
  std::unique_ptr<Instance> waiting_;
  std::size_t connections_ = 0;
  EventLoop::TimerId retry_ = 0;
  bool listening_ = false;
  bool reported_ = false;  // a failure to make an instance is reported once
  // Lambdas given to the loop hold this and find out whether the listener
  // still exists (nullptr after close()).
  std::shared_ptr<PipeListener*> self_;
};

}  // namespace norbeck::daemon
