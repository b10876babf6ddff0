/*
 * Sends JSON requests to norbeckd as single lines over a ControlLine and reads the replies back
 * one line at a time. Bytes are kept in buffer_ between reads, so a read that brings more than one
 * line leaves the rest for later calls to next(). open() keeps the path only for use in failure
 * messages. request() is send() followed by next(). failure_of_reply() turns a refusal's error
 * code into an exit code and a message.
 */
#include "control_client.h"

#include <chrono>
#include <cstdlib>

#include "platform_defaults.h"

namespace norbeck::cli {
namespace {

// The longest reply line taken; a longer one means a peer that is not norbeckd.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;

}  // namespace

// An empty value counts as unset and falls back to the platform default.
std::string control_socket_path() {
  const char* v = std::getenv("NORBECK_CONTROL_SOCKET");  // NOLINT(concurrency-mt-unsafe)
  return v != nullptr && v[0] != '\0' ? std::string(v) : std::string(kDefaultControlSocket);
}

std::optional<Failure> ControlClient::open(const std::string& path) {
  path_ = path;
  return line_.open(path);
}

std::optional<Failure> ControlClient::send(const nlohmann::json& request) {
  // dump() with no indent writes the object on one line, so the added newline ends the request.
  const std::string line = request.dump() + "\n";
  if (line_.send_all(line.data(), line.size())) return std::nullopt;
  return Failure{kExitNoAnswer, "norbeckd closed the control connection (" + path_ + ")"};
}

std::optional<nlohmann::json> ControlClient::next(int timeout_ms, Failure* failure,
                                                  bool interruptible) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so the total wait over several reads stays within timeout_ms; with
  // -1 it is never looked at.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A buffered line is returned before anything is read, so lines that arrived together in one
    // read need no further wait.
    const std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      const std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      // Parsing with exceptions off gives a discarded value for bad JSON instead of throwing.
      nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
      if (reply.is_discarded() || !reply.is_object()) {
        *failure = {kExitInternal, "norbeckd sent a line that is not a JSON object: " + line};
        return std::nullopt;
      }
      return reply;
    }
    // This runs only when no newline is buffered, so the buffer can pass kMaxLine by up to one
    // read before the call fails.
    if (buffer_.size() > kMaxLine) {
      *failure = {kExitInternal, "norbeckd sent a line longer than 1 MiB"};
      return std::nullopt;
    }
    int wait = -1;
    if (timeout_ms >= 0) {
      // The time left is worked out again on each pass: with a 500 ms timeout and 320 ms already
      // spent, the next read waits at most 180 ms.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        *failure = {kExitNoAnswer, "norbeckd did not answer within " + std::to_string(timeout_ms) +
                                       " ms on " + path_};
        return std::nullopt;
      }
      wait = static_cast<int>(left);
    }
    char buf[4096];
    std::size_t got = 0;
    std::string error;
    switch (line_.read_some(buf, sizeof buf, &got, wait, interruptible, &error)) {
      case ControlLine::Read::kData: buffer_.append(buf, got); break;
      // The loop goes round again, and the deadline check above then ends the wait.
      case ControlLine::Read::kTimedOut: break;
      case ControlLine::Read::kInterrupted:
        *failure = {kExitInterrupted, "interrupted"};
        return std::nullopt;
      case ControlLine::Read::kFailed: *failure = {kExitInternal, error}; return std::nullopt;
      case ControlLine::Read::kClosed:
        *failure = {kExitNoAnswer, "norbeckd closed the control connection (" + path_ + ")"};
        return std::nullopt;
    }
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
  // Missing or non-string fields keep the defaults, so a reply with no error object gives
  // "norbeckd: norbeckd refused the request (internal)" with kExitInternal.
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
  // For example, {"error":{"code":"busy","message":"port held"}} gives kExitRefused and "norbeckd:
  // port held (busy)".
  return {exit_code, "norbeckd: " + message + " (" + code + ")"};
}

}  // namespace norbeck::cli
