// norbeckd's named pipes on Windows (daemon_support/platform/win32): the
// security descriptor's content, the group lookup, the listener's refusal
// of a name another process serves, accepting clients with who they are,
// the bound on instances, and refusal of a client outside the allowed SIDs
// where the system enforces it (Wine does not: skipped there).
//
// The program is also its own helper processes:
//   --client PIPE          connects, waits for one byte or the end, exits 0
//                          (2 when it cannot connect)
//   --squat PIPE EVENT     makes PIPE with a descriptor of its own, sets the
//                          named event EVENT, and waits to be killed
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "event_loop.h"
#include "handle_stream.h"
#include "peer.h"
#include "pipe_listener.h"
#include "pipe_security.h"
#include "timing.h"

namespace norbeck::daemon {
namespace {

using norbeck::testing::kEventWait;
using pipes::narrow;
using pipes::widen;

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

SidBytes sid_from_text(const char* text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidA(text, &sid)) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  SidBytes out(bytes, bytes + ::GetLengthSid(sid));
  ::LocalFree(sid);
  return out;
}

// The user of this process's token, and whether it is an administrator.
SidBytes own_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<DWORD> buffer(256);
  DWORD size = 0;
  SidBytes out;
  if (::GetTokenInformation(token, TokenUser, buffer.data(),
                            static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size)) {
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    out.assign(bytes, bytes + ::GetLengthSid(sid));
  }
  ::CloseHandle(token);
  return out;
}

bool own_token_is_admin() {
  const SidBytes admins = well_known_sid(WinBuiltinAdministratorsSid);
  BOOL member = FALSE;
  return ::CheckTokenMembership(nullptr, const_cast<std::uint8_t*>(admins.data()), &member) &&
         member;
}

// This program's file name ("norbeck_windows_pipe_tests.exe").
std::string own_program_name() {
  wchar_t path[MAX_PATH] = {};
  const DWORD size = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::string full = narrow(std::wstring(path, size));
  return full.substr(full.find_last_of("\\/") + 1);
}

// A pipe name of this process's own, so that runs never meet.
std::string pipe_name(const char* what) {
  return "\\\\.\\pipe\\norbeck-test-" + std::string(what) + "-" +
         std::to_string(::GetCurrentProcessId());
}

// The group every listener of these tests admits: BUILTIN\Users exists on
// Windows and under Wine; "Norbeck Users" exists only where norbeckd was
// installed.
PipeListener::Security users() {
  PipeListener::Security who;
  who.group = "Users";
  return who;
}

// Turns the loop until `done` or the wait limit.
bool turn_until(EventLoop& loop, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + kEventWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    loop.turn(std::chrono::milliseconds(20));
  }
  return true;
}

// A helper process of this program.
class Child {
 public:
  explicit Child(const std::string& args) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + widen(args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                         &pi_))
      ::CloseHandle(pi_.hThread);
  }
  ~Child() {
    if (pi_.hProcess == nullptr) return;
    if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(pi_.hProcess, 9);
    ::WaitForSingleObject(pi_.hProcess, INFINITE);
    ::CloseHandle(pi_.hProcess);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pi_.hProcess != nullptr; }
  std::int64_t pid() const { return pi_.dwProcessId; }
  // The exit code, or -1 when it has not ended within the wait limit.
  long wait() const {
    if (::WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(kEventWait.count())) !=
        WAIT_OBJECT_0)
      return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<long>(code);
  }

 private:
  PROCESS_INFORMATION pi_{};
};

// An in-process client of a pipe (blocking handle), or the error of its
// open.
struct Client {
  explicit Client(const std::string& name, DWORD flags = 0) {
    handle = ::CreateFileW(widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    error = handle == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  }
  ~Client() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  HANDLE handle;
  DWORD error;
};

// A client of a listener on `loop`, opened while the loop turns: until the
// loop has handled a connection, the next instance may not wait yet
// (ERROR_PIPE_BUSY), as a client of the service sees it too.
std::unique_ptr<Client> connect_while_turning(EventLoop& loop, const std::string& name) {
  auto c = std::make_unique<Client>(name);
  const auto limit = std::chrono::steady_clock::now() + kEventWait;
  while (c->error == ERROR_PIPE_BUSY && std::chrono::steady_clock::now() < limit) {
    loop.turn(std::chrono::milliseconds(20));
    c = std::make_unique<Client>(name);
  }
  return c;
}

// What a listener handed over.
struct Accepted {
  HANDLE pipe;
  Peer peer;
};

// A listener on a fresh loop that keeps what it accepts.
struct Fixture {
  explicit Fixture(std::size_t max_connections = 8)
      : listener(
            loop, max_connections,
            [this](HANDLE pipe, const Peer& peer) {
              accepted.push_back({pipe, peer});
            },
            [this](const std::string& problem) { troubles.push_back(problem); }) {}
  ~Fixture() {
    listener.close();
    for (const auto& a : accepted) ::CloseHandle(a.pipe);
  }
  EventLoop loop;
  PipeListener listener;
  std::vector<Accepted> accepted;
  std::vector<std::string> troubles;
};

// ---------------------------------------------------------------------------
// The descriptor.

TEST(PipeSecurity, HasExactlySystemAdministratorsAndTheGroup) {
  const SidBytes group = sid_from_text("S-1-5-21-1004336348-1177238915-682003330-1013");
  ASSERT_FALSE(group.empty());
  SecurityBytes sd;
  std::string problem;
  ASSERT_TRUE(build_pipe_security(group, sd, problem)) << problem;

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd.data(), &control, &revision));
  EXPECT_TRUE(control & SE_SELF_RELATIVE);
  EXPECT_TRUE(control & SE_DACL_PRESENT);
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the DACL must not inherit anything";
  EXPECT_FALSE(control & SE_DACL_DEFAULTED);

  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr) << "a null DACL would admit everybody";
  ASSERT_EQ(dacl->AceCount, 3);

  const struct {
    SidBytes sid;
    DWORD mask;
  } expected[] = {{well_known_sid(WinLocalSystemSid), FILE_ALL_ACCESS},
                  {well_known_sid(WinBuiltinAdministratorsSid), FILE_ALL_ACCESS},
                  {group, kPipeUserAccess}};
  for (DWORD i = 0; i < 3; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    EXPECT_EQ(allowed->Header.AceFlags, 0) << "entry " << i << ": no inheritance flags";
    EXPECT_EQ(allowed->Mask, expected[i].mask) << "entry " << i;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    EXPECT_EQ(sid_text(sid), sid_text(expected[i].sid.data())) << "entry " << i;
  }

  // Nobody else: not Everyone, anonymous logons, network logons or the
  // local Users group.
  const std::string text = describe_security(sd.data());
  EXPECT_EQ(
      text,
      "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12018b;;;S-1-5-21-1004336348-1177238915-682003330-1013)");
  for (const char* nobody : {";WD)", ";AN)", ";NU)", ";BU)", ";AU)", ";IU)"})
    EXPECT_EQ(text.find(nobody), std::string::npos) << nobody << " in " << text;
}

TEST(PipeSecurity, GroupMayReadAndWriteButNotMakeInstances) {
  // FILE_CREATE_PIPE_INSTANCE is FILE_APPEND_DATA, part of GENERIC_WRITE: a
  // member with it could add an instance of its own and take clients.
  EXPECT_EQ(kPipeUserAccess & FILE_CREATE_PIPE_INSTANCE, 0u);
  EXPECT_EQ(kPipeUserAccess & (WRITE_DAC | WRITE_OWNER | DELETE), 0u);
  for (const DWORD needed :
       {DWORD{FILE_READ_DATA}, DWORD{FILE_WRITE_DATA}, DWORD{FILE_READ_ATTRIBUTES},
        DWORD{FILE_WRITE_ATTRIBUTES}, DWORD{SYNCHRONIZE}, DWORD{READ_CONTROL}})
    EXPECT_EQ(kPipeUserAccess & needed, needed) << std::hex << needed;
  EXPECT_EQ(kPipeFullAccess & FILE_CREATE_PIPE_INSTANCE, DWORD{FILE_CREATE_PIPE_INSTANCE});
}

TEST(PipeSecurity, RefusesAGroupThatIsNoSid) {
  SidBytes truncated = sid_from_text("S-1-5-32-545");
  truncated.pop_back();
  for (const SidBytes& bad : {SidBytes{}, SidBytes(12, 0xff), truncated}) {
    SecurityBytes sd;
    std::string problem;
    EXPECT_FALSE(build_pipe_security(bad, sd, problem));
    EXPECT_TRUE(sd.empty());
    EXPECT_NE(problem.find("not valid"), std::string::npos) << problem;
  }
}

TEST(PipeSecurity, LooksUpLocalGroupsOnly) {
  wchar_t user[256] = {};
  DWORD user_size = 256;
  ASSERT_TRUE(::GetUserNameW(user, &user_size));
  const struct {
    std::string name;
    const char* sid;  // nullptr: refused
    std::vector<std::string> problem;
  } cases[] = {
      {"Users", "S-1-5-32-545", {}},
      {"Administrators", "S-1-5-32-544", {}},
      {"BUILTIN\\Users", "S-1-5-32-545", {}},
      {"Norbeck Users",
       nullptr,
       {"\"Norbeck Users\" ([Socket] Group) does not exist", "norbeckd.exe --install",
        "reinstall"}},
      {"Everyone", nullptr, {"\"Everyone\" ([Socket] Group)", "not a local group"}},
      {narrow(user), nullptr, {"is not a group", "a user"}},
      {"", nullptr, {"([Socket] Group) is empty"}},
  };
  for (const auto& c : cases) {
    SidBytes sid;
    std::string problem;
    const bool found = lookup_local_group(c.name, "[Socket] Group", sid, problem);
    if (c.sid != nullptr) {
      EXPECT_TRUE(found) << c.name << ": " << problem;
      EXPECT_EQ(sid_text(sid.data()), c.sid) << c.name;
    } else {
      EXPECT_FALSE(found) << c.name;
      for (const auto& part : c.problem)
        EXPECT_NE(problem.find(part), std::string::npos) << c.name << ": " << problem;
    }
  }
}

TEST(PipePeer, UserKeyIsOnePerSid) {
  // The per-user share of client slots counts by this key: the same SID
  // from any buffer gives the same key, different SIDs different ones.
  const char* sids[] = {"S-1-5-18", "S-1-5-32-544", "S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1001",
                        "S-1-5-21-1-2-4-1000"};
  std::vector<std::uint64_t> keys;
  for (const char* text : sids) {
    const std::uint64_t key = user_key_of(sid_from_text(text).data());
    EXPECT_EQ(key, user_key_of(sid_from_text(text).data())) << text;
    EXPECT_NE(key, 0u) << text;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0) << text;
    keys.push_back(key);
  }
  EXPECT_EQ(user_key_of(nullptr), 0u);
}

// ---------------------------------------------------------------------------
// The listener.

TEST(PipeListener, GivesEveryInstanceTheDescriptor) {
  Fixture f;
  PipeListener::Failure failure;
  const std::string name = pipe_name("sd");
  ASSERT_TRUE(f.listener.listen(name, users(), failure)) << failure.problem;
  EXPECT_EQ(f.listener.security_text(), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12018b;;;BU)");
  // What the system keeps for the pipe, read through a client's handle.
  Client c(name);
  ASSERT_NE(c.handle, INVALID_HANDLE_VALUE) << c.error;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(c.handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd),
            DWORD{ERROR_SUCCESS});
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_EQ(narrow(text), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12018b;;;BU)");
  ::LocalFree(text);
  ::LocalFree(sd);
}

TEST(PipeListener, RefusesAMissingGroupOrABadName) {
  Fixture f;
  PipeListener::Failure failure;
  const std::string name = pipe_name("group");
  PipeListener::Security who;  // "Norbeck Users": not made here
  ASSERT_FALSE(f.listener.listen(name, who, failure));
  EXPECT_EQ(failure.step, PipeListener::Step::kGroup);
  for (const std::string& part :
       {name, std::string("\"Norbeck Users\" ([Socket] Group) does not exist"),
        std::string("norbeckd.exe --install")})
    EXPECT_NE(failure.problem.find(part), std::string::npos) << failure.problem;
  EXPECT_FALSE(f.listener.waiting());
  // Nothing was made: the name is free.
  std::int64_t pid = 0;
  EXPECT_EQ(describe_pipe_server(widen(name), pid), "");

  for (const std::string bad : {"norbeck", "\\\\.\\pipe\\", "\\\\server\\pipe\\norbeck",
                                "C:\\ProgramData\\Norbeck\\pipe"}) {
    ASSERT_FALSE(f.listener.listen(bad, users(), failure)) << bad;
    EXPECT_EQ(failure.step, PipeListener::Step::kName) << bad;
    EXPECT_NE(failure.problem.find("([Socket] Path) is not the name of a local pipe"),
              std::string::npos)
        << failure.problem;
  }
}

TEST(PipeListener, RefusesANameThisProcessServesAlready) {
  Fixture first;
  Fixture second;
  PipeListener::Failure failure;
  const std::string name = pipe_name("second");
  ASSERT_TRUE(first.listener.listen(name, users(), failure)) << failure.problem;
  PipeListener::Security who = users();
  who.path_setting = "[Control] Path";
  ASSERT_FALSE(second.listener.listen(name, who, failure));
  EXPECT_EQ(failure.step, PipeListener::Step::kInUse);
  EXPECT_EQ(failure.holder_pid, static_cast<std::int64_t>(::GetCurrentProcessId()));
  for (const std::string& part : {"the pipe " + name + " is already served by process " +
                                      std::to_string(::GetCurrentProcessId()),
                                  std::string("[Control] Path")})
    EXPECT_NE(failure.problem.find(part), std::string::npos) << failure.problem;
  EXPECT_FALSE(second.listener.waiting());

  // The first one still serves.  The probe's connection came and went: it
  // may be handed over (an ended stream) or refused; the byte tells which
  // connection is the client's.
  const auto c = connect_while_turning(first.loop, name);
  ASSERT_NE(c->handle, INVALID_HANDLE_VALUE) << c->error;
  const std::uint8_t byte = 7;
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(c->handle, &byte, 1, &written, nullptr));
  ASSERT_TRUE(turn_until(first.loop, [&] {
    for (const auto& a : first.accepted) {
      DWORD available = 0;
      if (::PeekNamedPipe(a.pipe, nullptr, 0, nullptr, &available, nullptr) && available == 1)
        return true;
    }
    return false;
  }));
}

TEST(PipeListener, RefusesASquattersPipeAndNamesTheProcess) {
  const std::string name = pipe_name("squat");
  const std::string event_name =
      "norbeck-test-squat-ready-" + std::to_string(::GetCurrentProcessId());
  const HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
  ASSERT_NE(ready, nullptr);
  Child squatter("--squat " + name + " " + event_name);
  ASSERT_TRUE(squatter.started());
  ASSERT_EQ(::WaitForSingleObject(ready, static_cast<DWORD>(kEventWait.count())), WAIT_OBJECT_0);
  ::CloseHandle(ready);

  Fixture f;
  PipeListener::Failure failure;
  ASSERT_FALSE(f.listener.listen(name, users(), failure));
  EXPECT_EQ(failure.step, PipeListener::Step::kInUse);
  EXPECT_EQ(failure.holder_pid, squatter.pid());
  for (const std::string& part :
       {"the pipe " + name + " is already served by process " + std::to_string(squatter.pid()),
        own_program_name(), std::string("a program that would read the clients' data")})
    EXPECT_NE(failure.problem.find(part), std::string::npos) << failure.problem;
  EXPECT_FALSE(f.listener.waiting());
}

TEST(PipeListener, AcceptsClientsWithTheirProcessAndUser) {
  Fixture f;
  PipeListener::Failure failure;
  const std::string name = pipe_name("accept");
  ASSERT_TRUE(f.listener.listen(name, users(), failure)) << failure.problem;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 3; ++i) children.push_back(std::make_unique<Child>("--client " + name));
  ASSERT_TRUE(turn_until(f.loop, [&] { return f.accepted.size() == 3; }))
      << f.accepted.size() << " accepted";
  EXPECT_TRUE(f.troubles.empty()) << f.troubles.front();
  EXPECT_EQ(f.listener.connections(), 3u);
  EXPECT_TRUE(f.listener.waiting()) << "one instance always waits";

  const SidBytes me = own_user();
  std::vector<std::int64_t> pids;
  for (const auto& a : f.accepted) {
    pids.push_back(a.peer.pid);
    EXPECT_EQ(a.peer.user, account_name(me.data()));
    EXPECT_EQ(a.peer.user_key, user_key_of(me.data()));
    EXPECT_NE(a.peer.user_key, 0u);
    // Wine's user is always in Administrators with an elevated token.
    EXPECT_EQ(a.peer.admin, own_token_is_admin());
  }
  for (const auto& c : children)
    EXPECT_NE(std::find(pids.begin(), pids.end(), c->pid()), pids.end()) << c->pid();

  // The handles are the clients' connections: a byte ends each child.  (The
  // event's low bit set: this write's completion is not queued to the
  // loop's port, which the handle is attached to.)
  for (const auto& a : f.accepted) {
    const std::uint8_t byte = 1;
    DWORD written = 0;
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event) | 1);
    if (!::WriteFile(a.pipe, &byte, 1, &written, &ov) && ::GetLastError() == ERROR_IO_PENDING)
      ::GetOverlappedResult(a.pipe, &ov, &written, TRUE);
    ::CloseHandle(event);
  }
  for (const auto& c : children) EXPECT_EQ(c->wait(), 0);
}

TEST(PipeListener, HandsOverAConnectionAByteStreamDrives) {
  EventLoop loop;
  std::unique_ptr<HandleStream> stream;
  std::string got;
  std::string why;
  PipeListener* listener_of_stream = nullptr;
  PipeListener listener(loop, 4, [&](HANDLE pipe, const Peer&) {
    stream = std::make_unique<HandleStream>(loop, pipe);
    ByteStream::Handlers handlers;
    handlers.received = [&](const std::uint8_t* data, std::size_t size) {
      got.append(reinterpret_cast<const char*>(data), size);
    };
    handlers.closed = [&](const std::string& reason) {
      why = reason;
      listener_of_stream->connection_ended();
    };
    stream->start(std::move(handlers));
  });
  listener_of_stream = &listener;
  PipeListener::Failure failure;
  const std::string name = pipe_name("stream");
  ASSERT_TRUE(listener.listen(name, users(), failure)) << failure.problem;

  auto client = std::make_unique<Client>(name);
  ASSERT_NE(client->handle, INVALID_HANDLE_VALUE) << client->error;
  DWORD done = 0;
  ASSERT_TRUE(::WriteFile(client->handle, "hello", 5, &done, nullptr));
  ASSERT_TRUE(turn_until(loop, [&] { return got == "hello"; })) << got;
  const std::uint8_t reply[] = {'o', 'k'};
  stream->write(reply, sizeof reply);
  char back[2] = {};
  ASSERT_TRUE(turn_until(loop, [&] { return stream->unsent() == 0; }));
  ASSERT_TRUE(::ReadFile(client->handle, back, 2, &done, nullptr));
  EXPECT_EQ(std::string(back, 2), "ok");
  EXPECT_EQ(listener.connections(), 1u);

  client.reset();
  ASSERT_TRUE(turn_until(loop, [&] { return !why.empty(); }));
  EXPECT_FALSE(stream->is_open());
  EXPECT_EQ(listener.connections(), 0u);
  EXPECT_TRUE(listener.waiting());
  listener.close();
}

TEST(PipeListener, BoundsItsInstances) {
  Fixture f(2);
  PipeListener::Failure failure;
  const std::string name = pipe_name("bound");
  ASSERT_TRUE(f.listener.listen(name, users(), failure)) << failure.problem;
  // Two connections to keep and one more the owner could refuse.
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(name));
    ASSERT_NE(clients.back()->handle, INVALID_HANDLE_VALUE) << i << ": " << clients.back()->error;
    ASSERT_TRUE(turn_until(f.loop, [&] { return f.accepted.size() == i + 1; }));
  }
  EXPECT_FALSE(f.listener.waiting());
  Client fourth(name);
  EXPECT_EQ(fourth.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fourth.error, DWORD{ERROR_PIPE_BUSY});

  // The owner closes one: an instance waits again.
  ::CloseHandle(f.accepted.back().pipe);
  f.accepted.pop_back();
  f.listener.connection_ended();
  EXPECT_TRUE(f.listener.waiting());
  Client again(name);
  ASSERT_NE(again.handle, INVALID_HANDLE_VALUE) << again.error;
  ASSERT_TRUE(turn_until(f.loop, [&] { return f.accepted.size() == 3; }));
  EXPECT_TRUE(f.troubles.empty()) << f.troubles.front();
}

TEST(PipeListener, RefusesAnAnonymousClient) {
  Fixture f;
  PipeListener::Failure failure;
  const std::string name = pipe_name("anonymous");
  ASSERT_TRUE(f.listener.listen(name, users(), failure)) << failure.problem;
  Client anonymous(name, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS);
  ASSERT_NE(anonymous.handle, INVALID_HANDLE_VALUE) << anonymous.error;
  ASSERT_TRUE(turn_until(f.loop, [&] { return !f.accepted.empty() || !f.troubles.empty(); }));
  if (!f.accepted.empty() && under_wine())
    GTEST_SKIP() << "Wine gives the server the client's full token at any impersonation level";
  ASSERT_TRUE(f.accepted.empty());
  EXPECT_NE(f.troubles.front().find("refused a client of the pipe " + name), std::string::npos)
      << f.troubles.front();
  EXPECT_EQ(f.listener.connections(), 0u);
  // Disconnected: the client's next read finds the pipe broken.
  std::uint8_t byte = 0;
  DWORD got = 0;
  EXPECT_FALSE(::ReadFile(anonymous.handle, &byte, 1, &got, nullptr));
  EXPECT_TRUE(f.listener.waiting());
}

TEST(PipeListener, StopsAcceptingOnClose) {
  Fixture f;
  PipeListener::Failure failure;
  const std::string name = pipe_name("close");
  ASSERT_TRUE(f.listener.listen(name, users(), failure)) << failure.problem;
  f.listener.close();
  EXPECT_FALSE(f.listener.waiting());
  // The cancelled wait completes through the loop and frees its instance.
  f.loop.turn(std::chrono::milliseconds(100));
  Client c(name);
  EXPECT_EQ(c.handle, INVALID_HANDLE_VALUE);
  // The name can be served again.
  ASSERT_TRUE(f.listener.listen(name, users(), failure)) << failure.problem;
}

// A token without Administrators and Users (both deny-only) is refused by
// the descriptor on Windows.  Wine does not check a pipe's DACL when a
// client opens it.
TEST(PipeListener, RefusesAClientOutsideTheAllowedSids) {
  Fixture f;
  PipeListener::Failure failure;
  const std::string name = pipe_name("outside");
  ASSERT_TRUE(f.listener.listen(name, users(), failure)) << failure.problem;

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(),
                                 TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE, &token));
  SidBytes admins = well_known_sid(WinBuiltinAdministratorsSid);
  SidBytes builtin_users = well_known_sid(WinBuiltinUsersSid);
  SID_AND_ATTRIBUTES disable[2] = {{admins.data(), 0}, {builtin_users.data(), 0}};
  HANDLE restricted = nullptr;
  const BOOL made =
      ::CreateRestrictedToken(token, 0, 2, disable, 0, nullptr, 0, nullptr, &restricted);
  ::CloseHandle(token);
  ASSERT_TRUE(made) << ::GetLastError();
  ASSERT_TRUE(::ImpersonateLoggedOnUser(restricted)) << ::GetLastError();
  DWORD error = 0;
  {
    Client outsider(name);
    error = outsider.error;
  }
  ASSERT_TRUE(::RevertToSelf());
  ::CloseHandle(restricted);
  if (error == 0 && under_wine())
    GTEST_SKIP() << "Wine does not check a pipe's DACL when a client opens it";
  EXPECT_EQ(error, DWORD{ERROR_ACCESS_DENIED});
}

}  // namespace
}  // namespace norbeck::daemon

namespace {

int run_client(const std::wstring& name) {
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                      nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(name.c_str(), 100);
  }
  if (h == INVALID_HANDLE_VALUE) return 2;
  std::uint8_t byte = 0;
  DWORD got = 0;
  (void)::ReadFile(h, &byte, 1, &got, nullptr);
  ::CloseHandle(h);
  return 0;
}

int run_squatter(const std::wstring& name, const std::wstring& event) {
  // Several instances, none connected: each probe takes one.
  for (int i = 0; i < 4; ++i) {
    if (::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                           nullptr) == INVALID_HANDLE_VALUE)
      return 2;
  }
  const HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str());
  if (ready == nullptr || !::SetEvent(ready)) return 3;
  ::Sleep(INFINITE);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--client")
    return run_client(norbeck::daemon::pipes::widen(argv[2]));
  if (argc >= 4 && std::string(argv[1]) == "--squat")
    return run_squatter(norbeck::daemon::pipes::widen(argv[2]),
                        norbeck::daemon::pipes::widen(argv[3]));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
