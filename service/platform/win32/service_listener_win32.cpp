// The service's endpoints on Windows: named pipes (\\.\pipe\norbeck and
// \\.\pipe\norbeck-control) made by PipeListener (pipe_listener.h) with its
// security descriptor: LocalSystem and the Administrators, and the members
// of [Socket] Group (read and write), nobody else, no remote clients.  Each
// connection becomes a HandleStream; PipeListener hears when it is closed,
// so that an instance waits again.
#include <windows.h>

#include <memory>
#include <utility>

#include "control.h"
#include "handle_stream.h"
#include "pipe_listener.h"
#include "service_listener.h"

namespace norbeckd {
namespace {

using norbeck::daemon::ByteStream;
using norbeck::daemon::EventLoop;
using norbeck::daemon::HandleStream;
using norbeck::daemon::Peer;
using norbeck::daemon::PipeListener;

// A connection's stream that tells its listener once it is closed (by its
// owner, by an error or the client's leaving, or by being destroyed).
class PipeConnection final : public ByteStream {
 public:
  PipeConnection(EventLoop& loop, HANDLE pipe, std::weak_ptr<PipeListener*> listener)
      : stream_(loop, pipe), listener_(std::move(listener)) {}
  ~PipeConnection() override { close(); }

  void start(Handlers handlers) override {
    auto closed = std::move(handlers.closed);
    handlers.closed = [this, closed = std::move(closed)](const std::string& why) {
      ended();
      if (closed) closed(why);
    };
    stream_.start(std::move(handlers));
  }
  void write(const std::uint8_t* data, std::size_t size) override { stream_.write(data, size); }
  std::size_t unsent() const override { return stream_.unsent(); }
  void pause_reading(bool paused) override { stream_.pause_reading(paused); }
  bool is_open() const override { return stream_.is_open(); }
  void close() override {
    stream_.close();
    ended();
  }

 private:
  void ended() {
    if (ended_) return;
    ended_ = true;
    if (const auto l = listener_.lock(); l && *l != nullptr) (*l)->connection_ended();
  }

  HandleStream stream_;
  std::weak_ptr<PipeListener*> listener_;
  bool ended_ = false;
};

class PipeServiceListener final : public ServiceListener {
 public:
  PipeServiceListener(EventLoop& loop, const Log& log, std::size_t max_connections,
                      bool at_end_of_turn)
      : loop_(loop),
        log_(log),
        at_end_of_turn_(at_end_of_turn),
        pipe_(
            loop, max_connections, [this](HANDLE pipe, const Peer& peer) { accepted(pipe, peer); },
            [this](const std::string& problem) { trouble(problem); }),
        self_(std::make_shared<PipeListener*>(&pipe_)),
        alive_(std::make_shared<bool>(true)) {}
  ~PipeServiceListener() override { close(); }

  bool listen(const std::string& path, const PipeListener::Security& who,
              PipeListener::Failure& failure) {
    group_ = who.group;
    return pipe_.listen(path, who, failure);
  }

  void start(Handlers handlers) override { handlers_ = std::move(handlers); }

  void close() override {
    pipe_.close();
    *self_ = nullptr;
    alive_ = std::make_shared<bool>(true);
  }

  // The group is part of every instance's descriptor, made at start.
  void apply_group(const std::string& group) override {
    if (group == group_) return;
    log_.write(LOG_NOTICE,
               "[Socket] Group '" + group + "' takes effect for " + pipe_.name() +
                   " when the service restarts; the pipe keeps the group '" + group_ + "'",
               {{"SOCKET", pipe_.name()}, {"GROUP", group}});
  }

 private:
  void accepted(HANDLE pipe, const Peer& peer) {
    std::unique_ptr<ByteStream> stream = std::make_unique<PipeConnection>(loop_, pipe, self_);
    if (!at_end_of_turn_) {
      hand_over(std::move(stream), peer);
      return;
    }
    // At the end of the turn, as on POSIX: what the line brought in this
    // turn came before this client connected.
    auto held = std::make_shared<std::unique_ptr<ByteStream>>(std::move(stream));
    loop_.defer([this, held, peer, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.expired()) return;  // the stream goes with `held`
      hand_over(std::move(*held), peer);
    });
  }

  void hand_over(std::unique_ptr<ByteStream> stream, const Peer& peer) {
    if (handlers_.connection) handlers_.connection(std::move(stream), peer);
  }

  void trouble(const std::string& problem) {
    if (handlers_.failed) {
      handlers_.failed(problem);
    } else {
      log_.write(LOG_WARNING, problem, {{"SOCKET", pipe_.name()}});
    }
  }

  EventLoop& loop_;
  const Log& log_;
  bool at_end_of_turn_;
  PipeListener pipe_;
  // What the connections ask for connection_ended(); nullptr once closed.
  std::shared_ptr<PipeListener*> self_;
  std::shared_ptr<bool> alive_;
  Handlers handlers_;
  std::string group_;
};

}  // namespace

std::unique_ptr<ServiceListener> listen_data(EventLoop& loop, const Log& log,
                                             const std::string& path, const std::string& group,
                                             int backlog) {
  auto l =
      std::make_unique<PipeServiceListener>(loop, log, static_cast<std::size_t>(backlog), true);
  PipeListener::Security who;
  who.group = group;
  who.group_setting = "[Socket] Group";
  who.path_setting = "[Socket] Path";
  PipeListener::Failure f;
  if (!l->listen(path, who, f)) {
    log.write(LOG_ERR, f.problem, {{"SOCKET", path}});
    return nullptr;
  }
  return l;
}

// Peer::admin is the pipe's: a member of BUILTIN\Administrators with an
// elevated token; [Control] AdminGroup names that group on Windows.
std::unique_ptr<ServiceListener> listen_control(EventLoop& loop, const Log& log,
                                                const std::string& path, const std::string& group,
                                                std::function<std::string()> /*admin_group*/,
                                                int /*backlog*/, ListenResult& result) {
  auto l = std::make_unique<PipeServiceListener>(loop, log, kMaxControlPeers, false);
  PipeListener::Security who;
  who.group = group;
  who.group_setting = "[Socket] Group";
  who.path_setting = "[Control] Path";
  PipeListener::Failure f;
  if (!l->listen(path, who, f)) {
    log.write(LOG_ERR, f.problem, {{"CONTROL", path}});
    result = f.step == PipeListener::Step::kInUse ? ListenResult::kInUse : ListenResult::kFailed;
    return nullptr;
  }
  result = ListenResult::kListening;
  return l;
}

}  // namespace norbeckd
