/*
 * Shared Windows text helpers and the Event Log writer. widen and narrow convert between UTF-8 and
 * UTF-16 in two passes (size query, then conversion); error_text turns a Win32 error code into
 * readable text; event_type_for maps syslog priorities to the three Event Log types; EventLogSink
 * holds one event source handle for its whole life and writes each line as a single insertion
 * string. A process-wide atomic flag records whether the automatic log target means the Event Log.
 */
#include "event_log.h"

#include <windows.h>

#include <atomic>

namespace norbeckd::win32 {
namespace {

// Atomic because the host sets it and loggers on other threads read it.
std::atomic<bool> g_event_log_by_default{false};

}  // namespace

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The first call, with a null buffer, only returns the needed length in UTF-16 units; 0 means
  // the input could not be converted.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(const std::wstring& utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  // The same two-pass pattern in the other direction: the first call gives the UTF-8 byte count.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(unsigned long error) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Both conditions are checked because FormatMessageW may allocate nothing when it finds no text
  // for the code.
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  // Trailing line breaks, spaces and full stops are removed, so system text "X.\r\n" for error N
  // ends up as "X (error N)".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  const std::string code = "error " + std::to_string(error);
  // With no system text the result is just "error N".
  return text.empty() ? code : narrow(text) + " (" + code + ")";
}

EventType event_type_for(int priority) {
  // Priorities 0 to 3 (emergency to error) are errors; 5 and above, and any value not matched, are
  // information.
  if (priority <= 3) return EventType::kError;
  if (priority == 4) return EventType::kWarning;
  return EventType::kInformation;
}

EventLogSink::EventLogSink(const std::wstring& source)
    : handle_(::RegisterEventSourceW(nullptr, source.c_str())) {}

EventLogSink::~EventLogSink() {
  // A failed registration leaves handle_ null, so there is nothing to deregister.
  if (handle_ != nullptr) ::DeregisterEventSource(handle_);
}

bool EventLogSink::report(EventType type, std::uint32_t event_id, const std::string& text) const {
  // Without a source handle the call fails like a Win32 call, leaving ERROR_INVALID_HANDLE for
  // GetLastError.
  if (handle_ == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The text is cut twice: to kMaxText bytes before widening, then to kMaxText UTF-16 units after,
  // so the single string never exceeds the limit.
  std::wstring wide = widen(text.size() > kMaxText ? text.substr(0, kMaxText) : text);
  if (wide.size() > kMaxText) wide.resize(kMaxText);
  const wchar_t* strings[] = {wide.c_str()};
  WORD wtype = EVENTLOG_INFORMATION_TYPE;
  if (type == EventType::kError) wtype = EVENTLOG_ERROR_TYPE;
  if (type == EventType::kWarning) wtype = EVENTLOG_WARNING_TYPE;
  // One insertion string, category 0, no user SID and no binary data.
  return ::ReportEventW(handle_, wtype, 0, event_id, nullptr, 1, 0, strings, nullptr) != FALSE;
}

void set_event_log_by_default(bool on) { g_event_log_by_default.store(on); }
bool event_log_by_default() { return g_event_log_by_default.load(); }

}  // namespace norbeckd::win32
