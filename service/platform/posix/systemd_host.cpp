// norbeckd's host on Linux: SIGHUP reloads, SIGTERM and SIGINT stop (through
// the loop's signalfd), systemd hears of it through sd_notify, and the
// watchdog beats when the unit asks for it.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "server_host.h"
#include "start_up.h"

namespace norbeckd {
namespace {

// "Terminated", "Interrupt" (sigdescr_np, unlike strsignal, is safe on any
// thread).
std::string signal_text(int signo) {
  const char* text = ::sigdescr_np(signo);
  return text != nullptr ? text : "signal " + std::to_string(signo);
}

class SystemdHost : public ServerHost {
 public:
  explicit SystemdHost(int ready_fd) : ready_fd_(ready_fd) {}
  ~SystemdHost() override {
    if (ready_fd_ >= 0) ::close(ready_fd_);
  }
  SystemdHost(const SystemdHost&) = delete;
  SystemdHost& operator=(const SystemdHost&) = delete;

  bool start(norbeck::daemon::EventLoop& loop, Requests requests, std::string& error) override {
    loop_ = &loop;
    requests_ = std::move(requests);
    // Blocked here as well as by main(): a server that a test runs on a
    // thread of its own takes them the same way.
    if (!norbeck::daemon::block_signals({SIGTERM, SIGINT, SIGHUP}) ||
        !loop.on_signals({SIGTERM, SIGINT, SIGHUP}, [this](int signo) {
          if (signo == SIGHUP) {
            requests_.reload();
          } else {
            requests_.stop(signal_text(signo));
          }
        })) {
      error = "cannot set up signal handling: " + norbeck::daemon::errno_text(errno);
      return false;
    }
    return true;
  }

  void ready(const std::string& status) override {
    (void)sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
    if (ready_fd_ >= 0) {
      (void)!::write(ready_fd_, "1", 1);
      ::close(ready_fd_);
      ready_fd_ = -1;
    }
    if (!watchdog_started_ && loop_ != nullptr) {
      (void)loop_->enable_watchdog();
      watchdog_started_ = true;
    }
  }
  void status(const std::string& status) override {
    (void)sd_notify(0, ("STATUS=" + status).c_str());
  }
  void reloading() override { (void)sd_notify(0, "RELOADING=1"); }
  void stopping() override { (void)sd_notify(0, "STOPPING=1"); }

 private:
  int ready_fd_;
  norbeck::daemon::EventLoop* loop_ = nullptr;
  Requests requests_;
  bool watchdog_started_ = false;
};

}  // namespace

std::unique_ptr<ServerHost> make_platform_host(int ready_fd) {
  return std::make_unique<SystemdHost>(ready_fd);
}

}  // namespace norbeckd
