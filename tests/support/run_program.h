// Running a program to its end in a test: bounded, standard output and
// error apart, optionally as an unprivileged user (when the test runs as
// root).  POSIX only.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace norbeck::testing {

// The user and group a child drops to with RunOptions::drop.
constexpr uid_t kUnprivilegedId = 65534;
// Exit codes of a child before the program runs.
constexpr int kCannotDrop = 120;
constexpr int kCannotExec = 121;
// Every run ends well within this; a run that does not is killed and fails.
constexpr auto kRunLimit = std::chrono::seconds(60);

struct Result {
  // -1: could not be started, killed (did not end in time) or ended by a
  // signal; timed_out and signal tell which.
  int exit_code = -1;
  bool timed_out = false;  // killed after kRunLimit
  int signal = 0;          // the signal that ended it, 0 when none did
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;             // standard input
  std::vector<std::string> env;  // NAME=value, replacing inherited ones
  bool drop = false;             // run as uid/gid 65534 (only as root)
};

// The environment of a child: this one's, without the variables that
// choose the MCU's line (NORBECK_*), then `extra`.
inline std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    bool skip = var.rfind("NORBECK_", 0) == 0;
    for (const std::string& x : extra) {
      skip = skip || var.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    }
    if (!skip) env.push_back(var);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs a program to its end with the given input; stdout and stderr apart.
// A program still running after kRunLimit is killed: nothing is left behind.
inline Result run_program(const std::vector<std::string>& args, const RunOptions& opt = {}) {
  using Clock = std::chrono::steady_clock;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  // Everything the child needs is prepared before fork: between fork and
  // exec it makes only system calls.
  std::vector<std::string> env_strings = child_environment(opt.env);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings = args;
  std::vector<char*> argv;
  for (std::string& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (opt.drop && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
                     ::setuid(kUnprivilegedId) != 0 || ::geteuid() == 0)) {
      ::_exit(kCannotDrop);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(kCannotExec);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Result run;
  std::size_t written = 0;
  int in_fd = in[1];
  if (opt.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = Clock::now() + kRunLimit;
  int open_outputs = 2;
  while (open_outputs > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(p, in_fd >= 0 ? 3 : 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && p[2].revents != 0) {
      const ssize_t n = ::write(in_fd, opt.input.data() + written, opt.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = opt.input.size();
      if (written == opt.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {out[0], err[0], in_fd}) {
    if (fd >= 0) ::close(fd);
  }
  // Its output ends as it exits; reap it (it may take a moment to become a
  // zombie), or kill it once the bound has passed.
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      run.timed_out = true;
      break;
    }
    ::usleep(1000);
  }
  return run;
}

}  // namespace norbeck::testing
