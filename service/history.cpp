#include "history.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

namespace norbeckd {
namespace {

using nlohmann::json;

template <typename T>
json optional_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf, n);
  // +0100 -> +01:00
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

std::chrono::system_clock::time_point wall_time(std::chrono::steady_clock::time_point t) {
  const auto offset = t - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
}

std::string to_json_line(const HistoryEntry& e) {
  json j = {{"seq", e.seq},
            {"time", e.time},
            {"kind", e.kind},
            {"code", optional_json(e.code)},
            {"reason", optional_json(e.reason)},
            {"supply_voltage_mv", optional_json(e.supply_voltage_mv)},
            {"ignition", optional_json(e.ignition)},
            {"deadline", optional_json(e.deadline)},
            {"detail", optional_json(e.detail)}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool from_json_line(const std::string& line, HistoryEntry& e) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  auto seq = j.find("seq");
  auto time = j.find("time");
  auto kind = j.find("kind");
  if (seq == j.end() || !seq->is_number_unsigned() || time == j.end() || !time->is_string() ||
      kind == j.end() || !kind->is_string())
    return false;
  e = HistoryEntry{};
  e.seq = seq->get<std::uint64_t>();
  e.time = time->get<std::string>();
  e.kind = kind->get<std::string>();
  auto get_int = [&](const char* k, std::optional<int>& out) {
    auto it = j.find(k);
    if (it != j.end() && it->is_number_integer()) out = it->get<int>();
  };
  auto get_string = [&](const char* k, std::optional<std::string>& out) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  get_int("code", e.code);
  get_int("supply_voltage_mv", e.supply_voltage_mv);
  get_string("reason", e.reason);
  get_string("deadline", e.deadline);
  get_string("detail", e.detail);
  auto ign = j.find("ignition");
  if (ign != j.end() && ign->is_boolean()) e.ignition = ign->get<bool>();
  return true;
}

History::History(const Log& log, std::string path) : log_(log), path_(std::move(path)) {}

void History::load() {
  if (path_.empty()) return;
  std::ifstream in(path_);
  if (!in) {
    if (errno != ENOENT) {
      log_.write(
          LOG_WARNING,
          "cannot read the history " + path_ + ": " + errno_text(errno) + "; numbering starts at 1",
          {{"HISTORY", path_}});
    }
    return;
  }
  std::string line;
  std::size_t bad = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    HistoryEntry e;
    if (!from_json_line(line, e)) {
      ++bad;
      continue;
    }
    last_seq_ = std::max(last_seq_, e.seq);
    entries_.push_back(std::move(e));
    if (entries_.size() > kHistoryLines) entries_.pop_front();
  }
  if (bad > 0) {
    log_.write(LOG_WARNING,
               "the history " + path_ + " has " + std::to_string(bad) +
                   " lines that are not entries; they are left out when it is next written",
               {{"HISTORY", path_}});
  }
}

const HistoryEntry& History::add(HistoryEntry e) {
  e.seq = ++last_seq_;
  e.time = rfc3339(std::chrono::system_clock::now());
  entries_.push_back(std::move(e));
  if (entries_.size() > kHistoryLines) entries_.pop_front();
  dirty_ = !path_.empty();
  return entries_.back();
}

History::~History() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void History::flush() {
  if (!dirty_) return;
  dirty_ = false;
  std::string text;
  for (const HistoryEntry& e : entries_) text += to_json_line(e) + "\n";
  {
    std::lock_guard<std::mutex> lock(mu_);
    next_text_ = std::move(text);
    if (!thread_.joinable()) thread_ = std::thread([this] { writer(); });
  }
  cv_.notify_all();
}

void History::sync() {
  flush();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !next_text_ && !writing_; });
}

void History::writer() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // What is left is written before the thread ends.
    cv_.wait(lock, [this] { return next_text_ || stopping_; });
    if (!next_text_) return;
    const std::string text = std::move(*next_text_);
    next_text_.reset();
    writing_ = true;
    lock.unlock();
    std::string error;
    const bool written = write_file(text, error);
    if (!written) {
      if (!write_failing_) {
        log_.write(LOG_WARNING,
                   "cannot write the history " + path_ + ": " + error +
                       "; it is kept in memory until writing works again (does the directory "
                       "exist and is it writable by the service?)",
                   {{"HISTORY", path_}});
      }
      write_failing_ = true;
    } else if (write_failing_) {
      write_failing_ = false;
      log_.write(LOG_NOTICE, "the history " + path_ + " is written again", {{"HISTORY", path_}});
    }
    lock.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

bool History::write_file(const std::string& text, std::string& error) const {
  const std::string temp = path_ + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    error = temp + ": " + errno_text(errno);
    return false;
  }
  const bool written = norbeck::daemon::write_all(fd, text) && ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    error = temp + ": " + errno_text(write_errno);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    error = "rename to " + path_ + ": " + errno_text(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself on disk.
  const std::size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos || slash == 0 ? "/" : path_.substr(0, slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace norbeckd
