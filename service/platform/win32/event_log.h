// The Windows Event Log under norbeckd's source, and the text helpers the
// Windows parts share.
#pragma once

#include <cstdint>
#include <string>

namespace norbeckd::win32 {

// UTF-8 <-> UTF-16 (invalid sequences become U+FFFD).
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// "<the system's text> (error N)" for a Win32 error code.
std::string error_text(unsigned long error);

enum class EventType { kError, kWarning, kInformation };

// The Event Log's type for a syslog priority: 3 and below error, 4 warning,
// 5 and above information.
EventType event_type_for(int priority);

// Writes to the Application log under `source` (RegisterEventSourceW):
// one insertion string, the line, cut at kMaxText characters.  Safe on any
// thread.
class EventLogSink {
 public:
  // ReportEventW takes at most 31,839 characters per string.
  static constexpr std::size_t kMaxText = 31000;

  explicit EventLogSink(const std::wstring& source = L"norbeckd");
  ~EventLogSink();
  EventLogSink(const EventLogSink&) = delete;
  EventLogSink& operator=(const EventLogSink&) = delete;

  bool is_open() const { return handle_ != nullptr; }
  // False (GetLastError) when the Event Log did not take it.
  bool report(EventType type, std::uint32_t event_id, const std::string& text) const;

 private:
  void* handle_ = nullptr;
};

// Whether Log(LogTarget::kAuto) writes to the Event Log: true once the
// service control manager runs the service (set by the host), false in a
// console.
void set_event_log_by_default(bool on);
bool event_log_by_default();

}  // namespace norbeckd::win32
