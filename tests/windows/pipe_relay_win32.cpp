// A test aid, not the service: a minimal stand-in for norbeckd.exe's data
// pipe, so that Norbeck.dll's way through the service can be tested (and
// measured) under Wine before and beside the real service.
//
//   norbeck_test_pipe_relay.exe [--pipe NAME] [--port COMn | --no-line]
//                               [--instances N] [--deny | --inbound]
//                               [--log FILE]
//
// It opens the MCU's port (default COM5), then serves the pipe (default
// NORBECK_PORT when that names a pipe, else \\.\pipe\norbeck) with N
// instances (default 4): each client gets the service's greeting (one end
// byte), and frames are relayed as the service does it, one transaction at
// a time: a client's request (a frame that decodes) goes to the line when
// the one before it has its reply or has waited 1000 ms; the reply (same
// class and command) goes to the requester, an event to every client,
// anything else nowhere.  --deny creates the pipe with a DACL that admits
// nobody; --inbound makes it a pipe that clients may only write to
// (PIPE_ACCESS_INBOUND), which refuses a client asking to read.  --log
// appends one line per client connected ("client") and per request sent
// ("request CLS CMD").  With --no-line it opens no port and no request is
// ever answered (a pipe that only shows which way a client went).  It runs
// until it is terminated, or ends when the MCU's line is lost.
// Single-threaded: one WaitForMultipleObjects over the line's read and each
// instance's connect or read.
#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "frame_codec.h"

namespace {

constexpr DWORD kReplyTimeoutMs = 1000;
constexpr DWORD kWriteWaitMs = 1500;
constexpr int kMaxInstances = 16;
constexpr DWORD kPipeBuffer = 4096;

HANDLE g_log = INVALID_HANDLE_VALUE;

void log_line(const std::string& line) {
  if (g_log == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD n = 0;
  (void)::WriteFile(g_log, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// Writes all of data with an overlapped write on h, waiting at most
// kWriteWaitMs.
bool write_all(HANDLE h, const std::uint8_t* data, std::size_t len) {
  // One thread: one event serves every write.
  static const HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = done;
  DWORD n = 0;
  bool ok = ::WriteFile(h, data, static_cast<DWORD>(len), nullptr, &ov) != FALSE;
  if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
    if (::WaitForSingleObject(ov.hEvent, kWriteWaitMs) != WAIT_OBJECT_0) (void)::CancelIoEx(h, &ov);
    ok = true;
  }
  return ok && ::GetOverlappedResult(h, &ov, &n, TRUE) && n == len;
}

// Splits a byte stream into frames: the wire bytes from start to end byte of
// each frame that decodes, with its class and command.
class Framer {
 public:
  struct Frame {
    std::vector<std::uint8_t> wire;
    std::uint8_t cls, cmd;
  };
  template <typename Fn>
  void feed(const std::uint8_t* data, std::size_t len, Fn&& on_frame) {
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint8_t b = data[i];
      if (b == norbeck::kFrameStart) {
        inner_.clear();
        in_frame_ = true;
      } else if (b == norbeck::kFrameEnd) {
        if (in_frame_) decode(on_frame);
        in_frame_ = false;
      } else if (in_frame_) {
        if (inner_.size() >= norbeck::kMaxFrameBytes) {
          in_frame_ = false;
        } else {
          inner_.push_back(b);
        }
      }
    }
  }

 private:
  template <typename Fn>
  void decode(Fn&& on_frame) {
    std::vector<std::uint8_t> payload(inner_.size());
    norbeck::DecodedFrame f;
    if (norbeck::decode_frame(inner_.data(), inner_.size(), payload.data(), f) != norbeck::kFrameOk)
      return;
    Frame frame{{norbeck::kFrameStart}, f.cls, f.cmd};
    frame.wire.insert(frame.wire.end(), inner_.begin(), inner_.end());
    frame.wire.push_back(norbeck::kFrameEnd);
    on_frame(frame);
  }

  std::vector<std::uint8_t> inner_;
  bool in_frame_ = false;
};

struct Instance {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  bool connected = false;
  std::uint64_t generation = 0;  // changes with each client
  std::uint8_t buf[kPipeBuffer] = {};
  Framer framer;
};

struct Request {
  int instance;
  std::uint64_t generation;
  Framer::Frame frame;
};

class Relay {
 public:
  Relay(HANDLE line, std::vector<Instance>& instances) : line_(line), instances_(instances) {}

  int run() {
    // Without a line its event is never set.
    line_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    more_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (line_ != INVALID_HANDLE_VALUE) start_line_read();
    for (std::size_t i = 0; i < instances_.size(); ++i) listen(static_cast<int>(i));
    for (;;) {
      std::vector<HANDLE> waits{line_event_};
      for (Instance& in : instances_) waits.push_back(in.event);
      DWORD timeout = INFINITE;
      if (txn_) {
        const ULONGLONG now = ::GetTickCount64();
        timeout = now >= deadline_ ? 0 : static_cast<DWORD>(deadline_ - now);
      }
      const DWORD r =
          ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout);
      if (r == WAIT_TIMEOUT) {
        txn_ = false;  // no reply within 1000 ms: given up
        next();
      } else if (r == WAIT_OBJECT_0) {
        if (!line_read_done()) return 3;
      } else if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + waits.size()) {
        instance_done(static_cast<int>(r - WAIT_OBJECT_0 - 1));
      } else {
        return 4;
      }
    }
  }

 private:
  // The line: one one-byte read pending, then what else is queued.
  void start_line_read() {
    line_ov_ = OVERLAPPED{};
    line_ov_.hEvent = line_event_;
    (void)::ReadFile(line_, line_buf_, 1, nullptr, &line_ov_);
  }

  bool line_read_done() {
    DWORD got = 0;
    if (!::GetOverlappedResult(line_, &line_ov_, &got, FALSE)) {
      std::fprintf(stderr, "norbeck_test_pipe_relay: the MCU's line is lost (%lu)\n",
                   ::GetLastError());
      return false;
    }
    DWORD errors = 0;
    COMSTAT stat{};
    if (got == 1 && ::ClearCommError(line_, &errors, &stat) && stat.cbInQue > 0) {
      const DWORD want = stat.cbInQue < sizeof line_buf_ - 1 ? stat.cbInQue : sizeof line_buf_ - 1;
      OVERLAPPED ov{};
      ov.hEvent = more_event_;
      DWORD more = 0;
      if (::ReadFile(line_, line_buf_ + 1, want, nullptr, &ov) ||
          ::GetLastError() == ERROR_IO_PENDING) {
        (void)::GetOverlappedResult(line_, &ov, &more, TRUE);
      }
      got += more;
    }
    line_framer_.feed(line_buf_, got, [this](const Framer::Frame& f) { from_line(f); });
    start_line_read();
    return true;
  }

  void from_line(const Framer::Frame& f) {
    if (f.cls == norbeck::kClassEvent) {
      for (Instance& in : instances_) {
        if (in.connected) (void)write_all(in.pipe, f.wire.data(), f.wire.size());
      }
      return;
    }
    if (!txn_ || f.cls != current_.frame.cls || f.cmd != current_.frame.cmd) return;
    Instance& in = instances_[static_cast<std::size_t>(current_.instance)];
    if (in.connected && in.generation == current_.generation) {
      (void)write_all(in.pipe, f.wire.data(), f.wire.size());
    }
    txn_ = false;
    next();
  }

  void next() {
    while (!txn_ && !queue_.empty()) {
      current_ = std::move(queue_.front());
      queue_.pop_front();
      const Instance& in = instances_[static_cast<std::size_t>(current_.instance)];
      if (!in.connected || in.generation != current_.generation) continue;
      char line[32];
      std::snprintf(line, sizeof line, "request %02X %02X", current_.frame.cls, current_.frame.cmd);
      log_line(line);
      if (line_ == INVALID_HANDLE_VALUE) continue;
      if (!write_all(line_, current_.frame.wire.data(), current_.frame.wire.size())) continue;
      txn_ = true;
      deadline_ = ::GetTickCount64() + kReplyTimeoutMs;
    }
  }

  void listen(int i) {
    Instance& in = instances_[static_cast<std::size_t>(i)];
    in.connected = false;
    in.ov = OVERLAPPED{};
    in.ov.hEvent = in.event;
    // A client that came between the last disconnect and now is reported
    // at once (ERROR_PIPE_CONNECTED), without the event.
    if (!::ConnectNamedPipe(in.pipe, &in.ov) && ::GetLastError() == ERROR_PIPE_CONNECTED) {
      connected(i);
    }
  }

  void connected(int i) {
    Instance& in = instances_[static_cast<std::size_t>(i)];
    in.connected = true;
    ++in.generation;
    in.framer = Framer();
    log_line("client");
    const std::uint8_t greeting = norbeck::kFrameEnd;
    if (!write_all(in.pipe, &greeting, 1)) return gone(i);
    start_client_read(i);
  }

  void start_client_read(int i) {
    Instance& in = instances_[static_cast<std::size_t>(i)];
    in.ov = OVERLAPPED{};
    in.ov.hEvent = in.event;
    if (!::ReadFile(in.pipe, in.buf, sizeof in.buf, nullptr, &in.ov) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      gone(i);
    }
  }

  void instance_done(int i) {
    Instance& in = instances_[static_cast<std::size_t>(i)];
    DWORD got = 0;
    const bool ok = ::GetOverlappedResult(in.pipe, &in.ov, &got, FALSE) != FALSE;
    ::ResetEvent(in.event);
    if (!in.connected) {
      if (ok) {
        connected(i);
      } else {
        listen(i);
      }
      return;
    }
    if (!ok) return gone(i);
    in.framer.feed(in.buf, got, [&](const Framer::Frame& f) {
      queue_.push_back(Request{i, in.generation, f});
    });
    next();
    start_client_read(i);
  }

  void gone(int i) {
    Instance& in = instances_[static_cast<std::size_t>(i)];
    (void)::DisconnectNamedPipe(in.pipe);
    listen(i);
  }

  const HANDLE line_;
  std::vector<Instance>& instances_;
  HANDLE line_event_ = nullptr;
  HANDLE more_event_ = nullptr;  // the read of what else is queued
  OVERLAPPED line_ov_{};
  std::uint8_t line_buf_[1024] = {};
  Framer line_framer_;
  std::deque<Request> queue_;
  bool txn_ = false;
  Request current_{};
  ULONGLONG deadline_ = 0;
};

HANDLE open_line(const std::string& name) {
  const HANDLE h = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  (void)::GetCommState(h, &dcb);
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fParity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  (void)::SetCommState(h, &dcb);
  COMMTIMEOUTS t{0, 0, 0, 0, kWriteWaitMs};
  (void)::SetCommTimeouts(h, &t);
  (void)::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipe = "\\\\.\\pipe\\norbeck";
  char variable[MAX_PATH] = {};
  const DWORD n = ::GetEnvironmentVariableA("NORBECK_PORT", variable, MAX_PATH);
  if (n > 0 && n < MAX_PATH && ::_strnicmp(variable, "\\\\.\\pipe\\", 9) == 0) pipe = variable;
  std::string port = "COM5";
  int instances = 4;
  bool deny = false;
  bool no_line = false;
  DWORD direction = PIPE_ACCESS_DUPLEX;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pipe" && i + 1 < argc) {
      pipe = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else if (a == "--instances" && i + 1 < argc) {
      instances = std::atoi(argv[++i]);
    } else if (a == "--no-line") {
      no_line = true;
    } else if (a == "--inbound") {
      direction = PIPE_ACCESS_INBOUND;
    } else if (a == "--deny") {
      deny = true;
    } else if (a == "--log" && i + 1 < argc) {
      g_log = ::CreateFileA(argv[++i], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    } else {
      std::fprintf(stderr, "norbeck_test_pipe_relay: unknown argument\n");
      return 2;
    }
  }
  if (instances < 1 || instances > kMaxInstances) return 2;
  const HANDLE line = no_line ? INVALID_HANDLE_VALUE : open_line(port);
  if (!no_line && line == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "norbeck_test_pipe_relay: cannot open the MCU's port (%lu)\n",
                 ::GetLastError());
    return 2;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  // An empty DACL: nobody may open the pipe.
  if (deny && !::ConvertStringSecurityDescriptorToSecurityDescriptorA(
                  "D:P", SDDL_REVISION_1, &sa.lpSecurityDescriptor, nullptr)) {
    return 2;
  }
  std::vector<Instance> all(static_cast<std::size_t>(instances));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const DWORD first = i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
    all[i].pipe = ::CreateNamedPipeA(
        pipe.c_str(), direction | FILE_FLAG_OVERLAPPED | first,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        static_cast<DWORD>(instances), kPipeBuffer, kPipeBuffer, 0, deny ? &sa : nullptr);
    all[i].event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (all[i].pipe == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "norbeck_test_pipe_relay: cannot create the pipe (%lu)\n",
                   ::GetLastError());
      return 2;
    }
  }
  return Relay(line, all).run();
}
