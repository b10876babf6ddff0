// norbeckd against another local user (uid 65534, no groups) who can write
// where the administrator pointed a path by mistake: the hook directory and
// the socket's directory.  The service, run by root here, must refuse or
// stay safe: never run that user's choice of program, never change a file
// that is not its own.  Needs root (the user is made with setuid).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "run_program.h"
#include "service_process.h"

namespace {

using namespace std::chrono_literals;
using norbeck::testing::kUnprivilegedId;
using norbeck::testing::read_file;
using norbeck::testing::ServiceProcess;
using norbeck::testing::SimProgram;
using norbeck::testing::TempDir;
using norbeck::testing::wait_until;

constexpr auto kWait = 20s;

// Runs `attack` in a child as uid/gid 65534 without supplementary groups;
// whether it did all it meant to.
bool as_other_user(const std::function<bool()>& attack) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
        ::setuid(kUnprivilegedId) != 0)
      ::_exit(2);
    ::_exit(attack() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool bind_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (uid 65534)";
    config_ = dir_ / "norbeckd.conf";
    ::mkdir((config_ + ".d").c_str(), 0755);
    TempDir::write_file(config_, "# see norbeckd.conf.d\n");
  }
  void TearDown() override { stop(); }

  static void write_script(const std::string& path, const std::string& text) {
    TempDir::write_file(path, text);
    ::chmod(path.c_str(), 0755);
  }
  // The test's settings, after the sandbox's drop-in.
  void configure(const std::string& text) {
    TempDir::write_file(config_ + ".d/50-test.conf", text);
  }
  void start(const std::string& socket) {
    service_ = std::make_unique<ServiceProcess>(NORBECKD_PATH, dir_.path(), config_, socket);
    ASSERT_TRUE(service_->wait_ready()) << service_->log();
  }
  void stop() {
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << service_->log();
    }
    service_.reset();
  }

  TempDir dir_;
  std::string config_;
  std::unique_ptr<ServiceProcess> service_;
};

// ---------------------------------------------------------------------------
// Hooks.

// A hook directory, or a directory on the way to it, that the other user
// can change is never used; one only root can change is, even below a
// sticky directory that everybody may write to (like /tmp).
TEST_F(SecurityTest, AHookDirectoryAnotherUserCanChangeIsRefused) {
  SimProgram sim(NORBECK_MCU_SIM_PATH, dir_ / "com");
  // What the other user would like root to run: a root-owned program that
  // passes every check of a hook (as /bin/true does).
  const std::string ran = dir_ / "payload-ran";
  write_script(dir_ / "payload",
               "#!/bin/sh\necho \"payload ran as uid $(id -u)\" >> " + ran + "\n");
  const std::string payload = dir_ / "payload";
  auto plant = [payload](const std::string& hooks) {
    return as_other_user(
        [&] { return ::symlink(payload.c_str(), (hooks + "/10-planted").c_str()) == 0; });
  };
  auto mkdir_mode = [](const std::string& path, mode_t mode, uid_t owner = 0) {
    return ::mkdir(path.c_str(), 0755) == 0 && ::chmod(path.c_str(), mode) == 0 &&
           ::chown(path.c_str(), owner, owner) == 0;
  };
  struct Case {
    const char* name;
    // Makes the case's directories below `base` (made 0755) and what the
    // other user does; the [Hooks] Directory to use.
    std::function<std::string(const std::string& base)> setup;
    // The problem logged, naming the path below `base`; empty: the
    // directory is used.
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"hooks.d writable by others",
       [&](const std::string& base) {
         EXPECT_TRUE(mkdir_mode(base + "/hooks.d", 0777));
         EXPECT_TRUE(plant(base + "/hooks.d"));
         return base + "/hooks.d";
       },
       "/hooks.d is writable by its group or by others (mode 0777); make it writable by its "
       "owner only (chmod go-w "},
      {"hooks.d owned by the other user",
       [&](const std::string& base) {
         EXPECT_TRUE(mkdir_mode(base + "/hooks.d", 0755, kUnprivilegedId));
         EXPECT_TRUE(plant(base + "/hooks.d"));
         return base + "/hooks.d";
       },
       "/hooks.d is owned by uid 65534, not by root or the service's user (uid 0); make root "
       "its owner"},
      {"hooks.d sticky and writable by others",
       [&](const std::string& base) {
         EXPECT_TRUE(mkdir_mode(base + "/hooks.d", 01777));
         EXPECT_TRUE(plant(base + "/hooks.d"));
         return base + "/hooks.d";
       },
       "/hooks.d is writable by its group or by others (mode 1777)"},
      {"a parent writable by others, hooks.d replaced",
       [&](const std::string& base) {
         EXPECT_TRUE(mkdir_mode(base + "/parent", 0777));
         EXPECT_TRUE(mkdir_mode(base + "/parent/hooks.d", 0755));
         EXPECT_TRUE(as_other_user([&] {
           return ::rename((base + "/parent/hooks.d").c_str(), (base + "/parent/old").c_str()) ==
                      0 &&
                  ::mkdir((base + "/parent/hooks.d").c_str(), 0755) == 0;
         }));
         EXPECT_TRUE(plant(base + "/parent/hooks.d"));
         return base + "/parent/hooks.d";
       },
       "/parent is writable by its group or by others (mode 0777)"},
      {"a name in a sticky directory taken by the other user",
       [&](const std::string& base) {
         EXPECT_TRUE(mkdir_mode(base + "/tmp", 01777));
         EXPECT_TRUE(mkdir_mode(base + "/programs", 0755));
         write_script(base + "/programs/10-payload", read_file(payload));
         EXPECT_TRUE(as_other_user([&] {
           return ::symlink((base + "/programs").c_str(), (base + "/tmp/hooks.d").c_str()) == 0;
         }));
         return base + "/tmp/hooks.d";
       },
       "/tmp/hooks.d is a symbolic link owned by uid 65534 in "},
      {"root's hooks.d in a sticky directory",
       [&](const std::string& base) {
         EXPECT_TRUE(mkdir_mode(base + "/tmp", 01777));
         EXPECT_TRUE(mkdir_mode(base + "/tmp/hooks.d", 0755));
         return base + "/tmp/hooks.d";
       },
       ""},
      {"root's symbolic link on the way",
       [&](const std::string& base) {
         EXPECT_TRUE(mkdir_mode(base + "/real", 0755));
         EXPECT_TRUE(mkdir_mode(base + "/real/hooks.d", 0755));
         EXPECT_EQ(::symlink("real", (base + "/link").c_str()), 0);
         return base + "/link/hooks.d";
       },
       ""},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string base = dir_ / ("case-" + std::to_string(++n));
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    const std::string hooks = k.setup(base);
    // root's own hook, in the directory whoever made it: runs only when the
    // directory is used.
    const std::string legit_ran = base + "/legit-ran";
    write_script(hooks + "/50-legit", "#!/bin/sh\necho \"$1\" >> " + legit_ran + "\n");
    configure("[Device]\nPort=" + sim.pty() + "\n[Hooks]\nDirectory=" + hooks + "\n");
    start(dir_ / "norbeckd.sock");
    if (k.problem.empty()) {
      EXPECT_TRUE(wait_until([&] { return !read_file(legit_ran).empty(); }, kWait))
          << service_->log();
    } else {
      // Told at start, and again as the first event's hooks are not run.
      EXPECT_TRUE(service_->wait_log("no hook in " + hooks + " will run: " + base + k.problem))
          << service_->log();
      EXPECT_TRUE(service_->wait_log("hooks in " + hooks + " not run: " + base + k.problem))
          << service_->log();
    }
    stop();
    EXPECT_EQ(read_file(ran), "");
    if (!k.problem.empty()) {
      EXPECT_EQ(read_file(legit_ran), "");
    }
  }
}

// What runs is the file checked, from the descriptor it was checked
// through: a script and a program; never a symbolic link, and never what
// replaced a hook after its run began (the attack of a swap while an
// earlier hook runs, made here by that hook itself).
TEST_F(SecurityTest, HooksRunFromTheDescriptorCheckedAndLinksAreNeverFollowed) {
  SimProgram sim(NORBECK_MCU_SIM_PATH, dir_ / "com");
  const std::string hooks = dir_ / "hooks.d";
  const std::string ran = dir_ / "ran";
  ASSERT_EQ(::mkdir(hooks.c_str(), 0755), 0);
  // Replaces 20-target with the other user's file, once.
  const std::string replacement = dir_ / "replacement";
  write_script(replacement, "#!/bin/sh\necho \"replacement $1\" >> " + ran + "\n");
  ASSERT_EQ(::chown(replacement.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  write_script(hooks + "/10-swap", "#!/bin/sh\n[ ! -e " + replacement + " ] || mv " + replacement +
                                       " " + hooks + "/20-target\n");
  write_script(hooks + "/20-target",
               "#!/bin/sh\necho \"original $1 $NORBECK_HOOK $0\" >> " + ran + "\n");
  // A program, not a script.
  {
    const std::string program = read_file("/bin/echo");
    ASSERT_FALSE(program.empty());
    write_script(hooks + "/30-program", program);
  }
  // A link to a root-owned script that passes every check.
  write_script(dir_ / "payload", "#!/bin/sh\necho \"payload $1\" >> " + ran + "\n");
  ASSERT_EQ(::symlink((dir_ / "payload").c_str(), (hooks + "/40-link").c_str()), 0);

  configure("[Device]\nPort=" + sim.pty() + "\n[Hooks]\nDirectory=" + hooks + "\n");
  start(dir_ / "norbeckd.sock");
  // The first run (mcu-connected) has ended with its last hook.
  ASSERT_TRUE(service_->wait_log("hook 30-program: mcu-connected\n")) << service_->log();
  EXPECT_TRUE(service_->wait_log("hook " + hooks +
                                 "/40-link skipped: a symbolic link, which is never followed"))
      << service_->log();
  // The next run finds the replacement, and skips it.
  sim.command("event alarm 1");
  ASSERT_TRUE(
      service_->wait_log("hook " + hooks + "/20-target skipped: owned by uid 65534, not by root"))
      << service_->log();
  ASSERT_TRUE(service_->wait_log("hook 30-program: alarm\n")) << service_->log();
  stop();
  // The original ran, from its descriptor ($0); the replacement and the
  // link's target never did.
  const std::string text = read_file(ran);
  EXPECT_EQ(text.rfind("original mcu-connected 20-target /proc/self/fd/", 0), 0u) << text;
  EXPECT_EQ(norbeck::testing::occurrences(text, "\n"), 1u) << text;
  EXPECT_EQ(text.find("replacement"), std::string::npos) << text;
  EXPECT_EQ(text.find("payload"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Sockets.

// A reload with another [Socket] Group changes the group of the socket the
// service made, and of nothing else: not of what the other user put at its
// path (a link to root's file, their own file or socket).  Neither is it
// removed at stop.
TEST_F(SecurityTest, AReloadGivesTheGroupToItsOwnSocketOnlyNeverToWhatReplacedIt) {
  const group* daemon = ::getgrnam("daemon");
  if (daemon == nullptr) GTEST_SKIP() << "no group daemon";
  const gid_t new_gid = daemon->gr_gid;
  ASSERT_NE(new_gid, 0u);
  const std::string victim = dir_ / "victim";
  TempDir::write_file(victim, "root's\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);
  struct Case {
    const char* name;
    // The other user's change at the socket's path; none for the first.
    std::function<bool(const std::string& socket)> replace;
    const char* found;  // as logged
  };
  const std::vector<Case> cases = {
      {"the service's own socket", nullptr, ""},
      {"a link to root's file",
       [&](const std::string& socket) {
         return ::unlink(socket.c_str()) == 0 && ::symlink(victim.c_str(), socket.c_str()) == 0;
       },
       "a symbolic link owned by uid 65534"},
      {"the other user's file",
       [](const std::string& socket) {
         if (::unlink(socket.c_str()) != 0) return false;
         const int fd = ::open(socket.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         return fd >= 0 && ::close(fd) == 0;
       },
       "a regular file owned by uid 65534"},
      {"the other user's socket",
       [](const std::string& socket) {
         return ::unlink(socket.c_str()) == 0 && bind_socket(socket);
       },
       "a socket owned by uid 65534"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The administrator's mistake: a socket directory everybody may write to.
    const std::string run = dir_ / ("run-" + std::to_string(++n));
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
    const std::string socket = run + "/norbeckd.sock";
    const std::string settings = "[Device]\nPort=" + dir_ / "no-mcu" + "\n";
    configure(settings + "[Socket]\nGroup=root\n");
    start(socket);
    ASSERT_EQ(lstat_of(socket).st_gid, 0u);
    struct stat before = lstat_of(socket);
    if (k.replace) {
      ASSERT_TRUE(as_other_user([&] { return k.replace(socket); }));
      before = lstat_of(socket);
    }
    configure(settings + "[Socket]\nGroup=daemon\n");
    service_->signal(SIGHUP);
    if (!k.replace) {
      EXPECT_TRUE(wait_until([&] { return lstat_of(socket).st_gid == new_gid; }, kWait))
          << service_->log();
    } else {
      EXPECT_TRUE(service_->wait_log("cannot give " + socket + " the group 'daemon': " + socket +
                                     " is no longer the socket this service made but " + k.found +
                                     "; it is left alone"))
          << service_->log();
      const struct stat after = lstat_of(socket);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_EQ(after.st_gid, kUnprivilegedId);
    }
    const struct stat v = lstat_of(victim);
    EXPECT_EQ(v.st_gid, 0u);
    EXPECT_EQ(v.st_mode & 07777, 0640u);
    stop();
    // Left where it was.
    if (k.replace) {
      EXPECT_NE(lstat_of(socket).st_ino, 0u);
    }
  }
}

}  // namespace
