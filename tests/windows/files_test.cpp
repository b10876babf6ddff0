// norbeckd's files on Windows, under Wine: the configuration with its
// drop-ins (the reader without libinih, UTF-8 paths), the platform's
// defaults and value checks, the checks of the directories the service
// trusts, and the atomic file writes of the history and the metrics.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "file_write.h"
#include "ini_file.h"
#include "platform_defaults.h"
#include "program_runner.h"
#include "trusted_path.h"
#include "win_text.h"

namespace {

using norbeck::daemon::win::narrow;
using norbeck::daemon::win::widen;

// A fresh directory under the temporary folder, with a non-ASCII name so
// that every path goes through the wide API; removed at the end.
class TempDir {
 public:
  // The name joins the process id and a counter shared by all instances, so two TempDirs alive at
  // once, as in the Hooks link test, get different directories. GetTempPathW's result ends in a
  // backslash, so the name is appended directly.
  TempDir() {
    wchar_t base[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, base);
    path_ = narrow(base) + "norbeck-files-\xC3\xBC-" + std::to_string(::GetCurrentProcessId()) +
            "-" + std::to_string(counter_++);
    ::CreateDirectoryW(widen(path_).c_str(), nullptr);
  }
  // Removes the whole tree, so tests need not clean up what they create inside it.
  ~TempDir() { remove(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Joins with one backslash and nothing else: dir / "none\\x.prom" names a file in a subdirectory
  // that need not exist.
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

  // CREATE_ALWAYS truncates an existing file. The ASSERT_NE, being in a helper, only returns from
  // write; the calling test goes on and fails later on what it expected.
  static void write(const std::string& path, const std::string& text) {
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD n = 0;
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    ::CloseHandle(h);
  }
  // Reads at most 4096 bytes in a single ReadFile, enough for the short files here. "<missing>"
  // stands for a file that cannot be opened, so a comparison with expected text fails visibly.
  static std::string read(const std::string& path) {
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out(4096, '\0');
    DWORD n = 0;
    ::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
    ::CloseHandle(h);
    out.resize(n);
    return out;
  }
  // Names come in the order FindFirstFileW and FindNextFileW give them, without "." and "..". The
  // result is empty when the directory cannot be listed.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    WIN32_FIND_DATAW f{};
    HANDLE h = ::FindFirstFileW(widen(dir + "\\*").c_str(), &f);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
      const std::string n = narrow(f.cFileName);
      if (n != "." && n != "..") out.push_back(n);
    } while (::FindNextFileW(h, &f));
    ::FindClose(h);
    return out;
  }

 private:
  // Recurses only into real directories. A directory that is a reparse point is removed as an
  // entry by RemoveDirectoryW, so removal does not follow a link such as dirlink into its target.
  static void remove(const std::string& path) {
    for (const std::string& n : names(path)) {
      const std::wstring p = widen(path + "\\" + n);
      const DWORD a = ::GetFileAttributesW(p.c_str());
      if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0 && (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        remove(path + "\\" + n);
      } else if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::RemoveDirectoryW(p.c_str());
      } else {
        ::DeleteFileW(p.c_str());
      }
    }
    ::RemoveDirectoryW(widen(path).c_str());
  }
  // Only grows, so no directory name is reused within one run.
  static inline int counter_ = 0;
  std::string path_;
};

// Takes every key but "Bad" and records where each value came from.
struct Recorder {
  std::vector<std::string> seen;  // "file-name:line [Section] Key=value"
  // The handler captures this, so the Recorder must outlive the read. Returning "" accepts an
  // entry; any other text refuses it and becomes the end of the reader's error, as "[D] Bad: '1'
  // refused" in ErrorsNameTheFileAndLine shows.
  norbeck::daemon::IniHandler handler() {
    return [this](const norbeck::daemon::IniEntry& e) -> std::string {
      // Keeps the part after the last backslash: "...\\norbeckd.conf.d\\20-b.conf" gives
      // "20-b.conf". With no backslash, find_last_of gives npos, and npos + 1 wraps to 0, keeping
      // the whole name.
      seen.push_back(e.file.substr(e.file.find_last_of('\\') + 1) + ":" + std::to_string(e.line) +
                     " [" + e.section + "] " + e.key + "=" + e.value);
      return e.key == "Bad" ? "'" + e.value + "' refused" : "";
    };
  }
};

TEST(Configuration, MainFileThenDropInsInNameOrder) {
  TempDir dir;
  const std::string conf = dir / "norbeckd.conf";
  TempDir::write(conf, "\xEF\xBB\xBF[Device]\r\nPort = COM7 ; the MCU\r\n");
  ::CreateDirectoryW(widen(conf + ".d").c_str(), nullptr);
  TempDir::write(conf + ".d\\20-b.conf", "[Device]\nPort=COM9\n  COM10\n");
  // Written after 20-b but expected before it: drop-ins are read in name order, not creation
  // order.
  TempDir::write(conf + ".d\\10-a.conf", "[Hooks]\nDirectory=C:\\h\n");
  // The upper-case ".CONF" extension is still read.
  TempDir::write(conf + ".d\\30-C.CONF", "[Clock]\nSyncMCU=no\n");
  TempDir::write(conf + ".d\\.hidden.conf", "[X]\nY=1\n");  // as glob: not read
  TempDir::write(conf + ".d\\notes.txt", "not INI\n");
  Recorder r;
  std::string error;
  ASSERT_TRUE(norbeck::daemon::read_ini_with_drop_ins(conf, true, r.handler(), error)) << error;
  // The main file comes first, then 10-a, 20-b and 30-C; neither .hidden.conf nor notes.txt
  // appears.
  EXPECT_EQ(r.seen, (std::vector<std::string>{
                        "norbeckd.conf:2 [Device] Port=COM7", "10-a.conf:2 [Hooks] Directory=C:\\h",
                        "20-b.conf:2 [Device] Port=COM9", "20-b.conf:3 [Device] Port=COM10",
                        "30-C.CONF:2 [Clock] SyncMCU=no"}));
}

TEST(Configuration, ErrorsNameTheFileAndLine) {
  TempDir dir;
  const std::string conf = dir / "norbeckd.conf";
  std::string error;
  Recorder r;
  // Missing: an error only when it must exist.
  EXPECT_TRUE(norbeck::daemon::read_ini_file(conf, false, r.handler(), error)) << error;
  // With true, the same missing file is an error, and the message begins with the path.
  EXPECT_FALSE(norbeck::daemon::read_ini_file(conf, true, r.handler(), error));
  // rfind(prefix, 0) == 0 tests that error starts with the prefix; the rest is the system's reason
  // and is not compared.
  EXPECT_EQ(error.rfind(conf + ": cannot read: ", 0), 0U) << error;

  TempDir::write(conf, "[D]\nBad=1\nno separator\nK=" + std::string(198, 'v') + "\n");
  EXPECT_FALSE(norbeck::daemon::read_ini_file(conf, true, r.handler(), error));
  EXPECT_EQ(error, conf + ":2: [D] Bad: '1' refused");
  TempDir::write(conf, "[D]\nK=" + std::string(197, 'v') + "\nno separator\n");
  EXPECT_FALSE(norbeck::daemon::read_ini_file(conf, true, r.handler(), error));
  EXPECT_EQ(error, conf + ":2: line longer than 198 characters");

  // A drop-in that is a directory fails to read, and stops the reading.
  TempDir::write(conf, "[D]\nK=1\n");
  ::CreateDirectoryW(widen(conf + ".d").c_str(), nullptr);
  ::CreateDirectoryW(widen(conf + ".d\\50-dir.conf").c_str(), nullptr);
  // The main file reads fine; the directory named like a drop-in ends the whole read with an error
  // naming it.
  EXPECT_FALSE(norbeck::daemon::read_ini_with_drop_ins(conf, true, r.handler(), error));
  EXPECT_EQ(error, conf + ".d\\50-dir.conf: cannot read: Is a directory");
}

TEST(Defaults, UnderProgramDataAndTakenByTheirOwnChecks) {
  const norbeckd::PlatformDefaults& d = norbeckd::platform_defaults();
  wchar_t env[MAX_PATH] = {};
  // The expected paths are built from the same ProgramData variable, so the test holds wherever
  // that folder is.
  ASSERT_GT(::GetEnvironmentVariableW(L"ProgramData", env, MAX_PATH), 0U);
  const std::string base = narrow(env) + "\\Norbeck\\";
  EXPECT_EQ(d.config_path, base + "norbeckd.conf");
  EXPECT_EQ(d.hook_directory, base + "hooks.d");
  EXPECT_EQ(d.history_path, base + "history\\history.jsonl");
  EXPECT_EQ(d.metrics_directory, base + "metrics");
  EXPECT_EQ(d.port, "COM5");
  EXPECT_EQ(d.socket_path, "\\\\.\\pipe\\norbeck");
  EXPECT_EQ(d.control_path, "\\\\.\\pipe\\norbeck-control");
  EXPECT_EQ(d.group, "Norbeck Users");
  EXPECT_EQ(d.admin_group, "Administrators");
  EXPECT_EQ(d.command, "");
  EXPECT_TRUE(norbeckd::builtin_poweroff());

  struct Case {
    norbeckd::StringType type;
    std::string value;
    std::string why;  // "" when taken
  };
  // Each default must pass its own check, and the other cases mark the edges. COM0 and COM256 fall
  // outside COM1 to COM255. A pipe needs a name after \\.\pipe\. UNC and "D:/" paths count as
  // absolute, while drive-relative "C:hooks.d" and root-relative "\hooks.d" do not. An empty
  // metrics file means none.
  const std::vector<Case> cases = {
      {norbeckd::device_path_value(), d.port, ""},
      {norbeckd::device_path_value(), "COM255", ""},
      {norbeckd::device_path_value(), "\\\\.\\COM12", ""},
      {norbeckd::device_path_value(), "COM0",
       "'COM0' is neither a COM port (COM1 to COM255) nor a device name (\\\\.\\NAME)"},
      {norbeckd::device_path_value(), "COM256",
       "'COM256' is neither a COM port (COM1 to COM255) nor a device name (\\\\.\\NAME)"},
      {norbeckd::device_path_value(), "/dev/ttyS4",
       "'/dev/ttyS4' is neither a COM port (COM1 to COM255) nor a device name (\\\\.\\NAME)"},
      {norbeckd::endpoint_value(), d.socket_path, ""},
      {norbeckd::endpoint_value(), d.control_path, ""},
      {norbeckd::endpoint_value(), "\\\\.\\pipe\\",
       "'\\\\.\\pipe\\' is not a pipe name (\\\\.\\pipe\\NAME)"},
      {norbeckd::endpoint_value(), "/run/norbeck/norbeckd.sock",
       "'/run/norbeck/norbeckd.sock' is not a pipe name (\\\\.\\pipe\\NAME)"},
      {norbeckd::group_value(), d.group, ""},
      {norbeckd::group_value(), d.admin_group, ""},
      {norbeckd::group_value(), "a\\b", "'a\\b' is not a group name"},
      {norbeckd::group_value(), " . ", "' . ' is not a group name"},
      {norbeckd::absolute_path_value(), d.hook_directory, ""},
      {norbeckd::absolute_path_value(), d.history_path, ""},
      {norbeckd::absolute_path_value(), "\\\\server\\share\\h", ""},
      {norbeckd::absolute_path_value(), "D:/norbeck/hooks.d", ""},
      {norbeckd::absolute_path_value(), "hooks.d", "'hooks.d' is not an absolute path"},
      {norbeckd::absolute_path_value(), "C:hooks.d", "'C:hooks.d' is not an absolute path"},
      {norbeckd::absolute_path_value(), "\\hooks.d", "'\\hooks.d' is not an absolute path"},
      {norbeckd::metrics_file_value(), "", ""},
      {norbeckd::metrics_file_value(), d.metrics_directory + "\\norbeckd.prom", ""},
      {norbeckd::metrics_file_value(), d.metrics_directory + "\\",
       "'" + d.metrics_directory + "\\' is not an absolute file name (empty: no metrics file)"},
  };
  for (const Case& c : cases) {
    // "untouched" catches a parse that writes its output even when it refuses the value.
    std::string out = "untouched";
    EXPECT_EQ(c.type.parse(c.value, out), c.why) << c.value;
    // On success out holds the value exactly as given; on refusal it must still read "untouched".
    EXPECT_EQ(out, c.why.empty() ? c.value : "untouched") << c.value;
  }
}

// Gives `path` an access list of SYSTEM, Administrators and this account
// with full control, plus `extra` (an SDDL ACE string) when not empty.
void set_acl(const std::string& path, const std::string& extra) {
  // "D:P" protects the list, so nothing is inherited from the temporary folder and only these
  // entries, plus extra, decide access. OICI passes them on to anything created inside.
  const std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)" + extra;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // As in TempDir::write, a failed assertion here returns from set_acl only.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wide = widen(path);
  // PROTECTED_DACL_SECURITY_INFORMATION keeps the parent's inheritable entries from being added
  // back. The call takes a non-const name, hence wide.data().
  const DWORD rc = ::SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
}

TEST(PathChecks, DirectoryWritableByOthersIsRefusedWithItsFix) {
  TempDir dir;
  const std::string hooks = dir / "hooks.d";
  ASSERT_TRUE(::CreateDirectoryW(widen(hooks).c_str(), nullptr));
  set_acl(hooks, "");
  std::string problem;
  // Starts true, so the EXPECT_FALSE below proves the call cleared it.
  bool missing = true;
  norbeckd::win::TrustedDirectory held =
      norbeckd::win::open_trusted_directory(hooks, problem, missing);
  EXPECT_TRUE(held) << problem;
  EXPECT_FALSE(missing);
  // Held: it cannot be renamed away and replaced.
  EXPECT_FALSE(::MoveFileExW(widen(hooks).c_str(), widen(dir / "moved").c_str(), 0));
  // Closes the held handle before the access list is changed and the directory is opened again.
  held = {};

  // Everyone may write: refused, naming the path, who and the icacls fix.
  set_acl(hooks, "(A;;FW;;;WD)");
  held = norbeckd::win::open_trusted_directory(hooks, problem, missing);
  EXPECT_FALSE(held);
  // Three parts are checked: the path, the Everyone SID S-1-1-0, and an icacls command that
  // removes its grant.
  EXPECT_NE(problem.find(hooks + " grants "), std::string::npos) << problem;
  EXPECT_NE(problem.find("(S-1-1-0) the right to change it"), std::string::npos) << problem;
  EXPECT_NE(problem.find("icacls \"" + hooks + "\" /remove:g *S-1-1-0"), std::string::npos)
      << problem;

  // Missing.
  held = norbeckd::win::open_trusted_directory(dir / "none", problem, missing);
  EXPECT_FALSE(held);
  // missing tells an absent directory from a refused one; the message starts with the path.
  EXPECT_TRUE(missing);
  EXPECT_EQ(problem.rfind(dir / "none" + " cannot be opened: ", 0), 0U) << problem;
}

// A link made by CreateSymbolicLinkW in `dir`; Wine 8 makes none (the call
// succeeds and nothing is there), so under Wine the links come from the
// driver script (files-under-wine.sh), made on the Unix side in the
// directory NORBECK_WINE_LINKS names: dirlink -> real (a directory with
// sub\), hooks.d\30-link.cmd -> ../real.cmd.  "" when there is neither.
std::string links_base(const TempDir& dir) {
  ::CreateDirectoryW(widen(dir / "real").c_str(), nullptr);
  ::CreateDirectoryW(widen(dir / "real\\sub").c_str(), nullptr);
  ::CreateDirectoryW(widen(dir / "hooks.d").c_str(), nullptr);
  TempDir::write(dir / "real.cmd", "@echo off\r\n");
  ::CreateSymbolicLinkW(widen(dir / "dirlink").c_str(), widen(dir / "real").c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY);
  ::CreateSymbolicLinkW(widen(dir / "hooks.d\\30-link.cmd").c_str(),
                        widen(dir / "real.cmd").c_str(), 0);
  // The links made here are used only when both are visible; otherwise the directory prepared
  // outside is used.
  if (::GetFileAttributesW(widen(dir / "dirlink").c_str()) != INVALID_FILE_ATTRIBUTES &&
      ::GetFileAttributesW(widen(dir / "hooks.d\\30-link.cmd").c_str()) != INVALID_FILE_ATTRIBUTES)
    return dir.path();
  wchar_t env[MAX_PATH] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"NORBECK_WINE_LINKS", env, MAX_PATH);
  // GetEnvironmentVariableW returns 0 when the variable is unset, and the size it needs (at least
  // MAX_PATH) when the value does not fit; both give "".
  return n > 0 && n < MAX_PATH ? narrow(env) : "";
}

// Refused as a link: Windows sees the reparse point, Wine the other name
// the handle leads to.
bool refused_as_link(const std::string& problem, const std::string& path) {
  // Either message counts, each as a prefix starting with the refused path.
  return problem.rfind(path + " is a reparse point (a symbolic link or a junction)", 0) == 0 ||
         problem.rfind(path + " leads to ", 0) == 0;
}

TEST(PathChecks, LinkToADirectoryIsRefused) {
  TempDir dir;
  const std::string base = links_base(dir);
  if (base.empty()) GTEST_SKIP() << "no symbolic links here and none given (NORBECK_WINE_LINKS)";
  // The targets get the restricted list, so a refusal below can come only from the link itself.
  set_acl(base + "\\real", "");
  set_acl(base + "\\real\\sub", "");
  std::string problem;
  bool missing = false;
  // The real path to sub passes, which shows the later refusals are about the way through dirlink.
  ASSERT_TRUE(norbeckd::win::open_trusted_directory(base + "\\real\\sub", problem, missing))
      << problem;
  EXPECT_FALSE(norbeckd::win::open_trusted_directory(base + "\\dirlink", problem, missing));
  EXPECT_TRUE(refused_as_link(problem, base + "\\dirlink")) << problem;
  // On the way to a directory too.
  EXPECT_FALSE(norbeckd::win::open_trusted_directory(base + "\\dirlink\\sub", problem, missing));
  // Either component may be reported, the link or the full path.
  EXPECT_TRUE(refused_as_link(problem, base + "\\dirlink") ||
              refused_as_link(problem, base + "\\dirlink\\sub"))
      << problem;
}

TEST(FileWrite, ReplacesAtomicallyAndLeavesNoTemporary) {
  TempDir dir;
  const std::string history = dir / "history.jsonl";
  std::string error;
  ASSERT_TRUE(norbeckd::win::replace_file(history, "first\n", error)) << error;
  // The second write replaces an existing file.
  ASSERT_TRUE(norbeckd::win::replace_file(history, "second\n", error)) << error;
  EXPECT_EQ(TempDir::read(history), "second\n");
  // Only the target remains: no temporary file is left after the rename.
  EXPECT_EQ(TempDir::names(dir.path()), std::vector<std::string>{"history.jsonl"});

  // A directory at the name: not replaced, nothing left behind, the same
  // message for the same cause.
  ASSERT_TRUE(::CreateDirectoryW(widen(dir / "taken").c_str(), nullptr));
  // The rename cannot replace a directory, so the write fails at that step.
  EXPECT_FALSE(norbeckd::win::replace_file(dir / "taken", "x\n", error));
  EXPECT_EQ(error.rfind("cannot rename the temporary file to " + dir / "taken" + ": ", 0), 0U)
      << error;
  // Two entries, history.jsonl and taken: the temporary file was removed after the failed rename.
  EXPECT_EQ(TempDir::names(dir.path()).size(), 2U);
  // No directory: the step and the directory named.
  EXPECT_FALSE(norbeckd::win::replace_file(dir / "none\\x.prom", "x\n", error));
  // The message names the directory with its trailing backslash, "...\\none\\".
  EXPECT_EQ(error.rfind("cannot create a temporary file in " + dir / "none\\: ", 0), 0U) << error;
}

TEST(FileWrite, CreateNewNeverOpensWhatIsThere) {
  TempDir dir;
  const std::string mark = dir / "history.jsonl.seq";
  std::string error;
  ASSERT_TRUE(norbeckd::win::create_new_file(mark, "1\n", error)) << error;
  // A second create on an existing name fails and leaves the first content, "1\n", in place.
  EXPECT_FALSE(norbeckd::win::create_new_file(mark, "2\n", error));
  EXPECT_EQ(error.rfind("cannot create " + mark + ": ", 0), 0U) << error;
  EXPECT_EQ(TempDir::read(mark), "1\n");
}

// What a started program wrote and how it ended: reads its output pipe
// until the program's end closes it, as the service's loop does.
struct Ended {
  std::string output;
  DWORD exit_code = 0;
};
// Reads the output handle with overlapped reads and a manual-reset event, reset before each read.
// The loop ends when a read fails, as it does on a pipe once every writer has closed its end. It
// then waits up to 30 s for the process and takes its exit code.
Ended collect(norbeckd::win::StartedProgram& p) {
  Ended e;
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    ::ResetEvent(ov.hEvent);
    // With an OVERLAPPED given, ReadFile gets no byte count. ERROR_IO_PENDING is the normal start
    // of a read; any other failure ends the loop.
    if (!::ReadFile(p.output.get(), buffer, sizeof buffer, nullptr, &ov) &&
        ::GetLastError() != ERROR_IO_PENDING)
      break;
    // TRUE waits for the read to finish; its failure, such as a broken pipe, also ends the loop.
    if (!::GetOverlappedResult(p.output.get(), &ov, &got, TRUE)) break;
    e.output.append(buffer, got);
  }
  ::CloseHandle(ov.hEvent);
  ::WaitForSingleObject(p.process.get(), 30000);
  ::GetExitCodeProcess(p.process.get(), &e.exit_code);
  return e;
}

class Hooks : public ::testing::Test {
 protected:
  // Each test gets a hooks.d with the restricted access list, held open as a trusted directory for
  // the whole test.
  void SetUp() override {
    ASSERT_TRUE(::CreateDirectoryW(widen(hooks_).c_str(), nullptr));
    set_acl(hooks_, "");
    bool missing = false;
    directory_ = norbeckd::win::open_trusted_directory(hooks_, problem_, missing);
    ASSERT_TRUE(directory_) << problem_;
  }
  // The file gets the same restricted list, so a later refusal can come only from what the test
  // itself changes.
  std::string add(const std::string& name, const std::string& text) {
    TempDir::write(hooks_ + "\\" + name, text);
    set_acl(hooks_ + "\\" + name, "");
    return hooks_ + "\\" + name;
  }
  // Declaration order matters. dir_ is built before hooks_ is computed from it, and directory_ is
  // destroyed before dir_, so the hold is released before TempDir removes the tree.
  TempDir dir_;
  const std::string hooks_ = dir_ / "hooks.d";
  norbeckd::win::TrustedDirectory directory_;
  std::string problem_;
};

TEST_F(Hooks, BatchFileSeesTheEnvironmentAndItsOutputIsCaptured) {
  const std::string path =
      add("10-log.cmd",
          "@echo off\r\necho event=%NORBECK_EVENT% hook=%NORBECK_HOOK% "
          "arg=%~1 home=%USERPROFILE%.\r\necho to stderr 1>&2\r\nexit /b 3\r\n");
  norbeck::daemon::win::Handle file =
      norbeckd::win::open_trusted_file(hooks_, "10-log.cmd", problem_);
  ASSERT_TRUE(file) << problem_;
  // Held: the name cannot be given another file.
  const std::string other = add("other.cmd", "@echo off\r\necho replaced\r\n");
  // Even with MOVEFILE_REPLACE_EXISTING, the move over the held name fails.
  EXPECT_FALSE(::MoveFileExW(widen(other).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING));
  norbeckd::win::StartedProgram p;
  std::string error;
  ASSERT_TRUE(norbeckd::win::start_program(
      path, {"shutdown"}, {"NORBECK_EVENT=shutdown", "NORBECK_HOOK=10-log.cmd"}, p, error))
      << error;
  const Ended e = collect(p);
  // %~1 is the first argument without quotes. The expected "home=." requires USERPROFILE to expand
  // to nothing in the hook's environment.
  EXPECT_NE(e.output.find("event=shutdown hook=10-log.cmd arg=shutdown home=."), std::string::npos)
      << e.output;
  // Standard error arrives on the same output.
  EXPECT_NE(e.output.find("to stderr"), std::string::npos) << e.output;
  // exit /b 3 gives the exit code 3.
  EXPECT_EQ(e.exit_code, 3U);
}

TEST_F(Hooks, ProgramRunsFromItsCheckedPath) {
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0U);
  const std::string path = hooks_ + "\\05-host.exe";
  ASSERT_TRUE(
      ::CopyFileW((std::wstring(system) + L"\\hostname.exe").c_str(), widen(path).c_str(), TRUE));
  set_acl(path, "");
  norbeck::daemon::win::Handle file =
      norbeckd::win::open_trusted_file(hooks_, "05-host.exe", problem_);
  ASSERT_TRUE(file) << problem_;
  norbeckd::win::StartedProgram p;
  std::string error;
  ASSERT_TRUE(norbeckd::win::start_program(path, {}, {"NORBECK_EVENT=alarm"}, p, error)) << error;
  const Ended e = collect(p);
  EXPECT_EQ(e.exit_code, 0U);
  // hostname.exe prints the host name, so some output is expected.
  EXPECT_FALSE(e.output.empty());
}

TEST_F(Hooks, OverItsTimeLimitTheHookDiesWithItsChildren) {
  const std::string path =
      add("20-slow.cmd",
          "@echo off\r\nstart \"\" /b cmd /c ping -n 120 127.0.0.1\r\nping -n 120 127.0.0.1\r\n");
  norbeck::daemon::win::Handle file =
      norbeckd::win::open_trusted_file(hooks_, "20-slow.cmd", problem_);
  ASSERT_TRUE(file) << problem_;
  norbeckd::win::StartedProgram p;
  std::string error;
  ASSERT_TRUE(norbeckd::win::start_program(path, {"shutdown"}, {}, p, error)) << error;
  // Until the hook and the child it started both run: more than two
  // processes in the job (cmd.exe, its ping, the child's cmd.exe and ping).
  struct {
    // The list type has room for one id; more follows it in memory, giving space for 64.
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[63];
  } ids{};
  // Polls for up to 300 × 100 ms = 30 s.
  for (int i = 0; i < 300; ++i) {
    ::QueryInformationJobObject(p.job.get(), JobObjectBasicProcessIdList, &ids, sizeof ids,
                                nullptr);
    if (ids.list.NumberOfProcessIdsInList >= 3) break;
    ::Sleep(100);
  }
  ASSERT_GE(ids.list.NumberOfProcessIdsInList, 3U);
  std::vector<norbeck::daemon::win::Handle> processes;
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
    // SYNCHRONIZE is enough to wait on a process. A process that has already ended gives a null
    // handle, which is skipped below.
    processes.emplace_back(
        ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(ids.list.ProcessIdList[i])));
  }
  // The time limit: the job ends, and every process in it.
  ASSERT_TRUE(::TerminateJobObject(p.job.get(), 1));
  for (const auto& h : processes) {
    if (h) {
      EXPECT_EQ(::WaitForSingleObject(h.get(), 30000), WAIT_OBJECT_0);
    }
  }
  // collect returns once the output has no writer left, which needs the child's processes to have
  // ended too.
  const Ended e = collect(p);
  EXPECT_EQ(e.exit_code, 1U);
}

TEST_F(Hooks, LinksOthersFilesAndUnknownKindsAreNotHooks) {
  std::string problem;
  TempDir links;
  const std::string base = links_base(links);
  if (base.empty()) {
    // ADD_FAILURE, unlike GTEST_SKIP, lets the checks below still run.
    ADD_FAILURE() << "no symbolic links here and none given (NORBECK_WINE_LINKS)";
  } else {
    set_acl(base + "\\hooks.d", "");
    set_acl(base + "\\real.cmd", "");
    // The link inside hooks.d is refused, while its target opened by its own name passes.
    EXPECT_FALSE(norbeckd::win::open_trusted_file(base + "\\hooks.d", "30-link.cmd", problem));
    EXPECT_TRUE(refused_as_link(problem, base + "\\hooks.d\\30-link.cmd")) << problem;
    EXPECT_TRUE(norbeckd::win::open_trusted_file(base, "real.cmd", problem)) << problem;
  }
  const std::string shared = add("40-shared.cmd", "@echo off\r\n");
  // Everyone: Wine keeps a file's access list as its Unix mode, where only
  // "others" can be given rights.
  set_acl(shared, "(A;;FW;;;WD)");
  // With write access for Everyone, the file is refused with the same kind of message as a
  // directory.
  EXPECT_FALSE(norbeckd::win::open_trusted_file(hooks_, "40-shared.cmd", problem));
  EXPECT_NE(problem.find(shared + " grants "), std::string::npos) << problem;
  EXPECT_NE(problem.find("/remove:g *S-1-1-0"), std::string::npos) << problem;

  std::wstring application, line;
  EXPECT_FALSE(
      norbeckd::win::command_line(hooks_ + "\\50-notes.txt", {}, application, line, problem));
  EXPECT_NE(problem.find("is not a program Windows runs"), std::string::npos) << problem;
  // "&" in the name is refused; only the result is checked.
  EXPECT_FALSE(
      norbeckd::win::command_line(hooks_ + "\\60-a&b.cmd", {}, application, line, problem));
  // A .ps1 runs through PowerShell with these fixed switches before -File; the command is built
  // for a file the test never creates.
  EXPECT_TRUE(norbeckd::win::command_line("C:\\h\\x.ps1", {"alarm"}, application, line, problem));
  EXPECT_NE(
      line.find(L"-NoProfile -NonInteractive -ExecutionPolicy Bypass -File C:\\h\\x.ps1 alarm"),
      std::wstring::npos);
}

}  // namespace
