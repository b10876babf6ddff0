/*
 * Builds the dialogs as native Win32 dialogs from in-memory templates and routes their messages to
 * the CDialog logic objects. DoModal and CreateChild pass a Creation record through the dialog
 * parameter. On WM_INITDIALOG, DialogProc turns that record into a Win32DialogView, stores it in
 * views_ (keyed by the logic object) and in the window's DWLP_USER slot, and later messages go
 * through Handle. WM_NCDESTROY removes the view again. The first modal dialog becomes the main
 * window, which owns later modal dialogs and message boxes. Tasks from other threads go into a
 * locked queue and run on the thread of a message-only window when it receives kRunQueuedTasks.
 */
#include "win32_front_end.h"

#include <commctrl.h>

#include <utility>
#include <vector>

#include "dialog_template_win32.h"
#include "resource.h"

namespace norbeck_ui::win32 {

// Converts UTF-8 to UTF-16 in two passes: a call with no buffer returns the length in wide
// characters, then a second call fills a string of that size. Passing the byte count instead of -1
// adds no terminator to the result. A failed length query (n is 0) gives an empty string.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Works like Widen in the other direction, from UTF-16 to UTF-8. For example, L"é" (one wide
// character) yields two bytes.
std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

namespace {

// The buffer gets one extra slot because GetWindowTextW writes a terminating null within the count
// it is given; the string is then cut to the characters actually copied. For example, a
// 5-character text uses a 6-slot buffer and returns size 5. A null handle, as Control() returns
// for an unknown id, gives an empty string.
std::wstring WindowText(HWND hwnd) {
  if (hwnd == nullptr) return {};
  const int length = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return text;
}

// Class of the message-only queue window, registered by the constructor and unregistered by the
// destructor.
constexpr wchar_t kQueueClass[] = L"Norbeck_Utility.UiQueue";

// Widens the labels whose text is wider than the template made them.  A
// label that does not fit would wrap and lose its last word below its
// bottom edge (the dialog font on some systems is wider than the one the
// templates were drawn with); one that fits keeps its template size.
void FitLabels(HWND dialog, const DialogTemplate& tmpl) {
  // The dialog manager creates the controls in template order, each below
  // the previous one in the z-order.
  HWND control = GetWindow(dialog, GW_CHILD);
  // The template index and the child window advance together, relying on the one-to-one order
  // above. The loop stops at whichever runs out first.
  for (std::size_t i = 0; i < tmpl.control_count && control != nullptr;
       ++i, control = GetWindow(control, GW_HWNDNEXT)) {
    if (tmpl.controls[i].kind != ControlKind::kLabel) continue;
    const std::wstring text = WindowText(control);
    RECT rect{};
    GetWindowRect(control, &rect);
    // Turns the two corners from screen to dialog coordinates; only the width and height are used
    // below.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    // Measures with the control's own font from WM_GETFONT, and selects the previous object back
    // before releasing the DC.
    HDC dc = GetDC(control);
    HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    SIZE extent{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    // Only ever grows a label, to the text width plus one pixel, keeping its height and position.
    // For example, text 121 pixels wide in a 100-pixel label makes it 122 wide.
    if (extent.cx > rect.right - rect.left) {
      SetWindowPos(control, nullptr, 0, 0, extent.cx + 1, rect.bottom - rect.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
}
// Posted to the queue window after each PostToUiThread; WM_APP and above are free for application
// use.
constexpr UINT kRunQueuedTasks = WM_APP + 1;

// Centres over the owner's window rectangle, or over the primary work area when there is no owner
// or the owner is hidden or minimised. For example, a 400x300 window over an owner at
// (100,100)-(900,700) goes to (300,250). Negative positions are clamped to 0.
void CenterOnOwner(HWND hwnd) {
  RECT area{};
  HWND owner = GetWindow(hwnd, GW_OWNER);
  if (owner == nullptr || !IsWindowVisible(owner) || IsIconic(owner) ||
      !GetWindowRect(owner, &area)) {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  }
  RECT self{};
  GetWindowRect(hwnd, &self);
  const int w = self.right - self.left;
  const int h = self.bottom - self.top;
  int x = area.left + (area.right - area.left - w) / 2;
  int y = area.top + (area.bottom - area.top - h) / 2;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// ---- one dialog window --------------------------------------------------------

Win32DialogView::Win32DialogView(Win32WindowSystem& system, CDialog& logic,
                                 const DialogTemplate& tmpl, HWND hwnd)
    : system_(system), logic_(logic), tmpl_(tmpl), hwnd_(hwnd) {}

// Does nothing for an id with no control.
void Win32DialogView::SetDlgItemText(int id, const std::string& text) {
  if (HWND control = Control(id)) SetWindowTextW(control, Widen(text).c_str());
}

std::string Win32DialogView::GetDlgItemText(int id) const {
  return Narrow(WindowText(Control(id)));
}

void Win32DialogView::ComboResetContent(int id) {
  SendDlgItemMessageW(hwnd_, id, CB_RESETCONTENT, 0, 0);
}

// The wide copy is a local that lasts until the synchronous send returns.
void Win32DialogView::ComboInsertString(int id, int index, const std::string& text) {
  const std::wstring wide = Widen(text);
  SendDlgItemMessageW(hwnd_, id, CB_INSERTSTRING, static_cast<WPARAM>(index),
                      reinterpret_cast<LPARAM>(wide.c_str()));
}

void Win32DialogView::ComboSetCurSel(int id, int index) {
  SendDlgItemMessageW(hwnd_, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// A missing control gives -1, the same value CB_ERR has when nothing is selected.
int Win32DialogView::ComboGetCurSel(int id) const {
  if (Control(id) == nullptr) return -1;
  return static_cast<int>(SendDlgItemMessageW(hwnd_, id, CB_GETCURSEL, 0, 0));
}

// Both a missing control and LB_ERR give a count of 0.
int Win32DialogView::ListBoxGetCount(int id) const {
  if (Control(id) == nullptr) return 0;
  const LRESULT count = SendDlgItemMessageW(hwnd_, id, LB_GETCOUNT, 0, 0);
  return count == LB_ERR ? 0 : static_cast<int>(count);
}

void Win32DialogView::ListBoxInsertString(int id, int index, const std::string& text) {
  const std::wstring wide = Widen(text);
  SendDlgItemMessageW(hwnd_, id, LB_INSERTSTRING, static_cast<WPARAM>(index),
                      reinterpret_cast<LPARAM>(wide.c_str()));
}

void Win32DialogView::ListBoxDeleteString(int id, int index) {
  SendDlgItemMessageW(hwnd_, id, LB_DELETESTRING, static_cast<WPARAM>(index), 0);
}

// TCITEMW wants a non-const text pointer, hence the mutable copy; with only TCIF_TEXT in the mask,
// the other fields are ignored.
void Win32DialogView::TabInsertItem(int id, int index, const std::string& text) {
  std::wstring wide = Widen(text);
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = wide.data();
  SendDlgItemMessageW(hwnd_, id, TCM_INSERTITEMW, static_cast<WPARAM>(index),
                      reinterpret_cast<LPARAM>(&item));
}

void Win32DialogView::TabSetCurSel(int id, int index) {
  // TCM_SETCURSEL sends no selection-change notification.
  SendDlgItemMessageW(hwnd_, id, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int Win32DialogView::TabGetCurSel(int id) const {
  if (Control(id) == nullptr) return -1;
  return static_cast<int>(SendDlgItemMessageW(hwnd_, id, TCM_GETCURSEL, 0, 0));
}

// Gives an all-zero Rect when the tab control reports failure, for example for an index past the
// last tab.
Rect Win32DialogView::TabGetItemRect(int id, int index) const {
  RECT r{};
  if (!SendDlgItemMessageW(hwnd_, id, TCM_GETITEMRECT, static_cast<WPARAM>(index),
                           reinterpret_cast<LPARAM>(&r))) {
    return {};
  }
  return {r.left, r.top, r.right, r.bottom};
}

// MAKELPARAM puts the width in the low word and the height in the high word; the previous size the
// control returns is dropped.
void Win32DialogView::TabSetItemSize(int id, int cx, int cy) {
  SendDlgItemMessageW(hwnd_, id, TCM_SETITEMSIZE, 0, MAKELPARAM(cx, cy));
}

// A client rectangle, so left and top are 0; a missing control or a failure gives an empty Rect.
Rect Win32DialogView::GetClientRect(int id) const {
  RECT r{};
  HWND control = Control(id);
  if (control == nullptr || !::GetClientRect(control, &r)) return {};
  return {r.left, r.top, r.right, r.bottom};
}

void Win32DialogView::ShowControl(int id, bool show) {
  if (HWND control = Control(id)) ::ShowWindow(control, show ? SW_SHOW : SW_HIDE);
}

void Win32DialogView::ShowWindow(bool show) { ::ShowWindow(hwnd_, show ? SW_SHOW : SW_HIDE); }

bool Win32DialogView::IsWindowVisible() const { return ::IsWindowVisible(hwnd_) != FALSE; }

// Coordinates are relative to the parent's client area for a child page and to the screen for a
// top-level dialog, as ::MoveWindow takes them; TRUE repaints.
void Win32DialogView::MoveWindow(const Rect& rect) {
  ::MoveWindow(hwnd_, rect.left, rect.top, rect.Width(), rect.Height(), TRUE);
}

void Win32DialogView::UpdateWindow() { ::UpdateWindow(hwnd_); }

void Win32DialogView::SetTimer(unsigned id, unsigned milliseconds) {
  // No callback routine: the ticks come as WM_TIMER to this dialog.
  ::SetTimer(hwnd_, id, milliseconds, nullptr);
}

void Win32DialogView::KillTimer(unsigned id) { ::KillTimer(hwnd_, id); }

// Adds a separator and the command to the window's system menu, so each call adds another pair.
// The command arrives later as WM_SYSCOMMAND and goes to OnSysCommand.
bool Win32DialogView::AppendSystemMenuItem(unsigned command, const std::string& text) {
  HMENU menu = GetSystemMenu(hwnd_, FALSE);
  if (menu == nullptr) return false;
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, command, Widen(text).c_str());
  return true;
}

// Loads the resource at the system's large and small icon sizes; LR_SHARED leaves the icons owned
// by the system. A missing large icon leaves the window's icons unchanged, and a missing small one
// falls back to the large. icon_big_ is also what the minimised WM_PAINT draws and what
// WM_QUERYDRAGICON returns.
void Win32DialogView::SetIcon(int icon_resource) {
  HINSTANCE instance = system_.Instance();
  auto load = [&](int cx_metric, int cy_metric) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(icon_resource), IMAGE_ICON,
                                         GetSystemMetrics(cx_metric), GetSystemMetrics(cy_metric),
                                         LR_SHARED));
  };
  icon_big_ = load(SM_CXICON, SM_CYICON);
  HICON small_icon = load(SM_CXSMICON, SM_CYSMICON);
  if (icon_big_ == nullptr) return;
  SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_big_));
  SendMessageW(hwnd_, WM_SETICON, ICON_SMALL,
               reinterpret_cast<LPARAM>(small_icon ? small_icon : icon_big_));
}

// A parent_id of 0 places the page directly in this dialog, and any other id places it inside that
// control. Returns false when that control is missing or creation fails.
bool Win32DialogView::CreateChildDialog(CDialog& page, int parent_id) {
  HWND parent = parent_id == 0 ? hwnd_ : Control(parent_id);
  if (parent == nullptr) return false;
  return system_.CreateChild(page, parent) != nullptr;
}

// ---- window system ---------------------------------------------------------------

struct Win32WindowSystem::Creation {
  // Lives on the creating caller's stack, which is enough because WM_INITDIALOG is handled inside
  // the create call.
  Win32WindowSystem* system;
  CDialog* logic;
  const DialogTemplate* tmpl;
  // True only for DoModal; it allows centring and allows the dialog to become the main window.
  bool modal;
};

// Creates a message-only window (parent HWND_MESSAGE) that is never shown but receives posted
// messages on this thread, and stores this object in its GWLP_USERDATA for QueueProc. If creation
// fails, queue_window_ stays null and PostToUiThread drops every task.
Win32WindowSystem::Win32WindowSystem(HINSTANCE instance) : instance_(instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32WindowSystem::QueueProc;
  wc.hInstance = instance_;
  wc.lpszClassName = kQueueClass;
  RegisterClassExW(&wc);
  queue_window_ = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance_, nullptr);
  if (queue_window_ != nullptr)
    SetWindowLongPtrW(queue_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

// The queue is closed under the lock first, so later posts are dropped and pending tasks
// discarded. Clearing the back pointer then makes any queued kRunQueuedTasks find nothing to run.
Win32WindowSystem::~Win32WindowSystem() {
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    closed_ = true;
    queue_.clear();
  }
  if (queue_window_ != nullptr) {
    SetWindowLongPtrW(queue_window_, GWLP_USERDATA, 0);
    DestroyWindow(queue_window_);
  }
  UnregisterClassW(kQueueClass, instance_);
}

// Returns -1 for an unknown template id. Otherwise it returns what the dialog box call gives, such
// as the IDOK or IDCANCEL passed to EndDialog in Handle. The template copy only needs to outlive
// this blocking call.
int Win32WindowSystem::DoModal(CDialog& dlg) {
  const DialogTemplate* tmpl = FindDialogTemplate(dlg.GetTemplateId());
  if (tmpl == nullptr) return -1;
  const InMemoryTemplate memory(*tmpl);
  Creation creation{this, &dlg, tmpl, true};
  // The About box is owned by the main window; the main window by nobody.
  Win32DialogView* main = MainView();
  HWND owner = main != nullptr ? main->Hwnd() : nullptr;
  const INT_PTR result =
      DialogBoxIndirectParamW(instance_, memory.Get(), owner, &Win32WindowSystem::DialogProc,
                              reinterpret_cast<LPARAM>(&creation));
  return static_cast<int>(result);
}

// The template copy and the Creation record can be locals because WM_INITDIALOG runs inside
// CreateDialogIndirectParamW.
HWND Win32WindowSystem::CreateChild(CDialog& page, HWND parent) {
  const DialogTemplate* tmpl = FindDialogTemplate(page.GetTemplateId());
  if (tmpl == nullptr) return nullptr;
  const InMemoryTemplate memory(*tmpl);
  Creation creation{this, &page, tmpl, false};
  return CreateDialogIndirectParamW(instance_, memory.Get(), parent, &Win32WindowSystem::DialogProc,
                                    reinterpret_cast<LPARAM>(&creation));
}

// The hook runs first and the box still shows; it is owned by the main window when one exists.
void Win32WindowSystem::MessageBox(const std::string& text, const std::string& caption) {
  if (on_message_box) on_message_box(text, caption);
  Win32DialogView* main = MainView();
  MessageBoxW(main != nullptr ? main->Hwnd() : nullptr, Widen(text).c_str(), Widen(caption).c_str(),
              MB_OK);
}

std::string Win32WindowSystem::AppName() const {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "Norbeck_Utility";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::wstring name(path.begin(), path.end());
  const std::size_t slash = name.find_last_of(L"\\/:");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  const std::size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos && dot > 0) name.erase(dot);
  return Narrow(name);
}

void Win32WindowSystem::SetRegistryKey(const std::string& key) {
  // Only named: the program reads and writes no profile values.
  registry_key_ = key;
}

// Callable from any thread: the task is appended under the lock, and the wake-up is posted after
// unlocking. Each message drains the whole queue, so later messages may find it empty.
void Win32WindowSystem::PostToUiThread(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (closed_ || queue_window_ == nullptr) return;
    queue_.push_back(std::move(task));
  }
  PostMessageW(queue_window_, kRunQueuedTasks, 0, 0);
}

// Takes one task at a time and runs it outside the lock, so a task may call PostToUiThread without
// deadlocking; tasks added during the drain run in the same pass.
void Win32WindowSystem::RunQueuedTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

// The user-data pointer is null before the constructor stores it and after the destructor clears
// it.
LRESULT CALLBACK Win32WindowSystem::QueueProc(HWND hwnd, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
  if (message == kRunQueuedTasks) {
    auto* self = reinterpret_cast<Win32WindowSystem*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) self->RunQueuedTasks();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LocalTime Win32WindowSystem::GetLocalTime() const {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return {now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

// Present only between a dialog's WM_INITDIALOG and its WM_NCDESTROY.
Win32DialogView* Win32WindowSystem::ViewOf(const CDialog& dlg) const {
  auto it = views_.find(&dlg);
  return it == views_.end() ? nullptr : it->second.get();
}

Win32DialogView* Win32WindowSystem::MainView() const {
  return main_ != nullptr ? ViewOf(*main_) : nullptr;
}

INT_PTR CALLBACK Win32WindowSystem::DialogProc(HWND hwnd, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
  // lparam is the Creation record from the create call. The view is registered and stored before
  // OnInitDialog, so the logic can already use it and create child pages.
  if (message == WM_INITDIALOG) {
    auto* creation = reinterpret_cast<Creation*>(lparam);
    Win32WindowSystem& system = *creation->system;
    auto view = std::make_unique<Win32DialogView>(system, *creation->logic, *creation->tmpl, hwnd);
    Win32DialogView* raw = view.get();
    system.views_[creation->logic] = std::move(view);
    SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(raw));
    // Only a modal dialog created while no main exists becomes main; once the main window is
    // destroyed, the next modal dialog takes its place.
    const bool is_main = creation->modal && system.main_ == nullptr;
    if (is_main) system.main_ = creation->logic;
    FitLabels(hwnd, *creation->tmpl);
    creation->logic->AttachView(raw);
    const bool focus_default = creation->logic->OnInitDialog();
    // A modal dialog whose template leaves its place open (0, 0) comes up
    // centred on its owner, or on the screen's work area, as the class
    // library's dialogs do.
    if (creation->modal) CenterOnOwner(hwnd);
    if (is_main && system.on_main_initialised) system.on_main_initialised(*raw);
    // TRUE lets the dialog manager focus the first tab-stop control; FALSE leaves focus as the
    // logic set it.
    return focus_default ? TRUE : FALSE;
  }
  auto* view = reinterpret_cast<Win32DialogView*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (view == nullptr) return FALSE;  // messages before WM_INITDIALOG
  return view->System().Handle(*view, message, wparam, lparam);
}

// TRUE means handled and FALSE means default dialog processing. Other answers go through
// DWLP_MSGRESULT, except for WM_QUERYDRAGICON.
INT_PTR Win32WindowSystem::Handle(Win32DialogView& view, UINT message, WPARAM wparam,
                                  LPARAM lparam) {
  CDialog& logic = view.Logic();
  // Child pages carry WS_CHILD, so only top-level dialogs end a dialog run.
  const bool top_level = (GetWindowLongW(view.Hwnd(), GWL_STYLE) & WS_CHILD) == 0;
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      // Only button clicks reach the logic; other control notifications are dropped but still
      // return TRUE.
      if (code == BN_CLICKED) logic.OnCommand(id);
      // The dialog's default confirm and cancel handling: Enter (with no
      // push button focused), Esc, the close box and "OK" end a modal run.
      // A page ends nothing.
      if (top_level && code == BN_CLICKED && (id == IDOK || id == IDCANCEL))
        EndDialog(view.Hwnd(), id);
      return TRUE;
    }
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lparam);
      // Forwards the tab control's id, and 0 goes back as the notification's answer.
      if (header->code == static_cast<UINT>(TCN_SELCHANGE)) {
        logic.OnSelChange(static_cast<int>(header->idFrom));
        SetWindowLongPtrW(view.Hwnd(), DWLP_MSGRESULT, 0);
        return TRUE;
      }
      return FALSE;
    }
    case WM_TIMER:
      // The hook timer is taken only on the main window with a hook set; otherwise it goes to
      // OnTimer like any id.
      if (wparam == kHookTimerId && main_ == &logic && on_hook_timer) {
        on_hook_timer(view);
        return TRUE;
      }
      logic.OnTimer(static_cast<unsigned>(wparam));
      return TRUE;
    case WM_SYSCOMMAND:
      // When the logic takes the command, default system handling (move, close and so on) is
      // skipped.
      if (logic.OnSysCommand(static_cast<unsigned>(wparam))) {
        SetWindowLongPtrW(view.Hwnd(), DWLP_MSGRESULT, 0);
        return TRUE;
      }
      return FALSE;
    case WM_PAINT:
      if (IsIconic(view.Hwnd()) && view.Icon() != nullptr) {
        // Minimised: the icon centred in the client area.
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(view.Hwnd(), &ps);
        SendMessageW(view.Hwnd(), WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        RECT client{};
        ::GetClientRect(view.Hwnd(), &client);
        // The +1 rounds an odd remainder up: a 37-pixel client with a 32-pixel icon gives x =
        // (37-32+1)/2 = 3.
        const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
        DrawIcon(dc, x, y, view.Icon());
        EndPaint(view.Hwnd(), &ps);
        return TRUE;
      }
      return FALSE;
    case WM_QUERYDRAGICON:
      // Returned as the message's result, not through DWLP_MSGRESULT.
      return reinterpret_cast<INT_PTR>(view.Icon());
    case WM_DESTROY: logic.OnDestroy(); return FALSE;
    // The last message a window gets. DWLP_USER is cleared first so DialogProc ignores anything
    // later, and the map entry is erased last because erasing it destroys the object `view` refers
    // to.
    case WM_NCDESTROY: {
      SetWindowLongPtrW(view.Hwnd(), DWLP_USER, 0);
      logic.DetachView();
      if (main_ == &logic) main_ = nullptr;
      views_.erase(&logic);  // deletes `view`
      return FALSE;
    }
    default: return FALSE;
  }
}

}  // namespace norbeck_ui::win32
