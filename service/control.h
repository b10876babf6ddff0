// The control socket: JSON Lines over a stream endpoint ([Control] Path;
// on POSIX a Unix stream socket, mode 0660, the group of the data socket;
// set up by the platform: service_listener.h).  One request object per
// line (at most 4096 bytes), one reply object per line:
//   status, events (since, follow), shutdown-cancel, shutdown-test, reload.
// Reading commands are for anyone who can connect; the others for admins
// (Peer::admin: uid 0 and members of [Control] AdminGroup, as SO_PEERCRED
// and SO_PEERGROUPS tell).  docs/control-socket.md describes the protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "client_limits.h"
#include "event_loop.h"
#include "history.h"
#include "mcu_requests.h"
#include "peer.h"
#include "service_context.h"
#include "service_listener.h"
#include "supervisor.h"

namespace norbeckd {

constexpr std::size_t kMaxControlRequest = 4096;
constexpr std::size_t kMaxControlPeers = 32;
// Connections waiting to be accepted.
constexpr std::size_t kControlBacklog = 16;
// Unsent output a peer may have (a follower that does not read) before it
// is disconnected; all peers and the data socket's clients together hold at
// most kMaxHeldOutput (client_limits.h).
constexpr std::size_t kMaxControlOutput = std::size_t{4} * 1024 * 1024;
// Refused connections kept until their error line is sent (where the
// connection does not take it at once).
constexpr std::size_t kMaxRefusedPending = 8;

class Control {
 public:
  Control(norbeck::daemon::EventLoop& loop, const McuRequests& mcu, ServiceContext& service,
          Supervisor& supervisor, History& history);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // kListening; kFailed: the service goes on without a control socket;
  // kInUse: another service listens on the path, this one must not start.
  using Start = ListenResult;
  // Listens on [Control] Path (listen_control()); the reason is logged when
  // it cannot.  A socket there that takes connections is never removed.
  Start start();

  // A control connection.
  struct Peer;

 private:
  void connected(std::unique_ptr<norbeck::daemon::ByteStream> stream, norbeck::daemon::Peer who);
  void received(Peer& p, const std::uint8_t* data, std::size_t size);
  // Tells the budget what the peer's stream has sent since it last did.
  void sync_budget(Peer& p);
  // One request line: its handler from handlers(), after the checks all
  // requests share (a JSON object with a "cmd", admin-only commands).
  void handle(Peer& p, const std::string& line);
  struct Request;
  struct Handler {
    const char* name;
    bool admin_only;  // for Peer::admin: uid 0 and members of [Control] AdminGroup
    void (Control::*run)(const Request& r);
  };
  static const std::vector<Handler>& handlers();
  void handle_status(const Request& r);
  void handle_events(const Request& r);
  void handle_shutdown_cancel(const Request& r);
  void handle_shutdown_test(const Request& r);
  void handle_reload(const Request& r);
  void send(Peer& p, const std::string& line);
  void send_error(Peer& p, const char* code, const std::string& message);
  bool is_admin(const Peer& p) const;
  void close_peer(Peer& p);
  void schedule_reap();
  void drop_refused(norbeck::daemon::ByteStream* stream);
  void evict_peer(Peer& p, std::size_t held);
  void reap();
  std::string status_json() const;
  void entry_added(const HistoryEntry& e);

  norbeck::daemon::EventLoop& loop_;
  const McuRequests& mcu_;
  ServiceContext& daemon_;
  Supervisor& supervisor_;
  History& history_;
  std::unique_ptr<ServiceListener> listener_;
  std::string path_;
  std::vector<std::unique_ptr<Peer>> peers_;
  bool reap_pending_ = false;
  norbeck::daemon::EventLoop::TimerId reap_timer_ = 0;
  // Refused connections whose error line is still on its way, and closed
  // streams to destroy on the next turn.
  std::vector<std::unique_ptr<norbeck::daemon::ByteStream>> refused_;
  std::vector<std::unique_ptr<norbeck::daemon::ByteStream>> dead_streams_;
  ShareRefusals refusals_;
};

}  // namespace norbeckd
