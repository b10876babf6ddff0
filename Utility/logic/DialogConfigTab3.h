// The event log tab, page "Config 3" (template 131): the shutdown and alarm
// events the MCU reports, one time-stamped line each, at most 11 per list.
//
// Threads: the library calls OnShutdownEvent and OnAlarmEvent on a
// notification thread of its own per event.  A callback formats its line and,
// under one process-wide lock that also guards the event log tab pointer,
// queues it on the tab and posts a task to the user-interface thread; the
// task appends the queued lines in order of arrival.  So the list boxes are
// touched only on the user-interface thread, appends never interleave, and
// the tab's destructor (which clears the pointer under the same lock) cannot
// run while a callback is inside the tab.  A line still queued when the
// window or the tab is gone is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device.h"
#include "dialog.h"
#include "ui_interfaces.h"

namespace norbeck_ui {

// The two callbacks registered with the library (EventCallback).
void OnShutdownEvent(uint32_t code);
void OnAlarmEvent(uint32_t code);

class CDialogConfigTab3 final : public CDialog {
 public:
  CDialogConfigTab3(IDevice& device, IWindowSystem& window_system);
  // Unregisters the callbacks, then clears the event log tab pointer.
  ~CDialogConfigTab3() override;

  // Sets the event log tab pointer and registers the callbacks.
  bool OnInitDialog() override;

  // Any thread: one line for the shutdown list 1037 or the alarm list 1038.
  void AddShutdownLine(const std::string& text);
  void AddAlarmLine(const std::string& text);

  // Any thread: the time stamp of a line.
  LocalTime GetLocalTime() const { return m_windowSystem.GetLocalTime(); }

 private:
  struct PendingLines;

  void QueueLine(int list_id, const std::string& text);
  void AppendQueuedLines();                               // user-interface thread
  void AppendLine(int list_id, const std::string& text);  // user-interface thread

  IDevice& m_device;
  IWindowSystem& m_windowSystem;
  std::shared_ptr<PendingLines> m_pending;
};

}  // namespace norbeck_ui
