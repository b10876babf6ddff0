// norbeckd's Windows service shell under Wine: the message table in the
// built program, the event ids of the service's log lines, the Event Log
// sink, the installer's refusal of a folder another account controls, and
// (run by tests/windows/scm-under-wine.sh around --install and
// --uninstall, NORBECK_SCM_EXPECT=installed|uninstalled) the installed
// service's settings read back with QueryServiceConfig2W, the Event Log
// source, the group, the folders and their permissions.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "event_log.h"
#include "installer.h"
#include "log.h"
#include "log_events.h"
#include "power_off.h"

namespace {

using norbeckd::LogEventId;
using norbeckd::win32::narrow;
using norbeckd::win32::widen;

// Gets the running program's folder: GetModuleFileNameW with a null module names the executable,
// the 32768-character buffer holds the longest extended path, and resize trims it to the count
// returned. Cutting at the last backslash drops the file name. On failure the count is 0, so the
// path and the result are empty.
std::wstring here() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.rfind(L'\\'));
}

// The stand-in service program: the message table is linked into it as into
// norbeckd.exe.
std::wstring service_program() { return here() + L"\\norbeck_scm_test_service.exe"; }

// Wine's ntdll exports wine_get_version and Windows' does not. The tests use this to skip or
// loosen the checks Wine cannot meet.
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// An unset variable gives the empty string, so the InstalledService and UninstalledService tests
// skip in an ordinary run.
std::string expect_state() {
  const char* v =
      std::getenv("NORBECK_SCM_EXPECT");  // NOLINT(concurrency-mt-unsafe): before threads
  return v != nullptr ? v : "";
}

// The text FormatMessageW makes of an id of the program's message table,
// with `insert` as %1; empty when the table has no such id.
std::string message_text(HMODULE module, DWORD id, const std::wstring& insert) {
  // FormatMessageW returns 0 when the id or language has no entry. The zeroed buffer and the count
  // of 0 then make the empty string that the missing-id checks expect.
  wchar_t buffer[4096] = {};
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY, %1 takes the first element of this array, here the
  // insert's pointer widened to DWORD_PTR.
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insert.c_str())};
  // Only the US English entry of the table is asked for, so the text does not depend on the
  // machine's language.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                   module, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer,
                                   4096, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  // n counts the characters written without the terminating null, so the string is exactly the
  // formatted message.
  return narrow(std::wstring(buffer, n));
}

// Loading as a data file and image resource maps only the resources, so none of the program's code
// runs. Each kind's text must contain the insert, which shows that its message carries %1.
TEST(MessageTable, EveryEventIdHasItsTextInTheProgram) {
  HMODULE module = ::LoadLibraryExW(service_program().c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << narrow(service_program()) << ": " << ::GetLastError();
  const auto& kinds = norbeckd::log_event_kinds();
  // A lower bound, so an empty or cut-short list cannot pass the loops below without checking
  // anything.
  ASSERT_GE(kinds.size(), 30U);
  std::vector<std::string> texts;
  for (const auto& k : kinds) {
    const auto id = static_cast<DWORD>(k.id);
    const std::string text = message_text(module, id, L"<the log line>");
    EXPECT_NE(text.find("<the log line>"), std::string::npos)
        << k.name << " (" << id << "): \"" << text << "\"";
    // Texts are kept in the order of the kinds, so index i of texts and kinds name the same kind
    // in the failure messages below.
    texts.push_back(text);
  }
  // A kind's headline is its own (the three plain ones are the line alone).
  for (std::size_t i = 3; i < texts.size(); ++i)
    for (std::size_t j = i + 1; j < texts.size(); ++j)
      EXPECT_NE(texts[i], texts[j]) << kinds[i].name << " and " << kinds[j].name;
  // The lookup tells a missing id: none between the kinds.
  EXPECT_EQ(message_text(module, 999, L"x"), "");
  EXPECT_EQ(message_text(module, 1099, L"x"), "");
  ::FreeLibrary(module);
}

// A strictly rising id from each kind to the next gives both the order and the uniqueness in one
// pass. A list of zero or one kind passes trivially.
TEST(LogEvents, KindsAreInIdOrderAndUnique) {
  const auto& kinds = norbeckd::log_event_kinds();
  for (std::size_t i = 1; i < kinds.size(); ++i)
    EXPECT_LT(static_cast<std::uint32_t>(kinds[i - 1].id), static_cast<std::uint32_t>(kinds[i].id))
        << kinds[i].name;
}

// The service's own lines (as service/*.cpp write them) and their ids.
TEST(LogEvents, TheServicesLinesGetTheirKinds) {
  // One line as the service writes it: its priority, its message, up to two structured fields, and
  // the id the classifier must give it.
  struct Case {
    int priority;
    std::string message;
    std::vector<std::pair<const char*, std::string>> fields;
    LogEventId id;
  };
  // Several lines share an id: kHookFailed comes from a PROGRAM field and from a HOOK field,
  // kPowerOffFailed from four lines, and kClientRefused from two. The last three lines carry no
  // field and differ only in priority: ERR, WARNING and INFO are expected to give kError, kWarning
  // and kInformation.
  const std::vector<Case> cases = {
      {LOG_ERR,
       "configuration error: C:\\x.conf:3: [Device] Port: empty",
       {},
       LogEventId::kConfigError},
      {LOG_NOTICE, "configuration reloaded from C:\\x.conf", {}, LogEventId::kConfigReloaded},
      {LOG_NOTICE,
       "listening on \\\\.\\pipe\\norbeck, MCU line COM5",
       {{"SOCKET", "p"}},
       LogEventId::kServiceListening},
      {LOG_NOTICE, "stopping on SIGTERM", {}, LogEventId::kServiceStopping},
      {LOG_NOTICE,
       "MCU connected on COM5; ...",
       {{"EVENT", "mcu-connected"}},
       LogEventId::kMcuConnected},
      {LOG_WARNING, "MCU lost: ...", {{"EVENT", "mcu-lost"}}, LogEventId::kMcuLost},
      {LOG_WARNING, "MCU silent: ...", {{"EVENT", "mcu-silent"}}, LogEventId::kMcuSilent},
      {LOG_NOTICE, "MCU answering: ...", {{"EVENT", "mcu-answering"}}, LogEventId::kMcuAnswering},
      {LOG_NOTICE,
       "MCU line COM5 open",
       {{"PORT", "COM5"}, {"LINK", "up"}},
       LogEventId::kMcuLineOpen},
      {LOG_WARNING,
       "MCU line COM5 lost (EOF)",
       {{"PORT", "COM5"}, {"LINK", "down"}},
       LogEventId::kMcuLineDown},
      {LOG_WARNING,
       "shutdown event from the MCU: low-voltage (code 3)",
       {{"EVENT", "shutdown"}},
       LogEventId::kShutdownEvent},
      {LOG_WARNING, "alarm from the MCU: x (code 1)", {{"EVENT", "alarm"}}, LogEventId::kAlarm},
      {LOG_WARNING,
       "shutdown pending: ...",
       {{"EVENT", "shutdown-pending"}},
       LogEventId::kShutdownPending},
      {LOG_NOTICE,
       "shutdown cancelled: ...",
       {{"EVENT", "shutdown-cancelled"}},
       LogEventId::kShutdownCancelled},
      {LOG_WARNING,
       "shutting down: ...",
       {{"EVENT", "shutdown-now"}},
       LogEventId::kShutdownCommitted},
      {LOG_NOTICE, "decision on ...", {{"EVENT", "decision"}}, LogEventId::kShutdownDecision},
      {LOG_ERR,
       "shutdown command failed (status 1): x",
       {{"EVENT", "decision"}},
       LogEventId::kPowerOffFailed},
      {LOG_NOTICE, "ignition off", {{"EVENT", "ignition-off"}}, LogEventId::kIgnition},
      {LOG_ERR,
       "10-sync: cannot start: no such file",
       {{"PROGRAM", "10-sync"}},
       LogEventId::kHookFailed},
      {LOG_INFO, "10-sync: synced", {{"PROGRAM", "10-sync"}}, LogEventId::kHookOutput},
      {LOG_WARNING,
       "hook C:\\h\\x skipped: not executable",
       {{"HOOK", "x"}, {"HOOK_DIR", "h"}},
       LogEventId::kHookFailed},
      {LOG_WARNING, "running the shutdown command: x", {{"COMMAND", "x"}}, LogEventId::kPowerOff},
      {LOG_WARNING, "would run: x", {{"COMMAND", "x"}}, LogEventId::kPowerOffDryRun},
      {LOG_ERR, "command: cannot start: x", {{"PROGRAM", "command"}}, LogEventId::kPowerOffFailed},
      {LOG_ERR, "cannot power off: InitiateShutdownW failed", {}, LogEventId::kPowerOffFailed},
      {LOG_WARNING,
       "user (pid 4) holds its share of 8 clients: connection refused",
       {{"CLIENT_UID", "1"}, {"CLIENT_PID", "4"}},
       LogEventId::kClientRefused},
      {LOG_WARNING,
       "64 clients connected: refusing new clients",
       {{"CLIENTS", "64"}},
       LogEventId::kClientRefused},
      {LOG_WARNING, "client (pid 4) disconnected: x", {{"CLIENT_PID", "4"}}, LogEventId::kClient},
      {LOG_NOTICE, "control socket on x", {{"CONTROL", "x"}}, LogEventId::kControl},
      {LOG_ERR, "cannot write the history: x", {{"HISTORY", "x"}}, LogEventId::kHistory},
      {LOG_NOTICE, "metrics file x written again", {{"METRICS_FILE", "x"}}, LogEventId::kMetrics},
      {LOG_NOTICE, "MCU clock set to ...", {{"MCU_CLOCK", "x"}}, LogEventId::kMcuClock},
      {LOG_ERR, "poll failed: x", {}, LogEventId::kError},
      {LOG_WARNING, "something else", {}, LogEventId::kWarning},
      {LOG_INFO, "something else", {}, LogEventId::kInformation},
  };
  for (const Case& c : cases) {
    // The classifier takes an initializer_list, as Log::write does.
    LogEventId got = LogEventId::kInformation;
    // An initializer_list's length is fixed where it is written, so it cannot be built from a
    // vector of run-time size. Each field count therefore gets its own call, and the default
    // covers two, the most any case has.
    switch (c.fields.size()) {
      case 0: got = norbeckd::classify_log_line(c.priority, c.message, {}); break;
      case 1: got = norbeckd::classify_log_line(c.priority, c.message, {c.fields[0]}); break;
      default:
        got = norbeckd::classify_log_line(c.priority, c.message, {c.fields[0], c.fields[1]});
        break;
    }
    // The ids are compared as ints, so a failure prints their numbers.
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.id)) << c.message;
  }
}

// Two priorities map to each of error and information: CRIT and ERR give kError, and NOTICE and
// INFO give kInformation.
TEST(EventLogSink, EventTypesFollowThePriority) {
  using norbeckd::win32::EventType;
  EXPECT_EQ(norbeckd::win32::event_type_for(LOG_CRIT), EventType::kError);
  EXPECT_EQ(norbeckd::win32::event_type_for(LOG_ERR), EventType::kError);
  EXPECT_EQ(norbeckd::win32::event_type_for(LOG_WARNING), EventType::kWarning);
  EXPECT_EQ(norbeckd::win32::event_type_for(LOG_NOTICE), EventType::kInformation);
  EXPECT_EQ(norbeckd::win32::event_type_for(LOG_INFO), EventType::kInformation);
}

// Writes through the sink and looks for the line in the Application log.
// Wine (8.0) takes the event (ReportEventW succeeds) but keeps none:
// OpenEventLogW gives a handle whose ReadEventLogW finds no record.
TEST(EventLogSink, WritesToTheApplicationLog) {
  // The sink reports under the source name norbeckd. When it cannot open, GetLastError tells why.
  const norbeckd::win32::EventLogSink sink(L"norbeckd");
  ASSERT_TRUE(sink.is_open()) << ::GetLastError();
  // The tick count makes each run's line unique, so a record left by an earlier run cannot match.
  // The ending is a non-ASCII UTF-8 sequence, so the check also covers the conversion to UTF-16
  // and back.
  const std::string text = "scm test line " + std::to_string(::GetTickCount64()) + " \xc3\xa9";
  // The search below matches this exact id, the warning type and the text.
  ASSERT_TRUE(sink.report(norbeckd::win32::EventType::kWarning,
                          static_cast<std::uint32_t>(LogEventId::kMcuLost), text))
      << ::GetLastError();
  // An overlong line is cut, not refused.
  EXPECT_TRUE(
      sink.report(norbeckd::win32::EventType::kInformation, 1000, std::string(100000, 'x')));

  // A null server name opens the Application log of the local machine.
  HANDLE log = ::OpenEventLogW(nullptr, L"Application");
  ASSERT_NE(log, nullptr) << ::GetLastError();
  bool found = false;
  // ReadEventLogW fills the buffer with whole records. The loop ends when a read fails, which
  // happens at the end of the log and also when the next record is larger than the buffer.
  std::vector<BYTE> buffer(0x10000);
  DWORD read = 0, needed = 0;
  // Reading backwards gives the newest records first, so the line just written comes early.
  while (!found &&
         ::ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &read, &needed)) {
    // Records lie end to end in what was read, and each one's Length steps to the next.
    for (DWORD at = 0; at < read && !found;) {
      const auto* r = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
      // The source name is a null-terminated wide string that follows the fixed EVENTLOGRECORD
      // header directly.
      const auto* source = reinterpret_cast<const wchar_t*>(r + 1);
      if (std::wstring(source) == L"norbeckd" &&
          r->EventID == static_cast<DWORD>(LogEventId::kMcuLost) && r->NumStrings == 1) {
        // StringOffset counts from the start of the record, hence at plus the offset. With one
        // string, it is the whole reported line.
        const auto* s = reinterpret_cast<const wchar_t*>(buffer.data() + at + r->StringOffset);
        // The record counts only if both the text and the warning type match.
        found = narrow(s) == text && r->EventType == EVENTLOG_WARNING_TYPE;
      }
      at += r->Length;
    }
  }
  ::CloseEventLog(log);
  // Under Wine, finding the line fails the expectation on purpose, which flags that Wine now keeps
  // records. Otherwise the test skips instead of failing EXPECT_TRUE.
  if (under_wine()) {
    EXPECT_FALSE(found) << "Wine keeps events now: read them back here and update docs/windows.md";
    GTEST_SKIP() << "Wine keeps no Event Log records: the line was taken, not read back";
  }
  EXPECT_TRUE(found);
}

// Only the description of the power-off is checked, through platform_power_off_text, with a fixed
// reason, code and grace.
TEST(PowerOff, SaysWhatItWouldDo) {
  // Never platform_power_off() itself in a test.
  norbeckd::PowerOffRequest r;
  r.reason = "low-voltage";
  r.code = 3;
  r.grace = std::chrono::seconds(5);
  EXPECT_TRUE(norbeckd::platform_power_off_available());
  const std::string text = norbeckd::platform_power_off_text(r);
  EXPECT_NE(text.find("InitiateShutdownW(power off"), std::string::npos) << text;
  EXPECT_NE(text.find("grace 5 s"), std::string::npos) << text;
  EXPECT_NE(text.find("\"norbeckd: low-voltage (MCU code 3)\""), std::string::npos) << text;
  // A grace of 100000 s appears as 3600 s, so the text caps the grace at 3600 s.
  r.grace = std::chrono::seconds(100000);
  EXPECT_NE(norbeckd::platform_power_off_text(r).find("grace 3600 s"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The installer against a data folder that another account may write to.

norbeckd::win32::InstallNames test_names(const std::wstring& root) {
  // These names differ from the real service's, so a refused install and the uninstall after it
  // touch only test entries. data_root is the path under test.
  norbeckd::win32::InstallNames n;
  n.service = L"norbeckd-scm-test";
  n.event_source = L"norbeckd-scm-test";
  n.group = L"Norbeck Test Users";
  n.data_root = root;
  n.record_key = L"SOFTWARE\\Norbeck\\norbeckd-scm-test\\Install";
  return n;
}

// The installer has just written to the file, which leaves the position at its end, so it must be
// rewound before reading. fread returning 0 ends the loop.
std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// A data folder the installer must not take as it is: it refuses before it
// makes the service, naming the path, the problem and the fix.
TEST(Installer, RefusesADataFolderItCannotTrust) {
  // One path the installer must refuse: whether it is a folder or a file, the descriptor it is
  // created with, and the words the error must contain.
  struct Case {
    const char* name;
    bool folder;          // a folder (else a file) at the path
    const wchar_t* sddl;  // its descriptor
    std::string problem;  // after "cannot install: <path>"
    std::string fix;
    bool wine_shows_it;  // Wine makes file security up from the Unix mode
  };
  const std::vector<Case> cases = {
      {"everyone may write", true, L"O:BAD:P(A;OICI;FA;;;WD)", " may be written by S-1-1-0",
       "icacls", false},
      {"owned by a user", true, L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       " exists and is owned by S-1-5-21-1-2-3-1001", "/setowner *S-1-5-32-544", false},
      {"a file", false, L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", " is not a folder",
       "remove or rename it", true},
  };
  wchar_t temp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0U);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (under_wine() && !c.wine_shows_it) continue;
    // The process id keeps parallel runs apart. The path must not exist yet, since
    // CreateDirectoryW and CREATE_NEW fail on an existing one.
    const std::wstring root =
        std::wstring(temp) + L"norbeck-scm-refused-" + std::to_wstring(::GetCurrentProcessId());
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The SDDL string becomes the descriptor given at creation, so the folder or file starts with
    // that owner and DACL.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd,
                                                                       nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    if (c.folder) {
      ASSERT_TRUE(::CreateDirectoryW(root.c_str(), &sa)) << ::GetLastError();
    } else {
      HANDLE h = ::CreateFileW(root.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
      ::CloseHandle(h);
    }
    ::LocalFree(sd);

    // The descriptor's memory was freed just above, which is done once the object exists.
    const auto names = test_names(root);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    // 1 is the refusal status. The installer's messages go to err, and out takes anything else it
    // prints.
    EXPECT_EQ(norbeckd::win32::install_service(names, out, err), 1);
    const std::string said = read_all(err);
    // The path must be followed directly by the problem text, for example "<path> is not a
    // folder".
    EXPECT_NE(said.find("norbeckd: cannot install: " + narrow(root) + c.problem), std::string::npos)
        << said;
    EXPECT_NE(said.find(c.fix), std::string::npos) << said;
    // Refused before the service was made.
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(scm, nullptr);
    // A null handle means the service was never created.
    SC_HANDLE service = ::OpenServiceW(scm, names.service.c_str(), SERVICE_QUERY_STATUS);
    EXPECT_EQ(service, nullptr);
    if (service != nullptr) ::CloseServiceHandle(service);
    ::CloseServiceHandle(scm);
    // Undo what it did make (the group and its record), as --uninstall does.
    EXPECT_EQ(norbeckd::win32::uninstall_service(names, out, err), 0) << read_all(err);
    // Every case reuses the same path, so it must be removed here, or the next case's create call
    // would fail.
    EXPECT_TRUE(c.folder ? ::RemoveDirectoryW(root.c_str()) : ::DeleteFileW(root.c_str()));
    std::fclose(out);
    std::fclose(err);
  }
}

// ---------------------------------------------------------------------------
// What --install left, and what --uninstall took away (the script sets
// NORBECK_SCM_EXPECT).

struct ServiceInfo {
  // The raw result of each query. An empty buffer means the query failed or the service is absent.
  bool exists = false;
  std::vector<BYTE> config, description, failure, flag, preshutdown;
};

// The first call only learns the size. A needed count of 0 still gets a one-byte buffer so data()
// is non-null, and a failing second call, for example at a level the system refuses, gives an
// empty buffer.
std::vector<BYTE> config2(SC_HANDLE s, DWORD level) {
  DWORD needed = 0;
  ::QueryServiceConfig2W(s, level, nullptr, 0, &needed);
  std::vector<BYTE> b(needed > 0 ? needed : 1);
  if (!::QueryServiceConfig2W(s, level, b.data(), needed, &needed)) return {};
  return b;
}

// Opens the service named norbeckd with only the query-config right. exists is set as soon as it
// opens, even if the queries after it fail.
ServiceInfo query_service() {
  ServiceInfo info;
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return info;
  SC_HANDLE s = ::OpenServiceW(scm, L"norbeckd", SERVICE_QUERY_CONFIG);
  if (s != nullptr) {
    info.exists = true;
    DWORD needed = 0;
    ::QueryServiceConfigW(s, nullptr, 0, &needed);
    // The size covers the QUERY_SERVICE_CONFIGW and its strings. If the filling call fails, the
    // buffer is cleared so callers see empty.
    info.config.resize(needed);
    if (!::QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(info.config.data()),
                               needed, &needed))
      info.config.clear();
    info.description = config2(s, SERVICE_CONFIG_DESCRIPTION);
    info.failure = config2(s, SERVICE_CONFIG_FAILURE_ACTIONS);
    info.flag = config2(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
    info.preshutdown = config2(s, SERVICE_CONFIG_PRESHUTDOWN_INFO);
    ::CloseServiceHandle(s);
  }
  ::CloseServiceHandle(scm);
  return info;
}

// The ProgramData folder plus Norbeck, or empty if the lookup fails. The path from
// SHGetKnownFolderPath must be freed with CoTaskMemFree.
std::wstring data_root() {
  PWSTR p = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &p))) return {};
  std::wstring root = std::wstring(p) + L"\\Norbeck";
  ::CoTaskMemFree(p);
  return root;
}

// Any failure to open the key under HKLM for reading, denial included, counts as absent.
bool key_exists(const std::wstring& key) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  ::RegCloseKey(k);
  return true;
}

// The registry key of the event source norbeckd under the Application log.
const wchar_t* const kSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\norbeckd";

// The folder's owner and DACL as SDDL (owner and DACL only).
std::string folder_sddl(const std::wstring& path) {
  // Only the owner and the DACL are asked for, both in the query and in the conversion, so the
  // string holds just the O: and D: parts. Any failure gives the empty string.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "";
  LPWSTR text = nullptr;
  std::string out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
          nullptr)) {
    out = narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// Reads back what --install configured. Every value must match the installer's choices exactly.
TEST(InstalledService, HasItsSettings) {
  if (expect_state() != "installed") GTEST_SKIP() << "run by scm-under-wine.sh after --install";
  const ServiceInfo info = query_service();
  ASSERT_TRUE(info.exists);
  ASSERT_FALSE(info.config.empty());
  const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(info.config.data());
  EXPECT_EQ(c->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(c->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(c->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  // The program path is stored inside quotes, so a space in the path cannot split it into program
  // and arguments.
  EXPECT_EQ(narrow(c->lpBinaryPathName), "\"" + narrow(service_program()) + "\"");
  EXPECT_EQ(narrow(c->lpDisplayName), "Norbeck power-management service");
  EXPECT_EQ(narrow(c->lpServiceStartName), "LocalSystem");

  ASSERT_FALSE(info.description.empty());
  const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(info.description.data());
  EXPECT_EQ(narrow(d->lpDescription),
            "Shares the power-management MCU's line with programs and shuts the computer down "
            "cleanly when the "
            "MCU says so.");

  ASSERT_FALSE(info.preshutdown.empty());
  // The preshutdown timeout is in milliseconds, here 20 s.
  EXPECT_EQ(reinterpret_cast<const SERVICE_PRESHUTDOWN_INFO*>(info.preshutdown.data())
                ->dwPreshutdownTimeout,
            20000U);

  // Wine takes the failure actions but cannot give them back
  // (QueryServiceConfig2W: ERROR_INVALID_LEVEL), nor the flag.
  if (under_wine() && info.failure.empty())
    GTEST_SKIP() << "Wine does not show the failure actions";
  ASSERT_FALSE(info.failure.empty());
  const auto* f = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(info.failure.data());
  // The failure count resets after 86400 s, one day without a failure.
  EXPECT_EQ(f->dwResetPeriod, 86400U);
  ASSERT_EQ(f->cActions, 3U);
  // Three restarts, after 5, 10 and 30 s in turn.
  const DWORD delays[] = {5000, 10000, 30000};
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(f->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(f->lpsaActions[i].Delay, delays[i]) << i;
  }
  // Wine has no failure actions flag (ERROR_INVALID_LEVEL at install).
  if (!under_wine()) {
    ASSERT_FALSE(info.flag.empty());
  }
  // The flag is checked whenever it is present, under Wine too, should Wine start returning it.
  if (!info.flag.empty()) {
    EXPECT_TRUE(reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(info.flag.data())
                    ->fFailureActionsOnNonCrashFailures);
  }
}

TEST(InstalledService, HasItsEventSourceGroupAndFolders) {
  if (expect_state() != "installed") GTEST_SKIP() << "run by scm-under-wine.sh after --install";
  // RegGetValueW takes the size in bytes, which sizeof of the array gives. RRF_NOEXPAND returns
  // the stored REG_EXPAND_SZ text, so it is compared as written.
  wchar_t file[MAX_PATH] = {};
  DWORD size = sizeof file;
  ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, kSourceKey, L"EventMessageFile",
                           RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, file, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(narrow(file), narrow(service_program()));
  DWORD types = 0;
  size = sizeof types;
  ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, kSourceKey, L"TypesSupported", RRF_RT_REG_DWORD,
                           nullptr, &types, &size),
            ERROR_SUCCESS);
  // TypesSupported is a mask of event types. 7 combines error (1), warning (2) and information
  // (4), the three types the sink uses.
  EXPECT_EQ(types, 7U);

  const std::wstring root = data_root();
  if (under_wine()) {
    // Wine keeps no local groups (NetLocalGroupAdd succeeds, the name has no
    // SID) and no file security (owner and DACL are made up from the Unix
    // mode): the folders exist, their descriptors are checked below.
    for (const std::wstring& sub : norbeckd::win32::data_folders())
      EXPECT_NE(::GetFileAttributesW((root + L"\\" + sub).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0U)
          << narrow(sub);
    GTEST_SKIP() << "Wine keeps neither local groups nor the folders' owner and DACL";
  }
  LOCALGROUP_INFO_1* g = nullptr;
  ASSERT_EQ(::NetLocalGroupGetInfo(nullptr, L"Norbeck Users", 1, reinterpret_cast<BYTE**>(&g)),
            NERR_Success);
  ::NetApiBufferFree(g);
  // rfind with position 0 is a starts-with check. The group's SID differs between machines, so
  // only the S-1-5- at its start is matched.
  const std::string root_sddl = folder_sddl(root);
  EXPECT_EQ(root_sddl.rfind("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OI;0x1200a9;;;S-1-5-", 0),
            0U)
      << root_sddl;
  for (const std::wstring& sub : norbeckd::win32::data_folders()) {
    const std::string sddl = folder_sddl(root + L"\\" + sub);
    EXPECT_EQ(sddl.rfind("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 0), 0U)
        << narrow(sub) << ": " << sddl;
    // Among the data folders, only norbeckd.conf.d grants the group read access inherited by both
    // files and subfolders (OICI).
    const bool users_read = sddl.find("(A;OICI;0x1200a9;;;S-1-5-") != std::string::npos;
    EXPECT_EQ(users_read, sub == L"norbeckd.conf.d") << narrow(sub) << ": " << sddl;
  }
}

// The descriptors install gives the folders, as the system reads them.
TEST(Installer, FolderDescriptors) {
  // One call to data_folder_sddl: the folder (empty for the root), the group's SID (empty when
  // there is none), and the string the system gives back after converting it both ways.
  struct Case {
    std::wstring folder, users;
    std::string sddl;
  };
  const std::string admins = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // The root grants the group read with OI only, so subfolders do not inherit it. norbeckd.conf.d
  // grants it with OICI, the other folders grant it nothing, and an empty SID leaves only the
  // administrators' part.
  const std::vector<Case> cases = {
      {L"", L"S-1-5-21-1-2-3-1001", admins + "(A;OI;0x1200a9;;;S-1-5-21-1-2-3-1001)"},
      {L"norbeckd.conf.d", L"S-1-5-21-1-2-3-1001",
       admins + "(A;OICI;0x1200a9;;;S-1-5-21-1-2-3-1001)"},
      {L"hooks.d", L"S-1-5-21-1-2-3-1001", admins},
      {L"history", L"S-1-5-21-1-2-3-1001", admins},
      {L"metrics", L"S-1-5-21-1-2-3-1001", admins},
      {L"", L"", admins},
      {L"norbeckd.conf.d", L"", admins},
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring text = norbeckd::win32::data_folder_sddl(c.folder, c.users);
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        text.c_str(), SDDL_REVISION_1, &sd, nullptr))
        << narrow(text);
    LPWSTR back = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &back,
        nullptr));
    EXPECT_EQ(narrow(back), c.sddl) << narrow(c.folder);
    ::LocalFree(back);
    ::LocalFree(sd);
  }
}

// Runs after --uninstall: the service, its event source key and its registry record must be gone.
// Under Windows the group must be gone too.
TEST(UninstalledService, LeavesNothingItMade) {
  if (expect_state() != "uninstalled") GTEST_SKIP() << "run by scm-under-wine.sh after --uninstall";
  EXPECT_FALSE(query_service().exists);
  EXPECT_FALSE(key_exists(kSourceKey));
  EXPECT_FALSE(key_exists(L"SOFTWARE\\Norbeck"));
  LOCALGROUP_INFO_1* g = nullptr;
  if (!under_wine()) {
    EXPECT_NE(::NetLocalGroupGetInfo(nullptr, L"Norbeck Users", 1, reinterpret_cast<BYTE**>(&g)),
              NERR_Success);
  }
  const std::wstring root = data_root();
  // The configuration the user wrote stays, with its folder; the empty
  // folders the install made are gone.
  EXPECT_NE(::GetFileAttributesW((root + L"\\norbeckd.conf.d\\10-site.conf").c_str()),
            INVALID_FILE_ATTRIBUTES);
  // These folders are expected to be gone, while norbeckd.conf.d stays with the configuration the
  // user put in it.
  for (const wchar_t* gone : {L"\\hooks.d", L"\\history", L"\\metrics"})
    EXPECT_EQ(::GetFileAttributesW((root + gone).c_str()), INVALID_FILE_ATTRIBUTES) << narrow(gone);
}

}  // namespace
