// The serving side: one thread reads the pseudo-terminal's master, decodes
// request frames, answers them from the state model and writes due replies.
//
// Nothing written to the line ever blocks.  Bytes go to the line at once
// while it has room and nothing waits before them; the rest waits in a
// bounded output queue that the serving thread writes out as the line takes
// it.  When nobody reads the slave side its buffer fills, the queue fills
// after it, and what does not fit is dropped and counted.  So a missing or stalled reader never
// holds up the serving thread, the callers of send_*() or the command channel of norbeck-mcu-sim.
#include "mcu_sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "frame_codec.h"
#include "mcu_model.h"

namespace norbeck::sim {
namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error sys_error(const char* what) {
  const int err = errno;
  return std::runtime_error(std::string(what) + ": " + std::generic_category().message(err));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One write scheduled by the serving thread: a whole frame, or one byte of
// a split frame.
struct Pending {
  Clock::time_point due;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> bytes;
};

// One chunk waiting for the line, written out from `done` on.
struct Outgoing {
  std::vector<std::uint8_t> bytes;
  std::size_t done = 0;
};

struct LaterFirst {
  bool operator()(const Pending& a, const Pending& b) const {
    if (a.due != b.due) return a.due > b.due;
    return a.seq > b.seq;
  }
};

bool fault_matches(const Fault& f, const Request& r, bool is_control) {
  if (f.cls >= 0 && f.cls != r.cls) return false;
  if (f.cmd >= 0 && f.cmd != r.cmd) return false;
  if (f.kind == FaultKind::kResultByte && !is_control) return false;
  return true;
}

}  // namespace

struct Simulator::Impl {
  int master = -1;
  int slave = -1;
  // Written once when serving stops and never drained, so it stays readable
  // and wakes every poll() that includes it.
  int stop_pipe[2] = {-1, -1};
  // Non-blocking; written when bytes are queued, drained by the serving
  // thread.
  int wake_pipe[2] = {-1, -1};
  std::string slave_path;

  mutable std::mutex mu;  // everything below up to the output lock
  mutable std::condition_variable requests_cv;
  McuState state;
  std::deque<Fault> faults;
  std::vector<Request> requests;
  std::vector<std::uint8_t> received;
  std::function<void(const Request&)> observer;

  std::mutex out_mu;  // the output queue and its counters
  std::deque<Outgoing> out;
  std::size_t out_bytes = 0;  // bytes in `out` not yet written
  std::uint64_t dropped = 0;  // bytes the line could not take
  bool line_gone = false;     // serving stopped or the master failed

  std::mutex life_mu;  // hang_up() against hang_up()
  bool stopped = false;
  std::thread server;

  // Serving thread only.
  std::priority_queue<Pending, std::vector<Pending>, LaterFirst> pending;
  std::uint64_t next_seq = 0;
  bool collecting = false;
  std::vector<std::uint8_t> frame;  // wire bytes from 0xF1 on

  void open_pty();
  void serve();
  void feed(const std::uint8_t* bytes, std::size_t n);
  void handle_frame();
  void schedule(Clock::time_point due, std::vector<std::uint8_t> bytes);
  void write_due();
  // Queues bytes for the line and wakes the serving thread.  A frame is
  // queued whole or dropped whole (the line never carries part of one); raw
  // bytes are queued as far as there is room.
  void enqueue(std::vector<std::uint8_t> bytes, bool whole);
  // Serving thread: writes queued bytes until the line takes no more.
  void flush();
  bool has_output();
  void drop_output();  // the line is gone: everything queued is dropped
  void stop();
};

void Simulator::Impl::open_pty() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw sys_error("pipe2");
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw sys_error("pipe2");
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw sys_error("posix_openpt");
  if (::grantpt(master) != 0) throw sys_error("grantpt");
  if (::unlockpt(master) != 0) throw sys_error("unlockpt");
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) throw sys_error("ptsname_r");
  slave_path = name;

  // The simulator's own slave descriptor: set raw at once (a fresh slave is
  // cooked and would echo and line-edit), and kept open so the master never
  // sees a hang-up while the library closes and reopens its side.  It is
  // never read.
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw sys_error("open slave");
  termios tio{};
  if (::tcgetattr(slave, &tio) != 0) throw sys_error("tcgetattr");
  ::cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(slave, TCSANOW, &tio) != 0) throw sys_error("tcsetattr");
  ::tcflush(slave, TCIOFLUSH);

  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) throw sys_error("fcntl");
}

void Simulator::Impl::enqueue(std::vector<std::uint8_t> bytes, bool whole) {
  if (bytes.empty()) return;
  {
    std::lock_guard<std::mutex> lock(out_mu);
    std::size_t done = 0;
    if (out.empty() && !line_gone && master >= 0) {
      // Nothing waits before these bytes: hand the line what it takes now,
      // so that a reader finds them there as soon as this call returns.
      while (done < bytes.size()) {
        const ssize_t w = ::write(master, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
          done += static_cast<std::size_t>(w);
        } else if (!(w < 0 && errno == EINTR)) {
          break;  // full (or failed: the serving thread finds out)
        }
      }
      if (done == bytes.size()) return;
    }
    const std::size_t left = bytes.size() - done;
    const std::size_t room = out_bytes < kOutputQueueBytes ? kOutputQueueBytes - out_bytes : 0;
    if (line_gone) {
      dropped += left;
      return;
    }
    if (whole && done > 0) {
      // A frame already begun on the line is queued on whole, room or not
      // (at most one frame beyond the bound): the line never carries part
      // of a frame.
    } else if (whole && left > room) {
      dropped += left;
      return;
    } else if (left > room) {
      dropped += left - room;
      bytes.resize(done + room);
      if (room == 0) return;
    }
    out_bytes += bytes.size() - done;
    out.push_back(Outgoing{std::move(bytes), done});
  }
  const std::uint8_t one = 1;
  // A full pipe already holds a wake-up.
  (void)!::write(wake_pipe[1], &one, 1);
}

bool Simulator::Impl::has_output() {
  std::lock_guard<std::mutex> lock(out_mu);
  return !out.empty();
}

void Simulator::Impl::drop_output() {
  std::lock_guard<std::mutex> lock(out_mu);
  line_gone = true;
  dropped += out_bytes;
  out.clear();
  out_bytes = 0;
}

void Simulator::Impl::flush() {
  std::lock_guard<std::mutex> lock(out_mu);
  while (!out.empty() && master >= 0) {
    Outgoing& o = out.front();
    const ssize_t w = ::write(master, o.bytes.data() + o.done, o.bytes.size() - o.done);
    if (w > 0) {
      o.done += static_cast<std::size_t>(w);
      out_bytes -= static_cast<std::size_t>(w);
      if (o.done == o.bytes.size()) out.pop_front();
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // full: wait for POLLOUT
    // The line failed: nothing queued can be delivered any more.
    line_gone = true;
    dropped += out_bytes;
    out.clear();
    out_bytes = 0;
    return;
  }
}

void Simulator::Impl::schedule(Clock::time_point due, std::vector<std::uint8_t> bytes) {
  pending.push(Pending{due, next_seq++, std::move(bytes)});
}

void Simulator::Impl::write_due() {
  const auto now = Clock::now();
  while (!pending.empty() && pending.top().due <= now) {
    enqueue(pending.top().bytes, true);
    pending.pop();
  }
}

void Simulator::Impl::serve() {
  bool master_open = true;
  std::uint8_t buf[4096];
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (!pending.empty()) {
      auto wait = pending.top().due - Clock::now();
      if (wait < Clock::duration::zero()) wait = Clock::duration::zero();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &ts;
    }
    const short master_events = static_cast<short>(POLLIN | (has_output() ? POLLOUT : 0));
    pollfd fds[3] = {{stop_pipe[0], POLLIN, 0},
                     {master_open ? master : -1, master_events, 0},
                     {wake_pipe[0], POLLIN, 0}};
    const int rc = ::ppoll(fds, 3, timeout, nullptr);
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[2].revents != 0) {
      std::uint8_t drain[64];
      while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        feed(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        master_open = false;  // the line is gone; keep serving timers only
      }
    } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      master_open = false;  // cannot happen while our slave is open; never spin on it
    }
    write_due();
    if (master_open) {
      flush();
    } else {
      drop_output();
    }
  }
  // Stopping: hand the line what it takes now, without waiting.
  if (master_open) flush();
  drop_output();
}

void Simulator::Impl::feed(const std::uint8_t* bytes, std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu);
    received.insert(received.end(), bytes, bytes + n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = bytes[i];
    if (b == kFrameStart) {  // a start byte always (re)starts a frame
      collecting = true;
      frame.assign(1, b);
      continue;
    }
    if (!collecting) continue;  // hunting: anything else is dropped
    if (b == kFrameEnd) {
      frame.push_back(b);
      collecting = false;
      handle_frame();
      continue;
    }
    if (frame.size() - 1 >= kMaxFrameBytes) {  // overlong: drop, hunt again
      collecting = false;
      frame.clear();
      continue;
    }
    frame.push_back(b);
  }
}

void Simulator::Impl::handle_frame() {
  const std::size_t inner = frame.size() - 2;
  std::vector<std::uint8_t> payload(inner + 1);
  DecodedFrame decoded;
  if (decode_frame(frame.data() + 1, inner, payload.data(), decoded) != kFrameOk) return;

  Request req;
  req.cls = decoded.cls;
  req.cmd = decoded.cmd;
  req.data.assign(decoded.data, decoded.data + decoded.data_len);
  req.wire = frame;

  detail::Answer answer;
  bool faulted = false;
  Fault fault;
  std::function<void(const Request&)> notify;
  {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(req);
    // The MCU answers only frames with the lead byte every sender uses.
    if (decoded.lead == 0x00) {
      answer = detail::answer_request(state, req.cls, req.cmd, req.data.data(), req.data.size());
    }
    if (answer.has_reply) {
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!fault_matches(*it, req, answer.is_control)) continue;
        fault = *it;
        faulted = true;
        if (it->count > 0 && --it->count == 0) faults.erase(it);
        break;
      }
    }
    const bool result_forced = faulted && fault.kind == FaultKind::kResultByte;
    if (answer.changes_state && !result_forced) state = answer.next;
    notify = observer;
  }
  requests_cv.notify_all();
  if (notify) notify(req);
  if (!answer.has_reply) return;

  std::uint8_t lead = 0x00;
  std::uint8_t cls = req.cls;
  std::uint8_t cmd = req.cmd;
  std::vector<std::uint8_t> data = answer.data;
  std::uint8_t crc_xor = 0;
  std::vector<std::uint8_t> bytes;
  auto due = Clock::now();
  bool split = false;
  std::chrono::milliseconds gap{0};
  if (faulted) {
    switch (fault.kind) {
      case FaultKind::kDelay: due += fault.delay; break;
      case FaultKind::kDrop: return;
      case FaultKind::kBadCrc: crc_xor = 0xFF; break;
      case FaultKind::kWrongLength: {
        std::vector<std::uint8_t> d(fault.value, 0x00);
        std::copy_n(data.begin(), std::min(d.size(), data.size()), d.begin());
        data = std::move(d);
        break;
      }
      case FaultKind::kWrongLead: lead = fault.value; break;
      case FaultKind::kWrongCommand: cmd = fault.value; break;
      case FaultKind::kWrongClass: cls = fault.value; break;
      case FaultKind::kResultByte: data = {fault.value}; break;
      case FaultKind::kGarbageBefore: bytes = fault.bytes; break;
      case FaultKind::kSplit:
        split = true;
        gap = fault.delay;
        break;
    }
  }
  const std::vector<std::uint8_t> wire = detail::encode_wire(lead, cls, cmd, data, crc_xor);
  bytes.insert(bytes.end(), wire.begin(), wire.end());
  if (split) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      schedule(due + gap * static_cast<int>(i), std::vector<std::uint8_t>{bytes[i]});
    }
  } else {
    schedule(due, std::move(bytes));
  }
}

void Simulator::Impl::stop() {
  std::lock_guard<std::mutex> life(life_mu);
  if (stopped) return;
  stopped = true;
  const std::uint8_t one = 1;
  while (::write(stop_pipe[1], &one, 1) < 0 && errno == EINTR) {
  }
  if (server.joinable()) server.join();
  drop_output();
  std::lock_guard<std::mutex> lock(out_mu);
  close_fd(master);
  close_fd(slave);
}

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {
  try {
    impl_->open_pty();
    impl_->server = std::thread([impl = impl_.get()] { impl->serve(); });
  } catch (...) {
    close_fd(impl_->master);
    close_fd(impl_->slave);
    close_fd(impl_->stop_pipe[0]);
    close_fd(impl_->stop_pipe[1]);
    close_fd(impl_->wake_pipe[0]);
    close_fd(impl_->wake_pipe[1]);
    throw;
  }
}

Simulator::~Simulator() {
  impl_->stop();
  close_fd(impl_->stop_pipe[0]);
  close_fd(impl_->stop_pipe[1]);
  close_fd(impl_->wake_pipe[0]);
  close_fd(impl_->wake_pipe[1]);
}

const std::string& Simulator::slave_path() const { return impl_->slave_path; }

McuState Simulator::state() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->state;
}

void Simulator::set_state(const McuState& state) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->state = state;
}

void Simulator::update(const std::function<void(McuState&)>& change) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  change(impl_->state);
}

void Simulator::inject(const Fault& fault) {
  if (fault.count == 0 || fault.count < -1) {
    throw std::invalid_argument("fault count must be positive or -1");
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back(fault);
}

void Simulator::clear_faults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

void Simulator::send_event(std::uint8_t cmd, std::uint8_t code) {
  send_frame(0x00, kClassEvent, cmd, {code});
}

bool Simulator::send_events(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& events) {
  if (events.size() > kMaxEventBurst) return false;
  std::vector<std::uint8_t> bytes;
  for (const auto& [cmd, code] : events) {
    const std::vector<std::uint8_t> wire = detail::encode_wire(0x00, kClassEvent, cmd, {code});
    bytes.insert(bytes.end(), wire.begin(), wire.end());
  }
  impl_->enqueue(std::move(bytes), true);
  return true;
}

void Simulator::send_frame(std::uint8_t lead, std::uint8_t cls, std::uint8_t cmd,
                           const std::vector<std::uint8_t>& data) {
  impl_->enqueue(detail::encode_wire(lead, cls, cmd, data), true);
}

void Simulator::send_raw(const std::vector<std::uint8_t>& bytes) { impl_->enqueue(bytes, false); }

std::uint64_t Simulator::dropped_bytes() const {
  std::lock_guard<std::mutex> lock(impl_->out_mu);
  return impl_->dropped;
}

std::size_t Simulator::queued_bytes() const {
  std::lock_guard<std::mutex> lock(impl_->out_mu);
  return impl_->out_bytes;
}

std::vector<Request> Simulator::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::size_t Simulator::request_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

bool Simulator::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->requests_cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::vector<std::uint8_t> Simulator::received_bytes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received;
}

void Simulator::clear_log() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
  impl_->received.clear();
}

void Simulator::set_request_observer(std::function<void(const Request&)> observer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->observer = std::move(observer);
}

void Simulator::hang_up() { impl_->stop(); }

}  // namespace norbeck::sim
