// What norbeckd and norbeck-mqtt share: the INI reader and the line its
// errors name, the drop-ins, the command line, and the signals that wait for
// a signalfd.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "ini_file.h"
#include "service_process.h"
#include "start_up.h"

namespace {

using norbeck::daemon::IniEntry;
using norbeck::testing::TempDir;

// Takes every key but "Bad" and records where each value came from.
struct Recorder {
  std::map<std::string, std::string> values;  // "Section.Key" -> value
  std::vector<std::string> places;            // "file:line"
  // The handler captures this, so the Recorder must outlive every read that uses it.
  norbeck::daemon::IniHandler handler() {
    return [this](const IniEntry& e) -> std::string {
      // The place is recorded before the key is checked, so refused lines appear in places too.
      places.push_back(e.file + ":" + std::to_string(e.line));
      if (e.key == "Bad") return "'" + e.value + "' refused";
      values[e.section + "." + e.key] = e.value;
      return "";
    };
  }
};

// The first bad line wins, whatever makes it bad; a refused value does not
// stop the reading.
TEST(IniFile, ErrorNamesTheFirstBadLine) {
  // 4 + 200 = 204 characters, past the 198-character limit the error names.
  const std::string overlong = "Key=" + std::string(200, 'x');
  const struct {
    const char* name;
    std::string text;
    std::string error;  // after "<file>:"
  } cases[] = {
      {"refused value", "[A]\nKey=1\nBad=2\n", "3: [A] Bad: '2' refused"},
      {"unparsable line", "[A]\njust words\nKey=1\n",
       "2: not a [Section] header or a Key=Value line"},
      {"overlong line", "[A]\n" + overlong + "\n", "2: line longer than 198 characters"},
      {"refused before unparsable", "[A]\nBad=1\nwords\n", "2: [A] Bad: '1' refused"},
      {"unparsable before refused", "[A]\nwords\nBad=1\n",
       "2: not a [Section] header or a Key=Value line"},
      {"overlong before refused", "[A]\n" + overlong + "\nBad=1\n",
       "2: line longer than 198 characters"},
      {"refused before overlong", "[A]\nBad=1\n" + overlong + "\n", "2: [A] Bad: '1' refused"},
      {"key outside a section", "Key=1\nBad=2\n", "2: [] Bad: '2' refused"},
  };
  // Each case rewrites the same a.conf, and every case uses a new Recorder.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "a.conf";
    TempDir::write_file(path, c.text);
    Recorder r;
    std::string error;
    // The second argument requires the file to exist. Any bad line makes the read return false.
    EXPECT_FALSE(norbeck::daemon::read_ini_file(path, true, r.handler(), error));
    EXPECT_EQ(error, path + ":" + c.error);
  }
}

TEST(IniFile, EntriesNameTheirFileAndLine) {
  TempDir dir;
  const std::string path = dir / "a.conf";
  // Comment and blank lines never reach the handler, and spaces around '=' are trimmed, so "Key =
  // one" gives "one". Line numbers count from 1.
  TempDir::write_file(path, "# comment\n[A]\nKey = one\n\n[B]\nKey=two\nBad=3\nLast=4\n");
  Recorder r;
  std::string error;
  EXPECT_FALSE(norbeck::daemon::read_ini_file(path, true, r.handler(), error));
  // Every line reaches the handler, also after the refused one.
  EXPECT_EQ(r.places,
            (std::vector<std::string>{path + ":3", path + ":6", path + ":7", path + ":8"}));
  // The refused Bad is not stored, but Last after it still is.
  EXPECT_EQ(r.values, (std::map<std::string, std::string>{
                          {"A.Key", "one"}, {"B.Key", "two"}, {"B.Last", "4"}}));
}

TEST(IniFile, MissingFileIsAnErrorOnlyWhenItMustExist) {
  TempDir dir;
  Recorder r;
  std::string error;
  // With the file not required, a missing file reads as success and the error stays empty. When
  // the file is required, the error carries the system's message.
  EXPECT_TRUE(norbeck::daemon::read_ini_file(dir / "none.conf", false, r.handler(), error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(norbeck::daemon::read_ini_file(dir / "none.conf", true, r.handler(), error));
  EXPECT_EQ(error, dir / "none.conf" + ": cannot read: No such file or directory");
  // A directory is not an empty configuration.
  EXPECT_FALSE(norbeck::daemon::read_ini_with_drop_ins(dir.path(), false, r.handler(), error));
  EXPECT_EQ(error, dir.path() + ": cannot read: Is a directory");
}

// Drop-ins live in "<path>.d", only names ending in .conf count, and they are read in name order
// after the main file. Later values win: main, then 10-a, then 20-b leave Key=b and Other=a.
TEST(IniFile, DropInsFollowInNameOrderAndStopAtTheFirstError) {
  TempDir dir;
  const std::string path = dir / "main.conf";
  ASSERT_EQ(::mkdir((path + ".d").c_str(), 0755), 0);
  TempDir::write_file(path, "[A]\nKey=main\nOther=main\n");
  TempDir::write_file(path + ".d/20-b.conf", "[A]\nKey=b\n");
  TempDir::write_file(path + ".d/10-a.conf", "[A]\nKey=a\nOther=a\n");
  TempDir::write_file(path + ".d/30-c.txt", "[A]\nKey=not a drop-in\n");
  Recorder r;
  std::string error;
  ASSERT_TRUE(norbeck::daemon::read_ini_with_drop_ins(path, true, r.handler(), error)) << error;
  EXPECT_EQ(r.values["A.Key"], "b");
  EXPECT_EQ(r.values["A.Other"], "a");
  EXPECT_EQ(norbeck::daemon::drop_in_files(path),
            (std::vector<std::string>{path + ".d/10-a.conf", path + ".d/20-b.conf"}));

  // The error names the drop-in; the files after it are not read.
  TempDir::write_file(path + ".d/15-bad.conf", "[A]\nBad=x\n");
  Recorder r2;
  EXPECT_FALSE(norbeck::daemon::read_ini_with_drop_ins(path, true, r2.handler(), error));
  EXPECT_EQ(error, path + ".d/15-bad.conf:2: [A] Bad: 'x' refused");
  EXPECT_EQ(r2.values["A.Key"], "a");

  // Without the main file the drop-ins are still read.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::unlink((path + ".d/15-bad.conf").c_str()), 0);
  Recorder r3;
  EXPECT_TRUE(norbeck::daemon::read_ini_with_drop_ins(path, false, r3.handler(), error)) << error;
  EXPECT_EQ(r3.values["A.Key"], "b");
}

TEST(IniFile, YesNo) {
  for (const char* yes : {"yes", "YES", "true", "On", "1"}) {
    bool b = false;
    // Matching ignores case, and several spellings count as each answer.
    EXPECT_TRUE(norbeck::daemon::parse_yes_no(yes, b) && b) << yes;
  }
  for (const char* no : {"no", "False", "OFF", "0"}) {
    bool b = true;
    EXPECT_TRUE(norbeck::daemon::parse_yes_no(no, b) && !b) << no;
  }
  for (const char* neither : {"", "y", "2", "yes "}) {
    bool b = true;
    EXPECT_FALSE(norbeck::daemon::parse_yes_no(neither, b)) << neither;
    // A refused text leaves b as it was.
    EXPECT_TRUE(b);
  }
}

// ---- Command line ---------------------------------------------------------

struct Parsed {
  int status = -1;  // -1: go on
  std::string out, err;
  std::string config;
  bool config_given = false, check = false, foreground = false;
  norbeck::daemon::LogTarget target = norbeck::daemon::LogTarget::kAuto;
  std::string socket;
};

// A program with the shared options, a flag and a checked value of its own.
Parsed parse(std::vector<std::string> args) {
  // Each call builds a new CommandLine with the shared options and these two program options.
  Parsed p;
  norbeck::daemon::CommandLine line("prog", "usage text\n", "/etc/prog.conf");
  line.add_flag("--foreground", p.foreground);
  // The callback returns false to refuse, and the line then prints the given message.
  line.add_value(
      "--socket",
      [&p](const std::string& v) {
        if (v.empty() || v[0] != '/') return false;
        p.socket = v;
        return true;
      },
      "--socket needs an absolute path");
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  // argv points into args, which was taken by value and lives until parse returns.
  for (std::string& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto status = line.parse(static_cast<int>(argv.size()), argv.data());
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  // An empty result means the program goes on; otherwise it holds the exit status.
  p.status = status ? *status : -1;
  p.config = line.config_path();
  p.config_given = line.config_given();
  p.check = line.check();
  p.target = line.log_target();
  return p;
}

TEST(CommandLine, ValuesFlagsAndTheirErrors) {
  using norbeck::daemon::LogTarget;
  const auto usage = [](const std::string& text) {
    // Every usage error goes to stderr as the message plus a line pointing to --help.
    return "prog: " + text + "\nTry 'prog --help'.\n";
  };
  {
    // With no arguments the constructor's default path is used, and config_given stays false.
    const Parsed p = parse({});
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(p.config, "/etc/prog.conf");
    EXPECT_FALSE(p.config_given || p.check || p.foreground);
  }
  {
    const Parsed p = parse({"--config", "/a.conf", "--check-config", "--log-target=journal",
                            "--foreground", "--socket=/run/s"});
    EXPECT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(p.config, "/a.conf");
    EXPECT_TRUE(p.config_given && p.check && p.foreground);
    EXPECT_EQ(p.target, LogTarget::kJournal);
    EXPECT_EQ(p.socket, "/run/s");
  }
  {
    // Each value option takes both "--opt value" and "--opt=value", and a relative config path is
    // kept as given.
    const Parsed p = parse({"--config=rel.conf", "--log-target", "stderr", "--socket", "/s"});
    EXPECT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(p.config, "rel.conf");
    EXPECT_EQ(p.target, LogTarget::kStderr);
    EXPECT_EQ(p.socket, "/s");
  }
  const struct {
    std::vector<std::string> args;
    std::string err;
  } errors[] = {
      {{"--config"}, usage("--config needs a file name")},
      {{"--config="}, usage("--config needs a file name")},
      // An argument that starts with an option's name is that option.
      {{"--configfile"}, usage("--config needs a file name")},
      {{"--socket", "relative"}, usage("--socket needs an absolute path")},
      {{"--socket"}, usage("--socket needs an absolute path")},
      {{"--log-target=syslog"}, usage("--log-target takes auto, journal or stderr")},
      {{"--log-target"}, usage("--log-target takes auto, journal or stderr")},
      {{"--verbose"}, usage("unknown argument '--verbose'")},
      {{"--foreground=yes"}, usage("unknown argument '--foreground=yes'")},
      {{"/etc/prog.conf"}, usage("unknown argument '/etc/prog.conf'")},
      // The first bad argument ends the reading.
      {{"--check-config", "-x", "--help"}, usage("unknown argument '-x'")},
  };
  for (const auto& e : errors) {
    const Parsed p = parse(e.args);
    SCOPED_TRACE(e.args.front());
    // A usage error exits with status 2 and writes nothing to stdout.
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err, e.err);
    EXPECT_EQ(p.out, "");
  }
}

TEST(CommandLine, HelpAndVersionEndTheRun) {
  for (const char* help : {"--help", "-h"}) {
    // The --bogus before --help ends the reading with status 2 before --help is seen.
    const Parsed p = parse({"--bogus=after", help});
    // An unknown argument before --help is still an error.
    EXPECT_EQ(p.status, 2);
    // Here --help comes before --bogus, so it ends the reading with status 0 and prints the usage
    // text on stdout.
    const Parsed q = parse({"--check-config", help, "--bogus"});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out, "usage text\n");
    EXPECT_EQ(q.err, "");
  }
  const Parsed v = parse({"--version"});
  EXPECT_EQ(v.status, 0);
  // The version line starts with the program name and a space.
  EXPECT_EQ(v.out.rfind("prog ", 0), 0u) << v.out;
  EXPECT_EQ(v.out.back(), '\n');
}

TEST(CommandLine, FailReportsOnStandardErrorOnlyWhenChecking) {
  for (const bool check : {false, true}) {
    norbeck::daemon::CommandLine line("prog", "", "/etc/prog.conf");
    std::string arg0 = "prog", arg1 = "--check-config";
    char* argv[] = {arg0.data(), arg1.data()};
    // An argc of 1 hides the --check-config argument, so only the true pass reads it. parse
    // returns empty both ways, meaning the program goes on.
    ASSERT_FALSE(line.parse(check ? 2 : 1, argv));
    std::string logged;
    testing::internal::CaptureStderr();
    // When checking, the first text goes to stderr after the program name and the log callback is
    // not called. Otherwise only the callback gets the second text. Both ways return 1.
    const int status = line.fail("f:1: bad", "configuration error: f:1: bad",
                                 [&logged](const std::string& text) { logged = text; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, check ? "prog: f:1: bad\n" : "");
    EXPECT_EQ(logged, check ? "" : "configuration error: f:1: bad");
  }
}

// ---- Signals --------------------------------------------------------------

TEST(Signals, BlockedSignalsWaitForTheSignalFd) {
  // The signal must be blocked before kill, or its default action would end the test program.
  ASSERT_TRUE(norbeck::daemon::block_signals({SIGUSR1}));
  const int fd = norbeck::daemon::open_signal_fd({SIGUSR1});
  ASSERT_GE(fd, 0);
  // Blocked: the signal waits instead of ending the test program.
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  signalfd_siginfo info{};
  // One signalfd_siginfo is read per pending signal.
  EXPECT_EQ(::read(fd, &info, sizeof info), static_cast<ssize_t>(sizeof info));
  EXPECT_EQ(info.ssi_signo, static_cast<unsigned>(SIGUSR1));
  // Non-blocking: nothing more to read.
  EXPECT_EQ(::read(fd, &info, sizeof info), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(fd);
}

}  // namespace
