// The history of events and decisions: the last 1,000 entries in memory,
// numbered, and in a file of one JSON object per line that is rewritten
// atomically (an unnamed temporary file in the same directory, fsync, a
// unique name, rename, fsync of the directory) by flush(): the owner calls
// it shortly after new entries (so that a flood of events costs one write,
// not one per entry) and at once for those that matter before a power cut.
// Read back at start, so that the numbering continues and "why did it shut
// down yesterday" has an answer after a reboot.
//
// Trust: the file's directory and every directory above it must belong to
// root or to the service's user and must not be writable by group or others
// unless sticky, and none may be a symbolic link; the file itself, when it
// exists, must be a regular file of root or the service's user with one
// link.  Otherwise the history stays in memory only, and the log says why.
//
// Numbering: a number is never handed out twice.  Next to the file,
// "<file>.seq" holds a high-water mark, written ahead in blocks of
// kSeqReserve numbers, in place (a full disk does not stop it); at start the
// numbering goes on above both the mark and every number in the file (that
// of a damaged line too).  Numbers end at 2^64-1: after that, entries are no
// longer numbered or kept.
//
// Id: a random UUID that names this history.  It is kept on the second line
// of "<file>.seq", so it stays while the numbering goes on (across restarts)
// and is new when the numbering starts again (the mark removed or replaced);
// a history in memory only has a new one at each start.  A consumer that
// keeps (id, seq) pairs knows that a number is never given twice under one
// id.
//
// A failed write is tried again on the next entry, every kRetryInterval,
// and when the service stops; meanwhile at most kHistoryLines entries wait
// in memory (the oldest are dropped beyond that, as the file would drop
// them, and the log counts them once writing works again).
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
#include "time_text.h"

namespace norbeckd {

constexpr std::size_t kHistoryLines = 1000;
// The high-water mark is written this far ahead of the last number.
constexpr std::uint64_t kSeqReserve = 1000;
constexpr std::chrono::seconds kRetryInterval{2};
// The mark's first line: 20 digits and a newline; the id follows it.
constexpr long kMarkLineBytes = 21;

// Times as the history and the control socket write them (to the second,
// local offset), and deadlines kept on the steady clock as wall-clock time.
using norbeck::model::rfc3339;
using norbeck::model::wall_time;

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
  // Checks the directory and reads the file (a missing one is an empty
  // history); lines that are not entries are skipped and counted in the
  // log.  A directory or file that fails the trust rule leaves the history
  // in memory only, with the reason in the log.
  void load();
  // Numbers and stamps the entry and keeps it; the file follows at flush().
  // Once the numbers are used up, returns the entry with seq 0, not kept.
  const HistoryEntry& add(HistoryEntry e);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;
  // Rewrites the file when entries were added since the last time.  The
  // writing (and its fsync, which can take seconds while the disk is busy)
  // happens on a thread of its own: the caller's loop never waits for the
  // disk.  A later flush replaces one not yet begun; a failed one is tried
  // again on its own until it works or a later one replaces it.
  void flush();
  // The same, and waits until the file has been tried once more (and is on
  // disk unless that failed): before the shutdown command runs and when the
  // service stops.
  void sync();
  bool dirty() const { return dirty_; }
  const std::deque<HistoryEntry>& entries() const { return entries_; }
  std::uint64_t last_seq() const { return last_seq_; }
  // The history's id (see above): a UUID, 36 characters.
  const std::string& id() const { return id_; }
  const std::string& path() const { return path_; }
  // Whether the file is used: a path was given and it passed the checks.
  bool on_disk() const { return dir_fd_ >= 0; }

 private:
  bool open_directory();
  bool open_mark();
  bool write_file(const std::string& text, std::string& error);
  bool write_mark(std::uint64_t mark, std::string& error);
  void reserve();
  void writer();

  // The writer thread and what it is given.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> next_text_;  // the file's next contents
  std::uint64_t next_text_first_ = 0;     // the first number in next_text_
  std::uint64_t next_text_seq_ = 0;       // the last number in next_text_
  std::uint64_t next_mark_ = 0;           // a mark to write, 0 for none
  std::uint64_t requests_ = 0;            // flush() calls that gave the writer work
  std::uint64_t attempts_ = 0;            // the last request tried
  bool writing_ = false;
  bool stopping_ = false;
  std::uint64_t written_seq_ = 0;  // the last number known to be in the file
  std::uint64_t mark_ = 0;         // the high-water mark on disk
  bool write_failing_ = false;
  bool mark_failing_ = false;

  const Log& log_;
  std::string path_;
  std::string dir_;   // the directory of path_
  std::string name_;  // the file's name in it
  int dir_fd_ = -1;   // the directory, once checked; -1: memory only
  int mark_fd_ = -1;  // <file>.seq
  std::string id_;
  std::deque<HistoryEntry> entries_;
  std::uint64_t last_seq_ = 0;
  std::uint64_t mark_asked_ = 0;  // the last mark given to the writer
  bool exhausted_logged_ = false;
  HistoryEntry unnumbered_;
  bool dirty_ = false;
};

}  // namespace norbeckd
