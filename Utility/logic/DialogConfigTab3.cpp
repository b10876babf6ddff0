/*
 * Turns the shutdown and alarm codes that the device library reports into time-stamped lines, and
 * appends them to the event log tab's two list boxes. The library callbacks hold g_tabLock while
 * they format a line and queue it on the tab. QueueLine posts one user-interface task per batch,
 * and AppendQueuedLines drains that batch into the lists in order of arrival, keeping each list at
 * kMaxLines at most. The tab registers itself and the callbacks in OnInitDialog and undoes both in
 * its destructor. PendingLines is shared with posted tasks, so a task that runs late still finds
 * valid storage and an owner of null.
 */
#include "DialogConfigTab3.h"

#include <deque>
#include <mutex>
#include <utility>

#include "code_text.h"
#include "resource.h"

namespace norbeck_ui {
namespace {

// The one event log tab whose lists receive the lines; guarded by g_tabLock.
std::mutex g_tabLock;
// Set in OnInitDialog and cleared by the destructor; the two callbacks read it only while holding
// g_tabLock.
CDialogConfigTab3* g_pEventLogTab = nullptr;

// Each list keeps at most this many lines: AppendLine drops the oldest line once a list already
// holds 11.
constexpr int kMaxLines = 11;

// Only the low byte of the code picks the text, so 0x0102 masks to 2 and gives the
// input-voltage-too-low text. An unknown low byte gives nullptr, which EventLine turns into an
// empty string that is still queued and appended.
const char* ShutdownFormat(uint32_t code) {
  switch (code & 0xFFu) {
    case 1: return "%d:%d:%d:%d => Power Button Off";
    case 2: return "%d:%d:%d:%d => Input Voltage too Low Off";
    case 3: return "%d:%d:%d:%d => Input Voltage too High Off";
    case 6: return "%d:%d:%d:%d => Direct Power off";
    default: return nullptr;
  }
}

const char* AlarmFormat(uint32_t code) {
  switch (code & 0xFFu) {
    case 1: return "%d:%d:%d:%d => Voltage too Low";
    case 2: return "%d:%d:%d:%d => Voltage too high";
    default: return nullptr;
  }
}

// The four %d fields take hour, minute, second and milliseconds in that order, with no zero
// padding: 9:05:03.250 becomes 9:5:3:250.
std::string EventLine(const char* format, const LocalTime& t) {
  if (format == nullptr) return {};
    // The format is one of the fixed texts above.
#if defined(__GNUC__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
  return Format(format, t.hour, t.minute, t.second, t.milliseconds);
#if defined(__GNUC__)
#  pragma GCC diagnostic pop
#endif
}

}  // namespace

// Owned jointly by the tab and every posted task. Its lock guards only the lines.
struct CDialogConfigTab3::PendingLines {
  std::mutex lock;
  std::deque<std::pair<int, std::string>> lines;
  // Written and read on the user-interface thread only.
  CDialogConfigTab3* owner = nullptr;
};

// Runs on a library notification thread. Holding g_tabLock for the whole call means the destructor
// cannot clear the pointer and finish while this call is using the tab.
void OnShutdownEvent(uint32_t code) {
  std::lock_guard<std::mutex> hold(g_tabLock);
  if (g_pEventLogTab == nullptr) return;
  g_pEventLogTab->AddShutdownLine(EventLine(ShutdownFormat(code), g_pEventLogTab->GetLocalTime()));
}

void OnAlarmEvent(uint32_t code) {
  std::lock_guard<std::mutex> hold(g_tabLock);
  if (g_pEventLogTab == nullptr) return;
  g_pEventLogTab->AddAlarmLine(EventLine(AlarmFormat(code), g_pEventLogTab->GetLocalTime()));
}

// m_pending is created here, before any window exists, so QueueLine has storage as soon as the
// callbacks are registered.
CDialogConfigTab3::CDialogConfigTab3(IDevice& device, IWindowSystem& window_system)
    : CDialog(IDD_DIALOG_CONFIG3),
      m_device(device),
      m_windowSystem(window_system),
      m_pending(std::make_shared<PendingLines>()) {
  m_pending->owner = this;
}

CDialogConfigTab3::~CDialogConfigTab3() {
  // Unregistering comes before the pointer is cleared. A callback already inside the tab still
  // holds g_tabLock, so the block below waits for it to finish.
  m_device.RegisterCallBackFunction(nullptr, nullptr);
  {
    // Waits for a callback that is inside this tab; later ones find null.
    std::lock_guard<std::mutex> hold(g_tabLock);
    // The comparison leaves the pointer alone if it names a different tab.
    if (g_pEventLogTab == this) g_pEventLogTab = nullptr;
  }
  // Tasks already posted find no owner and drop their lines.
  m_pending->owner = nullptr;
}

bool CDialogConfigTab3::OnInitDialog() {
  CDialog::OnInitDialog();
  {
    std::lock_guard<std::mutex> hold(g_tabLock);
    g_pEventLogTab = this;
  }
  // The pointer is set before registration, so the first events already have a tab to reach.
  m_device.RegisterCallBackFunction(&OnShutdownEvent, &OnAlarmEvent);
  return true;
}

void CDialogConfigTab3::AddShutdownLine(const std::string& text) {
  QueueLine(IDC_LIST_SHUTDOWN, text);
}

void CDialogConfigTab3::AddAlarmLine(const std::string& text) { QueueLine(IDC_LIST_ALARM, text); }

// Only the call that finds the queue empty posts a task; later calls join that batch. Once the
// task has swapped the queue out, the next line starts a new batch and posts a new task.
void CDialogConfigTab3::QueueLine(int list_id, const std::string& text) {
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(m_pending->lock);
    first = m_pending->lines.empty();
    m_pending->lines.emplace_back(list_id, text);
  }
  // One task drains everything queued before it runs.
  if (first) {
    // The lambda keeps its own shared_ptr copy, so PendingLines stays alive until the task runs,
    // even if the tab has been destroyed by then.
    m_windowSystem.PostToUiThread([pending = m_pending] {
      if (pending->owner != nullptr) pending->owner->AppendQueuedLines();
    });
  }
}

void CDialogConfigTab3::AppendQueuedLines() {
  std::deque<std::pair<int, std::string>> lines;
  {
    std::lock_guard<std::mutex> hold(m_pending->lock);
    // Swapping under the lock and appending outside it lets callbacks keep queuing while the list
    // boxes are being updated.
    lines.swap(m_pending->lines);
  }
  for (const auto& line : lines) AppendLine(line.first, line.second);
}

void CDialogConfigTab3::AppendLine(int list_id, const std::string& text) {
  IDialogView& view = View();
  // When a list already holds 11 lines the count is above 10, so index 0, the oldest, is removed
  // first; the new line then goes at the end, leaving 11.
  if (view.ListBoxGetCount(list_id) > kMaxLines - 1) view.ListBoxDeleteString(list_id, 0);
  view.ListBoxInsertString(list_id, view.ListBoxGetCount(list_id), text);
}

}  // namespace norbeck_ui
