// The application and the main window against the fake window system.
#include <gtest/gtest.h>

#include <algorithm>

#include "Norbeck_UtilityApp.h"
#include "Norbeck_UtilityDlg.h"
#include "fakes.h"
#include "resource.h"

namespace norbeck_test {
namespace {

using norbeck_ui::CDialogConfigTab1;
using norbeck_ui::CDialogConfigTab2;
using norbeck_ui::CNorbeck_UtilityApp;
using norbeck_ui::CNorbeck_UtilityDlg;
using Strings = std::vector<std::string>;

// Returns the first child view made for the template, or throws if the main window created no page
// with that id.
FakeView& PageView(FakeView& main, int template_id) {
  for (auto& child : main.child_views) {
    if (child->template_id_ == template_id) return *child;
  }
  throw std::runtime_error("no such page");
}

// A call that is missing gives calls.size(), which sorts after every call that is present.
std::size_t IndexOf(const Strings& calls, const std::string& call) {
  return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

class MainWindow : public ::testing::Test {
 protected:
  // Runs the program; `body` runs while the main window is open.
  void Run(std::function<void(CNorbeck_UtilityDlg&, FakeView&)> body) {
    // About boxes also go through DoModal, so the hook runs `body` only for the main window.
    windows.on_modal = [&](norbeck_ui::CDialog& dlg, FakeView& view) {
      if (dlg.GetTemplateId() != IDD_NORBECK_UTILITY_DIALOG) return;
      auto& main = static_cast<CNorbeck_UtilityDlg&>(dlg);
      EXPECT_EQ(application->GetMainWnd(), &main);
      body(main, view);
    };
    // The application lives on the stack; `application` is meaningful only during Run.
    CNorbeck_UtilityApp app_object(windows, device);
    application = &app_object;
    // The modal main window has closed by the time InitInstance returns false and the main-window
    // pointer is cleared.
    EXPECT_FALSE(app_object.InitInstance());
    EXPECT_EQ(app_object.GetMainWnd(), nullptr);
  }
  // Runs every tick of a page's refresh.
  template <class Page>
  static int RunRefresh(Page& page, FakeView& view) {
    int ticks = 0;
    while (view.TimerRunning(1) && ticks < 100) {
      page.OnTimer(1);
      ++ticks;
    }
    return ticks;
  }

  FakeWindowSystem windows;
  FakeDevice device;
  CNorbeck_UtilityApp* application = nullptr;
};

TEST_F(MainWindow, InitialisationBuildsTabsPagesAndStartsTheSystemRefresh) {
  Run([&](CNorbeck_UtilityDlg& main, FakeView& view) {
    EXPECT_EQ(view.tabs[IDC_TAB_MAIN], (Strings{"Config 1", "Config 2", "Config 3"}));
    EXPECT_EQ(view.tab_selection[IDC_TAB_MAIN], 0);
    EXPECT_EQ(view.tab_item_size[IDC_TAB_MAIN], std::make_pair(60, 40));
    ASSERT_EQ(view.children.size(), 3u);
    EXPECT_EQ(view.children[0], std::make_pair(IDD_DIALOG_CONFIG1, IDC_TAB_MAIN));
    EXPECT_EQ(view.children[1], std::make_pair(IDD_DIALOG_CONFIG2, IDC_TAB_MAIN));
    EXPECT_EQ(view.children[2], std::make_pair(IDD_DIALOG_CONFIG3, IDC_TAB_MAIN));
    for (auto& child : view.child_views) {
      const Rect r = child->position;
      EXPECT_EQ(r.left, 1);
      EXPECT_EQ(r.top, 41);
      EXPECT_EQ(r.right, 698);
      EXPECT_EQ(r.bottom, 415);
    }
    EXPECT_TRUE(PageView(view, IDD_DIALOG_CONFIG1).visible);
    EXPECT_FALSE(PageView(view, IDD_DIALOG_CONFIG2).visible);
    EXPECT_FALSE(PageView(view, IDD_DIALOG_CONFIG3).visible);
    EXPECT_FALSE(view.control_visible.at(IDC_EDIT_STATUS));
    EXPECT_EQ(view.Text(IDC_EDIT_STATUS), "DLL ver : 1.0");
    EXPECT_EQ(
        view.system_menu,
        (std::vector<std::pair<unsigned, std::string>>{{0x0010u, "&About Norbeck_Utility..."}}));
    EXPECT_EQ(view.icon, IDR_MAINFRAME);
    // Only the first tab's refresh is started at initialisation; the power tab waits until it is
    // selected.
    EXPECT_EQ(main.SystemTab().m_bRefreshStarted, 1);
    EXPECT_EQ(main.PowerTab().m_bRefreshStarted, 0);
    FakeView& page1 = PageView(view, IDD_DIALOG_CONFIG1);
    EXPECT_TRUE(page1.TimerRunning(1));
    EXPECT_EQ(page1.TimerInterval(1), 0u);
    EXPECT_FALSE(PageView(view, IDD_DIALOG_CONFIG2).TimerRunning(1));
    EXPECT_TRUE(windows.message_boxes.empty());
  });
  // Pages are initialised (BIOS read, callbacks registered) before Connect.
  const Strings calls = device.Calls();
  EXPECT_LT(IndexOf(calls, "Get_BIOS_Version(32)"), IndexOf(calls, "Connect()"));
  EXPECT_LT(IndexOf(calls, "RegisterCallBackFunction(f,f)"), IndexOf(calls, "Connect()"));
  EXPECT_EQ(windows.registry_key, "Local AppWizard-Generated Applications");
}

TEST_F(MainWindow, ConnectFailureShowsTheMessageBoxAndTheRefreshStillRuns) {
  // Every device call fails, but the BIOS read ignores FailEverything, so box 1040 still shows
  // "R1.08".
  device.FailEverything(-1);
  Run([&](CNorbeck_UtilityDlg& main, FakeView& view) {
    ASSERT_EQ(windows.message_boxes.size(), 1u);
    EXPECT_EQ(windows.message_boxes[0].first, "Connect to device failed!!!");
    EXPECT_EQ(windows.message_boxes[0].second, "Norbeck_Utility");
    FakeView& page1 = PageView(view, IDD_DIALOG_CONFIG1);
    // No tick has run yet, so the whole system refresh takes 10 ticks. The tab-switching test runs
    // one tick by hand first and counts 9.
    EXPECT_EQ(RunRefresh(main.SystemTab(), page1), 10);
    EXPECT_EQ(page1.Text(1005), "?");
    EXPECT_EQ(page1.Text(1033), "?");
    EXPECT_EQ(page1.Text(1040), "R1.08");
    main.OnCommand(IDC_BUTTON_SAVE);
    EXPECT_EQ(view.Text(IDC_EDIT_STATUS), "Update Flash Failed!!!");
  });
}

TEST_F(MainWindow, TabSwitchingShowsPagesAndStartsEachRefreshOnce) {
  Run([&](CNorbeck_UtilityDlg& main, FakeView& view) {
    FakeView& p1 = PageView(view, IDD_DIALOG_CONFIG1);
    FakeView& p2 = PageView(view, IDD_DIALOG_CONFIG2);
    FakeView& p3 = PageView(view, IDD_DIALOG_CONFIG3);
    // Switch away while the system refresh runs: it goes on while hidden.
    main.SystemTab().OnTimer(1);
    view.tab_selection[IDC_TAB_MAIN] = 1;
    main.OnSelChange(IDC_TAB_MAIN);
    EXPECT_FALSE(p1.visible);
    EXPECT_TRUE(p2.visible);
    EXPECT_FALSE(p3.visible);
    EXPECT_TRUE(p1.TimerRunning(1));
    EXPECT_TRUE(p2.TimerRunning(1));
    EXPECT_EQ(p2.TimerInterval(1), 0u);
    EXPECT_EQ(RunRefresh(main.SystemTab(), p1), 9);
    EXPECT_EQ(RunRefresh(main.PowerTab(), p2), 5);
    device.ClearCalls();

    view.tab_selection[IDC_TAB_MAIN] = 2;
    main.OnSelChange(IDC_TAB_MAIN);
    EXPECT_TRUE(p3.visible);
    EXPECT_FALSE(p2.visible);
    // Each refresh has already finished, so going back to a tab re-arms no timer.
    for (int tab : {0, 1, 0, 1}) {
      view.tab_selection[IDC_TAB_MAIN] = tab;
      main.OnSelChange(IDC_TAB_MAIN);
      EXPECT_FALSE(p1.TimerRunning(1));
      EXPECT_FALSE(p2.TimerRunning(1));
    }
    EXPECT_TRUE(device.Calls().empty()) << "selecting a tab again reads nothing";

    // No tab selected: back to the first.
    view.tab_selection[IDC_TAB_MAIN] = -1;
    main.OnSelChange(IDC_TAB_MAIN);
    EXPECT_EQ(view.tab_selection[IDC_TAB_MAIN], 0);
    EXPECT_TRUE(p1.visible);
    EXPECT_FALSE(p2.visible);
  });
}

TEST_F(MainWindow, SaveSendsFlashUpdateAndReportsInTheHiddenStatusBox) {
  Run([&](CNorbeck_UtilityDlg& main, FakeView& view) {
    device.ClearCalls();
    main.OnCommand(IDC_BUTTON_SAVE);
    EXPECT_EQ(device.Calls(), Strings{"SetFlashUpdate()"});
    EXPECT_EQ(view.Text(IDC_EDIT_STATUS), "Update Flash Success.");
    device.result["SetFlashUpdate"] = 0;
    main.OnCommand(IDC_BUTTON_SAVE);
    EXPECT_EQ(view.Text(IDC_EDIT_STATUS), "Update Flash Failed!!!");
    // Page reports land in the same box.
    main.SystemTab().OnCommand(IDC_BUTTON_SET_WIFI);
    EXPECT_EQ(view.Text(IDC_EDIT_STATUS), "Set WiFi Control Success.");
    EXPECT_FALSE(view.control_visible.at(IDC_EDIT_STATUS));
  });
}

TEST_F(MainWindow, AboutComesFromTheSystemCommandOnly) {
  Run([&](CNorbeck_UtilityDlg& main, FakeView&) {
    EXPECT_FALSE(main.OnSysCommand(0xF060));  // close: default handling
    // 0x0010 is the command the About entry was added to the system menu with.
    EXPECT_TRUE(main.OnSysCommand(0x0010));
    EXPECT_TRUE(main.OnSysCommand(0x0013));  // low four bits belong to the system
  });
  // The main dialog plus one About box for each accepted command: two.
  EXPECT_EQ(windows.modal_templates,
            (std::vector<int>{IDD_NORBECK_UTILITY_DIALOG, IDD_ABOUTBOX, IDD_ABOUTBOX}));
}

TEST_F(MainWindow, ClosingDisconnectsOnceThenUnregistersTheCallbacks) {
  // Clearing the log inside `body` leaves only the calls made while the window closes.
  Run([&](CNorbeck_UtilityDlg&, FakeView&) { device.ClearCalls(); });
  EXPECT_EQ(device.Calls(), (Strings{"Disconnect()", "RegisterCallBackFunction(null,null)"}));
  EXPECT_EQ(device.shutdown_cb(), nullptr);
}

}  // namespace
}  // namespace norbeck_test
