#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "port_check.h"
#include "unix_socket_posix.h"

namespace norbeck::cli {
namespace {

constexpr int kConnectTimeoutMs = 2000;
// The longest reply line taken; a longer one means a peer that is not norbeckd.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;

std::string error_text(int err) { return std::generic_category().message(err); }

}  // namespace

std::string control_socket_path() {
  const char* v = std::getenv("NORBECK_CONTROL_SOCKET");  // NOLINT(concurrency-mt-unsafe)
  return v != nullptr && v[0] != '\0' ? std::string(v) : std::string(kDefaultControlSocket);
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Failure> ControlClient::open(const std::string& path) {
  path_ = path;
  fd_ = norbeck::connect_unix_socket(path.c_str(), kConnectTimeoutMs);
  if (fd_ >= 0) return std::nullopt;
  const int err = errno;
  if (err == EACCES || err == EPERM) {
    const PathFacts f = path_facts(path);
    return Failure{kExitPermission, "permission denied on norbeckd's control socket " + path +
                                        " (group " + f.group + "); add the user to group " +
                                        f.group};
  }
  if (err == ENOENT || err == ECONNREFUSED) {
    return Failure{kExitNoDevice, "norbeckd does not answer on " + path +
                                      " (not running?); start norbeckd, or set "
                                      "NORBECK_CONTROL_SOCKET to its control socket"};
  }
  return Failure{kExitNoDevice,
                 "cannot connect to norbeckd's control socket " + path + ": " + error_text(err)};
}

std::optional<Failure> ControlClient::send(const nlohmann::json& request) {
  const std::string line = request.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return Failure{kExitNoAnswer, "norbeckd closed the control connection (" + path_ + ")"};
  }
  return std::nullopt;
}

std::optional<nlohmann::json> ControlClient::next(int timeout_ms, Failure* failure,
                                                  int interrupt_fd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      const std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
      if (reply.is_discarded() || !reply.is_object()) {
        *failure = {kExitInternal, "norbeckd sent a line that is not a JSON object: " + line};
        return std::nullopt;
      }
      return reply;
    }
    if (buffer_.size() > kMaxLine) {
      *failure = {kExitInternal, "norbeckd sent a line longer than 1 MiB"};
      return std::nullopt;
    }
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        *failure = {kExitNoAnswer, "norbeckd did not answer within " + std::to_string(timeout_ms) +
                                       " ms on " + path_};
        return std::nullopt;
      }
      wait = static_cast<int>(left);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
    const int r = ::poll(fds, interrupt_fd >= 0 ? 2 : 1, wait);
    if (r < 0 && errno != EINTR) {
      *failure = {kExitInternal, "poll: " + error_text(errno)};
      return std::nullopt;
    }
    if (r <= 0) continue;
    if (interrupt_fd >= 0 && fds[1].revents != 0) {
      *failure = {kExitInterrupted, "interrupted"};
      return std::nullopt;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    *failure = {kExitNoAnswer, "norbeckd closed the control connection (" + path_ + ")"};
    return std::nullopt;
  }
}

std::optional<nlohmann::json> ControlClient::request(const nlohmann::json& request, int timeout_ms,
                                                     Failure* failure) {
  if (auto f = send(request)) {
    *failure = *f;
    return std::nullopt;
  }
  return next(timeout_ms, failure);
}

Failure failure_of_reply(const nlohmann::json& reply) {
  std::string code = "internal";
  std::string message = "norbeckd refused the request";
  if (const auto e = reply.find("error"); e != reply.end() && e->is_object()) {
    if (const auto c = e->find("code"); c != e->end() && c->is_string())
      code = c->get<std::string>();
    if (const auto m = e->find("message"); m != e->end() && m->is_string()) {
      message = m->get<std::string>();
    }
  }
  int exit_code = kExitInternal;
  if (code == "permission-denied") {
    exit_code = kExitPermission;
  } else if (code == "not-pending" || code == "busy") {
    exit_code = kExitRefused;
  } else if (code == "bad-request" || code == "unknown-command" || code == "too-long") {
    exit_code = kExitInternal;
  }
  return {exit_code, "norbeckd: " + message + " (" + code + ")"};
}

}  // namespace norbeck::cli
