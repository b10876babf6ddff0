// norbeckd's event loop: it owns the MCU line and shares it with the
// clients of its Unix socket, one transaction on the line at a time.
//
// One thread, one poll() over: a signalfd (SIGTERM, SIGINT: stop; SIGHUP:
// reload), the line, the listening socket and the clients.  It sleeps in
// poll() with no time-out unless something is due: a transaction's deadline,
// the next attempt to open the line, the watchdog.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "frame_reader.h"
#include "log.h"

namespace norbeckd {

using Clock = std::chrono::steady_clock;

// The service's bounds.
constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxQueuedPerClient = 4;
// Unsent output a client may have before it counts as not reading.
constexpr std::size_t kMaxClientOutput = 64 * 1024;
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
};

struct Counters {
  std::uint64_t requests_sent = 0;
  std::uint64_t replies = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t events = 0;
  std::uint64_t unmatched_frames = 0;  // replies nobody waited for
  std::uint64_t rejected_frames = 0;   // from clients: not a known request
  std::uint64_t queue_full = 0;        // from clients: more than kMaxQueuedPerClient
  std::uint64_t expired = 0;           // waited more than kRequestMaxAge
  std::uint64_t refused_clients = 0;
  std::uint64_t slow_clients = 0;  // disconnected for not reading
};

class Server {
 public:
  Server(const Log& log, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs until SIGTERM or SIGINT.  Returns the exit status: 0, or 1 when the
  // socket cannot be set up (the reason is logged).
  int run();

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
  };
  struct Transaction {
    std::uint64_t client;
    std::uint8_t cls, cmd;
    Clock::time_point deadline;
  };

  bool setup_socket();
  void apply_group();
  void remove_socket();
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
  void reap_clients();
  Client* find(std::uint64_t id);

  void start_transaction(Clock::time_point now);
  void reload();

  const Log& log_;
  ServerOptions options_;
  Config config_;

  int signal_fd_ = -1;
  int listen_fd_ = -1;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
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
  std::size_t next_turn_ = 0;  // round robin: where the search for a request starts
  bool refusing_ = false;
  Clock::time_point accept_paused_until_{};
  std::uint64_t refused_since_ = 0;

  Counters counters_;
  std::uint64_t watchdog_usec_ = 0;
  Clock::time_point watchdog_at_{};
};

}  // namespace norbeckd
