/*
 * Accepts clients on the data socket and keeps each one's queued requests and output, dropping
 * clients only at the end of a loop turn. connected() admits a stream against the total and
 * per-uid bounds, registers it with the shared OutputBudget and starts reading; received() turns
 * bytes into frames, which client_frame() queues. Output goes through send_to() into the client's
 * out buffer, flush_all() hands it to the stream, and sync_budget() gives back to the budget what
 * the stream has sent since. Drops are recorded by id in to_drop_ and carried out by reap(), so a
 * Client reference taken during a turn stays usable until then.
 */
#include "clients.h"

#include <algorithm>

#include "frame_codec.h"

namespace norbeckd {

Clients::Clients(norbeck::daemon::EventLoop& loop, const Log& log, Counters& counters,
                 OutputBudget& budget, Handlers handlers)
    : loop_(loop),
      log_(log),
      counters_(counters),
      budget_(budget),
      handlers_(std::move(handlers)),
      share_refusals_(log, "client slots of the data socket", kMaxClientsPerUser) {}

// Closes every stream and the listener; the Client objects and the listener are destroyed with the
// members after this body.
Clients::~Clients() {
  for (auto& c : clients_) c->stream->close();
  if (listener_ != nullptr) listener_->close();
}

// ---------------------------------------------------------------------------
// The endpoint.

bool Clients::listen(const std::string& path, const std::string& group) {
  listener_ = listen_data(loop_, log_, path, group, static_cast<int>(kMaxClients));
  if (listener_ == nullptr) return false;
  norbeck::daemon::StreamListener::Handlers h;
  h.connection = [this](std::unique_ptr<norbeck::daemon::ByteStream> stream,
                        norbeck::daemon::Peer peer) {
    connected(std::move(stream), std::move(peer));
  };
  h.failed = [this](const std::string& why) { accept_failed(why); };
  listener_->start(std::move(h));
  return true;
}

void Clients::apply_group(const std::string& group_name) {
  if (listener_ != nullptr) listener_->apply_group(group_name);
}

// ---------------------------------------------------------------------------
// The clients.

Clients::Client* Clients::find(std::uint64_t id) {
  // Linear search by id; ids are handed out from 1 upward and not reused, so an id held by a
  // callback finds nothing once its client is erased.
  for (auto& c : clients_)
    if (c->id == id) return c.get();
  return nullptr;
}

void Clients::accept_failed(const std::string& why) {
  // Out of descriptors and the like: the listener pauses.  Logged once
  // until a client gets in.
  if (!refusing_) log_.write(LOG_ERR, "cannot accept a client: " + why);
  // refusing_ is shared with connected(): the next admitted client logs that accepting resumed and
  // resets it.
  refusing_ = true;
}

void Clients::connected(std::unique_ptr<norbeck::daemon::ByteStream> stream,
                        norbeck::daemon::Peer peer) {
  // A stream dropped unstarted is closed without the greeting.
  if (clients_.size() >= kMaxClients) {
    // Returning destroys the unstarted stream. refused_since_ counts every refusal over the total
    // until a client is admitted, but only the first one logs.
    ++counters_.refused_clients;
    ++refused_since_;
    if (!refusing_) {
      log_.write(LOG_WARNING,
                 std::to_string(kMaxClients) + " clients connected: refusing new clients",
                 {{"CLIENTS", std::to_string(clients_.size())}});
      refusing_ = true;
    }
    return;
  }
  // Only uids with a share are counted, in a linear pass over all clients, including ones marked
  // for dropping but not yet reaped, so a full uid stays full until reap() removes one.
  if (has_share(peer.user_key) &&
      static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [&](const auto& k) {
        return k->peer.user_key == peer.user_key;
      })) >= kMaxClientsPerUser) {
    // Closed without the greeting, as when every slot is taken.
    ++counters_.refused_clients;
    // ShareRefusals decides whether this refusal is logged or only counted.
    share_refusals_.refused(peer, Clock::now());
    return;
  }
  // Only an admitted client ends a refusing spell; refusals over a per-uid share neither add to
  // refused_since_ nor end it.
  if (refusing_) {
    log_.write(LOG_NOTICE,
               "accepting clients again; " + std::to_string(refused_since_) + " were refused",
               {{"REFUSED", std::to_string(refused_since_)}});
    refusing_ = false;
    refused_since_ = 0;
  }
  auto c = std::make_unique<Client>();
  const std::uint64_t id = next_client_id_++;
  c->id = id;
  c->stream = std::move(stream);
  c->peer = std::move(peer);
  // The budget's callbacks capture the id and look the client up through find(), so a call for a
  // client that is gone does nothing.
  c->holder = budget_.join(
      c->peer.user_key, [this, id](std::size_t held) { evict_client(id, held); },
      [this, id] {
        if (Client* k = find(id)) sync_budget(*k);
      });
  // raw stays valid for the stream's handlers because the Client lives on the heap and the vector
  // only moves its unique_ptr; it is erased only in drop_client(), which closes the stream first.
  Client* raw = c.get();
  clients_.push_back(std::move(c));
  // The stream reads once a turn: a client that floods gets no more of the
  // loop than the others.  A client that is gone is dropped at the end of
  // the turn.
  norbeck::daemon::ByteStream::Handlers h;
  h.received = [this, raw](const std::uint8_t* data, std::size_t size) {
    received(*raw, data, size);
  };
  // A stream that closes is not dropped at once; the empty reason makes drop_client() log no
  // disconnection line, only the per-client counts.
  h.closed = [this, raw](const std::string&) { drop_client_later(*raw, ""); };
  h.drained = [this, raw] { sync_budget(*raw); };
  raw->stream->start(std::move(h));
  // The greeting tells the client it is in: from now on it gets every
  // event.  Sent with the rest at the end of this turn.
  (void)send_to(*raw, {kServiceGreeting});
}

void Clients::received(Client& c, const std::uint8_t* data, std::size_t size) {
  if (c.evicted) return;  // dropped at the end of this turn
  const Clock::time_point now = Clock::now();
  // The reader is fed one byte at a time: kFrameOk hands the complete frame to client_frame(), 0
  // is passed over, and any other result counts one rejected frame.
  for (std::size_t i = 0; i < size; ++i) {
    const int r = c.reader.feed(data[i]);
    if (r == norbeck::kFrameOk) {
      client_frame(c, c.reader, now);
    } else if (r != 0) {
      ++c.rejected;
      ++counters_.rejected_frames;
    }
  }
  // Logged once per client; later rejections only raise the counts that drop_client() reports.
  if (c.rejected > 0 && !c.told_rejected) {
    c.told_rejected = true;
    log_.write(
        LOG_NOTICE,
        "client " + std::to_string(c.id) + " (pid " + std::to_string(c.peer.pid) +
            ") sent frames that are not requests the MCU knows; they are dropped and counted",
        {{"CLIENT_PID", std::to_string(c.peer.pid)}});
  }
}

void Clients::client_frame(Client& c, const WireFrames& frames, Clock::time_point now) {
  const norbeck::DecodedFrame& f = frames.frame();
  if (!known_request(f)) {
    ++c.rejected;
    ++counters_.rejected_frames;
    return;
  }
  // Over kMaxQueuedPerClient the request is counted and discarded; the client is not disconnected
  // for it.
  if (c.queue.size() >= kMaxQueuedPerClient) {
    ++c.queue_full;
    ++counters_.queue_full;
    return;
  }
  c.queue.push_back(Pending{frames.wire(), f.cls, f.cmd, now});
  handlers_.work();
}

std::size_t Clients::unsent(const Client& c) const { return c.out.size() + c.stream->unsent(); }

// in_stream is what the budget still charges to the stream. Only a fall is given back: with
// in_stream 300 and 100 bytes unsent, 200 go back and in_stream becomes 100.
void Clients::sync_budget(Client& c) {
  const std::size_t now = c.stream->unsent();
  if (now < c.in_stream) {
    budget_.give_back(c.holder, c.in_stream - now);
    c.in_stream = now;
  }
}

bool Clients::send_to(Client& c, const std::vector<std::uint8_t>& wire) {
  if (c.evicted) return false;
  // The client's own bound is checked before the shared budget, so a client over it is marked for
  // dropping without touching the budget.
  if (unsent(c) + wire.size() > kMaxClientOutput) {
    ++counters_.slow_clients;
    drop_client_later(c, "it does not read what the service sends");
    return false;
  }
  // take() may evict other clients through their Evict callbacks to make room; false means this
  // client is the one to go, and it is evicted here.
  if (!budget_.take(c.holder, wire.size())) {
    evict_client(c.id, c.out.size());
    return false;
  }
  // Bytes are charged to the budget when they enter out, not when they reach the stream.
  c.out.insert(c.out.end(), wire.begin(), wire.end());
  handlers_.work();
  return true;
}

void Clients::send_to_all(const std::vector<std::uint8_t>& wire) {
  // A false from one client does not stop the rest.
  for (auto& c : clients_) (void)send_to(*c, wire);
}

void Clients::flush_all() {
  for (auto& c : clients_)
    if (!c->out.empty()) flush_client(*c);
}

void Clients::flush_client(Client& c) {
  // Sent as far as the stream takes it now, the rest as it can; a stream
  // that fails says so through its closed handler.
  const std::size_t n = c.out.size();
  // The whole buffer is handed over at once. in_stream grows by n only while the stream is open;
  // what the budget charged a failed stream ends with leave() when the client is dropped.
  c.stream->write(c.out.data(), n);
  c.out.clear();
  c.in_stream += c.stream->is_open() ? n : 0;
  sync_budget(c);
}

void Clients::drop_client_later(Client& c, std::string why) {
  // One entry per id: the first reason wins, and later calls for the same client only return.
  for (const auto& d : to_drop_)
    if (d.first == c.id) return;
  to_drop_.emplace_back(c.id, std::move(why));
  handlers_.work();
}

void Clients::evict_client(std::uint64_t id, std::size_t held) {
  Client* c = find(id);
  // A null find() covers a client already erased; the evicted flag makes a second eviction do
  // nothing.
  if (c == nullptr || c->evicted) return;
  c->evicted = true;
  // After leave() the budget holds nothing for this client, so emptying out (the swap also frees
  // its capacity) and zeroing in_stream keep the client's books level with it.
  budget_.leave(c->holder);
  std::vector<std::uint8_t>().swap(c->out);
  // What its stream holds goes too; the client is dropped at the end of the
  // turn.
  c->stream->close();
  c->in_stream = 0;
  ++counters_.slow_clients;
  // The limit is shown in whole MiB, rounded down.
  drop_client_later(*c, "it holds the most unsent output (" + std::to_string(held) +
                            " bytes) and the output held for all clients reached its bound of " +
                            std::to_string(budget_.limit() / 1024 / 1024) + " MiB");
}

void Clients::reap() {
  // Each queued id is looked up by linear search; an id no longer present is passed over.
  for (const auto& d : to_drop_) {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i]->id == d.first) {
        drop_client(i, d.second.c_str());
        break;
      }
    }
  }
  to_drop_.clear();
}

void Clients::drop_client(std::size_t index, const char* why) {
  Client& c = *clients_[index];
  const std::string who = "client " + std::to_string(c.id) + " (pid " + std::to_string(c.peer.pid) +
                          ", " + c.peer.user + ")";
  // An empty reason, as from a stream that closed by itself, logs no disconnection line; the
  // counts line below still appears when any count is nonzero.
  if (why != nullptr && why[0] != '\0') {
    log_.write(LOG_WARNING, who + " disconnected: " + why,
               {{"CLIENT_PID", std::to_string(c.peer.pid)}});
  }
  if (c.rejected + c.queue_full + c.expired > 0) {
    log_.write(LOG_NOTICE,
               who + " gone; dropped from it: " + std::to_string(c.rejected) +
                   " frames that were not requests, " + std::to_string(c.queue_full) +
                   " requests beyond its queue of " + std::to_string(kMaxQueuedPerClient) + ", " +
                   std::to_string(c.expired) + " requests that waited more than 1000 ms",
               {{"CLIENT_PID", std::to_string(c.peer.pid)},
                {"REJECTED", std::to_string(c.rejected)},
                {"QUEUE_FULL", std::to_string(c.queue_full)},
                {"EXPIRED", std::to_string(c.expired)}});
  }
  // The stream is closed and the budget left while the Client still exists, and
  // handlers_.dropping() gets the index before erase() shifts every later client down by one.
  c.stream->close();
  budget_.leave(c.holder);
  handlers_.dropping(index);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace norbeckd
