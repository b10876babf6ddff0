// What the page logic needs from a window system, in terms of control
// numbers.  The Qt front end implements it; a native Windows front end can
// implement the same interface.  No toolkit type appears here.
#pragma once

#include <functional>
#include <string>

namespace norbeck_ui {

class CDialog;

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

struct LocalTime {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

// One dialog window built from its template.  Called on the user-interface
// thread only.
class IDialogView {
 public:
  virtual ~IDialogView() = default;

  // Edit boxes, labels, buttons: replace or read the whole text.
  virtual void SetDlgItemText(int id, const std::string& text) = 0;
  virtual std::string GetDlgItemText(int id) const = 0;

  // Combo boxes.  Items are inserted at a position (never sorted); the
  // selection is the item's position, -1 when no item is selected.
  virtual void ComboResetContent(int id) = 0;
  virtual void ComboInsertString(int id, int index, const std::string& text) = 0;
  virtual void ComboSetCurSel(int id, int index) = 0;
  virtual int ComboGetCurSel(int id) const = 0;

  // List boxes.
  virtual int ListBoxGetCount(int id) const = 0;
  virtual void ListBoxInsertString(int id, int index, const std::string& text) = 0;
  virtual void ListBoxDeleteString(int id, int index) = 0;

  // Tab control.
  virtual void TabInsertItem(int id, int index, const std::string& text) = 0;
  virtual void TabSetCurSel(int id, int index) = 0;
  virtual int TabGetCurSel(int id) const = 0;                // -1: none
  virtual Rect TabGetItemRect(int id, int index) const = 0;  // pixels
  virtual void TabSetItemSize(int id, int cx, int cy) = 0;   // pixels

  // Client rectangle of a control, pixels, origin at its top left.
  virtual Rect GetClientRect(int id) const = 0;

  // Windows.
  virtual void ShowControl(int id, bool show) = 0;
  virtual void ShowWindow(bool show) = 0;
  virtual bool IsWindowVisible() const = 0;
  virtual void MoveWindow(const Rect& rect) = 0;  // pixels, in the parent's coordinates
  virtual void UpdateWindow() = 0;                // repaint now

  // Timers of this window: a running timer with the same id is replaced.
  virtual void SetTimer(unsigned id, unsigned milliseconds) = 0;
  virtual void KillTimer(unsigned id) = 0;

  // Appends a separator and a text item to the window's system menu (or the
  // closest thing the window system offers); false when there is none.
  virtual bool AppendSystemMenuItem(unsigned command, const std::string& text) = 0;
  // Big and small window icon from an icon resource.
  virtual void SetIcon(int icon_resource) = 0;

  // Creates `page`'s window from its template as a child of control
  // `parent_id` of this window and runs the page's initialisation.
  virtual bool CreateChildDialog(CDialog& page, int parent_id) = 0;
};

// The application's side of the window system.
class IWindowSystem {
 public:
  virtual ~IWindowSystem() = default;
  // Builds `dlg`'s window, runs its initialisation, runs it modally, then
  // destroys the window (the dialog's OnDestroy runs).  Returns the end code.
  virtual int DoModal(CDialog& dlg) = 0;
  // Modal message box with an OK button.
  virtual void MessageBox(const std::string& text, const std::string& caption) = 0;
  // The program file's name without its extension.
  virtual std::string AppName() const = 0;
  // Names the root of the application's profile settings (nothing is stored).
  virtual void SetRegistryKey(const std::string& key) = 0;

  // Thread-safe: runs `task` later on the user-interface thread, in the
  // order of posting.  Tasks still queued when the window system goes away
  // are dropped.
  virtual void PostToUiThread(std::function<void()> task) = 0;
  // Thread-safe: the computer's local time of day.
  virtual LocalTime GetLocalTime() const = 0;
};

}  // namespace norbeck_ui
