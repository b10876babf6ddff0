// Test helpers for norbeckd: a temporary directory, a child program with
// pipes, and the service started in the foreground with its readiness read
// from a notify socket of the test's own (as systemd would).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

extern char** environ;

namespace norbeck::testing {

// A fresh directory below $TMPDIR (or /tmp), removed with all it holds.
// Mode 0755, so that a process of another user reaches the files in it and
// only their own modes decide.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/norbeckd-test-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr)
      throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = templ;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }

 private:
  static void remove_tree(const std::string& path) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path + "/" + name;
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          remove_tree(full);
        else
          ::unlink(full.c_str());
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  }
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How many times `what` occurs in `text` (a log, a file's content).
inline std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A child program.  Its standard input and output are pipes (when asked);
// standard error goes to a file (when named).  Ended with SIGTERM when
// destroyed.
class ChildProgram {
 public:
  ChildProgram(const std::vector<std::string>& args, bool pipes,
               const std::string& stderr_file = "",
               const std::vector<std::string>& extra_env = {}) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) {
      throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (pipes) {
      ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }
    if (!stderr_file.empty()) {
      ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = extra_env;
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const auto& x : extra_env) {
        const auto eq = x.find('=');
        if (std::strncmp(*e, x.c_str(), eq + 1) == 0) replaced = true;
      }
      if (!replaced) env.push_back(*e);
    }
    env.push_back(nullptr);
    const int rc =
        ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
      ::close(in[0]);
      ::close(out[1]);
      in_ = in[1];
      out_ = out[0];
    }
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
  }
  ~ChildProgram() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t pid() const { return pid_; }

  bool write_line(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output; false at its end or after `limit`.
  bool read_line(std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Waits for the end; the wait status, or -1 when it had ended already.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  // Whether it has ended (reaped then).
  bool ended(int* status = nullptr) {
    if (pid_ <= 0) return true;
    int s = 0;
    if (::waitpid(pid_, &s, WNOHANG) == pid_) {
      pid_ = -1;
      if (status) *status = s;
      return true;
    }
    return false;
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// norbeck-mcu-sim with --link: answers each command with one line.
class SimProgram {
 public:
  SimProgram(const std::string& program, const std::string& link)
      : child_({program, "--link", link}, true) {
    if (!child_.read_line(pty_) || pty_.empty())
      throw std::runtime_error("norbeck-mcu-sim did not start");
  }
  // Sends a command; returns its answer line (throws when there is none).
  std::string command(const std::string& line) {
    std::string answer;
    if (!child_.write_line(line) || !child_.read_line(answer)) {
      throw std::runtime_error("norbeck-mcu-sim did not answer '" + line + "'");
    }
    return answer;
  }
  // The device goes away: the simulator ends and removes its link.
  void quit() {
    child_.write_line("quit");
    child_.close_input();
    child_.wait();
  }
  const std::string& pty() const { return pty_; }

 private:
  ChildProgram child_;
  std::string pty_;
};

// norbeckd in the foreground, with NOTIFY_SOCKET pointing at a datagram
// socket of this object.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& program, const std::string& dir, const std::string& config,
                 const std::string& socket, std::vector<std::string> extra_args = {})
      : program_(program),
        dir_(dir),
        config_(config),
        socket_(socket),
        extra_args_(std::move(extra_args)) {
    notify_path_ = dir_ + "/notify-" + std::to_string(++counter());
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, notify_path_.c_str(), sizeof a.sun_path - 1);
    ::unlink(notify_path_.c_str());
    if (notify_fd_ < 0 || ::bind(notify_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot make the notify socket " + notify_path_);
    }
    log_path_ = dir_ + "/norbeckd.log";
    write_sandbox();
    start();
  }
  ~ServiceProcess() {
    stop();
    ::close(notify_fd_);
    ::unlink(notify_path_.c_str());
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  void start() {
    std::vector<std::string> args = {program_,   "--foreground", "--config",           config_,
                                     "--socket", socket_,        "--log-target=stderr"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    messages_.clear();
    std::vector<std::string> env = extra_env_;
    env.push_back("NOTIFY_SOCKET=" + notify_path_);
    child_ = std::make_unique<ChildProgram>(args, false, log_path_, env);
  }
  // Keeps what the service writes and runs in the test's directory, whatever
  // the test's own file says: the history, the control socket, the hooks,
  // and a shutdown command that does nothing (never the real poweroff).
  // A drop-in that sorts first, so that a test's own drop-ins win.
  void write_sandbox() {
    const std::string dropins = config_ + ".d";
    ::mkdir(dropins.c_str(), 0755);
    TempDir::write_file(dropins + "/00-test-sandbox.conf",
                        "[Shutdown]\nCommand=/bin/true\n[History]\nPath=" + dir_ +
                            "/history.jsonl\n[Control]\nPath=" + dir_ +
                            "/control.sock\n[Hooks]\nDirectory=" + dir_ + "/hooks.d\n");
  }
  // Environment (NAME=value) for the next start().
  void set_environment(std::vector<std::string> env) { extra_env_ = std::move(env); }
  // Waits for a message equal to text.
  bool wait_message(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_message([&](const std::string& m) { return m == text; }, limit);
  }
  // Waits for READY=1 (at most `limit`); false when the service ended or
  // did not report.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_message([](const std::string& m) { return m == "READY=1"; }, limit);
  }
  // Waits for a STATUS= message containing text.
  bool wait_status(const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_message(
        [&](const std::string& m) {
          return m.rfind("STATUS=", 0) == 0 && m.find(text) != std::string::npos;
        },
        limit);
  }
  // Waits for a line of the log containing text.
  bool wait_log(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
  }
  std::string log() const { return read_file(log_path_); }
  // SIGTERM and the exit status (-1 when not running).
  int stop() {
    if (!child_) return -1;
    child_->signal(SIGTERM);
    const int status = child_->wait();
    child_.reset();
    return status;
  }
  void kill_hard() {
    if (!child_) return;
    child_->signal(SIGKILL);
    child_->wait();
    child_.reset();
  }
  void signal(int sig) {
    if (child_) child_->signal(sig);
  }
  bool running() { return child_ && !child_->ended(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  bool wait_message(const std::function<bool(const std::string&)>& match,
                    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One datagram may carry several messages, one per line.
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(notify_fd_, buf, sizeof buf, 0)) > 0) {
        std::stringstream lines(std::string(buf, static_cast<std::size_t>(n)));
        std::string m;
        while (std::getline(lines, m)) messages_.push_back(m);
      }
      for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (match(messages_[i])) {
          messages_.erase(messages_.begin(),
                          messages_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return true;
        }
      }
      if (!child_ || child_->ended()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{notify_fd_, POLLIN, 0};
      // Wakes at least every 100 ms to notice a service that has ended.
      (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  std::string program_, dir_, config_, socket_;
  std::vector<std::string> extra_args_;
  std::vector<std::string> extra_env_;
  std::string notify_path_, log_path_;
  int notify_fd_ = -1;
  std::unique_ptr<ChildProgram> child_;
  std::vector<std::string> messages_;
};

}  // namespace norbeck::testing
