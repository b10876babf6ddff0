// Capture mode of Norbeck_Utility.exe (a test aid, `--capture DIR`): drives
// the running main window through its three tabs the way an operator would
// (mouse clicks on the tab items), waits for each page's one-time refresh,
// and saves for each page a screenshot of the main window taken from the
// screen (pageN.bmp, 24-bit) and the texts of its controls (pageN.txt).
// Then it opens the About box through the system menu command, saves it,
// presses its "OK" and closes the main window like the close box does.
//
// Files written into DIR:
//   page1.bmp page1.txt ... page3.bmp page3.txt
//   ready        written once the system page is filled and saved (a test
//                sends its MCU events then)
//   messagebox.txt, messagebox.bmp
//                when a message box came up: its caption and text, and its
//                picture; the box is then answered with OK
//   sysmenu.txt  the main window's system menu, one item a line: "0xID<TAB>
//                text", or "separator"
//   about.bmp, about.txt
//                the About box, opened with the system menu's About command
//                once the pages are saved (then closed with its OK button);
//                about.txt as pageN.txt with its caption and button 1
//   capture.log  "ok", or "error: ..." with what did not happen in time
//
// pageN.txt, one line per item, tab-separated "name  x,y,w,h  visible  text":
//   window   the main window (x,y: its place on the screen; w,h: the
//            picture's size); text: the selected tab
//   page     the page's window; status the main window's status box
//   main.<id>
//            each numbered control of the main window around the pages
//            (tab control, status box, "Save")
//   <id>     each numbered control of the page; rectangles in the picture's
//            pixels; list boxes give their lines joined by " | "
//
// Each picture is the screen's once it shows what the window painted (see
// ScreenShot); one that does not catch up within 3 s fails the capture.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "win32_front_end.h"

namespace norbeck_ui::win32 {

struct CaptureOptions {
  std::wstring out_dir;
  int expected_events = 0;  // wait for this many event lines before page 3
  DWORD refresh_timeout_ms = 30000;
  DWORD event_timeout_ms = 10000;
};

// One picture of a window as the screen shows it, saved as a 24-bit BMP.
// The screen shows a window's painting only once the window system has
// presented it: under Wine the pixels reach the X server when the thread
// goes idle, so a picture read from the screen right after painting can
// miss the controls painted last.  Start() paints the window and all its
// children; Try(), called again from later timer ticks, saves the screen's
// picture once its client area equals what the window painted (read back
// from the window's DC).
class ScreenShot {
 public:
  enum class Result { kWaiting, kSaved, kFailed };
  static constexpr DWORD kPresentTimeoutMs = 3000;

  void Start(HWND hwnd, std::wstring path);
  // kFailed: the window has gone, or the screen still differs after
  // kPresentTimeoutMs (the picture is saved all the same).
  Result Try();
  bool Active() const { return active_; }

 private:
  HWND hwnd_ = nullptr;
  std::wstring path_;
  DWORD start_ = 0;
  bool active_ = false;
};

class PageCapture {
 public:
  // Arms the hooks of `system`; the capture runs inside the next modal run
  // of the main window.
  PageCapture(Win32WindowSystem& system, CaptureOptions options);
  ~PageCapture();
  PageCapture(const PageCapture&) = delete;
  PageCapture& operator=(const PageCapture&) = delete;

  // After the modal run: true when every page was saved; writes capture.log.
  bool Finish();

 private:
  void Step(Win32DialogView& main);
  void Next(int stage);
  // Starts the screen picture of `hwnd`; `then` runs on the tick that saved it.
  void Shoot(HWND hwnd, const wchar_t* file, std::function<void(Win32DialogView&)> then);
  void Fail(Win32DialogView& main, const std::string& error);
  void Close(Win32DialogView& main);
  // Writes pageN.txt and starts pageN.bmp; `then` runs once it is saved.
  bool SavePage(Win32DialogView& main, int number, std::function<void(Win32DialogView&)> then);
  bool SaveSystemMenu(Win32DialogView& main);
  void ClickTab(Win32DialogView& main, int index);
  std::wstring Path(const wchar_t* name) const;
  static void CALLBACK AnswerMessageBox(HWND, UINT, UINT_PTR timer, DWORD);

  Win32WindowSystem& system_;
  CaptureOptions options_;
  int stage_ = 0;
  DWORD stage_start_ = 0;
  bool done_ = false;
  bool ok_ = false;
  std::string error_ = "the main window did not open";
  std::string message_box_caption_;
  HWND about_ = nullptr;
  ScreenShot shot_;  // the picture being saved by the hook timer
  std::wstring shot_file_;
  std::function<void(Win32DialogView&)> after_shot_;
  ScreenShot message_box_shot_;
  std::string message_box_error_;  // a message box whose picture failed
};

}  // namespace norbeck_ui::win32
