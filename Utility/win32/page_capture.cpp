/*
 * Runs the capture mode once the main window is up. The constructor points `g_capture` at itself
 * and hooks the window system. Main-window initialisation starts a 50 ms timer whose ticks call
 * Step, a stage machine: it clicks tabs by posting mouse messages, waits for each page to be shown
 * and refreshed, writes its texts and then its screenshot, and finally opens and closes the About
 * box. Message boxes are answered by a separate thread timer that finds `this` through
 * `g_capture`. Finish runs after the modal run and writes capture.log from `ok_` and the two error
 * strings.
 */
#include "page_capture.h"

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "Norbeck_UtilityDlg.h"
#include "resource.h"

namespace norbeck_ui::win32 {
namespace {

// Only the polling period: every timeout is measured as GetTickCount() minus `stage_start_`, so
// changing the step does not change how long a stage may wait.
constexpr UINT kStepMs = 50;
// No case of the stage switch handles this value, so while it is set Step only polls `shot_` until
// the shot's callback calls Next with the following stage.
constexpr int kTakingPicture = 10;         // the stage while a picture is being taken
constexpr int kMessageBoxTextId = 0xFFFF;  // the static text of a message box

// The capture whose message-box timer is armed (one per process).
PageCapture* g_capture = nullptr;

// Opens with "wb", so an existing file is replaced; fclose runs even after a short write, and any
// of open, write or close failing gives false.
bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  std::FILE* f = _wfopen(path.c_str(), L"wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// The buffer holds length + 1 for the terminator; resizing to the count actually copied drops the
// padding, and a failed read (0) leaves an empty string.
std::wstring TextOf(HWND hwnd) {
  const int length = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return text;
}

// LB_ERR lengths clamp to 0; lines are joined in list order, so "a" and "b" give "a | b", and an
// empty list gives "".
std::string ListBoxLines(HWND list) {
  std::string out;
  const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
    std::wstring line(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
    const LRESULT got = SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i),
                                     reinterpret_cast<LPARAM>(line.data()));
    line.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    if (i > 0) out += " | ";
    out += Narrow(line);
  }
  return out;
}

// The comparison ignores case; a class name longer than the buffer is truncated and never matches.
bool IsListBox(HWND hwnd) {
  wchar_t name[32] = {};
  GetClassNameW(hwnd, name, 32);
  return lstrcmpiW(name, L"ListBox") == 0;
}

// "name<TAB>x,y,w,h<TAB>visible<TAB>text", the rectangle relative to `origin`.
std::string Line(const std::string& name, HWND hwnd, const RECT& origin, const std::string& text) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  char head[160];
  // x,y are relative to `origin` while w,h are the control's own size; with RECT{} the position
  // stays in screen coordinates, e.g. a control at (110,80), 40x20, under a window at (100,50)
  // gives "10,30,40,20".
  std::snprintf(head, sizeof head, "%s\t%ld,%ld,%ld,%ld\t%d\t", name.c_str(), r.left - origin.left,
                r.top - origin.top, r.right - r.left, r.bottom - r.top,
                IsWindowVisible(hwnd) ? 1 : 0);
  return head + text + "\n";
}

// `exclude` keeps the main window out of the search even when its caption matches; `found` stays
// null when nothing matches.
struct FindBox {
  std::wstring caption;
  HWND exclude;
  HWND found = nullptr;
};

// Matches the first visible window of the dialog class "#32770" with exactly the given caption;
// returning FALSE stops EnumThreadWindows there.
BOOL CALLBACK FindMessageBox(HWND hwnd, LPARAM lparam) {
  auto* find = reinterpret_cast<FindBox*>(lparam);
  wchar_t name[16] = {};
  GetClassNameW(hwnd, name, 16);
  if (hwnd != find->exclude && lstrcmpW(name, L"#32770") == 0 && IsWindowVisible(hwnd) &&
      TextOf(hwnd) == find->caption) {
    find->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

// A picture in 24-bit rows, bottom-up and padded to 4 bytes, as a BMP file
// stores them.
struct Picture {
  int width = 0;
  int height = 0;
  std::string bits;

  // The stride rounds width * 3 up to a multiple of 4: width 5 gives 15 bytes, padded to 16, so
  // row 2 starts at byte 32.
  std::size_t Row(int bottom_up_index) const {
    return ((static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3}) *
           static_cast<std::size_t>(bottom_up_index);
  }
};

// Copies `width` x `height` pixels at (x, y) of `source`.
bool GrabPixels(HDC source, int x, int y, int width, int height, DWORD rop, Picture* out) {
  // On any failure `out` is left untouched.
  if (source == nullptr || width <= 0 || height <= 0) return false;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as a BMP file stores it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  // Same stride as Picture::Row, so biSizeImage, and the bytes copied out, include the row
  // padding.
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  info.bmiHeader.biSizeImage = static_cast<DWORD>(stride * static_cast<std::size_t>(height));

  HDC memory = CreateCompatibleDC(source);
  void* bits = nullptr;
  // The bits belong to the DIB section and are copied into `out` before DeleteObject frees them.
  HBITMAP bitmap = CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (memory != nullptr && bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    ok = BitBlt(memory, 0, 0, width, height, source, x, y, rop) != FALSE;
    // Makes sure the BitBlt has finished writing the DIB section before its bits are read.
    GdiFlush();
    SelectObject(memory, old);
  }
  if (ok) {
    out->width = width;
    out->height = height;
    out->bits.assign(static_cast<const char*>(bits), info.bmiHeader.biSizeImage);
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (memory != nullptr) DeleteDC(memory);
  return ok;
}

// The window as the screen shows it (with whatever lies over it).
bool GrabScreen(HWND hwnd, Picture* out) {
  RECT r{};
  if (!GetWindowRect(hwnd, &r)) return false;
  // The screen DC with CAPTUREBLT also copies layered windows lying over the window, so the
  // picture is what is really shown.
  HDC screen = GetDC(nullptr);
  const bool ok = GrabPixels(screen, r.left, r.top, r.right - r.left, r.bottom - r.top,
                             SRCCOPY | CAPTUREBLT, out);
  ReleaseDC(nullptr, screen);
  return ok;
}

// True when `screen` (GrabScreen of `hwnd`) shows the window's client area
// as the window last painted it.
bool ScreenShowsClient(HWND hwnd, const Picture& screen) {
  // The client area's own pixels, read back from the window's DC: what the
  // window has painted, whether or not the screen shows it yet.
  RECT window{};
  RECT client{};
  POINT origin{0, 0};
  if (!GetWindowRect(hwnd, &window) || !GetClientRect(hwnd, &client) ||
      !ClientToScreen(hwnd, &origin))
    return false;
  HDC dc = GetDC(hwnd);
  Picture painted;
  const bool ok = GrabPixels(dc, 0, 0, client.right, client.bottom, SRCCOPY, &painted);
  ReleaseDC(hwnd, dc);
  if (!ok) return false;
  // Offset of the client area inside the window picture; a window at left 100 with its client
  // origin at 108 gives dx = 8.
  const int dx = origin.x - window.left;
  const int dy = origin.y - window.top;
  // A client area that does not fit inside the screen picture counts as not shown rather than
  // being read out of range.
  if (dx < 0 || dy < 0 || dx + painted.width > screen.width || dy + painted.height > screen.height)
    return false;
  for (int y = 0; y < painted.height; ++y) {
    // Rows are bottom-up in both pictures.
    const char* own = painted.bits.data() + painted.Row(painted.height - 1 - y);
    const char* shown =
        screen.bits.data() + screen.Row(screen.height - 1 - (dy + y)) + std::size_t(dx) * 3;
    // Exact byte equality over each row's pixels, padding excluded; one differing pixel means the
    // screen has not caught up.
    if (std::memcmp(own, shown, static_cast<std::size_t>(painted.width) * 3) != 0) return false;
  }
  return true;
}

// The picture's bits are already bottom-up and padded, so they follow the two headers unchanged at
// offset bfOffBits.
bool WriteBitmap(const std::wstring& path, const Picture& picture) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = picture.width;
  header.biHeight = picture.height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(picture.bits.size());
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
  file.bfSize = file.bfOffBits + header.biSizeImage;
  std::string bytes(reinterpret_cast<const char*>(&file), sizeof file);
  bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += picture.bits;
  return WriteFileBytes(path, bytes);
}

}  // namespace

// ---- one picture of a window taken from the screen ----------------------------

void ScreenShot::Start(HWND hwnd, std::wstring path) {
  // Restarts the timeout clock that Try measures against, and marks the shot active so callers
  // keep polling it.
  hwnd_ = hwnd;
  path_ = std::move(path);
  start_ = GetTickCount();
  active_ = true;
  // Everything painted now, children included; the screen follows when the
  // window system presents the window (under Wine: when the thread goes
  // idle and the window's pixels are sent to the X server).
  RedrawWindow(hwnd_, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

ScreenShot::Result ScreenShot::Try() {
  // Try without a Start, or after the shot has ended, reports failure.
  if (!active_) return Result::kFailed;
  Picture screen;
  if (!IsWindow(hwnd_) || !GrabScreen(hwnd_, &screen)) {
    active_ = false;
    return Result::kFailed;
  }
  const bool shown = ScreenShowsClient(hwnd_, screen);
  // Unsigned subtraction keeps the elapsed time right across a GetTickCount wrap.
  if (!shown && GetTickCount() - start_ < kPresentTimeoutMs) return Result::kWaiting;
  active_ = false;
  // Saved either way: a picture that never caught up is kept for a look.
  const bool written = WriteBitmap(path_, screen);
  // kSaved needs both a matching screen and a written file; after the timeout the mismatching
  // picture is still written but kFailed is returned.
  return shown && written ? Result::kSaved : Result::kFailed;
}

// A failing CreateDirectoryW, such as for an existing directory, is ignored; later writes report
// their own failures.
PageCapture::PageCapture(Win32WindowSystem& system, CaptureOptions options)
    : system_(system), options_(std::move(options)) {
  CreateDirectoryW(options_.out_dir.c_str(), nullptr);
  g_capture = this;
  system_.on_main_initialised = [this](Win32DialogView& main) {
    stage_ = 0;
    stage_start_ = GetTickCount();
    SetTimer(main.Hwnd(), Win32WindowSystem::kHookTimerId, kStepMs, nullptr);
  };
  system_.on_hook_timer = [this](Win32DialogView& main) { Step(main); };
  system_.on_message_box = [this](const std::string& text, const std::string& caption) {
    message_box_caption_ = caption;
    // This first messagebox.txt holds the text given to the hook; AnswerMessageBox later
    // overwrites it with the text the box itself shows.
    WriteFileBytes(Path(L"messagebox.txt"), caption + "\t" + text + "\n");
    // Answered from inside the message box's own modal loop.
    SetTimer(nullptr, 0, 200, &PageCapture::AnswerMessageBox);
  };
}

// The hooks are cleared so the window system cannot call into a destroyed capture; `g_capture` is
// reset only if it still points here.
PageCapture::~PageCapture() {
  system_.on_main_initialised = nullptr;
  system_.on_hook_timer = nullptr;
  system_.on_message_box = nullptr;
  if (g_capture == this) g_capture = nullptr;
}

std::wstring PageCapture::Path(const wchar_t* name) const {
  return options_.out_dir + L"\\" + name;
}

// A thread timer callback gets no user pointer, hence `g_capture`; with no capture left the timer
// kills itself.
void CALLBACK PageCapture::AnswerMessageBox(HWND, UINT, UINT_PTR timer, DWORD) {
  PageCapture* self = g_capture;
  if (self == nullptr) {
    KillTimer(nullptr, timer);
    return;
  }
  Win32DialogView* main = self->system_.MainView();
  FindBox find{Widen(self->message_box_caption_), main != nullptr ? main->Hwnd() : nullptr};
  EnumThreadWindows(GetCurrentThreadId(), &FindMessageBox, reinterpret_cast<LPARAM>(&find));
  // The timer stays alive and this runs again every 200 ms until the box appears.
  if (find.found == nullptr) return;  // not shown yet: the next tick looks again
  ScreenShot& shot = self->message_box_shot_;
  // Uses its own ScreenShot, so a pending page shot in `shot_` is not disturbed.
  if (!shot.Active()) shot.Start(find.found, self->Path(L"messagebox.bmp"));
  const ScreenShot::Result result = shot.Try();
  if (result == ScreenShot::Result::kWaiting) return;  // the next tick looks at the screen again
  if (result == ScreenShot::Result::kFailed)
    self->message_box_error_ = "the screen did not show the message box";
  KillTimer(nullptr, timer);
  const std::string shown = Narrow(TextOf(GetDlgItem(find.found, kMessageBoxTextId)));
  WriteFileBytes(self->Path(L"messagebox.txt"), self->message_box_caption_ + "\t" + shown + "\n");
  // OK is posted only after the picture has been saved or given up on, so the box is still on
  // screen while it is captured.
  PostMessageW(find.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

// The click is posted, so the tab changes only when the message loop handles it; stages therefore
// check the selection on later ticks. If TCM_GETITEMRECT fails, `item` stays zero and the click
// lands at (0,0).
void PageCapture::ClickTab(Win32DialogView& main, int index) {
  HWND tabs = main.Control(IDC_TAB_MAIN);
  RECT item{};
  SendMessageW(tabs, TCM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
  const LPARAM at = MAKELPARAM((item.left + item.right) / 2, (item.top + item.bottom) / 2);
  PostMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(tabs, WM_LBUTTONUP, 0, at);
}

bool PageCapture::SavePage(Win32DialogView& main, int number,
                           std::function<void(Win32DialogView&)> then) {
  auto& dlg = static_cast<CNorbeck_UtilityDlg&>(main.Logic());
  CDialog* pages[] = {&dlg.SystemTab(), &dlg.PowerTab(), &dlg.EventLogTab()};
  Win32DialogView* page = system_.ViewOf(*pages[number - 1]);
  if (page == nullptr) return false;

  // GrabScreen copies the screen, so the main window is brought to the front to keep other windows
  // from covering it.
  SetForegroundWindow(main.Hwnd());
  wchar_t name[16];
  std::swprintf(name, 16, L"page%d.bmp", number);
  // The texts are gathered on this same tick right after the redraw; the true result covers only
  // the page view and the text file, and the picture is saved later by Step.
  Shoot(main.Hwnd(), name, std::move(then));

  RECT origin{};
  GetWindowRect(main.Hwnd(), &origin);
  std::string text =
      Line("window", main.Hwnd(), RECT{}, std::to_string(main.TabGetCurSel(IDC_TAB_MAIN)));
  text += Line("page", page->Hwnd(), origin, "");
  text +=
      Line("status", main.Control(IDC_EDIT_STATUS), origin, main.GetDlgItemText(IDC_EDIT_STATUS));
  const DialogTemplate& main_tmpl = main.Template();
  for (std::size_t i = 0; i < main_tmpl.control_count; ++i) {
    const int id = main_tmpl.controls[i].id;
    HWND control = main.Control(id);
    // Controls with id -1 and ids that have no window are skipped.
    if (id == -1 || control == nullptr) continue;
    text += Line("main." + std::to_string(id), control, origin, main.GetDlgItemText(id));
  }
  const DialogTemplate& tmpl = page->Template();
  for (std::size_t i = 0; i < tmpl.control_count; ++i) {
    const int id = tmpl.controls[i].id;
    HWND control = page->Control(id);
    if (id == -1 || control == nullptr) continue;
    text += Line(std::to_string(id), control, origin,
                 IsListBox(control) ? ListBoxLines(control) : page->GetDlgItemText(id));
  }
  std::swprintf(name, 16, L"page%d.txt", number);
  return WriteFileBytes(Path(name), text);
}

bool PageCapture::SaveSystemMenu(Win32DialogView& main) {
  // sysmenu.txt: one line per item, "id<TAB>text" ("separator" for one).
  HMENU menu = GetSystemMenu(main.Hwnd(), FALSE);
  if (menu == nullptr) return false;
  std::string text;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
    wchar_t label[128] = {};
    info.dwTypeData = label;
    info.cch = 128;
    // One unreadable item aborts before anything is written.
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) return false;
    char id[32];
    // Four-digit hex ids, e.g. 16 becomes "0x0010"; separators get no id.
    std::snprintf(id, sizeof id, "0x%04X", info.wID);
    text += (info.fType & MFT_SEPARATOR) ? std::string("separator") : id + ("\t" + Narrow(label));
    text += "\n";
  }
  return WriteFileBytes(Path(L"sysmenu.txt"), text);
}

void PageCapture::Fail(Win32DialogView& main, const std::string& error) {
  error_ = error;
  ok_ = false;
  Close(main);
}

// `done_` makes Step ignore ticks still queued after the timer is killed.
void PageCapture::Close(Win32DialogView& main) {
  done_ = true;
  KillTimer(main.Hwnd(), Win32WindowSystem::kHookTimerId);
  // As the close box: WM_CLOSE, then the dialog's cancel handling.
  PostMessageW(main.Hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
}

// Each new stage gets the full timeout from now.
void PageCapture::Next(int stage) {
  stage_ = stage;
  stage_start_ = GetTickCount();
}

// Only one page shot runs at a time; a new Shoot replaces the pending callback.
void PageCapture::Shoot(HWND hwnd, const wchar_t* file,
                        std::function<void(Win32DialogView&)> then) {
  shot_file_ = file;
  after_shot_ = std::move(then);
  shot_.Start(hwnd, Path(file));
}

void PageCapture::Step(Win32DialogView& main) {
  if (done_) return;
  if (shot_.Active()) {
    // A picture is being taken: nothing else moves until it is saved.
    switch (shot_.Try()) {
      case ScreenShot::Result::kWaiting: return;
      case ScreenShot::Result::kFailed:
        return Fail(main,
                    "the screen did not show what the window painted (" + Narrow(shot_file_) + ")");
      case ScreenShot::Result::kSaved: {
        // `after_shot_` is cleared before the callback runs, so a callback that starts another
        // shot keeps its own.
        auto then = std::move(after_shot_);
        after_shot_ = nullptr;
        if (then) then(main);
        return;
      }
    }
  }
  auto& dlg = static_cast<CNorbeck_UtilityDlg&>(main.Logic());
  const DWORD waited = GetTickCount() - stage_start_;
  auto visible = [&](CDialog& page) { return page.HasWindow() && page.IsWindowVisible(); };
  auto next = [&](int stage) { Next(stage); };
  const int selected = main.TabGetCurSel(IDC_TAB_MAIN);
  switch (stage_) {
    case 0:  // the system page shown and its refresh ended
      if (main.IsWindowVisible() && visible(dlg.SystemTab()) &&
          dlg.SystemTab().m_nRefreshStep >= 10) {
        next(kTakingPicture);
        const bool saving = SavePage(main, 1, [this](Win32DialogView& m) {
          // "ready" is written only after page1.bmp is saved, then "Config 2" is clicked.
          WriteFileBytes(Path(L"ready"), "ready\n");
          ClickTab(m, 1);
          Next(1);
        });
        if (!saving) return Fail(main, "cannot save page 1");
      } else if (waited > options_.refresh_timeout_ms) {
        return Fail(main, "the system page's refresh did not end");
      }
      break;
    case 1:  // "Config 2" clicked: the power page shown and refreshed
      if (selected == 1 && visible(dlg.PowerTab()) && dlg.PowerTab().m_nRefreshStep >= 5) {
        next(kTakingPicture);
        if (!SavePage(main, 2, [this](Win32DialogView&) { Next(2); }))
          return Fail(main, "cannot save page 2");
      } else if (waited > options_.refresh_timeout_ms) {
        return Fail(main, "the power page was not shown or its refresh did not end");
      }
      break;
    case 2: {  // the expected event lines (if any) have arrived
      CDialog& log = dlg.EventLogTab();
      Win32DialogView* view = system_.ViewOf(log);
      // Lines of both event lists together; with no view the count is 0. With `expected_events` 0
      // the condition holds on the first tick; with 2, one shutdown and one alarm line are enough.
      const int lines = view != nullptr ? view->ListBoxGetCount(IDC_LIST_SHUTDOWN) +
                                              view->ListBoxGetCount(IDC_LIST_ALARM)
                                        : 0;
      if (lines >= options_.expected_events || waited > options_.event_timeout_ms) {
        ClickTab(main, 2);
        next(3);
      }
      break;
    }
    case 3:  // "Config 3" clicked: the event log page shown
      if (selected == 2 && visible(dlg.EventLogTab())) {
        next(kTakingPicture);
        const bool saving = SavePage(main, 3, [this](Win32DialogView& m) {
          ClickTab(m, 0);
          Next(4);
        });
        if (!saving) return Fail(main, "cannot save page 3");
      } else if (waited > options_.refresh_timeout_ms) {
        return Fail(main, "the event log page was not shown");
      }
      break;
    case 4:  // back on "Config 1"; then the About item of the system menu
      // Only the system page may be visible, so a page left showing after the tab switch holds
      // this stage until the timeout.
      if (selected == 0 && visible(dlg.SystemTab()) && !visible(dlg.PowerTab()) &&
          !visible(dlg.EventLogTab())) {
        if (!SaveSystemMenu(main)) return Fail(main, "cannot save the system menu");
        // The About box is modal, so later ticks arrive through its modal loop.
        PostMessageW(main.Hwnd(), WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        next(5);
      } else if (waited > options_.refresh_timeout_ms) {
        return Fail(main, "the system page did not come back");
      }
      break;
    case 5: {  // the About box is up (this tick comes through its modal loop)
      FindBox find{L"About Norbeck_Utility", main.Hwnd()};
      EnumThreadWindows(GetCurrentThreadId(), &FindMessageBox, reinterpret_cast<LPARAM>(&find));
      if (find.found != nullptr) {
        // Kept in a member because the callback runs on a later tick, after `find` is gone.
        about_ = find.found;
        next(kTakingPicture);
        Shoot(find.found, L"about.bmp", [this](Win32DialogView&) {
          RECT origin{};
          GetWindowRect(about_, &origin);
          HWND ok = GetDlgItem(about_, IDOK);
          std::string text = Line("window", about_, RECT{}, Narrow(TextOf(about_)));
          text += Line(std::to_string(IDOK), ok, origin, Narrow(TextOf(ok)));
          WriteFileBytes(Path(L"about.txt"), text);
          // "OK" closes the box.
          PostMessageW(about_, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                       reinterpret_cast<LPARAM>(ok));
          Next(6);
        });
      } else if (waited > options_.refresh_timeout_ms) {
        return Fail(main, "the About box did not open");
      }
      break;
    }
    case 6:  // the About box has gone: done
      // Done only once the About window has been destroyed; `ok_` is set only here.
      if (!IsWindow(about_)) {
        ok_ = true;
        error_.clear();
        Close(main);
      } else if (waited > options_.refresh_timeout_ms) {
        return Fail(main, "the About box did not close");
      }
      break;
    default: break;
  }
}

bool PageCapture::Finish() {
  // A failed message-box picture turns an otherwise good run into an error; an error from Fail is
  // kept as it is. If the main window never initialised, the default error is logged.
  if (ok_ && !message_box_error_.empty()) {
    ok_ = false;
    error_ = message_box_error_;
  }
  WriteFileBytes(Path(L"capture.log"), ok_ ? std::string("ok\n") : "error: " + error_ + "\n");
  return ok_;
}

}  // namespace norbeck_ui::win32
