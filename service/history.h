// The history of events and decisions: the last 1,000 entries in memory,
// numbered, and in a file of one JSON object per line that is rewritten
// atomically (temporary file, fsync, rename, fsync of the directory) by
// flush(): the owner calls it shortly after new entries (so that a flood
// of events costs one write, not one per entry) and at once for those
// that matter before a power cut.  Read back at start, so that the numbering continues and
// "why did it shut down yesterday" has an answer after a reboot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "log.h"

namespace norbeckd {

constexpr std::size_t kHistoryLines = 1000;

// A time as RFC 3339 with the local offset, e.g. 2026-12-15T12:30:05+01:00.
std::string rfc3339(std::chrono::system_clock::time_point t);
// A steady-clock time as wall-clock time, by the offset between the clocks now.
std::chrono::system_clock::time_point wall_time(std::chrono::steady_clock::time_point t);

struct HistoryEntry {
  std::uint64_t seq = 0;
  std::string time;  // RFC 3339, set by History::add
  std::string kind;
  std::optional<int> code;
  std::optional<std::string> reason;
  std::optional<int> supply_voltage_mv;
  std::optional<bool> ignition;
  std::optional<std::string> deadline;  // RFC 3339
  std::optional<std::string> detail;
};

// The entry as one line of JSON (no newline).
std::string to_json_line(const HistoryEntry& e);
// The entry read back from such a line; false when it is not one.
bool from_json_line(const std::string& line, HistoryEntry& e);

class History {
 public:
  // path empty: memory only.
  History(const Log& log, std::string path);
  // Reads the file (a missing one is an empty history); lines that are not
  // entries are skipped and counted in the log.
  void load();
  // Numbers and stamps the entry and keeps it; the file follows at flush().
  const HistoryEntry& add(HistoryEntry e);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;
  // Rewrites the file when entries were added since the last time.  The
  // writing (and its fsync, which can take seconds while the disk is busy)
  // happens on a thread of its own: the caller's loop never waits for the
  // disk.  A later flush replaces one not yet begun.
  void flush();
  // The same, and waits until the file is on disk: before the shutdown
  // command runs and when the service stops.
  void sync();
  bool dirty() const { return dirty_; }
  const std::deque<HistoryEntry>& entries() const { return entries_; }
  std::uint64_t last_seq() const { return last_seq_; }
  const std::string& path() const { return path_; }

 private:
  bool write_file(const std::string& text, std::string& error) const;
  void writer();

  // The writer thread and what it is given.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> next_text_;  // the file's next contents
  bool writing_ = false;
  bool stopping_ = false;

  const Log& log_;
  std::string path_;
  std::deque<HistoryEntry> entries_;
  std::uint64_t last_seq_ = 0;
  bool write_failing_ = false;
  bool dirty_ = false;
};

}  // namespace norbeckd
