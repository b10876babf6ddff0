// Programs the service starts: the hooks in the hook directory and the
// shutdown command.  Always executed directly (posix_spawn, no shell), in a
// process group of their own, with standard input /dev/null, standard output
// and error into the log line by line tagged with their name, and a clean
// environment (PATH and the NORBECK_* values).  Asynchronous: the loop only
// watches their output pipes and pidfds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_loop.h"
#include "log.h"
#include "service_context.h"

namespace norbeckd {

// The PATH programs get, and where a command without a slash is looked up.
constexpr const char* kProgramPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// After SIGTERM a program has this long before SIGKILL.
constexpr std::chrono::milliseconds kKillGrace{2000};

class Programs {
 public:
  // How a program ended: its exit status, or 128 + the signal that ended
  // it; -1 when it could not be started.
  using Exit = std::function<void(int status)>;

  Programs(norbeck::daemon::EventLoop& loop, const Log& log);
  ~Programs();
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;

  // Starts argv (argv[0] without a slash is looked up in kProgramPath) with
  // `env` ("NAME=value") added to PATH.  With `file` (>= 0, a descriptor,
  // O_PATH will do) that very file is executed instead, through
  // /proc/self/fd: whatever its name holds by now; argv[0] then only names
  // it.  The descriptor stays open in the program (not in others), so that
  // a script's interpreter reads the script from it.  With a time limit
  // above zero the program's process group gets SIGTERM when it runs out
  // and SIGKILL kKillGrace later.  exit is called from the loop once it has
  // ended and its output is logged; never from within start().
  void start(const std::string& tag, const std::vector<std::string>& argv,
             const std::vector<std::string>& env, std::chrono::milliseconds limit, Exit exit,
             int file = -1);
  // Ends every program still running (SIGTERM, then SIGKILL after
  // kKillGrace, waiting for them): when the service stops.
  void stop_all();
  std::size_t running() const { return children_.size(); }

 private:
  struct Child;
  void read_output(Child& c);
  void ended(pid_t pid);

  norbeck::daemon::EventLoop& loop_;
  const Log& log_;
  std::vector<std::unique_ptr<Child>> children_;
};

// The event names hooks are run for.
//   shutdown alarm ignition-off ignition-on shutdown-pending
//   shutdown-cancelled shutdown-now mcu-lost mcu-connected mcu-silent
//   mcu-answering
//
// The directory is used only when no one but root and the service's user
// can change it or a directory on the way to it (open_trusted_directory).
// A hook is a regular file in it, opened without following a link and
// checked through that descriptor (owner root or the service's user, not
// writable by group or others, executable); that descriptor is what runs.
// A symbolic link is never a hook.
class Hooks {
 public:
  Hooks(norbeck::daemon::EventLoop& loop, const Log& log, Programs& programs)
      : loop_(loop), log_(log), programs_(programs) {}
  // At start and at every reload; logs when the directory cannot be used.
  void configure(const std::string& directory, std::chrono::milliseconds timeout);
  // Runs the hooks one after the other in name order with `env`; each is
  // limited to the hook time-out.  The hooks of a run are the files that
  // pass the checks when it starts (a log line for each file left out), and
  // each runs from the descriptor checked then, whatever its name holds
  // when its turn comes.  done (may be empty) is called from the
  // loop when the last has ended.  The runs of successive events follow one
  // another in the order of the events (hooks see the events in the order
  // they happened); up to kMaxQueuedHookRuns wait, beyond that they are
  // dropped (logged, done called at once), so that a flood of events does
  // not become a flood of processes.  An `urgent` run (shutdown-now) starts
  // at once whatever is running or waiting.
  void run(const std::string& event, const std::vector<std::string>& env,
           std::function<void()> done, bool urgent = false);

  // Runs dropped because kMaxQueuedHookRuns waited, since the service
  // started: events whose hooks never ran (norbeckd's `events_dropped`).
  std::uint64_t dropped_total() const { return dropped_total_; }

  static constexpr std::size_t kMaxHookRuns = 1;
  static constexpr std::size_t kMaxQueuedHookRuns = 256;
  // Hooks of one run (one descriptor each, held until its turn); files
  // beyond, in name order, are left out with a log line.
  static constexpr std::size_t kMaxHooks = 64;

 private:
  struct Run;
  struct File;
  // The hooks as the directory is now, checked and open, in name order.
  std::vector<File> collect() const;
  void start(const std::shared_ptr<Run>& run);
  void next(const std::shared_ptr<Run>& run);
  void finished(const std::shared_ptr<Run>& run);

  norbeck::daemon::EventLoop& loop_;
  const Log& log_;
  Programs& programs_;
  std::string directory_;
  std::chrono::milliseconds timeout_{10000};
  std::size_t active_ = 0;
  std::deque<std::shared_ptr<Run>> waiting_;
  std::uint64_t dropped_ = 0;  // since the queue last had room
  std::uint64_t dropped_total_ = 0;
};

}  // namespace norbeckd
