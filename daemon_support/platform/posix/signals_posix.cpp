// The signals of a POSIX daemon: blocked in every thread and taken through
// a signalfd by the event loop (start_up.h).
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include "start_up.h"

namespace norbeck::daemon {
namespace {

sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

bool block_signals(std::initializer_list<int> signals) {
  const sigset_t set = signal_set(signals);
  errno = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (errno != 0) return false;
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

int open_signal_fd(std::initializer_list<int> signals) {
  const sigset_t set = signal_set(signals);
  return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace norbeck::daemon
