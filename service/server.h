// norbeckd's event loop: it owns the MCU line and shares it with the
// clients of its Unix socket, one transaction on the line at a time.
//
// One thread, one poll() over: a signalfd (SIGTERM, SIGINT: stop; SIGHUP:
// reload), the line, the listening socket, the clients and the descriptors
// the service's own modules watch.  It sleeps in poll() with no time-out
// unless something is due: a transaction's deadline, the next attempt to open
// the line, the watchdog, a module's timer.
//
// Modules (the shutdown policy, the control socket, ...) live in the same
// thread: they send requests to the MCU with submit(), which waits for its
// turn on the line like a client's request, schedule work with at(), watch
// descriptors with watch_fd() and learn of the line and its events through
// the listeners.  Every callback runs in the loop's thread and may call any
// of these again.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_limits.h"
#include "command_table.h"
#include "config.h"
#include "events.h"
#include "frame_reader.h"
#include "log.h"
#include "path_checks.h"
#include "unix_listener.h"

namespace norbeckd {

using Clock = std::chrono::steady_clock;

// The service's bounds (and those in client_limits.h: each uid's share of
// the slots, the output held for all clients).
constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxQueuedPerClient = 4;
// Unsent output a client may have before it counts as not reading.
constexpr std::size_t kMaxClientOutput = std::size_t{64} * 1024;
// The MCU answers within this time; a request that has waited longer for
// the line has been given up by its caller and is dropped unsent.
constexpr std::chrono::milliseconds kReplyTimeout{1000};
constexpr std::chrono::milliseconds kRequestMaxAge{1000};
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLongestRetry{30};

// A frame reader that also keeps each frame's wire bytes, start and end
// byte included, so that frames pass through unchanged.
class WireFrames {
 public:
  // Feeds one byte; as FrameReader::feed.
  int feed(std::uint8_t byte);
  const norbeck::DecodedFrame& frame() const { return reader_.frame(); }
  const std::vector<std::uint8_t>& wire() const { return wire_; }

 private:
  norbeck::FrameReader reader_;
  std::vector<std::uint8_t> wire_;
  bool collecting_ = false;
};

struct ServerOptions {
  std::string config_path;
  bool config_must_exist = false;
  std::string socket_override;  // --socket
  Config config;                // as loaded at start
  int ready_fd = -1;            // written "1" once ready, then closed (daemon mode)
  // --dry-run: the shutdown command is never run (the hooks still are).
  bool dry_run = false;
};

struct Counters {
  std::uint64_t requests_sent = 0;
  std::uint64_t replies = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t events = 0;
  std::uint64_t unmatched_frames = 0;  // replies nobody waited for
  std::uint64_t damaged_frames = 0;    // from the MCU: bad CRC, malformed, overlong
  std::uint64_t rejected_frames = 0;   // from clients: not a known request
  std::uint64_t queue_full = 0;        // from clients: more than kMaxQueuedPerClient
  std::uint64_t expired = 0;           // waited more than kRequestMaxAge
  std::uint64_t refused_clients = 0;   // all slots taken, or the uid's share
  std::uint64_t slow_clients = 0;      // disconnected for not reading
};

class Server {
 public:
  // The outcome of an internal request: status 1 with the reply's data
  // (the bytes after the command byte, CRC excluded), -4 when the MCU did
  // not answer within 1000 ms (or the request waited longer than that for
  // its turn), -1 when there is no line (closed, lost, or lost while the
  // request was on it); data is empty unless status is 1.
  using ReplyHandler = std::function<void(int status, const std::vector<std::uint8_t>& data)>;
  using TimerId = std::uint64_t;
  // Called for each event frame that decodes as an event by the library's
  // rule (norbeck::decode_event); other event frames are dropped.
  using EventListener = std::function<void(const norbeck::McuEvent& event)>;
  // up: the line has just been opened; !up: it has just been closed or lost.
  using LinkListener = std::function<void(bool up)>;
  using ReloadListener = std::function<void(const Config& config)>;

  Server(const Log& log, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs until SIGTERM, SIGINT or stop().  Returns the exit status: 0, or 1
  // when the socket cannot be set up (the reason is logged).
  int run();
  // Ends the loop after its current turn (called from a callback).
  void stop() { running_ = false; }

  // Queues a request to the MCU (class, command byte, request data) as one
  // more participant in the clients' round robin: it takes its turn like a
  // client's request.  done is always called exactly once, from the loop,
  // never from within submit().
  void submit(std::uint8_t cls, std::uint8_t cmd, std::vector<std::uint8_t> data,
              ReplyHandler done);
  // The same for a command of the command table (its class and command byte).
  void submit(norbeck::Cmd c, std::vector<std::uint8_t> data, ReplyHandler done) {
    const norbeck::CommandRow& row = norbeck::kCommands[norbeck::row_of(c)];
    submit(row.cls, row.cmd, std::move(data), std::move(done));
  }
  // Calls fn from the loop once `when` has come (at once, on the next turn,
  // when it has passed).  Timers due together run in the order they were set.
  TimerId at(Clock::time_point when, std::function<void()> fn);
  // Cancels a timer that has not run yet; unknown or spent ids are ignored.
  void cancel_timer(TimerId id);
  // Calls readable whenever fd has something to read (POLLIN, POLLHUP or
  // POLLERR).  The caller keeps the descriptor and unwatches it before
  // closing it.
  void watch_fd(int fd, std::function<void()> readable);
  // The same with the poll() events asked for each turn (events()) and the
  // events that came (ready(revents)), e.g. for POLLOUT.
  void watch_fd_events(int fd, std::function<short()> events,
                       std::function<void(short revents)> ready);
  void unwatch_fd(int fd);
  // Listeners, called in the order they were added.
  void on_event(EventListener fn) { event_listeners_.push_back(std::move(fn)); }
  void on_link(LinkListener fn) { link_listeners_.push_back(std::move(fn)); }
  // After a successful reload, with the new configuration.
  void on_reload(ReloadListener fn) { reload_listeners_.push_back(std::move(fn)); }
  // Once, when the loop ends (SIGTERM, SIGINT).
  void on_stop(std::function<void()> fn) { stop_listeners_.push_back(std::move(fn)); }
  // Re-reads the configuration (as SIGHUP does).  false with the reason in
  // *error (when given) if it cannot be read; the old one stays in force.
  bool reload(std::string* error);
  // Sets what the service's status line (sd_notify STATUS=) adds after its
  // own words; an empty string for nothing.
  void set_status_note(std::string note);

  bool link_up() const { return line_fd_ >= 0; }
  // Started with --dry-run.
  bool dry_run() const { return options_.dry_run; }
  const Config& config() const { return config_; }
  const Log& log() const { return log_; }
  const Counters& counters() const { return counters_; }
  // The output held for the clients of the data socket and of the modules'
  // sockets (the control socket) together.
  OutputBudget& output_budget() { return output_budget_; }

 private:
  struct Pending {
    std::vector<std::uint8_t> wire;
    std::uint8_t cls, cmd;
    Clock::time_point arrived;
  };
  struct Client {
    std::uint64_t id;
    int fd;
    pid_t pid;
    uid_t uid;
    WireFrames reader;
    std::deque<Pending> queue;
    std::vector<std::uint8_t> out;
    std::uint64_t rejected = 0, queue_full = 0, expired = 0;
    bool told_rejected = false;
    OutputBudget::Holder holder = 0;
    bool evicted = false;  // to be dropped: holds the most when the budget is spent
  };
  struct Transaction {
    std::uint64_t client;  // kInternal: done is the requester
    std::uint8_t cls, cmd;
    Clock::time_point deadline;
    ReplyHandler done;
  };
  struct Internal {
    std::vector<std::uint8_t> wire;
    std::uint8_t cls, cmd;
    Clock::time_point arrived;
    ReplyHandler done;
  };
  struct Timer {
    Clock::time_point when;
    std::function<void()> fn;
  };
  // The client id of the service's own requests; clients count from 1.
  static constexpr std::uint64_t kInternal = 0;

  bool setup_socket();
  void apply_group();
  std::string status_text() const;
  void notify_status();

  void open_line(Clock::time_point now);
  void close_line();
  void line_lost(const std::string& why, Clock::time_point now);
  void read_line(Clock::time_point now);
  void flush_line(Clock::time_point now);
  void line_frame(const WireFrames& frames);

  void accept_clients();
  void read_client(Client& c, Clock::time_point now);
  void client_frame(Client& c, const WireFrames& frames, Clock::time_point now);
  bool send_to(Client& c, const std::vector<std::uint8_t>& wire);  // false: disconnected
  void flush_client(Client& c);
  void drop_client(std::size_t index, const char* why);
  void drop_client_later(Client& c, std::string why);
  void evict_client(std::uint64_t id, std::size_t held);
  void reap_clients();
  Client* find(std::uint64_t id);

  void start_transaction(Clock::time_point now);
  bool start_internal(Clock::time_point now);
  void finish(ReplyHandler done, int status, std::vector<std::uint8_t> data = {});
  void fail_internal(int status);
  void link_changed(bool up);
  Clock::time_point next_timer() const;
  void run_timers(Clock::time_point now);

  const Log& log_;
  ServerOptions options_;
  Config config_;

  int signal_fd_ = -1;
  norbeck::daemon::UnixListener listener_;
  bool running_ = true;

  // The line.
  int line_fd_ = -1;
  WireFrames line_frames_;
  std::vector<std::uint8_t> line_out_;
  Clock::time_point retry_at_{};
  std::chrono::milliseconds retry_delay_{kFirstRetry};
  int last_open_errno_ = 0;         // the failure last logged; 0 none
  std::uint64_t failed_opens_ = 0;  // since the line was last up
  std::unique_ptr<Transaction> txn_;

  // The clients, in order of arrival.
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::pair<std::uint64_t, std::string>> to_drop_;
  std::uint64_t next_client_id_ = 1;
  // Round robin over the clients and, after the last of them, the internal
  // requests: where the search for a request starts (clients_.size() is the
  // internal requests' turn).
  std::size_t next_turn_ = 0;
  bool refusing_ = false;
  Clock::time_point accept_paused_until_{};
  std::uint64_t refused_since_ = 0;
  ShareRefusals share_refusals_;
  OutputBudget output_budget_;

  // The service's own requests, timers, watched descriptors and listeners.
  std::deque<Internal> internal_;
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_id_ = 1;
  struct Watch {
    int fd;
    std::function<short()> events;
    std::function<void(short)> ready;
  };
  std::vector<Watch> watched_;
  std::vector<EventListener> event_listeners_;
  std::vector<LinkListener> link_listeners_;
  std::vector<ReloadListener> reload_listeners_;
  std::vector<std::function<void()>> stop_listeners_;
  std::string status_note_;

  Counters counters_;
  std::uint64_t watchdog_usec_ = 0;
  Clock::time_point watchdog_at_{};
};

// A query's reply data as its row of the command table lays it out: the
// fields in order, each scaled (the supply voltage in millivolts).  Empty
// unless the request succeeded (status 1) with the row's data length.
using ReplyFields = std::array<std::uint32_t, norbeck::kMaxFields>;
std::optional<ReplyFields> reply_fields(norbeck::Cmd c, int status,
                                        const std::vector<std::uint8_t>& data);

}  // namespace norbeckd
