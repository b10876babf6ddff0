// The native Windows front end of the utility: the dialogs are real Win32
// dialogs built by the dialog manager from in-memory templates of the same
// data the Qt front end uses; IDialogView is implemented with the dialog,
// control and common-control messages, IWindowSystem with DialogBox, the
// message box and a message-only window for the user-interface queue.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dialog.h"
#include "dialog_template.h"
#include "ui_interfaces.h"

namespace norbeck_ui::win32 {

std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

class Win32WindowSystem;

// One dialog window (modal top-level or child page) and its logic.
class Win32DialogView final : public IDialogView {
 public:
  Win32DialogView(Win32WindowSystem& system, CDialog& logic, const DialogTemplate& tmpl, HWND hwnd);

  HWND Hwnd() const { return hwnd_; }
  CDialog& Logic() const { return logic_; }
  const DialogTemplate& Template() const { return tmpl_; }
  HWND Control(int id) const { return GetDlgItem(hwnd_, id); }
  HICON Icon() const { return icon_big_; }
  Win32WindowSystem& System() const { return system_; }

  // IDialogView
  void SetDlgItemText(int id, const std::string& text) override;
  std::string GetDlgItemText(int id) const override;
  void ComboResetContent(int id) override;
  void ComboInsertString(int id, int index, const std::string& text) override;
  void ComboSetCurSel(int id, int index) override;
  int ComboGetCurSel(int id) const override;
  int ListBoxGetCount(int id) const override;
  void ListBoxInsertString(int id, int index, const std::string& text) override;
  void ListBoxDeleteString(int id, int index) override;
  void TabInsertItem(int id, int index, const std::string& text) override;
  void TabSetCurSel(int id, int index) override;
  int TabGetCurSel(int id) const override;
  Rect TabGetItemRect(int id, int index) const override;
  void TabSetItemSize(int id, int cx, int cy) override;
  Rect GetClientRect(int id) const override;
  void ShowControl(int id, bool show) override;
  void ShowWindow(bool show) override;
  bool IsWindowVisible() const override;
  void MoveWindow(const Rect& rect) override;
  void UpdateWindow() override;
  void SetTimer(unsigned id, unsigned milliseconds) override;
  void KillTimer(unsigned id) override;
  bool AppendSystemMenuItem(unsigned command, const std::string& text) override;
  void SetIcon(int icon_resource) override;
  bool CreateChildDialog(CDialog& page, int parent_id) override;

 private:
  Win32WindowSystem& system_;
  CDialog& logic_;
  const DialogTemplate& tmpl_;
  HWND hwnd_;
  HICON icon_big_ = nullptr;  // shared icons from LoadImage: never destroyed
};

// The window system on Win32.  Lives on the user-interface thread, for the
// whole run of the application.
class Win32WindowSystem final : public IWindowSystem {
 public:
  explicit Win32WindowSystem(HINSTANCE instance);
  ~Win32WindowSystem() override;
  Win32WindowSystem(const Win32WindowSystem&) = delete;
  Win32WindowSystem& operator=(const Win32WindowSystem&) = delete;

  int DoModal(CDialog& dlg) override;
  void MessageBox(const std::string& text, const std::string& caption) override;
  std::string AppName() const override;
  void SetRegistryKey(const std::string& key) override;
  void PostToUiThread(std::function<void()> task) override;
  LocalTime GetLocalTime() const override;

  HINSTANCE Instance() const { return instance_; }
  const std::string& RegistryKey() const { return registry_key_; }

  // Creates a modeless child dialog for `page` inside `parent`; its
  // initialisation runs before this returns.
  HWND CreateChild(CDialog& page, HWND parent);

  // The view of a dialog whose window exists, or nullptr.
  Win32DialogView* ViewOf(const CDialog& dlg) const;
  // The main window (the first modal dialog) while it exists.
  Win32DialogView* MainView() const;

  // Test hooks of the capture mode (see page_capture.h): called on the
  // user-interface thread once the main window's initialisation has run,
  // for its timers of id kHookTimerId, and before a message box shows.
  static constexpr UINT_PTR kHookTimerId = 0x4E42;
  std::function<void(Win32DialogView&)> on_main_initialised;
  std::function<void(Win32DialogView&)> on_hook_timer;
  std::function<void(const std::string& text, const std::string& caption)> on_message_box;

 private:
  struct Creation;
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK QueueProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR Handle(Win32DialogView& view, UINT message, WPARAM wparam, LPARAM lparam);
  void RunQueuedTasks();

  HINSTANCE instance_;
  std::string registry_key_;
  std::map<const CDialog*, std::unique_ptr<Win32DialogView>> views_;
  const CDialog* main_ = nullptr;

  // The user-interface queue: tasks posted from any thread, run in order by
  // the message-only window's WM_APP handler.
  HWND queue_window_ = nullptr;
  std::mutex queue_lock_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
};

}  // namespace norbeck_ui::win32
