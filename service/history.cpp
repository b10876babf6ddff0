#include "history.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "random_id.h"

namespace norbeckd {
namespace {

using nlohmann::json;

// An empty optional becomes JSON null, so every key appears in each line; from_json_line leaves
// such a field empty because its type check fails on null.
template <typename T>
json optional_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The last usable number, and the value that the arithmetic below sticks at instead of wrapping to
// small numbers.
constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();
// Read at start: at most the file's last this many bytes (1,000 entries
// take about 300 KB).
constexpr off_t kMaxReadBytes = off_t{16} << 20;

// Adds without wrapping: with a = 2^64-500 and b = 1000 the result is 2^64-1, not 499.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxSeq - b ? kMaxSeq : a + b;
}

// The digits at `at`, saturated at 2^64-1; empty when there are none.
std::optional<std::uint64_t> digits_at(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  std::size_t i = at;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Clamps before multiplying: once v exceeds (max - d) / 10, v * 10 + d would wrap, so v sticks
    // at kMaxSeq and any later digits keep it there.
    v = v > (kMaxSeq - d) / 10 ? kMaxSeq : v * 10 + d;
  }
  // No digit at all, as in "x" or the end of the string, is no number; "0" is a number.
  if (i == at) return std::nullopt;
  return v;
}

// The number of a line that is not an entry, e.g. one cut short by a crash
// or a full disk: the digits after its "seq" key, as far as they go.
std::optional<std::uint64_t> seq_prefix(const std::string& line) {
  // Only the key and what follows it are needed, so a line cut off mid-entry still yields a
  // number: {"seq": 1234, "ti gives 1234, and {"seq":12 gives 12.
  const std::size_t key = line.find("\"seq\"");
  if (key == std::string::npos) return std::nullopt;
  // Skips the five characters of "seq" with its quotes.
  std::size_t at = key + 5;
  while (at < line.size() && line[at] == ' ') ++at;
  if (at >= line.size() || line[at] != ':') return std::nullopt;
  ++at;
  while (at < line.size() && line[at] == ' ') ++at;
  return digits_at(line, at);
}

// Root's or the service's own.
bool trusted_owner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

std::string mode_text(const struct stat& st) {
  char buf[8];
  // The permission bits as four octal digits: a directory with mode 040775 shows as "0775".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return buf;
}

// Why a directory of the history's path is not to be trusted; empty when it
// is.
std::string untrusted_directory(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (!trusted_owner(st))
    return "belongs to uid " + std::to_string(st.st_uid) + ", not to root or the service's user";
  // Group or other write bits pass only with the sticky bit: 01777 passes, 0755 passes, 0775 is
  // refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return "is writable by its group or by others and not sticky (mode " + mode_text(st) + ")";
  return "";
}

// Why the history file (or its mark) is not to be trusted; empty when it is.
std::string untrusted_file(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (!trusted_owner(st))
    return "belongs to uid " + std::to_string(st.st_uid) + ", not to root or the service's user";
  // With exactly one link the contents are reachable only through this name.
  if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " hard links";
  return "";
}

// A name no one can have planted: random, created by the caller with
// O_EXCL or linkat (which never follow nor replace anything).
std::string unique_name(const std::string& base) {
  // Six bytes give twelve hex characters after a leading dot: base "history" gives a name such as
  // ".history.3fa2c01b9e4d".
  std::uint8_t r[6] = {};
  // When getrandom fails or returns fewer bytes, the first six bytes of the steady clock's count
  // are used instead; a name that is already taken is caught by the callers' EEXIST retries.
  if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(r, &t, sizeof r);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string name = "." + base + ".";
  for (const std::uint8_t b : r) {
    name += kDigits[b >> 4];
    name += kDigits[b & 15];
  }
  return name;
}

// The history's id on the mark's second line: 36 characters of hex digits
// and dashes; empty when there is none.
std::string id_line(const std::string& text) {
  const std::size_t nl = text.find('\n');
  // The id must start right after the first newline and fill 36 characters; a mark whose text ends
  // sooner has no id.
  if (nl == std::string::npos || text.size() < nl + 1 + 36) return "";
  std::string id = text.substr(nl + 1, 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Dashes at 8, 13, 18 and 23 and lowercase hex elsewhere; an uppercase digit makes the whole
    // id empty.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return id;
}

}  // namespace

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
  // One line with no indent; error_handler_t::replace turns invalid UTF-8 in a string into
  // replacement characters instead of throwing, so an odd detail text cannot stop the write.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool from_json_line(const std::string& line, HistoryEntry& e) {
  // With exceptions off, bad input gives a discarded value, which is not an object, so a damaged
  // line returns false here instead of throwing.
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  auto seq = j.find("seq");
  auto time = j.find("time");
  auto kind = j.find("kind");
  // seq must be an unsigned number: a negative or fractional one makes the line not an entry.
  if (seq == j.end() || !seq->is_number_unsigned() || time == j.end() || !time->is_string() ||
      kind == j.end() || !kind->is_string())
    return false;
  // Cleared first, so optional fields missing from the line are empty even when e held an entry
  // before.
  e = HistoryEntry{};
  e.seq = seq->get<std::uint64_t>();
  e.time = time->get<std::string>();
  e.kind = kind->get<std::string>();
  auto get_int = [&](const char* k, std::optional<int>& out) {
    auto it = j.find(k);
    // A field of the wrong type stays empty instead of rejecting the line.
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

History::History(const Log& log, std::string path)
    : log_(log), path_(std::move(path)), id_(norbeck::model::random_uuid()) {
  // Splits at the last slash: "/var/lib/x/history" gives dir_ "/var/lib/x" and name_ "history",
  // "/history" gives dir_ "/", and a path without a slash leaves both empty, which
  // open_directory() refuses.
  const std::size_t slash = path_.rfind('/');
  if (slash != std::string::npos) {
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    name_ = path_.substr(slash + 1);
  }
}

// Walks dir_ from the root one component at a time with openat and O_NOFOLLOW, checking each
// directory through the descriptor just opened, so the directory that was checked is the one used
// next. The last descriptor becomes dir_fd_; on false dir_fd_ stays -1.
bool History::open_directory() {
  auto refuse = [&](const std::string& dir, const std::string& problem, const std::string& fix) {
    log_.write(LOG_ERR,
               "not using the history " + path_ + ": the directory " + dir + " " + problem +
                   "; the history is kept in memory only. " + fix,
               {{"HISTORY", path_}});
    return false;
  };
  if (dir_.empty() || name_.empty() || name_ == "." || name_ == "..")
    return refuse(path_, "is not a file's path", "Give [History] Path as an absolute file path.");
  const std::string fix =
      "Give [History] Path a directory that belongs to root or the service's user, "
      "that only its owner can write to (or that is sticky), and no symbolic link on the way.";
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string at = "/";
  std::size_t pos = 1;
  for (;;) {
    // Also covers a failed openat of "/" before the first pass.
    if (fd < 0) return refuse(at, "cannot be opened: " + errno_text(errno), fix);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return refuse(at, "cannot be read: " + errno_text(err), fix);
    }
    const std::string why = untrusted_directory(st);
    if (!why.empty()) {
      ::close(fd);
      return refuse(at, why, fix);
    }
    while (pos < dir_.size() && dir_[pos] == '/') ++pos;
    if (pos >= dir_.size()) break;
    const std::size_t end = std::min(dir_.find('/', pos), dir_.size());
    const std::string part = dir_.substr(pos, end - pos);
    pos = end;
    // A "." component stays in the directory already checked.
    if (part == ".") continue;
    at = dir_.substr(0, end);
    // ".." is refused instead of following it out of the directories checked so far.
    if (part == "..") {
      ::close(fd);
      return refuse(at, "goes up with \"..\"", fix);
    }
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before fstatat and close can change it.
    const int err = errno;
    if (next < 0) {
      struct stat lst {};
      // fstatat without following names the symbolic-link case in the log, whatever errno openat
      // gave.
      const bool link =
          ::fstatat(fd, part.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
      ::close(fd);
      if (link) return refuse(at, "is a symbolic link", fix);
      // A missing directory is only a warning: it is not created here, and the history stays in
      // memory.
      if (err == ENOENT) {
        log_.write(LOG_WARNING,
                   "the history's directory " + at +
                       " does not exist; the history is kept in memory only (create it, "
                       "then restart the service)",
                   {{"HISTORY", path_}});
        return false;
      }
      return refuse(at, "cannot be opened: " + errno_text(err), fix);
    }
    ::close(fd);
    fd = next;
  }
  dir_fd_ = fd;
  return true;
}

// Opens or creates the mark, reads its number and id, and sets mark_fd_. Returns false when the
// mark is a symbolic link or fails the file checks; any other open error returns true with
// mark_fd_ at -1, so the file is used without a mark.
bool History::open_mark() {
  const std::string mark_path = path_ + ".seq";
  const int fd = ::openat(dir_fd_, (name_ + ".seq").c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      log_.write(LOG_ERR,
                 "not using the history " + path_ + ": " + mark_path +
                     " is a symbolic link; the history is kept in memory only. Remove it.",
                 {{"HISTORY", path_}});
      return false;
    }
    log_.write(LOG_WARNING,
               "cannot open " + mark_path + ": " + errno_text(err) +
                   "; without it, numbers not yet in the history when the service ends may be "
                   "handed out again after a restart",
               {{"HISTORY", path_}});
    return true;
  }
  struct stat st {};
  const std::string why =
      ::fstat(fd, &st) != 0 ? "cannot be read: " + errno_text(errno) : untrusted_file(st);
  if (!why.empty()) {
    ::close(fd);
    log_.write(LOG_ERR,
               "not using the history " + path_ + ": " + mark_path + " " + why +
                   "; the history is kept in memory only. Remove " + mark_path + ".",
               {{"HISTORY", path_}});
    return false;
  }
  char buf[128] = {};
  // At most 127 bytes: the 21-byte mark line and the 37-byte id line fit. A failed read gives
  // empty text, so no mark and a new id.
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  const std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (const auto mark = digits_at(text, 0)) {
    mark_ = *mark;
    // last_seq_ starts at the mark here; load() raises it further with the file's numbers.
    last_seq_ = std::max(last_seq_, mark_);
  }
  mark_fd_ = fd;
  // The history's id lives beside its numbering: the same as long as the
  // numbers go on, a new one when they start again (the mark removed).  A
  // mark without one (a new mark, or one of an older service) gets one now,
  // after the mark's own line, which write_mark() never touches.
  if (const std::string id = id_line(text); !id.empty()) {
    id_ = id;
  } else {
    const std::string line = id_ + "\n";
    // The id goes at kMarkLineBytes even in a new, empty mark; bytes 0 to 20 stay zero until
    // write_mark() fills them, and digits_at reads zero bytes as no number.
    if (::pwrite(fd, line.data(), line.size(), kMarkLineBytes) !=
            static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd) != 0) {
      log_.write(LOG_WARNING,
                 "cannot write the history's id to " + mark_path + ": " + errno_text(errno) +
                     "; the id " + id_ + " holds until the service stops",
                 {{"HISTORY", path_}});
    }
  }
  return true;
}

// Runs once before any add(): numbers go on above the mark and every line read, and a mark
// kSeqReserve ahead is written before the first new number.
void History::load() {
  if (path_.empty()) return;
  if (!open_directory()) return;
  // Closing dir_fd_ makes on_disk() false, and add() then no longer marks entries dirty.
  auto memory_only = [this](const std::string& problem, const std::string& fix) {
    log_.write(LOG_ERR,
               "not using the history " + path_ + ": it " + problem +
                   "; the history is kept in memory only. " + fix,
               {{"HISTORY", path_}});
    ::close(dir_fd_);
    dir_fd_ = -1;
  };
  // O_NONBLOCK keeps a FIFO under this name from blocking the read-only open; fstat then rejects
  // it as not a regular file.
  const int fd = ::openat(dir_fd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  std::string text;
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      memory_only("is a symbolic link", "Remove it or give [History] Path the real file.");
      return;
    }
    // ENOENT is an empty history, with no warning; on any other error the directory stays in use,
    // text stays empty, and the next successful write replaces the file.
    if (err != ENOENT) {
      log_.write(LOG_WARNING,
                 "cannot read the history " + path_ + ": " + errno_text(err) +
                     "; numbering goes on from " + path_ + ".seq",
                 {{"HISTORY", path_}});
    }
  } else {
    struct stat st {};
    const std::string why =
        ::fstat(fd, &st) != 0 ? "cannot be read: " + errno_text(errno) : untrusted_file(st);
    if (!why.empty()) {
      ::close(fd);
      memory_only(why, "Remove it or make it a regular file of root or the service's user.");
      return;
    }
    // The end of a file too large to be the service's: the newest entries.
    const off_t from = st.st_size > kMaxReadBytes ? st.st_size - kMaxReadBytes : 0;
    text.resize(static_cast<std::size_t>(std::min(st.st_size, kMaxReadBytes)));
    std::size_t got = 0;
    // Reads up to the size fstat gave; a file that shrank meanwhile gives fewer bytes, and text is
    // cut to what came.
    while (got < text.size()) {
      const ssize_t n =
          ::pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    ::close(fd);
    // Reading from the middle starts inside a line, so the text up to the first newline is
    // dropped; with no newline, npos + 1 wraps to 0 and nothing is erased.
    if (from > 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));
  }
  // A refused mark drops the directory too and forgets the mark's number: memory only, numbered
  // from 1.
  if (!open_mark()) {
    ::close(dir_fd_);
    dir_fd_ = -1;
    last_seq_ = 0;
    return;
  }

  std::size_t bad = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line need not end in a newline.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    HistoryEntry e;
    if (!from_json_line(line, e)) {
      ++bad;
      // Its number, as far as it can be read, is not handed out again.
      if (const auto seq = seq_prefix(line)) last_seq_ = std::max(last_seq_, *seq);
      continue;
    }
    last_seq_ = std::max(last_seq_, e.seq);
    entries_.push_back(std::move(e));
    // Only the newest kHistoryLines entries stay, but last_seq_ counts every line read.
    if (entries_.size() > kHistoryLines) entries_.pop_front();
  }
  if (bad > 0) {
    log_.write(LOG_WARNING,
               "the history " + path_ + " has " + std::to_string(bad) +
                   " lines that are not entries; they are left out when it is next written",
               {{"HISTORY", path_}});
  }
  // Everything read counts as written, so the first successful write counts dropped entries from
  // here.
  written_seq_ = last_seq_;
  // The next block of numbers on disk before any is handed out.
  if (mark_fd_ >= 0) {
    std::string error;
    // Last number 4200 gives mark 5200: after a crash numbering resumes above 5200, skipping
    // numbers instead of repeating them.
    const std::uint64_t mark = saturating_add(last_seq_, kSeqReserve);
    if (write_mark(mark, error)) {
      mark_ = mark;
      mark_asked_ = mark;
    } else {
      // Asked again with the first entry, then tried until it works.
      log_.write(LOG_WARNING,
                 "cannot write " + path_ + ".seq: " + error +
                     "; trying again (until then, numbers not yet in the history when the "
                     "service ends may be handed out again after a restart)",
                 {{"HISTORY", path_}});
      // mark_asked_ stays 0, so the first add() passes reserve()'s check and hands the writer a
      // mark.
      mark_failing_ = true;
    }
  }
}

const HistoryEntry& History::add(HistoryEntry e) {
  // Stamped even when the entry will not be numbered.
  e.time = rfc3339(std::chrono::system_clock::now());
  if (last_seq_ == kMaxSeq) {
    if (!exhausted_logged_) {
      log_.write(LOG_ERR,
                 "the history's numbers are used up (the last is " + std::to_string(kMaxSeq) +
                     "); new entries are neither numbered nor kept. Move " + path_ + " and " +
                     path_ + ".seq aside to start again at 1.",
                 {{"HISTORY", path_}});
      exhausted_logged_ = true;
    }
    // A single slot: the reference returned is to the same object at each add() once numbers are
    // used up.
    unnumbered_ = std::move(e);
    unnumbered_.seq = 0;
    return unnumbered_;
  }
  // last_seq_ 41 gives seq 42; in memory only, numbering continues from what load() read.
  e.seq = ++last_seq_;
  entries_.push_back(std::move(e));
  if (entries_.size() > kHistoryLines) entries_.pop_front();
  // Memory only: neither the file nor the mark is touched, and dirty_ stays false.
  if (dir_fd_ < 0) return entries_.back();
  dirty_ = true;
  reserve();
  return entries_.back();
}

void History::reserve() {
  // A new mark is asked once last_seq_ is within kSeqReserve / 2 of the last one asked: with
  // mark_asked_ 5200, at 4700 mark 5700 goes to the writer. min keeps the subtraction from
  // wrapping when mark_asked_ is below 500.
  if (mark_fd_ < 0 || last_seq_ < mark_asked_ - std::min(mark_asked_, kSeqReserve / 2)) return;
  mark_asked_ = saturating_add(last_seq_, kSeqReserve);
  {
    std::lock_guard<std::mutex> lock(mu_);
    next_mark_ = mark_asked_;
    // The writer thread starts on first need and runs until the destructor.
    if (!thread_.joinable()) thread_ = std::thread([this] { writer(); });
  }
  cv_.notify_all();
}

// stopping_ is set under the lock so the writer's wait predicate sees it; the writer tries what is
// pending once more before returning, so the join waits for that last write.
History::~History() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (mark_fd_ >= 0) ::close(mark_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void History::flush() {
  // The text is built here from entries_, which only the owner's thread touches; the writer gets
  // just the string. A text not yet taken is replaced, so several flushes before one write cost
  // one write.
  if (!dirty_) return;
  dirty_ = false;
  std::string text;
  for (const HistoryEntry& e : entries_) text += to_json_line(e) + "\n";
  {
    std::lock_guard<std::mutex> lock(mu_);
    next_text_ = std::move(text);
    // The first and last numbers let the writer count entries that fell out of memory between the
    // file's last write and this text; 0 when empty.
    next_text_first_ = entries_.empty() ? 0 : entries_.front().seq;
    next_text_seq_ = entries_.empty() ? 0 : entries_.back().seq;
    // sync() waits for attempts_ to reach this count.
    ++requests_;
    if (!thread_.joinable()) thread_ = std::thread([this] { writer(); });
  }
  cv_.notify_all();
}

void History::sync() {
  flush();
  std::unique_lock<std::mutex> lock(mu_);
  // No thread means nothing was ever handed over, so there is nothing to wait for.
  if (!thread_.joinable()) return;
  // A write that failed is tried once more now.
  if (next_text_ && requests_ == attempts_) ++requests_;
  const std::uint64_t wanted = requests_;
  cv_.notify_all();
  // Returns once an attempt at least as recent as wanted is done and none is running, whether or
  // not it worked.
  cv_.wait(lock, [this, wanted] { return attempts_ >= wanted && !writing_; });
}

// Loops on thread_: waits for a mark, a flush request or stopping, takes all of them under mu_,
// writes outside the lock, then records the outcome. A failed mark or text is tried again after
// kRetryInterval; retry_at is max while nothing failed.
void History::writer() {
  using Steady = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mu_);
  Steady::time_point retry_at = Steady::time_point::max();
  std::uint64_t failed_mark = 0;  // a mark to try again
  for (;;) {
    const auto work = [this] { return stopping_ || next_mark_ != 0 || requests_ > attempts_; };
    const bool failed = next_text_.has_value() || failed_mark != 0;
    if (failed && retry_at != Steady::time_point::max()) {
      cv_.wait_until(lock, retry_at, work);
    } else {
      cv_.wait(lock, work);
    }
    const bool retry_due = failed && Steady::now() >= retry_at;
    // A timeout with no work and no retry due waits again.
    if (!work() && !retry_due) continue;
    // What is left is tried once more before the thread ends.
    const bool stop = stopping_;
    // A newer mark replaces one that failed; marks asked only grow, so writing the newer one also
    // covers the failed one.
    std::uint64_t mark = std::exchange(next_mark_, 0);
    if (mark == 0) mark = failed_mark;
    failed_mark = 0;
    // Taken now: a flush during the write raises requests_ past this, and attempts_ records only
    // this one.
    const std::uint64_t request = requests_;
    std::optional<std::string> text = std::move(next_text_);
    // Moving out of an optional leaves it holding an emptied string; reset makes it empty, so an
    // empty next_text_ means nothing is pending.
    next_text_.reset();
    const std::uint64_t first = next_text_first_;
    const std::uint64_t last = next_text_seq_;
    // Lets sync() wait until this attempt is over.
    writing_ = true;
    lock.unlock();

    std::string error;
    bool mark_written = true;
    if (mark != 0) {
      mark_written = write_mark(mark, error);
      if (mark_written) {
        // After load(), only this thread changes mark_failing_ and write_failing_, so they are
        // used without the lock.
        if (mark_failing_) {
          log_.write(LOG_NOTICE, path_ + ".seq is written again", {{"HISTORY", path_}});
        }
        mark_failing_ = false;
      } else if (!mark_failing_) {
        mark_failing_ = true;
        log_.write(LOG_WARNING,
                   "cannot write " + path_ + ".seq: " + error +
                       "; numbers not yet in the history when the service ends may be handed "
                       "out again after a restart",
                   {{"HISTORY", path_}});
      }
    }
    const bool written = text ? write_file(*text, error) : true;
    if (text && !written) {
      if (!write_failing_) {
        log_.write(LOG_WARNING,
                   "cannot write the history " + path_ + ": " + error +
                       "; it is kept in memory (at most " + std::to_string(kHistoryLines) +
                       " entries) and tried again every " + std::to_string(kRetryInterval.count()) +
                       " s, at the next entry and when the service stops (is the disk full? "
                       "does the directory exist and is it writable by the service?)",
                   {{"HISTORY", path_}});
      }
      write_failing_ = true;
    }

    lock.lock();
    writing_ = false;
    // attempts_ never goes down.
    attempts_ = std::max(attempts_, request);
    if (!mark_written) {
      failed_mark = mark;
      retry_at = Steady::now() + kRetryInterval;
    }
    if (text) {
      if (written) {
        // Entries between the file's last and this text's first fell out
        // of memory before they could be written.
        const std::uint64_t lost = first > written_seq_ ? first - written_seq_ - 1 : 0;
        written_seq_ = std::max(written_seq_, last);
        // The timer stops only when no mark waits for a retry.
        if (failed_mark == 0) retry_at = Steady::time_point::max();
        if (write_failing_) {
          write_failing_ = false;
          log_.write(LOG_NOTICE,
                     "the history " + path_ + " is written again" +
                         (lost > 0 ? "; " + std::to_string(lost) +
                                         " entries were dropped from memory before they could "
                                         "be written"
                                   : std::string()),
                     {{"HISTORY", path_}});
        }
      } else {
        // A newer flush taken during the write wins; the failed text is put back only when none
        // came.
        if (!next_text_) {
          next_text_ = std::move(text);
          next_text_first_ = first;
          next_text_seq_ = last;
        }
        retry_at = Steady::now() + kRetryInterval;
      }
    }
    cv_.notify_all();
    // On stop, pending work gets this single try, whether it works or not.
    if (stop) return;
  }
}

bool History::write_mark(std::uint64_t mark, std::string& error) {
  // In place, over bytes already on disk: no new space needed.
  char buf[32];
  // 20 zero-padded digits and a newline, 5200 as 00000000000000005200: always 21 bytes since
  // 2^64-1 has 20 digits, so the id at byte 21 is never overwritten.
  const int n = std::snprintf(buf, sizeof buf, "%020" PRIu64 "\n", mark);
  static_assert(kMarkLineBytes == 21, "20 digits and a newline");
  const auto len = static_cast<std::size_t>(n);
  // fdatasync: the mark counts only once it is on disk.
  if (::pwrite(mark_fd_, buf, len, 0) != static_cast<ssize_t>(len) || ::fdatasync(mark_fd_) != 0) {
    error = errno_text(errno);
    return false;
  }
  return true;
}

bool History::write_file(const std::string& text, std::string& error) {
  // The contents in a file without a name, then given a new random name
  // (or, where that does not work, a file created under a new random name):
  // nothing anyone planted in the directory is opened, followed or written.
  std::string temp;
  // O_TMPFILE makes a file with no name in the directory; where it fails, temp stays empty and a
  // named file is created below.
  int fd = ::openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0640);
  if (fd >= 0) {
    // fsync before naming, so no name points at contents not yet on disk.
    if (!norbeck::daemon::write_all(fd, text) || ::fsync(fd) != 0) {
      error = "cannot write a temporary file in " + dir_ + ": " + errno_text(errno);
      ::close(fd);
      return false;
    }
    // linkat never replaces a name that exists.  Without the capability
    // that AT_EMPTY_PATH needs, the descriptor's name in /proc does.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    bool named = false;
    // Up to eight random names; EEXIST means the name is taken, any other error stops and falls
    // back to a named file.
    for (int i = 0; i < 8 && !named; ++i) {
      temp = unique_name(name_);
      named = ::linkat(fd, "", dir_fd_, temp.c_str(), AT_EMPTY_PATH) == 0 ||
              ::linkat(AT_FDCWD, self.c_str(), dir_fd_, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!named && errno != EEXIST) break;
    }
    ::close(fd);
    fd = -1;
    // The unnamed file is gone once closed; an empty temp sends the work to the named-file path.
    if (!named) temp.clear();  // a named file below
  }
  if (temp.empty()) {
    for (int i = 0; i < 8 && fd < 0; ++i) {
      temp = unique_name(name_);
      // O_EXCL fails on any existing name, a symbolic link included, so only a file made here is
      // written.
      fd = ::openat(dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0640);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      error = "cannot create a temporary file in " + dir_ + ": " + errno_text(errno);
      return false;
    }
    const bool written = norbeck::daemon::write_all(fd, text) && ::fsync(fd) == 0;
    // errno is saved before close can change it.
    const int err = errno;
    if (::close(fd) != 0 || !written) {
      // Reports close's error when the write worked, the write's otherwise.
      error = "cannot write a temporary file in " + dir_ + ": " + errno_text(written ? errno : err);
      ::unlinkat(dir_fd_, temp.c_str(), 0);
      return false;
    }
  }
  // renameat replaces name_ in one step, so a reader sees the old file or the new one, whole.
  if (::renameat(dir_fd_, temp.c_str(), dir_fd_, name_.c_str()) != 0) {
    error = "cannot rename a temporary file to " + path_ + ": " + errno_text(errno);
    ::unlinkat(dir_fd_, temp.c_str(), 0);
    return false;
  }
  // The rename itself on disk.
  (void)::fsync(dir_fd_);
  return true;
}

}  // namespace norbeckd
