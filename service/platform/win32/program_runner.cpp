/*
 * Starts a hook program on Windows and hands the caller what its loop needs to watch it.
 * command_line picks the runner from the file name's lowered extension and quotes each argument,
 * environment_block builds the sorted clean environment, and output_pipe makes the pipe for the
 * program's output. start_program uses all three in a set order: a kill-on-close job, the pipe,
 * NUL as input, inheritance limited to those two handles, then the process created suspended, put
 * in the job and only then resumed. The caller receives the process, job and pipe reader in
 * StartedProgram.
 */
#include "program_runner.h"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>

namespace norbeckd::win {
namespace {

using norbeck::daemon::win::error_text;
using norbeck::daemon::win::narrow;
using norbeck::daemon::win::widen;

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[MAX_PATH] = {};
  // An unset variable gives 0 and a too-long value gives n >= MAX_PATH (the size it would need);
  // both yield an empty string.
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

std::wstring system_root() {
  wchar_t buffer[MAX_PATH] = {};
  const UINT n = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  // Falls back to the SystemRoot variable, which is itself empty when unset or too long.
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : variable(L"SystemRoot");
}

// Returns the extension from the last dot, lowered in ASCII only, or "" when that dot lies before
// the last slash: "C:\h\Run.CMD" gives ".cmd", "C:\a.b\run" gives "".
std::string lower_end(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of("\\/");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string end = path.substr(dot);
  for (char& c : end)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return end;
}

// Text cmd.exe passes on as it is inside double quotes.
bool plain_for_cmd(const std::string& s) {
  // An empty string counts as plain.
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string("\"%^&|<>!()").find(c) != std::string::npos)
      return false;
  }
  return true;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quote(const std::wstring& arg) {
  // An argument with no whitespace or quote passes as it is; an empty one becomes "" so it is
  // still read as one argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  // Backslashes are held back until the next character shows whether they precede a quote: for
  // a\"b the output is "a\\\"b", and three backslashes before the quote read back as one backslash
  // and a literal quote.
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Together with the process id, this makes each pipe name unique.
std::atomic<unsigned> pipe_counter{0};

// An inbound pipe: the overlapped reading end for the service, the
// inheritable writing end for the program.
bool output_pipe(Handle& reader, Handle& writer, std::string& error) {
  const std::wstring name = L"\\\\.\\pipe\\norbeckd-output-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(pipe_counter.fetch_add(1));
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if a pipe of this name already exists. A
  // single instance means the CreateFileW below connects to this server end.
  reader.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096,
      0, nullptr));
  if (!reader) {
    error = "cannot create the output pipe: " + error_text(::GetLastError());
    return false;
  }
  // Only the writing end is inheritable; the reader is created without security attributes, so the
  // child never holds it.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  writer.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!writer) {
    error = "cannot open the output pipe: " + error_text(::GetLastError());
    // On failure neither handle stays open.
    reader.reset();
    return false;
  }
  return true;
}

}  // namespace

// The .exe and .ps1 lines use the escaped argument string; batch files build their own. With root
// C:\Windows, a.cmd and argument x, the line is C:\Windows\System32\cmd.exe /d /s /c ""C:\h\a.cmd"
// "x"".
bool command_line(const std::string& program, const std::vector<std::string>& args,
                  std::wstring& application, std::wstring& line, std::string& problem) {
  const std::string end = lower_end(program);
  const std::wstring root = system_root();
  std::wstring rest;
  for (const std::string& a : args) rest += L" " + quote(widen(a));
  if (end == ".exe") {
    application = widen(program);
    line = quote(application) + rest;
    return true;
  }
  if (end == ".cmd" || end == ".bat") {
    // Refused rather than quoted: cmd.exe still acts on characters such as % inside double quotes.
    bool plain = plain_for_cmd(program);
    for (const std::string& a : args) plain = plain && plain_for_cmd(a);
    if (!plain) {
      problem = program +
                " or its arguments hold a character cmd.exe would read (\" % ^ & | < > ! "
                "( ) or a control character); rename it";
      return false;
    }
    application = root + L"\\System32\\cmd.exe";
    // Plain quotes with no escaping work only because plain_for_cmd has already refused any double
    // quote.
    std::wstring inner = L"\"" + widen(program) + L"\"";
    for (const std::string& a : args) inner += L" \"" + widen(a) + L"\"";
    // /s: cmd.exe takes what is between the outer quotes as it is.
    line = quote(application) + L" /d /s /c \"" + inner + L"\"";
    return true;
  }
  if (end == ".ps1") {
    application = root + L"\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    line = quote(application) + L" -NoProfile -NonInteractive -ExecutionPolicy Bypass -File " +
           quote(widen(program)) + rest;
    return true;
  }
  problem = program +
            " is not a program Windows runs (.exe), a batch file (.cmd, .bat) or a "
            "PowerShell script (.ps1); rename it or remove it";
  return false;
}

std::wstring environment_block(const std::vector<std::string>& env) {
  const std::wstring root = system_root();
  // Sorted without regard to case, as Windows keeps an environment.
  auto less = [](const std::wstring& a, const std::wstring& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  };
  // Because the comparison ignores case, an entry "path=..." in env replaces the value of the
  // existing PATH key, and the key keeps its first spelling.
  std::map<std::wstring, std::wstring, decltype(less)> vars(less);
  vars[L"SystemRoot"] = root;
  vars[L"windir"] = root;
  vars[L"ComSpec"] = root + L"\\System32\\cmd.exe";
  vars[L"PATH"] = root + L"\\System32;" + root + L";" + root + L"\\System32\\Wbem;" + root +
                  L"\\System32\\WindowsPowerShell\\v1.0";
  // TEMP and TMP come from the service's own environment and only when set and shorter than
  // MAX_PATH.
  for (const wchar_t* name : {L"TEMP", L"TMP"}) {
    const std::wstring v = variable(name);
    if (!v.empty()) vars[name] = v;
  }
  for (const std::string& e : env) {
    const std::size_t eq = e.find('=');
    // Entries without '=' or with an empty name are skipped. An empty value is kept, and a later
    // duplicate overrides an earlier one.
    if (eq == std::string::npos || eq == 0) continue;
    vars[widen(e.substr(0, eq))] = widen(e.substr(eq + 1));
  }
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += name + L"=" + value;
    block += L'\0';
  }
  // Each entry ends in its own null, so this extra one ends the block with two nulls.
  block += L'\0';
  return block;
}

bool start_program(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, StartedProgram& out, std::string& error) {
  std::wstring application, line;
  if (!command_line(program, args, application, line, error)) return false;
  // Creating the job first means a failure later only has to close it.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job || !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                         sizeof limits)) {
    error = "cannot start " + program + ": no job object: " + error_text(::GetLastError());
    return false;
  }
  Handle reader, writer;
  if (!output_pipe(reader, writer, error)) {
    error = "cannot start " + program + ": " + error;
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  // Only these two handles are inherited.
  HANDLE inherited[2] = {input.get(), writer.get()};
  // This first call only reports the size the list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint8_t> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  const bool have_list = size > 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                         ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                     inherited, sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW si{};
  // If the list could not be built, the plain STARTUPINFO is used without
  // EXTENDED_STARTUPINFO_PRESENT. Inheritance then covers every inheritable handle of the service.
  si.StartupInfo.cb = have_list ? sizeof si : sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = writer.get();
  si.StartupInfo.hStdError = writer.get();
  si.lpAttributeList = have_list ? list : nullptr;
  std::wstring environment = environment_block(env);
  // A writable copy, because CreateProcessW may modify its command-line buffer.
  std::wstring command = line;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                      (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = ::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        flags, environment.data(), nullptr, &si.StartupInfo, &pi);
  // Saved before DeleteProcThreadAttributeList can overwrite the last error.
  const DWORD start_error = ::GetLastError();
  if (have_list) ::DeleteProcThreadAttributeList(list);
  if (!started) {
    error = "cannot start " + program + ": " + error_text(start_error);
    return false;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // The process joins the job while still suspended, so it cannot start a child outside the job
  // first. On failure it is terminated, and closing the job on return ends anything left.
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    error = "cannot start " + program +
            ": cannot put it in a job object: " + error_text(::GetLastError());
    ::TerminateProcess(process.get(), 1);
    return false;
  }
  ::ResumeThread(thread.get());
  // The locals input and writer close on return, leaving the child and its descendants as the only
  // holders of the write end. The reader then sees end-of-file once all of them have closed it.
  out.process = std::move(process);
  out.job = std::move(job);
  out.output = std::move(reader);
  out.pid = pi.dwProcessId;
  return true;
}

}  // namespace norbeckd::win
