// norbeck-mcu-sim as a program: started with fork/exec, driven through its
// standard input, checked on its standard output and on the line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_client.h"

#ifndef NORBECK_MCU_SIM_PATH
#  error "NORBECK_MCU_SIM_PATH must name the norbeck-mcu-sim program"
#endif

namespace norbeck::sim {
namespace {

using namespace testing;  // Bytes, frame, frame_with_lead, to_hex, LineClient
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// One running norbeck-mcu-sim with pipes on its standard streams.
class SimProcess {
 public:
  // Creates three close-on-exec pipes, forks, and in the child moves the pipe ends onto standard
  // input, output and error before running NORBECK_MCU_SIM_PATH with the given arguments. The
  // copies made by dup2 stay open across exec while the originals close, so the child holds no
  // stray write end of its own output pipe and the parent sees end of output once the program
  // ends.
  explicit SimProcess(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2");
    }
    // argv points into the strings of argv_s, so argv_s must outlive the exec. Both are built
    // before fork, so the child only calls dup2, execv and _exit.
    std::vector<std::string> argv_s = {NORBECK_MCU_SIM_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // In the child, _exit skips the test process's exit handlers and stdio flushing. Status 127
    // means execv failed.
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps only its own ends and has already closed the child's ends. Without that
    // close the output pipe would never report end of file.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  // Closes input first so that a program that stops at end of input can do so. pid_ is still
  // positive only if wait_exit never reaped the child, and then the child is killed and reaped.
  ~SimProcess() {
    close_input();
    if (pid_ > 0) {  // a test failed before the program ended: leave nothing behind
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Each descriptor is -1 if it was never opened.
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Appends the newline that the program's line reader expects. A short write fails the assertion,
  // and that ASSERT returns from send only, not from the calling test.
  void send(const std::string& line) {
    const std::string s = line + "\n";
    ASSERT_EQ(::write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

  // Setting in_ to -1 makes a second call, or the destructor, do nothing. Closing the pipe is how
  // the program sees end of its input.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output (without its newline); empty at end
  // of output or when the time-out passes.
  std::string line(milliseconds timeout = milliseconds(5000)) {
    // Bytes past the first newline stay in out_buf_ for the next call, so several lines that
    // arrive in one read are handed out one at a time.
    return read_line(out_, out_buf_, timeout);
  }
  std::string err_line(milliseconds timeout = milliseconds(5000)) {
    return read_line(err_, err_buf_, timeout);
  }

  // Sends a command and returns its result line.
  std::string command(const std::string& cmd) {
    // Expects the program to answer each command with exactly one line first. Commands such as log
    // print more lines, and the caller reads those with line().
    send(cmd);
    return line();
  }

  // Sends to pid_ as it stands, so it is meant to be called only while the program runs.
  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the program to end (its standard output closes), then reaps
  // it.  Returns the wait status, or -1 if it did not end in time.
  int wait_exit(milliseconds timeout = milliseconds(10000)) {
    // Keeps draining standard output into out_buf_ until read returns 0, so a program blocked on a
    // full pipe can still finish. unread_output then holds its last words. Only after that does it
    // reap the child with waitpid, which has no time-out. A time-out returns -1 and leaves pid_
    // set, so the destructor kills the child.
    const auto deadline = Clock::now() + timeout;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return -1;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) {
        out_buf_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A read cut short by a signal is retried. Any other error ends the loop as if output had
      // ended.
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    // Marks the child as reaped, so the destructor sends no SIGKILL to a reused pid.
    pid_ = -1;
    return status;
  }

  // Holds what line() has not yet consumed, including everything wait_exit drained after the last
  // read.
  const std::string& unread_output() const { return out_buf_; }

 private:
  // Serves a complete buffered line before it polls again. For example, a buffer holding
  // "ok\nnext" returns "ok" and keeps "next". At end of file, or when the deadline passes, it
  // returns an empty string and leaves any partial line in the buffer. An empty result therefore
  // cannot be told apart from an empty line. A failed read just loops until the deadline.
  static std::string read_line(int fd, std::string& buf, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {};
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0) return {};
      if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // -1 before fork and after a successful wait_exit.
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

// False on a wait_exit time-out (-1), on death by a signal, and on any non-zero exit code.
bool exited_ok(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A temporary directory, removed with whatever test files are left in it.
class TempDir {
 public:
  // Uses TMPDIR only if it is set and not empty. mkdtemp rewrites the XXXXXX in the template in
  // place, so the template becomes the path.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mcu-sim-test.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // Removes only the two names the tests use. unlink deletes a symlink itself, not its target.
    // rmdir fails without notice if anything else is left in the directory.
    for (const char* name : {"com5", "plain"}) ::unlink((path_ + "/" + name).c_str());
    ::rmdir(path_.c_str());
  }
  // Only builds the path; it creates nothing.
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// lstat does not follow symlinks, so a link whose target is gone still counts as existing. That
// matters after the simulator's pty has closed.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// readlink does not null-terminate, so the returned length sizes the string. A target longer than
// 256 bytes comes back cut short. A failure returns an empty string.
std::string link_target(const std::string& path) {
  char buf[256];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// The program's first output line is the slave pty path. Each event command writes one event frame
// to the line without being asked. "events x2 alarm 1 shutdown 0xF2" repeats the two-event list
// twice, so it reports 4 and sends alarm, shutdown, alarm, shutdown.
TEST(ProgramTest, ServesTheLineAndTakesCommands) {
  SimProcess p({});
  const std::string slave = p.line();
  ASSERT_EQ(slave.rfind("/dev/", 0), 0u) << slave;
  LineClient line(slave);

  EXPECT_EQ(p.command("event shutdown 1"), "ok event shutdown 1");
  EXPECT_EQ(to_hex(line.read_frame()), "F1 00 04 02 01 EE F2");
  EXPECT_EQ(p.command("event alarm 2"), "ok event alarm 2");
  EXPECT_EQ(to_hex(line.read_frame()), to_hex(frame(kClassEvent, 0x03, {0x02})));
  // Several events in one write, the list repeated, in the order given.
  EXPECT_EQ(p.command("events x2 alarm 1 shutdown 0xF2"), "ok events 4");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(to_hex(line.read_frame()), to_hex(frame(kClassEvent, 0x03, {0x01})));
    EXPECT_EQ(to_hex(line.read_frame()), to_hex(frame(kClassEvent, 0x02, {0xF2})));
  }

  // Default version is 5.
  EXPECT_EQ(to_hex(line.ask(frame(kClassQuery, 0x01))), "F1 00 02 01 05 32 F2");
  // Each set is read back with its query. For example, voltage 24150 is stored in 10 mV steps as
  // 2415 = 0x096F and sent low byte first as 6F 09.
  const struct {
    const char* command;
    std::uint8_t query;
    Bytes data;
  } sets[] = {
      {"set version 7", 0x01, {7}},
      {"set voltage 24150", 0x0B, {0x6F, 0x09}},
      {"set alarm 1 2 3", 0x13, {1, 2, 3}},
      {"set delay_option 0xB5", 0x11, {0xB5}},
      {"set mdi 5", 0x22, {5}},
      {"set sim_card 1", 0x2D, {1}},
      {"set ignition 0", 0x0A, {0}},
  };
  for (const auto& s : sets) {
    SCOPED_TRACE(s.command);
    EXPECT_EQ(p.command(s.command).rfind("ok set ", 0), 0u);
    EXPECT_EQ(to_hex(line.ask(frame(kClassQuery, s.query))),
              to_hex(frame(kClassQuery, s.query, s.data)));
  }
  // A control from the line shows in the state.
  EXPECT_EQ(to_hex(line.ask(frame(kClassControl, 0x09, {1, 26, 0}))),
            to_hex(frame(kClassControl, 0x09, {1})));
  // show reports voltage in its set units (24150), not the 10 mV steps used on the wire. The clock
  // reflects the control sent from the line just before.
  const std::string state = p.command("show");
  EXPECT_NE(state.find("version=7 "), std::string::npos) << state;
  EXPECT_NE(state.find("voltage=24150 "), std::string::npos) << state;
  EXPECT_NE(state.find("clock=01:26:00 "), std::string::npos) << state;

  EXPECT_EQ(p.command("quit"), "ok bye");
  EXPECT_TRUE(exited_ok(p.wait_exit()));
}

// Each bad line must get a reply starting "error: ". Both "x4097" and "x2049" with two events
// (4098 in all) go past 4096.
TEST(ProgramTest, BadCommandsAreReportedAndChangeNothing) {
  SimProcess p({});
  ASSERT_FALSE(p.line().empty());
  for (const char* bad : {"frobnicate",
                          "event reboot 1",
                          "event shutdown 256",
                          "set version 300",
                          "set nothing 1",
                          "set alarm 1 2",
                          "fault",
                          "fault delay",
                          "fault bogus",
                          "fault drop count 0",
                          "fault garbage zz",
                          "raw",
                          "events",
                          "events x2",
                          "events alarm",
                          "events alarm 1 shutdown",
                          "events reboot 1",
                          "events x0 alarm 1",
                          "events x4097 alarm 1",
                          "events x2049 alarm 1 alarm 2",
                          "events alarm 256"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(p.command(bad).rfind("error: ", 0), 0u);
  }
  const std::string state = p.command("show");
  // version=5 is the value at start-up, so the refused "set version 300" changed nothing. The quit
  // reply is not read here. wait_exit drains it.
  EXPECT_NE(state.find("version=5 "), std::string::npos) << state;
  p.send("quit");
  EXPECT_TRUE(exited_ok(p.wait_exit()));
}

// "fault drop" swallows the next reply, so the first frame read is the ignition query's answer
// (default 1), not the version reply.
TEST(ProgramTest, FaultsApplyToTheNextReplies) {
  SimProcess p({});
  LineClient line(p.line());
  const Bytes version = frame(kClassQuery, 0x01);
  const Bytes version_reply = frame(kClassQuery, 0x01, {5});

  EXPECT_EQ(p.command("fault drop"), "ok fault drop");
  line.write_bytes(version);  // dropped: the next frame answers the next query
  EXPECT_EQ(to_hex(line.ask(frame(kClassQuery, 0x0A))), to_hex(frame(kClassQuery, 0x0A, {1})));

  EXPECT_EQ(p.command("fault badcrc"), "ok fault badcrc");
  // The badcrc reply equals a normal frame built with a final 0xFF argument to frame_with_lead.
  EXPECT_EQ(to_hex(line.ask(version)),
            to_hex(testing::frame_with_lead(0, kClassQuery, 0x01, {5}, 0xFF)));

  EXPECT_EQ(p.command("fault result 2"), "ok fault result 2");
  EXPECT_EQ(to_hex(line.ask(frame(kClassControl, 0x16, {1}))),
            to_hex(frame(kClassControl, 0x16, {2})));
  // The control was answered with result 2, and show confirms that wifi stayed 0.
  EXPECT_NE(p.command("show").find("wifi=0 "), std::string::npos);

  // Only replies to command 0x01 are delayed. The ignition query sent after it is answered first,
  // and the version reply follows at least 300 ms after the write.
  EXPECT_EQ(p.command("fault delay 300 cmd 0x01"), "ok fault delay 300 cmd 0x01");
  const auto start = Clock::now();
  line.write_bytes(version);
  EXPECT_EQ(to_hex(line.ask(frame(kClassQuery, 0x0A))), to_hex(frame(kClassQuery, 0x0A, {1})));
  EXPECT_EQ(to_hex(line.read_frame()), to_hex(version_reply));
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 300)
      << "ms until the delayed reply";

  // Count -1 keeps the fault until "fault clear", so both asks get 55 AA in front of the reply.
  EXPECT_EQ(p.command("fault garbage 55 AA count -1"), "ok fault garbage 55 AA count -1");
  EXPECT_EQ(to_hex(line.ask(version)), "55 AA " + to_hex(version_reply));
  EXPECT_EQ(to_hex(line.ask(version)), "55 AA " + to_hex(version_reply));
  EXPECT_EQ(p.command("fault clear"), "ok faults cleared");
  EXPECT_EQ(to_hex(line.ask(version)), to_hex(version_reply));

  // raw writes the bytes as given, with no end byte. read_some is used because read_frame would
  // wait for one. The "0x" prefix is accepted in byte lists.
  EXPECT_EQ(p.command("raw F1 00 04 03 01 0xEE"), "ok raw 6 bytes");
  EXPECT_EQ(to_hex(line.read_some(milliseconds(2000))), "F1 00 04 03 01 EE");

  p.send("quit");
  EXPECT_TRUE(exited_ok(p.wait_exit()));
}

TEST(ProgramTest, LogListsTheRequests) {
  // --verbose echoes each request on standard error with a "request: " prefix.
  SimProcess p({"--verbose"});
  LineClient line(p.line());
  line.ask(frame(kClassQuery, 0x01));
  line.ask(frame(kClassControl, 0x2D, {1}));
  EXPECT_EQ(p.command("log"), "ok 2 requests");
  // Each log line shows class, command, unescaped data and the exact wire bytes.
  EXPECT_EQ(p.line(), "  1: class 02 command 01 data [] wire F1 00 02 01 AC F2");
  EXPECT_EQ(p.line(),
            "  2: class 03 command 2D data [01] wire " + to_hex(frame(kClassControl, 0x2D, {1})));
  EXPECT_EQ(p.err_line(), "request: class 02 command 01 data [] wire F1 00 02 01 AC F2");
  // Every byte read from the line, garbage between frames included.
  line.write_bytes({0x55});
  line.ask(frame(kClassQuery, 0x01));
  Bytes all = frame(kClassQuery, 0x01);
  for (const Bytes& more :
       {frame(kClassControl, 0x2D, {1}), Bytes{0x55}, frame(kClassQuery, 0x01)}) {
    all.insert(all.end(), more.begin(), more.end());
  }
  EXPECT_EQ(p.command("received"), "ok " + std::to_string(all.size()) + " bytes: " + to_hex(all));
  EXPECT_EQ(p.command("clear"), "ok log cleared");
  EXPECT_EQ(p.command("log"), "ok 0 requests");
  EXPECT_EQ(p.command("received"), "ok 0 bytes");
  p.send("quit");
  EXPECT_TRUE(exited_ok(p.wait_exit()));
}

// Under --quiet, set and event print nothing, so the reply to show is the first line read. After
// quit nothing is left, which shows that quit prints nothing either.
TEST(ProgramTest, QuietPrintsOnlyWhatWasAskedFor) {
  SimProcess p({"--quiet"});
  LineClient line(p.line());
  p.send("set version 9");
  p.send("event shutdown 3");
  EXPECT_EQ(to_hex(line.read_frame()), to_hex(frame(kClassEvent, 0x02, {3})));
  // The first line after the two commands is the answer to show.
  EXPECT_EQ(p.command("show").rfind("ok version=9 ", 0), 0u);
  p.send("quit");
  EXPECT_TRUE(exited_ok(p.wait_exit()));
  EXPECT_EQ(p.unread_output(), "");
}

// A symlink already at the path is replaced by one pointing to the slave. Clients can open the
// line through it, and it is gone after quit.
TEST(ProgramTest, LinkPointsToTheSlaveAndIsRemovedAtExit) {
  TempDir dir;
  const std::string link = dir.file("com5");
  ASSERT_EQ(::symlink("/nonexistent/old-target", link.c_str()), 0);  // a stale link is replaced
  SimProcess p({"--link", link});
  const std::string slave = p.line();
  EXPECT_EQ(link_target(link), slave);
  LineClient line(link);
  EXPECT_EQ(to_hex(line.ask(frame(kClassQuery, 0x01))), "F1 00 02 01 05 32 F2");
  p.send("quit");
  EXPECT_TRUE(exited_ok(p.wait_exit()));
  EXPECT_FALSE(exists(link));
}

// A regular file at the link path makes the program stop with a non-zero status before it prints
// the slave path. The file keeps its type and its 4 bytes.
TEST(ProgramTest, LinkRefusesToReplaceAFile) {
  TempDir dir;
  const std::string plain = dir.file("plain");
  {
    const int fd = ::open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "keep", 4), 4);
    ::close(fd);
  }
  SimProcess p({"--link", plain});
  EXPECT_EQ(p.line(), "");  // no path: it stopped before serving
  const int status = p.wait_exit();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  struct stat st {};
  ASSERT_EQ(::lstat(plain.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 4);
}

// --lock keeps every program that locks its port first (the library,
// norbeckd) off the line, from before the path is printed to the end, while
// a client that takes no lock (a serial port under Wine) is served.
TEST(ProgramTest, LockKeepsLockingProgramsOffTheLine) {
  // The same check is run without options and with --lock. Only --lock should make the test's own
  // lock attempt fail.
  const struct {
    std::vector<std::string> args;
    bool locked;
  } cases[] = {{{}, false}, {{"--lock"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locked ? "--lock" : "no options");
    SimProcess p(c.args);
    const std::string slave = p.line();
    ASSERT_EQ(slave.rfind("/dev/", 0), 0u) << slave;
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK keeps open
    // from waiting on the line.
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const int rc = ::flock(fd, LOCK_EX | LOCK_NB);
    // errno is saved before close can overwrite it. Closing the descriptor also drops the lock
    // taken in the unlocked case, so LineClient can open the line next.
    const int err = errno;
    ::close(fd);
    if (c.locked) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err, EWOULDBLOCK);
    } else {
      EXPECT_EQ(rc, 0);
    }
    LineClient line(slave);
    EXPECT_EQ(to_hex(line.ask(frame(kClassQuery, 0x01))), "F1 00 02 01 05 32 F2");
    p.send("quit");
    EXPECT_TRUE(exited_ok(p.wait_exit()));
  }
}

// Each signal gets a fresh directory and program. Closing input alone does not end serving, and
// SIGTERM or SIGINT ends it with status 0 and removes the link.
TEST(ProgramTest, EndOfInputKeepsServingUntilASignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string link = dir.file("com5");
    SimProcess p({"--link", link});
    LineClient line(p.line());
    p.close_input();
    // Still answering after its input has ended.
    EXPECT_EQ(to_hex(line.ask(frame(kClassQuery, 0x01))), "F1 00 02 01 05 32 F2");
    EXPECT_EQ(to_hex(line.ask(frame(kClassQuery, 0x01))), "F1 00 02 01 05 32 F2");
    p.signal(sig);
    EXPECT_TRUE(exited_ok(p.wait_exit()));
    EXPECT_FALSE(exists(link));
  }
}

// With --exit-on-eof, closing input ends the program. The reply to set is its only output after
// the path, and wait_exit collects it.
TEST(ProgramTest, ExitOnEofEndsWithTheInput) {
  SimProcess p({"--exit-on-eof"});
  ASSERT_FALSE(p.line().empty());
  p.send("set version 4");
  p.close_input();
  EXPECT_TRUE(exited_ok(p.wait_exit()));
  EXPECT_EQ(p.unread_output(), "ok set version 4\n");
}

// --help prints a usage text naming each option and command, then exits 0. An unknown option exits
// with status 2.
TEST(ProgramTest, HelpAndUnknownOptions) {
  {
    SimProcess p({"--help"});
    EXPECT_TRUE(exited_ok(p.wait_exit()));
    const std::string& text = p.unread_output();
    for (const char* word :
         {"--link", "--lock", "--exit-on-eof", "--quiet", "--verbose", "event shutdown",
          "events [xN]", "set FIELD", "fault KIND", "log", "quit"}) {
      EXPECT_NE(text.find(word), std::string::npos) << word;
    }
  }
  SimProcess bad({"--frobnicate"});
  const int status = bad.wait_exit();
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

// Nobody has the line open: `raw` with more bytes than the line and the
// output queue hold returns at once, and `show` answers at once and reports
// what was dropped.
TEST(ProgramTest, RawWithNobodyReadingNeverHoldsUpCommands) {
  // No client opens the line, so the 100000 raw bytes cannot all be delivered. Both raw and show
  // must still answer within 5 s in total.
  SimProcess p({});
  ASSERT_FALSE(p.line().empty());
  EXPECT_NE(p.command("show").find(" dropped_bytes=0"), std::string::npos);
  std::string raw = "raw";
  for (int i = 0; i < 100000; ++i) raw += " 55";
  const auto start = Clock::now();
  EXPECT_EQ(p.command(raw), "ok raw 100000 bytes");
  const std::string state = p.command("show");
  const long long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  EXPECT_LT(ms, 5000) << "ms for raw and show";
  const auto at = state.find(" dropped_bytes=");
  ASSERT_NE(at, std::string::npos) << "show: " << state;
  // 15 is the length of " dropped_bytes=", so atoll starts at the number.
  const long long dropped = std::atoll(state.c_str() + at + 15);
  EXPECT_GT(dropped, 0) << state;
  EXPECT_LE(dropped, 100000) << state;
  EXPECT_EQ(p.command("quit"), "ok bye");
  EXPECT_TRUE(exited_ok(p.wait_exit()));
}

}  // namespace
}  // namespace norbeck::sim
