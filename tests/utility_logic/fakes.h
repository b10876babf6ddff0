// A fake window system and a fake device for the page logic.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app_context.h"
#include "device.h"
#include "dialog.h"
#include "ui_interfaces.h"

namespace norbeck_test {

using norbeck_ui::CDialog;
using norbeck_ui::LocalTime;
using norbeck_ui::Rect;

// One dialog window: remembers what the logic did to each control.
class FakeView final : public norbeck_ui::IDialogView {
 public:
  // Kept per timer id. KillTimer clears only `running`, so TimerInterval still reports the last
  // interval after the timer is stopped.
  struct Timer {
    bool running = false;
    unsigned interval = 0;
  };

  // The template id lets a test pick a page's view out of its parent's child_views by the dialog
  // template it was created for.
  explicit FakeView(int template_id) : template_id_(template_id) {}

  // Stores the text and also appends "text id=value" to the log, so a test can check the order of
  // writes and not only the final value.
  void SetDlgItemText(int id, const std::string& text) override {
    texts[id] = text;
    log.push_back("text " + std::to_string(id) + "=" + text);
  }
  // A control that was never written reads back as the empty string rather than failing.
  std::string GetDlgItemText(int id) const override {
    auto it = texts.find(id);
    return it == texts.end() ? std::string() : it->second;
  }
  // Clearing a combo also sets its selection to -1 and logs "reset id". The power-tab test reads
  // these log entries to check the order in which combos are filled.
  void ComboResetContent(int id) override {
    combos[id].clear();
    selection[id] = -1;
    log.push_back("reset " + std::to_string(id));
  }
  // The index must lie between 0 and the current item count. Inserting does not change the combo's
  // selection.
  void ComboInsertString(int id, int index, const std::string& text) override {
    auto& items = combos[id];
    items.insert(items.begin() + index, text);
  }
  void ComboSetCurSel(int id, int index) override { selection[id] = index; }
  // A combo that was never selected or reset reads as -1, the same value a reset leaves.
  int ComboGetCurSel(int id) const override {
    auto it = selection.find(id);
    return it == selection.end() ? -1 : it->second;
  }
  int ListBoxGetCount(int id) const override {
    auto it = lists.find(id);
    return it == lists.end() ? 0 : static_cast<int>(it->second.size());
  }
  // max_lines keeps the highest line count ever reached, so a test can still see how long a list
  // grew after lines were deleted.
  void ListBoxInsertString(int id, int index, const std::string& text) override {
    auto& lines = lists[id];
    lines.insert(lines.begin() + index, text);
    if (static_cast<int>(lines.size()) > max_lines) max_lines = static_cast<int>(lines.size());
  }
  void ListBoxDeleteString(int id, int index) override {
    auto& lines = lists[id];
    lines.erase(lines.begin() + index);
  }
  void TabInsertItem(int id, int index, const std::string& text) override {
    auto& items = tabs[id];
    items.insert(items.begin() + index, text);
  }
  void TabSetCurSel(int id, int index) override { tab_selection[id] = index; }
  int TabGetCurSel(int id) const override {
    auto it = tab_selection.find(id);
    return it == tab_selection.end() ? -1 : it->second;
  }
  // Tabs are fixed 60-pixel cells whatever control is asked. For example, tab 0 spans x 2 to 62
  // and tab 1 spans x 62 to 122, both from y 2 to 22.
  Rect TabGetItemRect(int, int index) const override {
    return {2 + 60 * index, 2, 62 + 60 * index, 22};
  }
  void TabSetItemSize(int id, int cx, int cy) override { tab_item_size[id] = {cx, cy}; }
  // Every control reports the same 699 by 416 client area. The main-window test's checks on page
  // placement rely on this fixed size.
  Rect GetClientRect(int) const override { return {0, 0, 699, 416}; }
  void ShowControl(int id, bool show) override { control_visible[id] = show; }
  void ShowWindow(bool show) override { visible = show; }
  bool IsWindowVisible() const override { return visible; }
  void MoveWindow(const Rect& rect) override { position = rect; }
  // Counts repaints and snapshots all texts, so a test can see what the window showed at its last
  // repaint even if texts change afterwards.
  void UpdateWindow() override {
    ++repaints;
    texts_at_repaint = texts;
  }
  // Setting an id that is already armed replaces its interval and keeps it running. Each call is
  // logged as "settimer id ms".
  void SetTimer(unsigned id, unsigned ms) override {
    timers[id] = {true, ms};
    log.push_back("settimer " + std::to_string(id) + " " + std::to_string(ms));
  }
  // Killing an id that was never set creates an entry through map operator[], with running false
  // and interval 0.
  void KillTimer(unsigned id) override {
    timers[id].running = false;
    log.push_back("killtimer " + std::to_string(id));
  }
  // Always reports success and keeps the items in the order they were added.
  bool AppendSystemMenuItem(unsigned command, const std::string& text) override {
    system_menu.emplace_back(command, text);
    return true;
  }
  void SetIcon(int id) override { icon = id; }
  bool CreateChildDialog(CDialog& page, int parent_id) override;

  // Returns false both for a timer that was never set and for one that was killed.
  bool TimerRunning(unsigned id) const {
    auto it = timers.find(id);
    return it != timers.end() && it->second.running;
  }
  // Uses map::at, so it throws std::out_of_range for an id that SetTimer or KillTimer never
  // touched.
  unsigned TimerInterval(unsigned id) const { return timers.at(id).interval; }
  std::string Text(int id) const { return GetDlgItemText(id); }

  int template_id_;
  std::map<int, std::string> texts;
  // The copy of `texts` taken by the most recent UpdateWindow call.
  std::map<int, std::string> texts_at_repaint;
  std::map<int, std::vector<std::string>> combos;
  std::map<int, int> selection;
  std::map<int, std::vector<std::string>> lists;
  std::map<int, std::vector<std::string>> tabs;
  std::map<int, int> tab_selection;
  std::map<int, std::pair<int, int>> tab_item_size;
  std::map<int, bool> control_visible;
  std::map<unsigned, Timer> timers;
  std::vector<std::pair<unsigned, std::string>> system_menu;
  std::vector<std::string> log;
  std::vector<std::pair<int, int>> children;  // template, parent control
  // Owns the child views. Because each view sits behind a unique_ptr, the view pointers handed to
  // pages keep their addresses when the vector grows.
  std::vector<std::unique_ptr<FakeView>> child_views;
  // Not owned. These are the pages attached to the views in child_views, in the same order.
  std::vector<CDialog*> child_pages;
  bool visible = false;
  Rect position;
  int repaints = 0;
  int icon = 0;
  // Maximum size reached by any list box, updated only on insertion.
  int max_lines = 0;
};

// Acts like creating a page window: records the (template, parent control) pair, gives the page
// its own child view and runs the page's OnInitDialog at once, so pages are initialised in the
// middle of their parent's initialisation. Always returns true.
inline bool FakeView::CreateChildDialog(CDialog& page, int parent_id) {
  children.emplace_back(page.GetTemplateId(), parent_id);
  child_views.push_back(std::make_unique<FakeView>(page.GetTemplateId()));
  child_pages.push_back(&page);
  // The view is attached before OnInitDialog so that the page's initialisation writes into its own
  // child view.
  page.AttachView(child_views.back().get());
  page.OnInitDialog();
  return true;
}

// Window system: modal runs call a hook while the window exists.
class FakeWindowSystem final : public norbeck_ui::IWindowSystem {
 public:
  // Called inside DoModal with the dialog and its view, after OnInitDialog.
  std::function<void(CDialog&, FakeView&)> on_modal;

  // Records the template, builds a fresh view, attaches it, runs OnInitDialog and then the test
  // hook while the window "exists". It then destroys the dialog before its pages and detaches
  // views last. Always returns 1.
  int DoModal(CDialog& dlg) override {
    modal_templates.push_back(dlg.GetTemplateId());
    auto view = std::make_unique<FakeView>(dlg.GetTemplateId());
    dlg.AttachView(view.get());
    dlg.OnInitDialog();
    // Without a hook the dialog is created and torn down immediately, so checks on the open window
    // must be made inside on_modal.
    if (on_modal) on_modal(dlg, *view);
    // The window goes away (the window system tells the parent first), and
    // its pages lose their windows with it.
    dlg.OnDestroy();
    // Each page created through CreateChildDialog gets OnDestroy and then loses its view, after
    // the parent's own OnDestroy.
    for (CDialog* page : view->child_pages) {
      page->OnDestroy();
      page->DetachView();
    }
    // The view is kept rather than freed, so tests can inspect a closed window's controls and its
    // child views after DoModal returns.
    destroyed_views.push_back(std::move(view));
    dlg.DetachView();
    return 1;
  }
  // Records the text and caption, plus "messagebox" in events, and returns at once as if the user
  // had dismissed it.
  void MessageBox(const std::string& text, const std::string& caption) override {
    message_boxes.emplace_back(text, caption);
    events.push_back("messagebox");
  }
  std::string AppName() const override { return "Norbeck_Utility"; }
  void SetRegistryKey(const std::string& key) override { registry_key = key; }
  // Only queues the task under the lock. Nothing runs until the test calls RunPosted, which keeps
  // the order of posting.
  void PostToUiThread(std::function<void()> task) override {
    std::lock_guard<std::mutex> hold(lock);
    posted.push_back(std::move(task));
  }
  // Reads and writes of `now` share the mutex with the task queue, so the time can be set from
  // another thread.
  LocalTime GetLocalTime() const override {
    std::lock_guard<std::mutex> hold(lock);
    return now;
  }
  void SetLocalTime(const LocalTime& t) {
    std::lock_guard<std::mutex> hold(lock);
    now = t;
  }
  // Runs the posted tasks on the calling thread; returns how many ran.
  int RunPosted() {
    // Tasks posted by a running task are picked up in the same call. For example, one queued task
    // that posts one more gives a return value of 2.
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (posted.empty()) return ran;
        task = std::move(posted.front());
        posted.pop_front();
      }
      // The task runs with the lock released, so it can call PostToUiThread without deadlocking on
      // the non-recursive mutex.
      task();
      ++ran;
    }
  }

  std::vector<int> modal_templates;
  std::vector<std::pair<std::string, std::string>> message_boxes;
  std::vector<std::string> events;
  std::vector<std::unique_ptr<FakeView>> destroyed_views;
  std::string registry_key;

 private:
  // Declared mutable so that the const GetLocalTime can lock it.
  mutable std::mutex lock;
  std::deque<std::function<void()>> posted;
  // The default clock a page reads unless a test sets another time. The power-tab test expects its
  // first three fields, 14, 7 and 9, in SetRTCTimer.
  LocalTime now{14, 7, 9, 42};
};

// Device: every call is logged as "Name(args)"; results and values are set
// per function name (result 1 and value 0 unless told otherwise).
class FakeDevice final : public norbeck_ui::IDevice {
 public:
  // Result per plain function name, without arguments. A name that is missing gives 1. These
  // entries are ignored while FailEverything holds a code other than 1.
  std::map<std::string, int32_t> result;
  // Output values per Get function name, in parameter order. Missing entries and missing names
  // give 0.
  std::map<std::string, std::vector<int32_t>> values;
  std::string bios = "R1.08";
  // When false, Get_BIOS_Version returns 0 and leaves the buffer untouched.
  bool bios_ok = true;

  // Returns a copy taken under the lock, so a test can compare it while another thread keeps
  // logging.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
  }
  // The callbacks as last registered. Both are nullptr after RegisterCallBackFunction(nullptr,
  // nullptr) or before any registration.
  EventCallback shutdown_cb() const {
    std::lock_guard<std::mutex> hold(lock_);
    return shutdown_;
  }
  EventCallback alarm_cb() const {
    std::lock_guard<std::mutex> hold(lock_);
    return alarm_;
  }
  // Sets the result of every device function at once (a missing link).
  void FailEverything(int32_t code) { fail_all_ = code; }

  int32_t Connect() override { return Call("Connect", {}); }
  void Disconnect() override { Call("Disconnect", {}); }
  // Logged verbatim, e.g. "RegisterCallBackFunction(f,null)", because only whether each callback
  // is set matters. The call's result is discarded.
  void RegisterCallBackFunction(EventCallback shutdown, EventCallback alarm) override {
    Call(std::string("RegisterCallBackFunction(") + (shutdown ? "f" : "null") + "," +
             (alarm ? "f" : "null") + ")",
         {}, false);
    std::lock_guard<std::mutex> hold(lock_);
    shutdown_ = shutdown;
    alarm_ = alarm;
  }
  // Logs "Get_DLL_Version()" and writes 1 and 0 whatever the result. The main-window test expects
  // these values to appear as "DLL ver : 1.0".
  void Get_DLL_Version(int32_t* major, int32_t* minor) override {
    Call("Get_DLL_Version", {});
    *major = 1;
    *minor = 0;
  }
  // Logs the buffer size, e.g. "Get_BIOS_Version(32)". Only bios_ok decides the return value, so a
  // failed link still shows the BIOS text. The size must be at least 1 because at most size-1
  // characters are copied.
  unsigned char Get_BIOS_Version(char* buffer, int32_t size) override {
    Call("Get_BIOS_Version(" + std::to_string(size) + ")", {}, false);
    if (!bios_ok) return 0;
    bios.copy(buffer, static_cast<std::size_t>(size) - 1);
    return 1;
  }

  // Get functions log "Name()" without their pointer arguments. Their outputs come from `values`
  // through Get.
  int32_t GetMCUVersion(int32_t* a) override { return Get("GetMCUVersion", {a}); }
  int32_t GetOSControl(int32_t* a) override { return Get("GetOSControl", {a}); }
  int32_t GetIgnitionStatus(int32_t* a) override { return Get("GetIgnitionStatus", {a}); }
  int32_t GetSupplyVoltage(int32_t* a) override { return Get("GetSupplyVoltage", {a}); }
  int32_t GetPowerType(int32_t* a) override { return Get("GetPowerType", {a}); }
  int32_t GetDelayTimeOption(int32_t* a, int32_t* b, int32_t* c, int32_t* d) override {
    return Get("GetDelayTimeOption", {a, b, c, d});
  }
  int32_t GetStartupShutdownOption(int32_t* a) override {
    return Get("GetStartupShutdownOption", {a});
  }
  int32_t GetAlarmTimer(int32_t* a, int32_t* b, int32_t* c) override {
    return Get("GetAlarmTimer", {a, b, c});
  }
  int32_t GetWWANStatus(int32_t* a, int32_t* b) override { return Get("GetWWANStatus", {a, b}); }
  int32_t GetWiFiStatus(int32_t* a) override { return Get("GetWiFiStatus", {a}); }
  int32_t GetLANStatus(int32_t* a) override { return Get("GetLANStatus", {a}); }
  int32_t GetRTCStatus(int32_t* a) override { return Get("GetRTCStatus", {a}); }
  int32_t GetMDOStatus(int32_t* a, int32_t* b, int32_t* c) override {
    return Get("GetMDOStatus", {a, b, c});
  }
  int32_t GetMDIStatus(int32_t* a, int32_t* b, int32_t* c) override {
    return Get("GetMDIStatus", {a, b, c});
  }
  int32_t GetSIMCardStatus(int32_t* a) override { return Get("GetSIMCardStatus", {a}); }

  // Set functions log their arguments, e.g. "SetDelayTimeOption(6,1,2,0)", and return the result
  // for the plain name.
  int32_t SetBootMode(int32_t a) override { return Call("SetBootMode", {a}); }
  int32_t SetOSControl(int32_t a) override { return Call("SetOSControl", {a}); }
  int32_t SetRTCTimer(int32_t a, int32_t b, int32_t c) override {
    return Call("SetRTCTimer", {a, b, c});
  }
  int32_t SetDelayTimeOption(int32_t a, int32_t b, int32_t c, int32_t d) override {
    return Call("SetDelayTimeOption", {a, b, c, d});
  }
  int32_t SetStartupShutdownOption(int32_t a) override {
    return Call("SetStartupShutdownOption", {a});
  }
  int32_t SetAlarmTimer(int32_t a, int32_t b, int32_t c) override {
    return Call("SetAlarmTimer", {a, b, c});
  }
  int32_t SetWWANControl(int32_t a, int32_t b) override { return Call("SetWWANControl", {a, b}); }
  int32_t SetWiFiControl(int32_t a) override { return Call("SetWiFiControl", {a}); }
  int32_t SetLANControl(int32_t a) override { return Call("SetLANControl", {a}); }
  int32_t SetRTCControl(int32_t a) override { return Call("SetRTCControl", {a}); }
  int32_t SetFlashUpdate() override { return Call("SetFlashUpdate", {}); }
  int32_t SetMDOControl(int32_t a, int32_t b, int32_t c) override {
    return Call("SetMDOControl", {a, b, c});
  }
  int32_t SetSIMCardSelect(int32_t a) override { return Call("SetSIMCardSelect", {a}); }

 private:
  int32_t ResultOf(const std::string& name) const {
    // fail_all_ is checked first. For example, after FailEverything(-1), setting result["Connect"]
    // = 1 still makes Connect return -1.
    if (fail_all_ != 1) return fail_all_;
    auto it = result.find(name);
    return it == result.end() ? 1 : it->second;
  }
  // Builds the log entry: with with_args set, the arguments are joined in parentheses, and no
  // arguments give "Name()". The result is looked up by the name as passed.
  int32_t Call(const std::string& name, std::vector<int32_t> args, bool with_args = true) {
    std::string entry = name;
    if (with_args) {
      entry += "(";
      for (std::size_t i = 0; i < args.size(); ++i)
        entry += (i ? "," : "") + std::to_string(args[i]);
      entry += ")";
    }
    {
      // Only the append to the log is locked. ResultOf reads `result` and fail_all_ without the
      // lock.
      std::lock_guard<std::mutex> hold(lock_);
      calls_.push_back(entry);
    }
    return ResultOf(name);
  }
  // Outputs are written only when the result is exactly 1; on any other result the caller's
  // variables keep their previous contents. For example, values {6, 30} with three outputs writes
  // 6, 30 and 0.
  int32_t Get(const std::string& name, std::vector<int32_t*> out) {
    const int32_t r = Call(name, {});
    if (r == 1) {
      auto it = values.find(name);
      for (std::size_t i = 0; i < out.size(); ++i) {
        *out[i] = (it != values.end() && i < it->second.size()) ? it->second[i] : 0;
      }
    }
    return r;
  }

  // Guards calls_ and the two callbacks. result, values, bios and fail_all_ are read without it.
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  EventCallback shutdown_ = nullptr;
  EventCallback alarm_ = nullptr;
  int32_t fail_all_ = 1;
};

// The application as pages see it: a main window or none.
class FakeApp final : public norbeck_ui::IApplication {
 public:
  // Collects every status text in the order it was set, without replacing earlier ones.
  class Main final : public norbeck_ui::IMainWindow {
   public:
    void SetStatusText(const std::string& text) override { status.push_back(text); }
    std::vector<std::string> status;
  };
  // Setting has_main to false makes GetMainWnd return nullptr, so pages run with no main window.
  norbeck_ui::IMainWindow* GetMainWnd() override { return has_main ? &main : nullptr; }
  bool has_main = true;
  Main main;
};

// A row of a page's read-back table: the query, the values the fake device
// hands back with its result, and the boxes with the texts they must show.
struct ReadCase {
  // The function name without parentheses. It is both the key into FakeDevice's result and values
  // maps and the name that gets logged.
  const char* query;
  std::vector<int32_t> values;
  int32_t result;
  // boxes and texts run in parallel: texts[i] is expected in boxes[i].
  std::vector<int> boxes;
  std::vector<std::string> texts;
};

// gtest uses this overload to print the parameter in failure messages. Only the query and the
// result are printed.
inline void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.query << " result " << c.result;
}

// Test names made of letters, digits and underscores only: a case's call and
// values, never its address, so that a name stays the same from run to run.
inline std::string TestNamePart(const std::string& text) {
  std::string out;
  for (char ch : text) {
    // The cast to unsigned char is needed because std::isalnum is undefined for negative char
    // values.
    const bool word = std::isalnum(static_cast<unsigned char>(ch)) != 0;
    if (word) {
      out += ch;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}
// A minus sign becomes "m" because names may not contain '-'; for example, -4 gives "m4".
inline std::string NumberNamePart(long long n) {
  return n < 0 ? "m" + std::to_string(-n) : std::to_string(n);
}

// "GetMCUVersion_7_result_1", "GetAlarmTimer_6_30_0_result_m4".
struct ReadCaseName {
  // Info is gtest's test-parameter info, and its param member holds the ReadCase.
  template <class Info>
  std::string operator()(const Info& info) const {
    std::string name = TestNamePart(info.param.query);
    for (int32_t v : info.param.values) name += "_" + NumberNamePart(v);
    return name + "_result_" + NumberNamePart(info.param.result);
  }
};

// A row of a page's Set-handler table.
struct SetCase {
  // Control id passed to OnCommand.
  int button;
  // Written into the fake view's selections before the button is pressed.
  std::vector<std::pair<int, int>> selections;  // list, position
  const char* call;                             // with the positions passed
  // Plain Set function name, used as the result key to make this call fail.
  const char* control;                          // name for the result
  const char* success;
  const char* failure;
  const char* reread;  // query after a success, or nullptr
};

inline void PrintTo(const SetCase& c, std::ostream* os) { *os << c.call; }

// "SetBootMode_2" for SetBootMode(2).
struct SetCaseName {
  // The name comes from the expected call alone, so two cases with the same call would get the
  // same name.
  template <class Info>
  std::string operator()(const Info& info) const {
    return TestNamePart(info.param.call);
  }
};

// A page with a one-time refresh (system and power tabs) on a fake view, a
// fake device and a fake application, with what the main window does to
// start the refresh and what timer 1 does on each tick.
template <typename Page, int kDialogId>
class RefreshingPageTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so app, device, windows and view all exist
  // before `page` is built from them. Returning a prvalue means Page needs no copy or move.
  RefreshingPageTest() : page(MakePage()) {}
  // The device log is cleared after initialisation, so a test sees only the calls made after the
  // page opened.
  void Open() {
    page.AttachView(&view);
    ASSERT_TRUE(page.OnInitDialog());
    device.ClearCalls();
  }
  // What the main window does to start the one-time refresh.
  void StartRefresh() {
    // Restarting at step 0 with a zero interval matches what the main-window test expects of a
    // freshly started refresh.
    page.m_bRefreshStarted = 1;
    page.m_nRefreshStep = 0;
    page.SetTimer(1, 0);
  }
  void Tick() {
    // An ASSERT failure here ends only this helper, not the calling test, which then goes on with
    // the failure already recorded.
    ASSERT_TRUE(view.TimerRunning(1)) << "timer 1 is not armed";
    page.OnTimer(1);
  }
  std::vector<std::string> Status() const { return app.main.status; }

  FakeApp app;
  FakeDevice device;
  FakeWindowSystem windows;
  FakeView view{kDialogId};
  Page page;

 private:
  Page MakePage() {
    // Picks the constructor the page actually has, so the same fixture serves pages that take a
    // window system and pages that don't.
    if constexpr (std::is_constructible_v<Page, FakeApp&, FakeDevice&, FakeWindowSystem&>) {
      return Page(app, device, windows);
    } else {
      return Page(app, device);
    }
  }
};

}  // namespace norbeck_test
