// The clients of the data socket: the listening endpoint ([Socket] Path,
// [Socket] Group; set up by the platform: service_listener.h), and each
// client's requests, queued for the arbitration (arbiter.h), and output,
// sent at the end of the loop's turn.  A client is a ByteStream and its Peer.
// Bounds: kMaxClients, kMaxClientsPerUser each user, kMaxQueuedPerClient
// requests and kMaxClientOutput unsent bytes each, and the output held for
// all clients (OutputBudget).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "client_limits.h"
#include "event_loop.h"
#include "peer.h"
#include "service_context.h"
#include "service_listener.h"
#include "wire_frames.h"

namespace norbeckd {

class Clients {
 public:
  // A request as a client sent it.
  struct Pending {
    std::vector<std::uint8_t> wire;
    std::uint8_t cls, cmd;
    Clock::time_point arrived;
  };
  struct Client {
    std::uint64_t id;
    std::unique_ptr<norbeck::daemon::ByteStream> stream;
    norbeck::daemon::Peer peer;
    WireFrames reader;
    std::deque<Pending> queue;
    // This turn's output, handed to the stream at its end; and what the
    // stream has of it not sent yet, as the budget last heard.
    std::vector<std::uint8_t> out;
    std::size_t in_stream = 0;
    std::uint64_t rejected = 0, queue_full = 0, expired = 0;
    bool told_rejected = false;
    OutputBudget::Holder holder = 0;
    bool evicted = false;  // to be dropped: holds the most when the budget is spent
  };
  struct Handlers {
    // There is work for the end of this turn: a request queued, output to
    // send, a client to drop (the owner calls end_of_turn() then).
    std::function<void()> work;
    // The client at `index` is about to be dropped.
    std::function<void(std::size_t index)> dropping;
  };

  Clients(norbeck::daemon::EventLoop& loop, const Log& log, Counters& counters,
          OutputBudget& budget, Handlers handlers);
  ~Clients();
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // Listens on `path` with `group` (listen_data()); false when it cannot
  // (the reason is logged).
  bool listen(const std::string& path, const std::string& group);
  // Gives the endpoint `group` (when [Socket] Group changes).
  void apply_group(const std::string& group);

  // The clients, in order of arrival.
  std::size_t size() const { return clients_.size(); }
  Client& operator[](std::size_t index) { return *clients_[index]; }
  Client* find(std::uint64_t id);

  // Queues wire bytes for a client, sent at the end of this turn with
  // whatever else the turn brings for it: few, large writes.  false when the
  // client is (now) to be dropped for not reading.
  bool send_to(Client& c, const std::vector<std::uint8_t>& wire);
  void send_to_all(const std::vector<std::uint8_t>& wire);
  // Drops the clients that are done, and sends what the turn brought.
  void reap();
  void flush_all();

 private:
  void connected(std::unique_ptr<norbeck::daemon::ByteStream> stream, norbeck::daemon::Peer peer);
  void accept_failed(const std::string& why);
  void received(Client& c, const std::uint8_t* data, std::size_t size);
  // Tells the budget what the client's stream has sent since it last did.
  void sync_budget(Client& c);
  // Unsent output of the client: this turn's and the stream's.
  std::size_t unsent(const Client& c) const;
  void client_frame(Client& c, const WireFrames& frames, Clock::time_point now);
  void flush_client(Client& c);
  void drop_client(std::size_t index, const char* why);
  void drop_client_later(Client& c, std::string why);
  void evict_client(std::uint64_t id, std::size_t held);

  norbeck::daemon::EventLoop& loop_;
  const Log& log_;
  Counters& counters_;
  OutputBudget& budget_;
  Handlers handlers_;
  std::unique_ptr<ServiceListener> listener_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::pair<std::uint64_t, std::string>> to_drop_;
  std::uint64_t next_client_id_ = 1;
  bool refusing_ = false;
  std::uint64_t refused_since_ = 0;
  ShareRefusals share_refusals_;
};

}  // namespace norbeckd
