/*
 * Spawns the service's programs without a shell, logs their output, and runs the hook directory's
 * files for each event through them. Programs::start sets up the pipe, spawn attributes and time
 * limit, then gives the output descriptor and the child's pidfd to the event loop. read_output
 * logs complete lines. ended reaps the child, drains the pipe and calls the exit callback; either
 * watch can reach it. Hooks::run starts a run at once or queues it. start checks and opens the
 * files, next spawns them one at a time through Programs, each exit callback calls next again, and
 * finished frees the slot and starts queued runs in order.
 */
#include "hooks.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "path_checks.h"

namespace norbeckd {
namespace {

// Longest text held without a newline. Beyond it the held text is logged as an entry of its own,
// so a program that never writes a newline cannot grow the buffer without bound.
constexpr std::size_t kMaxLine = 4096;

bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  // The size is checked first so the compare offset cannot underflow; an empty tail always
  // matches.
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A name with a slash is returned as given. Any other name is tried in each kProgramPath entry in
// order, and the first candidate the service may execute (access X_OK) wins; empty means none. The
// min with size makes the last entry, which has no colon after it, end at the string's end: for
// "a:b" start 0 gives "a", start 2 gives "b", then start 4 ends the loop.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = kProgramPath;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    std::string candidate = path.substr(start, end - start);
    candidate += "/";
    candidate += name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool in_my_groups(gid_t gid) {
  // The effective group is checked first, since the supplementary list need not contain it.
  if (gid == ::getegid()) return true;
  // The first call with 0 only asks for the count; the second may return fewer, hence the resize
  // to what it gave. Any getgroups error counts as not a member.
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  if (got < 0) return false;
  groups.resize(static_cast<std::size_t>(got));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Whether the service may execute a file with this status (the kernel's
// rule for the permission bits; root needs one execute bit).
bool executable(const struct stat& st) {
  const uid_t me = ::geteuid();
  if (me == 0) return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  // Only one class of bits is consulted: an owner without S_IXUSR is refused even when the other
  // bits allow execution.
  if (st.st_uid == me) return (st.st_mode & S_IXUSR) != 0;
  if (in_my_groups(st.st_gid)) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

}  // namespace

// State of one spawned program, owned by children_ until ended erases it. The loop callbacks hold
// a raw pointer to it; unique_ptr keeps that address fixed however children_ grows.
struct Programs::Child {
  std::string tag;
  pid_t pid = -1;
  bool watched = false;  // the loop watches its end (a pidfd)
  int out = -1;          // read end of the output pipe; -1 once at end of file
  // Output received after the last newline, not yet logged.
  std::string partial;
  // Set once waitpid has reaped the process; status then holds the value exit will get.
  bool exited = false;
  int status = 0;
  // Pending loop timers for the time limit; 0 when none is set.
  norbeck::daemon::EventLoop::TimerId term_timer = 0, kill_timer = 0;
  Exit exit;
};

Programs::Programs(norbeck::daemon::EventLoop& loop, const Log& log) : loop_(loop), log_(log) {}

// Only the watches are dropped, so no loop callback reaches a freed Child; the processes are
// neither signalled nor reaped here.
Programs::~Programs() {
  for (auto& c : children_) {
    if (c->out >= 0) {
      loop_.unwatch(c->out);
      ::close(c->out);
    }
    if (c->watched) loop_.unwatch_child(c->pid);
  }
}

void Programs::start(const std::string& tag, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, std::chrono::milliseconds limit,
                     Exit exit, int file) {
  const Log& log = log_;
  // Every failure logs and, with a callback, schedules exit(-1) on the loop for now, so exit never
  // runs inside start.
  auto fail = [&](const std::string& why) {
    log.write(LOG_ERR, tag + ": cannot start: " + why, {{"PROGRAM", tag}});
    if (exit) loop_.at(Clock::now(), [exit] { exit(-1); });
  };
  if (argv.empty()) return fail("no program");
  // The descriptor's entry in /proc names exactly the file it holds (as
  // fexecve does without execveat); a script's interpreter opens that name
  // too, hence the descriptor left open in the program.
  const std::string program =
      file >= 0 ? "/proc/self/fd/" + std::to_string(file) : find_program(argv[0]);
  // Empty when no kProgramPath entry holds an executable file of that name.
  if (program.empty()) {
    return fail("'" + argv[0] + "' not found in " + std::string(kProgramPath));
  }
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of the program except through the dup2 onto descriptors 1 and 2,
  // which clears the flag on those.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + errno_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  // To itself: clears close-on-exec in the program only.
  if (file >= 0) ::posix_spawn_file_actions_adddup2(&actions, file, file);
  ::posix_spawnattr_init(&attr);
  // Its own process group (to end it with all it started) and the default
  // signal mask and dispositions, not the loop's blocked signals.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // PATH comes first, then the caller's entries in their order.
  std::vector<std::string> env_strings = {std::string("PATH=") + kProgramPath};
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  // These pointers refer into env_strings and arg_strings, which must outlive the posix_spawn
  // call.
  std::vector<char*> envp, args;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A copy, because data() on the caller's const strings would give only const char*.
  std::vector<std::string> arg_strings = argv;
  for (auto& a : arg_strings) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  // The parent's write end is already closed, so the read end reaches end of file once every
  // holder of a copy has closed it. On failure the read end goes too. With a descriptor the
  // message names argv[0], since program is only the /proc path, and ENOENT there points at /proc.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    if (file < 0) return fail(program + ": " + errno_text(rc));
    return fail(argv[0] + ": " + errno_text(rc) +
                (rc == ENOENT ? " (run through /proc/self/fd: is /proc mounted?)" : ""));
  }
  auto c = std::make_unique<Child>();
  c->tag = tag;
  c->pid = pid;
  c->out = pipe_fds[0];
  c->exit = std::move(exit);
  (void)::fcntl(c->out, F_SETFL, O_NONBLOCK);
  // The read end is nonblocking, so neither read_output nor the drain in ended waits on a pipe a
  // descendant still holds open.
  Child* raw = c.get();
  children_.push_back(std::move(c));
  loop_.watch(raw->out, [this, raw] { read_output(*raw); });
  // ended is reached from the pidfd watch or, without one, from read_output at end of file.
  raw->watched = loop_.watch_child(pid, [this, pid] { ended(pid); });
  if (!raw->watched) {
    // No pidfd (an old kernel): the end of its output stands for its end.
    log.write(LOG_WARNING, tag + ": cannot watch the process (pidfd_open: " + errno_text(errno) +
                               "); its end is taken from its output's end");
  }
  // A zero or negative limit sets no timer.
  if (limit.count() > 0) {
    // The raw pointer is only valid while the Child exists. ended cancels both timers when it
    // reaps the process, so neither fires after that.
    raw->term_timer = loop_.at(Clock::now() + limit, [this, raw, pid, limit] {
      raw->term_timer = 0;
      log_.write(LOG_WARNING,
                 raw->tag + ": still running after " + format_seconds(limit) +
                     " s; ending it (SIGTERM, SIGKILL after " + format_seconds(kKillGrace) + " s)",
                 {{"PROGRAM", raw->tag}});
      (void)::kill(-pid, SIGTERM);
      // kill with -pid signals the whole process group. setpgroup(0) made the group's id equal to
      // the child's pid.
      raw->kill_timer = loop_.at(Clock::now() + kKillGrace, [raw, pid] {
        raw->kill_timer = 0;
        (void)::kill(-pid, SIGKILL);
      });
    });
  }
}

void Programs::read_output(Child& c) {
  char buf[4096];
  const ssize_t n = ::read(c.out, buf, sizeof buf);
  // A spurious wakeup changes nothing. Other errors fall through and are handled like end of file.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  auto emit = [&](const std::string& line) {
    log_.write(LOG_INFO, c.tag + ": " + line, {{"PROGRAM", c.tag}});
  };
  // End of file or error: the unfinished last line is logged and the pipe closed. With a pidfd and
  // the process not yet reaped, the pidfd watch calls ended later.
  if (n <= 0) {
    if (!c.partial.empty()) emit(c.partial);
    c.partial.clear();
    loop_.unwatch(c.out);
    ::close(c.out);
    c.out = -1;
    if (!c.watched || c.exited) ended(c.pid);
    return;
  }
  c.partial.append(buf, static_cast<std::size_t>(n));
  std::size_t nl;
  // Each complete line is logged without its newline: for "a\nb" the entry "a" is written and "b"
  // waits for more.
  while ((nl = c.partial.find('\n')) != std::string::npos) {
    emit(c.partial.substr(0, nl));
    c.partial.erase(0, nl + 1);
  }
  // For example, 5000 bytes without a newline are logged as one entry and the buffer starts empty
  // again.
  if (c.partial.size() > kMaxLine) {
    emit(c.partial);
    c.partial.clear();
  }
}

void Programs::ended(pid_t pid) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [pid](const auto& c) { return c->pid == pid; });
  // An unknown pid is ignored, so a second call from the other watch, after the Child was erased,
  // does nothing.
  if (it == children_.end()) return;
  Child& c = **it;
  if (!c.exited) {
    int st = 0;
    pid_t r;
    do {
      // With a pidfd waitpid does not block. Without one, reached from the output's end of file,
      // it waits for the process to end.
      r = ::waitpid(pid, &st, c.watched ? WNOHANG : 0);
    } while (r < 0 && errno == EINTR);
    // r == 0 leaves the Child in place for a later call.
    if (r == 0) return;  // not yet
    c.exited = true;
    // The Exit convention: exit code, 128 plus the signal (SIGKILL, 9, gives 137), or -1 when
    // waitpid failed.
    c.status = r < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (c.watched) loop_.unwatch_child(pid);
    // The process is gone: its number may be reused, so no more signals.
    if (c.term_timer) loop_.cancel(c.term_timer);
    if (c.kill_timer) loop_.cancel(c.kill_timer);
    c.term_timer = c.kill_timer = 0;
  }
  // What it wrote last is read before its end is told.  A descendant that
  // keeps the pipe open does not hold its end up.
  if (c.out >= 0) {
    char buf[4096];
    ssize_t n;
    // Reads until the pipe is empty or at end of file, so output still buffered is logged. A
    // descendant holding the write end only makes read return EAGAIN, and the end goes on.
    while ((n = ::read(c.out, buf, sizeof buf)) > 0) {
      c.partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = c.partial.find('\n')) != std::string::npos) {
        log_.write(LOG_INFO, c.tag + ": " + c.partial.substr(0, nl), {{"PROGRAM", c.tag}});
        c.partial.erase(0, nl + 1);
      }
    }
    // Here the last unterminated text is logged whole, without the kMaxLine split.
    if (!c.partial.empty()) log_.write(LOG_INFO, c.tag + ": " + c.partial, {{"PROGRAM", c.tag}});
    loop_.unwatch(c.out);
    ::close(c.out);
    c.out = -1;
  }
  const int status = c.status;
  // exit is moved out and the Child erased before the call. The callback may then start new
  // programs, as Hooks::next does, without children_ changing under the iterator.
  Exit exit = std::move(c.exit);
  children_.erase(it);
  if (exit) exit(status);
}

// Runs without the loop. Every group gets SIGTERM first. Then each child is polled every 10 ms
// until the single deadline, kKillGrace after the start, has passed. A child still running then
// gets SIGKILL for its group and a blocking wait.
void Programs::stop_all() {
  for (auto& c : children_) (void)::kill(-c->pid, SIGTERM);
  const auto limit = Clock::now() + kKillGrace;
  for (auto& c : children_) {
    int st;
    while (Clock::now() < limit && ::waitpid(c->pid, &st, WNOHANG) == 0) ::usleep(10000);
    if (::waitpid(c->pid, &st, WNOHANG) == 0) {
      (void)::kill(-c->pid, SIGKILL);
      (void)::waitpid(c->pid, &st, 0);
    }
  }
}

// ---------------------------------------------------------------------------

// One hook of a run: its name and the descriptor it was checked through
// (O_PATH), closed once it has started.
struct Hooks::File {
  std::string name;
  int fd = -1;

  File(std::string n, int f) : name(std::move(n)), fd(f) {}
  ~File() { close(); }
  // Moving hands the descriptor over and leaves -1 behind, so only one File ever closes it.
  File(File&& o) noexcept : name(std::move(o.name)), fd(o.fd) { o.fd = -1; }
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      close();
      name = std::move(o.name);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// One event's hook run, shared by the queue, the exit callbacks and next until its last hook ends.
struct Hooks::Run {
  std::string event;
  std::string directory;  // as when the run started
  std::vector<File> files;
  std::vector<std::string> env;
  // Position of the next hook to start in files.
  std::size_t index = 0;
  // Scheduled on the loop by finished, or at once when the run is dropped.
  std::function<void()> done;
};

// Only checks the directory so a problem is logged early, and a missing directory stays silent.
// collect opens it anew for every run, so a directory fixed later is used without another
// configure.
void Hooks::configure(const std::string& directory, std::chrono::milliseconds timeout) {
  directory_ = directory;
  timeout_ = timeout;
  std::string problem;
  const int fd = open_trusted_directory(directory_, problem);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != ENOENT) {
    log_.write(LOG_WARNING, "no hook in " + directory_ + " will run: " + problem,
               {{"HOOK_DIR", directory_}});
  }
}

std::vector<Hooks::File> Hooks::collect() const {
  std::vector<File> files;
  const Log& log = log_;
  std::string problem;
  const int dir_fd = open_trusted_directory(directory_, problem);
  if (dir_fd < 0) {
    // No directory, no hooks; one that others can change is never used.
    if (errno != ENOENT) {
      log.write(LOG_WARNING, "hooks in " + directory_ + " not run: " + problem,
                {{"HOOK_DIR", directory_}});
    }
    return files;
  }
  // From here the DIR stream owns dir_fd and closedir closes it; only when fdopendir fails is it
  // closed by hand.
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    log.write(LOG_WARNING,
              "cannot read the hook directory " + directory_ + ": " + errno_text(errno),
              {{"HOOK_DIR", directory_}});
    ::close(dir_fd);
    return files;
  }
  std::vector<std::string> names;
  // The stream is this call's own: glibc's readdir is safe on a stream no
  // other thread reads (readdir_r is deprecated).
  while (dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string name = e->d_name;
    // Hidden names, among them . and .., are never hooks.
    if (name.empty() || name[0] == '.') continue;
    names.push_back(name);
  }
  // Sorted bytewise by std::string's operator<, which sets the run order: "10-a" runs before
  // "9-b".
  std::sort(names.begin(), names.end());
  const uid_t me = ::geteuid();
  for (const std::string& name : names) {
    // The path serves only for log lines and argv[0]; every check goes through the descriptor.
    const std::string path = directory_ + "/" + name;
    auto skip = [&](const std::string& why, int priority) {
      log.write(priority, std::string("hook ").append(path).append(" skipped: ").append(why),
                {{"HOOK", name}, {"HOOK_DIR", directory_}});
    };
    if (ends_with(name, "~") || name.find(".dpkg-") != std::string::npos) {
      skip("an editor's or the package manager's leftover", LOG_INFO);
      continue;
    }
    // Only files that passed are counted, so skipped names use none of the kMaxHooks places.
    if (files.size() == kMaxHooks) {
      log.write(LOG_WARNING,
                "more than " + std::to_string(kMaxHooks) + " hooks in " + directory_ + "; " + name +
                    " and those after it in name order are not run",
                {{"HOOK_DIR", directory_}});
      break;
    }
    // The name's file itself, never what a link points to; nothing is
    // opened for reading (a FIFO or a device stays untouched).
    int fd = ::openat(::dirfd(d), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // This happens only when 0, 1 or 2 is closed in the service. The spawn's /dev/null open and
    // pipe dup2 onto those numbers would replace the hook's descriptor in the program.
    if (fd >= 0 && fd <= STDERR_FILENO) {
      // Never one of the standard descriptors the program gets.
      const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      ::close(fd);
      // If the duplication failed, fd is -1 and fcntl's errno is logged below.
      fd = high;
    }
    if (fd < 0) {
      skip(errno_text(errno), LOG_WARNING);
      continue;
    }
    // From here the File closes the descriptor on every skip.
    File file(name, fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      skip(errno_text(errno), LOG_WARNING);
      continue;
    }
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so fstat reports the link.
    if (S_ISLNK(st.st_mode)) {
      skip(
          "a symbolic link, which is never followed; put the program itself there (or a script "
          "that runs it)",
          LOG_WARNING);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      skip("not a regular file", LOG_INFO);
      continue;
    }
    // Owner root or the service's effective user; a file of anyone else's is skipped.
    if (st.st_uid != 0 && st.st_uid != me) {
      skip("owned by uid " + std::to_string(st.st_uid) + ", not by root or the service's user",
           LOG_WARNING);
      continue;
    }
    // A file its group or others can write could be rewritten after this check, before its turn.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      skip("writable by its group or by others (chmod go-w)", LOG_WARNING);
      continue;
    }
    // Judged on the status taken now; the bits can still change before its turn.
    if (!executable(st)) {
      skip("not executable", LOG_INFO);
      continue;
    }
    files.push_back(std::move(file));
  }
  ::closedir(d);
  return files;
}

void Hooks::run(const std::string& event, const std::vector<std::string>& env,
                std::function<void()> done, bool urgent) {
  auto r = std::make_shared<Run>();
  r->event = event;
  r->env = env;
  r->done = std::move(done);
  // An urgent run bypasses both the limit and the queue. Otherwise a run starts only when a slot
  // is free and nothing waits ahead of it, which keeps events in order.
  if (urgent || (active_ < kMaxHookRuns && waiting_.empty())) {
    start(r);
    return;
  }
  // Queue full: the run is dropped and only the first drop since the queue last had room is
  // logged. done is still scheduled, so the caller's sequence goes on.
  if (waiting_.size() >= kMaxQueuedHookRuns) {
    ++dropped_total_;
    if (dropped_++ == 0) {
      log_.write(LOG_WARNING,
                 "hooks for event " + event + " dropped: " + std::to_string(kMaxQueuedHookRuns) +
                     " events already wait for their hooks; the count follows when "
                     "there is room again",
                 {{"EVENT", event}});
    }
    if (r->done) loop_.at(Clock::now(), r->done);
    return;
  }
  waiting_.push_back(std::move(r));
}

void Hooks::start(const std::shared_ptr<Run>& run) {
  ++active_;
  run->directory = directory_;
  // The directory and files are taken when the run starts, not when it was queued.
  run->files = collect();  // as the directory is when the run starts
  next(run);
}

// An urgent run also counts in active_, so queued runs wait until active_ drops below
// kMaxHookRuns. A run with no hooks finishes inside start, so this loop can recurse through start,
// next and finished.
void Hooks::finished(const std::shared_ptr<Run>& run) {
  --active_;
  if (run->done) loop_.at(Clock::now(), run->done);
  // The drop count is reported once the queue has room again, then reset.
  if (dropped_ > 0 && waiting_.size() < kMaxQueuedHookRuns) {
    log_.write(LOG_NOTICE, "hooks for " + std::to_string(dropped_) +
                               " events were dropped while too many waited");
    dropped_ = 0;
  }
  while (active_ < kMaxHookRuns && !waiting_.empty()) {
    auto r = std::move(waiting_.front());
    waiting_.pop_front();
    start(r);
  }
}

// Each exit callback calls next again, so hooks of a run start strictly one after the other, and
// an empty or exhausted list finishes the run.
void Hooks::next(const std::shared_ptr<Run>& run) {
  if (run->index >= run->files.size()) {
    finished(run);
    return;
  }
  File& file = run->files[run->index++];
  const std::string name = file.name;
  // A script's $0 is the descriptor's name (/proc/self/fd/N): the hook's
  // own name is in NORBECK_HOOK.
  std::vector<std::string> env = run->env;
  env.push_back("NORBECK_HOOK=" + name);
  // argv is the hook's path and the event name; the program runs from the checked descriptor, not
  // from the path.
  programs_.start(
      "hook " + name, {run->directory + "/" + name, run->event}, env, timeout_,
      [this, run, name](int status) {
        // -1 from a failed start is below 128 and reads as status -1; 137 reads as signal 9.
        if (status != 0) {
          log_.write(LOG_WARNING,
                     "hook " + name + " (" + run->event + ") ended with " +
                         (status > 128 ? "signal " + std::to_string(status - 128)
                                       : "status " + std::to_string(status)),
                     {{"HOOK", name}, {"EVENT", run->event}});
        }
        next(run);
      },
      file.fd);
  // The spawned program already has its own copy, and after a failed start nothing needs it.
  file.close();  // the program has its own
}

}  // namespace norbeckd
