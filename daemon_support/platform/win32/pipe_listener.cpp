#include "pipe_listener.h"

#include <aclapi.h>

#include <algorithm>
#include <utility>

namespace norbeck::daemon {

namespace {

constexpr const wchar_t* kLocalPipePrefix = L"\\\\.\\pipe\\";
// The most characters of a pipe's name Windows takes (after the prefix).
constexpr std::size_t kMaxPipeName = 256;

bool local_pipe_name(const std::wstring& name) {
  const std::wstring prefix = kLocalPipePrefix;
  if (name.size() <= prefix.size() || name.size() > prefix.size() + kMaxPipeName) return false;
  if (::CompareStringOrdinal(name.data(), static_cast<int>(prefix.size()), prefix.data(),
                             static_cast<int>(prefix.size()), TRUE) != CSTR_EQUAL)
    return false;
  return true;
}

// The SID of the owner of the object behind `handle` (empty when it cannot
// be read).
SidBytes owner_of(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return {};
  SidBytes out;
  if (owner != nullptr && ::IsValidSid(owner)) {
    const auto* bytes = static_cast<const std::uint8_t*>(owner);
    out.assign(bytes, bytes + ::GetLengthSid(owner));
  }
  ::LocalFree(sd);
  return out;
}

// Ends the process: it could not stop impersonating a client.  Nothing more
// runs in its name, not even a log line (stderr gets one in the
// foreground).
[[noreturn]] void revert_failed(DWORD error) {
  const std::string line = "norbeckd: RevertToSelf failed after identifying a pipe client (" +
                           pipes::error_text(error) + "): ending at once\n";
  DWORD written = 0;
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE)
    (void)::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::TerminateProcess(::GetCurrentProcess(), PipeListener::kRevertFailedExitCode);
  ::ExitProcess(PipeListener::kRevertFailedExitCode);
}

}  // namespace

std::uint64_t user_key_of(const void* sid) {
  PSID p = const_cast<void*>(sid);
  if (p == nullptr || !::IsValidSid(p)) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  const DWORD size = ::GetLengthSid(p);
  std::uint64_t hash = 14695981039346656037ULL;
  for (DWORD i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ULL;
  }
  return hash == 0 ? 1 : hash;
}

bool identify_pipe_client(HANDLE pipe, Peer& peer, std::string& problem) {
  ULONG pid = 0;
  peer.pid = ::GetNamedPipeClientProcessId(pipe, &pid) ? static_cast<std::int64_t>(pid) : -1;

  if (!::ImpersonateNamedPipeClient(pipe)) {
    problem = "cannot take the client's identity: " + pipes::error_text(::GetLastError());
    return false;
  }
  HANDLE token = nullptr;
  const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  const DWORD open_error = opened ? 0 : ::GetLastError();
  if (!::RevertToSelf()) revert_failed(::GetLastError());
  if (!opened) {
    problem = "cannot read the client's token: " + pipes::error_text(open_error);
    return false;
  }

  bool ok = false;
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<DWORD> buffer((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
  const SidBytes admins = well_known_sid(WinBuiltinAdministratorsSid);
  if (size == 0 ||
      !::GetTokenInformation(token, TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size)) {
    problem = "cannot read the client's user: " + pipes::error_text(::GetLastError());
  } else {
    const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    BOOL member = FALSE;
    if (admins.empty() ||
        !::CheckTokenMembership(token, const_cast<std::uint8_t*>(admins.data()), &member)) {
      problem = "cannot tell whether the client is an administrator: " +
                pipes::error_text(::GetLastError());
    } else {
      peer.user = account_name(user);
      peer.user_key = user_key_of(user);
      peer.admin = member != FALSE;
      ok = true;
    }
  }
  ::CloseHandle(token);
  return ok;
}

std::string describe_pipe_server(const std::wstring& name, std::int64_t& pid) {
  pid = -1;
  // Anonymous: whoever serves the pipe learns nothing and cannot act as us.
  const HANDLE h = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                 SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    if (error == ERROR_PIPE_BUSY) return "a process (all its instances of the pipe are busy)";
    return "a process (it cannot be told which: " + pipes::error_text(error) + ")";
  }
  ULONG server = 0;
  const BOOL told = ::GetNamedPipeServerProcessId(h, &server);
  ::CloseHandle(h);
  if (!told) return "a process (it cannot be told which)";
  pid = server;
  std::string text = "process " + std::to_string(server);
  if (server == ::GetCurrentProcessId()) return text + " (this process)";
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server);
  if (process != nullptr) {
    wchar_t path[MAX_PATH * 2] = {};
    DWORD size = MAX_PATH * 2;
    if (::QueryFullProcessImageNameW(process, 0, path, &size))
      text += " (" + pipes::narrow(std::wstring(path, size)) + ")";
    ::CloseHandle(process);
  }
  return text;
}

// One instance of the pipe, waiting for a client.  Kept on the heap: the
// loop completes its ConnectNamedPipe through `op`, which must stay where it
// is until `done` ran, also after the listener has gone (then `done`
// deletes it).
struct PipeListener::Instance {
  HANDLE handle = INVALID_HANDLE_VALUE;
  EventLoop::Overlapped op;
  bool pending = false;   // ConnectNamedPipe is under way
  bool orphaned = false;  // the listener let it go: done deletes it
};

PipeListener::PipeListener(EventLoop& loop, std::size_t max_connections, Accepted accepted,
                           Trouble trouble)
    : loop_(loop),
      max_connections_(std::clamp<std::size_t>(max_connections, 1, kMaxConnections)),
      accepted_(std::move(accepted)),
      trouble_(std::move(trouble)),
      self_(std::make_shared<PipeListener*>(this)) {}

PipeListener::~PipeListener() {
  close();
  *self_ = nullptr;
}

bool PipeListener::listen(const std::string& name, const Security& who, Failure& failure) {
  failure = Failure{};
  close();
  const std::wstring wide = pipes::widen(name);
  if (!local_pipe_name(wide)) {
    failure.step = Step::kName;
    failure.problem = "\"" + name + "\" (" + who.path_setting +
                      ") is not the name of a local pipe: name one as \\\\.\\pipe\\NAME";
    return false;
  }
  SidBytes group;
  if (!lookup_local_group(who.group, who.group_setting, group, failure.problem)) {
    failure.step = Step::kGroup;
    failure.problem = "cannot make the pipe " + name + ": " + failure.problem;
    return false;
  }
  SecurityBytes descriptor;
  std::string problem;
  if (!build_pipe_security(group, descriptor, problem)) {
    failure.step = Step::kSecurity;
    failure.problem = "cannot make the pipe " + name + ": " + problem;
    return false;
  }
  const auto in_use = [&](const std::string& holder, std::int64_t pid) {
    failure.step = Step::kInUse;
    failure.holder_pid = pid;
    failure.problem = "the pipe " + name + " is already served by " + holder +
                      ": another norbeckd, or a program that would read the clients' data; "
                      "stop it and start norbeckd again (or name another pipe in " +
                      who.path_setting + ")";
    return false;
  };
  // Wine does not refuse a second first instance: the open before it tells.
  std::int64_t pid = -1;
  std::string holder = describe_pipe_server(wide, pid);
  if (!holder.empty()) return in_use(holder, pid);

  name_ = name;
  wide_name_ = wide;
  path_setting_ = who.path_setting;
  descriptor_ = std::move(descriptor);
  owner_.clear();
  DWORD error = 0;
  Step step = Step::kNone;
  if (!make_instance(true, step, error, problem)) {
    failure.error = error;
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
      holder = describe_pipe_server(wide, pid);
      (void)in_use(holder.empty() ? std::string("another process") : holder, pid);
    } else {
      failure.step = step;
      failure.problem = problem;
    }
    name_.clear();
    wide_name_.clear();
    descriptor_.clear();
    return false;
  }
  listening_ = true;
  return true;
}

bool PipeListener::make_instance(bool first, Step& step, DWORD& error, std::string& problem) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), descriptor_.data(), FALSE};
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode =
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  const auto instances = static_cast<DWORD>(max_connections_ + 1);
  auto instance = std::make_unique<Instance>();
  instance->handle = ::CreateNamedPipeW(wide_name_.c_str(), open_mode, pipe_mode, instances,
                                        kBufferSize, kBufferSize, 0, &sa);
  if (instance->handle == INVALID_HANDLE_VALUE) {
    step = Step::kCreate;
    error = ::GetLastError();
    problem = "cannot make the pipe " + name_ + ": " + pipes::error_text(error);
    return false;
  }
  // The owner of the pipe tells ours from another's: the first instance
  // records it, later ones (made without FILE_FLAG_FIRST_PIPE_INSTANCE)
  // must find the same.
  const SidBytes owner = owner_of(instance->handle);
  if (first) {
    owner_ = owner;
  } else if (owner != owner_) {
    ::CloseHandle(instance->handle);
    step = Step::kInUse;
    error = ERROR_ACCESS_DENIED;
    problem = "the pipe " + name_ + " has another owner now (" +
              (owner.empty() ? std::string("unknown") : account_name(owner.data())) +
              "): all its instances had closed and another process made it; stop that process and "
              "restart norbeckd (or name another pipe in " +
              path_setting_ + ")";
    return false;
  }
  if (!loop_.attach(instance->handle)) {
    step = Step::kAttach;
    error = ::GetLastError();
    problem = "cannot attach the pipe " + name_ + " to the event loop: " + pipes::error_text(error);
    ::CloseHandle(instance->handle);
    return false;
  }
  Instance* raw = instance.get();
  std::shared_ptr<PipeListener*> self = self_;
  raw->op.done = [raw, self](DWORD result, DWORD /*bytes*/) {
    raw->pending = false;
    PipeListener* listener = *self;
    if (raw->orphaned || listener == nullptr || listener->waiting_.get() != raw) {
      if (raw->handle != INVALID_HANDLE_VALUE) ::CloseHandle(raw->handle);
      delete raw;  // the loop allows done to destroy its Overlapped
      return;
    }
    std::unique_ptr<Instance> mine = std::move(listener->waiting_);
    if (result == ERROR_SUCCESS || result == ERROR_PIPE_CONNECTED) {
      listener->connected(std::move(mine));
      return;
    }
    // ERROR_NO_DATA: the client came and went already.  Anything else is
    // reported.  Either way the instance is replaced.
    if (result != ERROR_NO_DATA && listener->trouble_)
      listener->trouble_("waiting for a client of the pipe " + listener->name_ +
                         " failed: " + pipes::error_text(result));
    ::CloseHandle(mine->handle);
    mine->handle = INVALID_HANDLE_VALUE;
    if (result == ERROR_NO_DATA)
      listener->refill();
    else
      listener->retry_later();
  };
  // Neither ERROR_PIPE_CONNECTED nor ERROR_NO_DATA queues a completion
  // (Windows and Wine alike).  A client that came and went before the call
  // (ERROR_NO_DATA) leaves the instance to be disconnected and used again;
  // a few times at most, then it waits as usual.
  BOOL started = ::ConnectNamedPipe(raw->handle, &raw->op.ov);
  for (int again = 0; !started && again < 4 && ::GetLastError() == ERROR_NO_DATA; ++again) {
    (void)::DisconnectNamedPipe(raw->handle);
    started = ::ConnectNamedPipe(raw->handle, &raw->op.ov);
  }
  if (!started) {
    const DWORD status = ::GetLastError();
    if (status == ERROR_PIPE_CONNECTED) {
      // A client came between CreateNamedPipeW and ConnectNamedPipe: no
      // completion comes; handled at the end of this turn.
      waiting_ = std::move(instance);
      raw->pending = false;
      loop_.defer([raw, self] {
        PipeListener* listener = *self;
        if (listener != nullptr && listener->waiting_.get() == raw && !raw->pending)
          raw->op.done(ERROR_PIPE_CONNECTED, 0);
      });
      return true;
    }
    if (status != ERROR_IO_PENDING) {
      step = Step::kConnect;
      error = status;
      problem = "cannot wait for clients of the pipe " + name_ + ": " + pipes::error_text(status);
      ::CloseHandle(raw->handle);
      return false;
    }
  }
  raw->pending = true;
  waiting_ = std::move(instance);
  return true;
}

void PipeListener::connected(std::unique_ptr<Instance> instance) {
  const HANDLE handle = instance->handle;
  instance.reset();  // no operation is pending on it any more
  ++connections_;
  // The next instance first: the name always has one of ours.
  refill();
  Peer peer;
  std::string problem;
  if (!identify_pipe_client(handle, peer, problem)) {
    ::DisconnectNamedPipe(handle);
    ::CloseHandle(handle);
    if (trouble_) trouble_("refused a client of the pipe " + name_ + ": " + problem);
    connection_ended();
    return;
  }
  if (accepted_) {
    accepted_(handle, peer);
  } else {
    ::CloseHandle(handle);
    connection_ended();
  }
}

void PipeListener::refill() {
  if (!listening_ || waiting_ != nullptr || retry_ != 0) return;
  // The bound: every instance is connected; connection_ended() comes back.
  if (connections_ > max_connections_) return;
  Step step = Step::kNone;
  DWORD error = 0;
  std::string problem;
  // With nothing of ours left the pipe may be gone: made anew as a first
  // instance, so that nobody else's is joined.
  bool ok = make_instance(connections_ == 0, step, error, problem);
  if (!ok && connections_ == 0 && error == ERROR_ACCESS_DENIED) {
    // The owner had not yet closed what it reported ended, or the pipe is
    // another's: a later instance with the owner's check tells.
    ok = make_instance(false, step, error, problem);
  }
  if (ok) {
    reported_ = false;
    return;
  }
  if (error == ERROR_PIPE_BUSY) return;  // the bound, as the system counts it
  if (trouble_ && !reported_) trouble_(problem);
  reported_ = true;
  retry_later();
}

void PipeListener::retry_later() {
  if (!listening_ || retry_ != 0) return;
  std::shared_ptr<PipeListener*> self = self_;
  retry_ = loop_.after(std::chrono::milliseconds(kRetryMs), [self] {
    PipeListener* listener = *self;
    if (listener == nullptr) return;
    listener->retry_ = 0;
    listener->refill();
  });
}

void PipeListener::connection_ended() {
  if (connections_ > 0) --connections_;
  refill();
}

std::string PipeListener::security_text() const {
  return descriptor_.empty() ? std::string() : describe_security(descriptor_.data());
}

void PipeListener::close() {
  listening_ = false;
  if (retry_ != 0) loop_.cancel(retry_);
  retry_ = 0;
  if (waiting_ != nullptr) {
    Instance* raw = waiting_.release();
    raw->orphaned = true;
    if (raw->pending) {
      // The loop calls done with ERROR_OPERATION_ABORTED; done deletes it.
      ::CancelIoEx(raw->handle, &raw->op.ov);
      ::CloseHandle(raw->handle);
      raw->handle = INVALID_HANDLE_VALUE;
    } else {
      ::CloseHandle(raw->handle);
      delete raw;
    }
  }
}

}  // namespace norbeck::daemon
