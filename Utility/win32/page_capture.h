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
//   <id>     each numbered control of the page; rectangles in the picture's
//            pixels; list boxes give their lines joined by " | "
#pragma once

#include <windows.h>

#include <string>

#include "win32_front_end.h"

namespace norbeck_ui::win32 {

struct CaptureOptions {
  std::wstring out_dir;
  int expected_events = 0;        // wait for this many event lines before page 3
  DWORD refresh_timeout_ms = 30000;
  DWORD event_timeout_ms = 10000;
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
  void Fail(Win32DialogView& main, const std::string& error);
  void Close(Win32DialogView& main);
  bool SavePage(Win32DialogView& main, int number);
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
};

// Writes the window's pixels as they are on the screen into a 24-bit BMP.
bool SaveWindowBitmap(HWND hwnd, const std::wstring& path);

}  // namespace norbeck_ui::win32
