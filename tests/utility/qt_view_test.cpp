// The Qt front end on the offscreen platform: dialogs built from the
// templates, clicks reaching the handlers, the timer driving the refresh,
// the message box, the About box and events reaching the lists.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QMenu>

#include <thread>

#include "fakes.h"
#include "qt_test_support.h"

namespace norbeck_test {
namespace {

using norbeck_ui::ControlKind;
using norbeck_ui::DialogTemplate;
using norbeck_ui::FindDialogTemplate;
using norbeck_ui::qt::DialogUnits;
using Strings = std::vector<std::string>;

// A dialog with only its template number and no handlers of its own, so that a DialogWidget can be
// built from any template without a page's logic behind it.
class Bare final : public norbeck_ui::CDialog {
 public:
  explicit Bare(int id) : CDialog(id) {}
};

// Maps each template kind to the Qt widget class the front end is expected to build for it; labels
// and icons are both QLabel. The return after the switch covers a value outside the listed kinds.
bool KindMatches(ControlKind kind, QWidget* w) {
  switch (kind) {
    case ControlKind::kLabel:
    case ControlKind::kIcon: return qobject_cast<QLabel*>(w) != nullptr;
    case ControlKind::kEdit: return qobject_cast<QLineEdit*>(w) != nullptr;
    case ControlKind::kComboBox: return qobject_cast<QComboBox*>(w) != nullptr;
    case ControlKind::kListBox: return qobject_cast<QListWidget*>(w) != nullptr;
    case ControlKind::kButton: return qobject_cast<QPushButton*>(w) != nullptr;
    case ControlKind::kGroupBox: return qobject_cast<QGroupBox*>(w) != nullptr;
    case ControlKind::kTabControl: return qobject_cast<norbeck_ui::qt::TabControl*>(w) != nullptr;
  }
  return false;
}

// Parameterised by template number, so that each dialog in the instantiation below gets its own
// run of the same checks.
class Templates : public ::testing::TestWithParam<int> {};

// A template without a caption is built as a page (a child of the tab control), which has no
// window title to check.
TEST_P(Templates, EveryControlIsBuiltAtItsConvertedRectangleWithItsText) {
  const DialogTemplate& tmpl = *FindDialogTemplate(GetParam());
  Bare logic(tmpl.id);
  const bool page = tmpl.caption == nullptr;
  DialogWidget dialog(logic, tmpl, nullptr, page);
  const DialogUnits& du = dialog.Units();
  EXPECT_EQ(dialog.size(), QSize(du.X(tmpl.cx), du.Y(tmpl.cy)));
  if (!page) {
    EXPECT_EQ(dialog.windowTitle().toStdString(), tmpl.caption);
  }

  // Direct children, one per template control (group boxes are lowered, so
  // match them up by their control number and kind, labels by their text).
  QList<QWidget*> children = dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  // ASSERT rather than EXPECT: the loop below needs one child per template control, and a count
  // mismatch would make its matches meaningless.
  ASSERT_EQ(static_cast<std::size_t>(children.size()), tmpl.control_count);
  std::vector<QWidget*> in_order;
  for (std::size_t i = 0; i < tmpl.control_count; ++i) {
    const auto& c = tmpl.controls[i];
    QWidget* match = nullptr;
    for (QWidget* w : children) {
      if (w->property("controlId").toInt() != c.id || !KindMatches(c.kind, w)) continue;
      // Controls numbered -1 all share that number, so they are told apart by their shown text (an
      // icon has none), and a widget already matched is skipped, so that two static controls with
      // the same text pick different widgets.
      if (c.id == -1) {
        std::string shown;
        if (auto* l = qobject_cast<QLabel*>(w)) shown = l->text().toStdString();
        if (auto* g = qobject_cast<QGroupBox*>(w)) shown = g->title().toStdString();
        if (c.kind != ControlKind::kIcon && shown != c.text) continue;
        if (std::find(in_order.begin(), in_order.end(), w) != in_order.end()) continue;
      }
      match = w;
      break;
    }
    ASSERT_NE(match, nullptr) << "control " << i << " id " << c.id << " '" << c.text << "'";
    in_order.push_back(match);
    // Template rectangles are in dialog units; Rect converts them to pixels with the same units
    // the dialog was sized with.
    const QRect expected = du.Rect(c.x, c.y, c.cx, c.cy);
    EXPECT_EQ(match->pos(), expected.topLeft()) << "control " << i << " id " << c.id;
    // A combo box is held to its template width, but its height is fixed at 14 units (23 px at 96
    // dpi, per DialogUnitsTest), whatever the template's height.
    if (c.kind == ControlKind::kComboBox) {
      EXPECT_EQ(match->width(), expected.width()) << c.id;
      EXPECT_EQ(match->height(), du.Y(14)) << c.id;
    } else if (c.kind == ControlKind::kLabel) {
      EXPECT_GE(match->width(), expected.width()) << c.text;
      EXPECT_GE(match->height(), expected.height()) << c.text;
      // No label text is clipped.
      auto* label = qobject_cast<QLabel*>(match);
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << c.text;
    } else {
      EXPECT_EQ(match->size(), expected.size()) << "control " << i << " id " << c.id;
    }
    if (c.kind == ControlKind::kButton) {
      auto* button = qobject_cast<QPushButton*>(match);
      EXPECT_EQ(button->text().toStdString(), c.text);
      // The 8 px leave room around a button's text, so a button that only just holds its text
      // still fails.
      EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()) + 8, button->width())
          << c.text;
    }
    // Only numbered controls can be looked up by number; the -1 ones have no lookup to check.
    if (c.id != -1) {
      EXPECT_EQ(dialog.Control(c.id), match);
    }
  }

  // Tab order: the focusable controls in template order.
  std::vector<QWidget*> focusable;
  // The focus chain also passes through labels and group boxes, so only widgets that take tab
  // focus are compared, in template order.
  for (QWidget* w : in_order) {
    if (w->focusPolicy() & Qt::TabFocus) focusable.push_back(w);
  }
  for (std::size_t i = 0; i + 1 < focusable.size(); ++i) {
    QWidget* next = focusable[i]->nextInFocusChain();
    // The chain is circular; stopping at the dialog itself keeps the walk from looping forever
    // when a focusable control is missing from it.
    while (next != nullptr && next != &dialog &&
           std::find(focusable.begin(), focusable.end(), next) == focusable.end()) {
      next = next->nextInFocusChain();
    }
    EXPECT_EQ(next, focusable[i + 1])
        << "after control " << focusable[i]->property("controlId").toInt();
  }
}

// Every dialog template the utility has: the About box, the main window and its three pages.
INSTANTIATE_TEST_SUITE_P(AllDialogs, Templates,
                         ::testing::Values(IDD_ABOUTBOX, IDD_NORBECK_UTILITY_DIALOG,
                                           IDD_DIALOG_CONFIG1, IDD_DIALOG_CONFIG2,
                                           IDD_DIALOG_CONFIG3));

// Here the units come from the font's advance over all 52 letters and from the screen's dots per
// inch, not from any running window.
TEST(DialogUnitsTest, ComeFromTheAverageOfTheFiftyTwoLettersAndTheDpi) {
  const QFont font = norbeck_ui::qt::DialogFont(*FindDialogTemplate(IDD_DIALOG_CONFIG1));
  const int width = QFontMetrics(font).horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  const DialogUnits at96 = DialogUnits::ForFont(font, 96.0);
  // width / 26 is twice the average letter width, so adding 1 and halving rounds the average
  // half-up.
  EXPECT_EQ(at96.base_x, (width / 26 + 1) / 2);
  EXPECT_EQ(at96.base_y, 13);
  // The height unit scales with dpi: 13 at 96, 26 at 192, and 13 × 120 / 96 = 16.25 rounds down to
  // 16.
  EXPECT_EQ(DialogUnits::ForFont(font, 192.0).base_y, 26);
  EXPECT_EQ(DialogUnits::ForFont(font, 120.0).base_y, 16);
  // Rounded like the window system: 14 units at 13 px per 8 units is 22.75 px.
  EXPECT_EQ(at96.Y(14), 23);
  // X(466) is 466 × base_x / 4 rounded to the nearest pixel, the +2 making the integer division
  // round.
  EXPECT_EQ(at96.X(466), (466 * at96.base_x + 2) / 4);
}

// ---- the whole window with a fake device ---------------------------------------

TEST(QtMainWindow, TheTimerDrivesTheRefreshAndClicksRunTheHandlers) {
  // Values are keyed by device method name; methods not set here answer with the fake's defaults.
  FakeDevice device;
  device.values["GetMCUVersion"] = {7};
  device.values["GetSupplyVoltage"] = {9050};
  device.values["GetWiFiStatus"] = {1};
  RunUtility(device, [&](OpenWindow& w) {
    // Refresh step 10 marks the end of the timer-driven System tab refresh, so every query has
    // been made by then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dlg.SystemTab().m_nRefreshStep == 10; }, 5000));
    Strings queries;
    for (const std::string& call : device.Calls()) {
      // The library version is read apart from the refresh (it feeds the status line below), so it
      // is left out of the refresh's order.
      if (call.rfind("Get", 0) == 0 && call != "Get_DLL_Version()") queries.push_back(call);
    }
    EXPECT_EQ(queries, (Strings{"Get_BIOS_Version(32)", "GetMCUVersion()", "GetIgnitionStatus()",
                                "GetSupplyVoltage()", "GetOSControl()", "GetWWANStatus()",
                                "GetWiFiStatus()", "GetLANStatus()", "GetMDOStatus()",
                                "GetMDIStatus()", "GetSIMCardStatus()"}));
    EXPECT_EQ(w.Text(IDD_DIALOG_CONFIG1, 1001), "QX504R07");
    // The supply value 9050 is shown as 9.1 V.
    EXPECT_EQ(w.Text(IDD_DIALOG_CONFIG1, 1005), "9.1 V");
    EXPECT_EQ(w.Text(IDD_DIALOG_CONFIG1, 1015), "Enable");
    // The status field is hidden, yet it still holds the text the handlers write, which the test
    // reads.
    EXPECT_FALSE(w.main.Control(IDC_EDIT_STATUS)->isVisible());
    EXPECT_EQ(w.main.GetDlgItemText(IDC_EDIT_STATUS), "DLL ver : 1.0");

    // A click on Wi-Fi "Set" sends the list's position and re-reads.
    device.ClearCalls();
    // The selected position in the list is what the Set handler sends, and the status is read back
    // at once.
    w.Control<QComboBox>(IDD_DIALOG_CONFIG1, 1009).setCurrentIndex(0);
    w.Click(IDD_DIALOG_CONFIG1, 1007);
    EXPECT_EQ(device.Calls(), (Strings{"SetWiFiControl(0)", "GetWiFiStatus()"}));
    EXPECT_EQ(w.main.GetDlgItemText(IDC_EDIT_STATUS), "Set WiFi Control Success.");

    // Text typed into a list's field leaves no item selected: -1 is sent.
    device.ClearCalls();
    // A negative result from the fake makes the handler report failure in the status line.
    device.result["SetLANControl"] = -6;
    QComboBox& lan = w.Control<QComboBox>(IDD_DIALOG_CONFIG1, 1023);
    lan.lineEdit()->clear();
    // Typing into the combo box's edit field leaves no item selected, so the handler sends -1.
    QTest::keyClicks(lan.lineEdit(), "On");
    w.Click(IDD_DIALOG_CONFIG1, 1036);
    EXPECT_EQ(device.Calls(), Strings{"SetLANControl(-1)"});
    EXPECT_EQ(w.main.GetDlgItemText(IDC_EDIT_STATUS), "Set LAN Control Failed!!!");
    // Choosing an item from the list selects it again.
    lan.setCurrentIndex(0);
    // setCurrentIndex alone does not emit activated, which Qt emits only for a user's choice, so
    // the test emits it itself to stand for choosing the item.
    emit lan.activated(0);
    device.ClearCalls();
    w.Click(IDD_DIALOG_CONFIG1, 1036);
    EXPECT_EQ(device.Calls(), Strings{"SetLANControl(0)"});

    // Save.
    device.ClearCalls();
    QTest::mouseClick(qobject_cast<QPushButton*>(w.main.Control(IDC_BUTTON_SAVE)), Qt::LeftButton);
    EXPECT_EQ(device.Calls(), Strings{"SetFlashUpdate()"});
    EXPECT_EQ(w.main.GetDlgItemText(IDC_EDIT_STATUS), "Update Flash Success.");
  });
}

TEST(QtMainWindow, TabClicksSwitchPagesAndStartThePowerRefreshOnce) {
  FakeDevice device;
  device.values["GetRTCStatus"] = {0};
  RunUtility(device, [&](OpenWindow& w) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dlg.SystemTab().m_nRefreshStep == 10; }, 5000));
    EXPECT_TRUE(w.Page(IDD_DIALOG_CONFIG1).isVisible());
    EXPECT_FALSE(w.Page(IDD_DIALOG_CONFIG2).isVisible());
    w.SelectTab(1);
    EXPECT_TRUE(w.Page(IDD_DIALOG_CONFIG2).isVisible());
    EXPECT_FALSE(w.Page(IDD_DIALOG_CONFIG1).isVisible());
    // Selecting the Power tab starts its refresh, which ends at step 5.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dlg.PowerTab().m_nRefreshStep == 5; }, 5000));
    EXPECT_EQ(w.Text(IDD_DIALOG_CONFIG2, 1015), "Deiable");
    // The page sits in the page area below the (taller) tabs.
    EXPECT_EQ(w.Page(IDD_DIALOG_CONFIG2).pos(), QPoint(1, 41));
    device.ClearCalls();
    w.SelectTab(2);
    EXPECT_TRUE(w.Page(IDD_DIALOG_CONFIG3).isVisible());
    // Leaving and coming back to the Power tab must not start its refresh again: within 200 ms no
    // device call is made.
    w.SelectTab(0);
    w.SelectTab(1);
    QTest::qWait(200);
    EXPECT_TRUE(device.Calls().empty()) << "no second refresh";
  });
}

TEST(QtMainWindow, EventsFromLibraryThreadsReachTheListsOnTheInterfaceThread) {
  FakeDevice device;
  RunUtility(device, [&](OpenWindow& w) {
    EventCallback shutdown = device.shutdown_cb();
    EventCallback alarm = device.alarm_cb();
    ASSERT_NE(shutdown, nullptr);
    std::vector<std::thread> threads;
    // Seven threads call the shutdown callback with 1 and seven call the alarm callback with 2,
    // each from outside the interface thread.
    for (int i = 0; i < 14; ++i)
      threads.emplace_back([=] { (i % 2 ? shutdown : alarm)(i % 2 ? 1 : 2); });
    // All threads have ended before the lists are checked, so the entries can only appear once the
    // interface thread's loop hands them on.
    for (auto& t : threads) t.join();
    QListWidget& shutdown_list = w.Control<QListWidget>(IDD_DIALOG_CONFIG3, IDC_LIST_SHUTDOWN);
    QListWidget& alarm_list = w.Control<QListWidget>(IDD_DIALOG_CONFIG3, IDC_LIST_ALARM);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shutdown_list.count() == 7 && alarm_list.count() == 7; }, 5000));
    EXPECT_TRUE(shutdown_list.item(0)->text().endsWith(" => Power Button Off"));
    EXPECT_TRUE(alarm_list.item(6)->text().endsWith(" => Voltage too high"));
    EXPECT_FALSE(w.Page(IDD_DIALOG_CONFIG3).isVisible()) << "logged while the page is hidden";
    // Eight more shutdown events of code 4, one thread at a time; the list settles at 11 items
    // with an empty last one, and 50 ms later it has not grown.
    for (int i = 0; i < 8; ++i) std::thread([=] { shutdown(4); }).join();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shutdown_list.item(10) && shutdown_list.item(10)->text().isEmpty(); }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(shutdown_list.count(), 11);
  });
  // Once RunUtility returns the window is gone, and its callbacks must no longer be registered
  // with the device.
  EXPECT_EQ(device.shutdown_cb(), nullptr) << "unregistered when the window is gone";
}

TEST(QtMainWindow, TheContextMenuOffersTheAboutBox) {
  FakeDevice device;
  RunUtility(device, [&](OpenWindow& w) {
    ASSERT_EQ(w.main.SystemMenuItems().size(), 1u);
    EXPECT_EQ(w.main.SystemMenuItems()[0].second.toStdString(), "&About Norbeck_Utility...");
    bool about_seen = false;
    // Queued before the context menu event: sending that event runs the menu's own loop, inside
    // which this timer fires.
    QTimer::singleShot(0, [&] {
      QMenu* menu = nullptr;
      (void)QTest::qWaitFor(
          [&] { return (menu = w.main.findChild<QMenu*>()) != nullptr && menu->isVisible(); },
          3000);
      ASSERT_NE(menu, nullptr);
      // Closes the menu even when an ASSERT below returns early, so the menu's loop ends and the
      // test does not hang.
      struct CloseAtEnd {
        QMenu* m;
        ~CloseAtEnd() { m->close(); }
      } close_at_end{menu};
      ASSERT_EQ(menu->actions().size(), 1);
      EXPECT_EQ(menu->actions()[0]->text().toStdString(), "&About Norbeck_Utility...");
      // Queued before trigger so it fires inside the About box's modal loop, the box being found
      // by the "dlg" plus template number object name.
      QTimer::singleShot(0, [&] {
        (void)QTest::qWaitFor(
            [] {
              return QApplication::activeModalWidget() &&
                     QApplication::activeModalWidget()->objectName() == "dlg100";
            },
            3000);
        auto* about = qobject_cast<DialogWidget*>(QApplication::activeModalWidget());
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->windowTitle().toStdString(), "About Norbeck_Utility");
        about_seen = true;
        QTest::mouseClick(qobject_cast<QPushButton*>(about->Control(IDOK)), Qt::LeftButton);
      });
      menu->actions()[0]->trigger();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            w.main.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&w.main, &event);
    (void)QTest::qWaitFor([&] { return about_seen; }, 3000);
    EXPECT_TRUE(about_seen);
    EXPECT_TRUE(w.main.isVisible());
  });
}

// ---- the real library with no port --------------------------------------------

TEST(QtMainWindowWithLibrary, MissingPortShowsTheMessageBoxAndTheWindowStaysUsable) {
  // Must be set before MakeLibraryDevice: a port path that cannot exist makes the real library
  // fail to connect.
  setenv("NORBECK_PORT", "/nonexistent/norbeck-test-port", 1);
  std::unique_ptr<norbeck_ui::IDevice> device = norbeck_ui::MakeLibraryDevice();
  bool box_seen = false;
  RunUtility(
      *device,
      [&](OpenWindow& w) {
        EXPECT_TRUE(box_seen);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.dlg.SystemTab().m_nRefreshStep == 10; }, 5000));
        for (int id : {1001, 1003, 1004, 1005, 1010, 1012, 1015, 1022, 1024, 1026, 1029, 1030, 1031,
                       1032, 1033}) {
          // With no device every field of the System page shows "?".
          EXPECT_EQ(w.Text(IDD_DIALOG_CONFIG1, id), "?") << id;
        }
        QTest::mouseClick(qobject_cast<QPushButton*>(w.main.Control(IDC_BUTTON_SAVE)),
                          Qt::LeftButton);
        EXPECT_EQ(w.main.GetDlgItemText(IDC_EDIT_STATUS), "Update Flash Failed!!!");
      },
      [&] {
        // Runs inside the message box's own loop, before the window is shown.
        ASSERT_TRUE(QTest::qWaitFor(
            [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }, 5000));
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        EXPECT_EQ(box->text().toStdString(), "Connect to device failed!!!");
        EXPECT_EQ(box->windowTitle().toStdString(), "Norbeck_Utility");
        EXPECT_EQ(box->buttons().size(), 1);
        // The box may be parented to the main window, which must not yet be visible when the box
        // is shown.
        auto* main = QApplication::topLevelWidgets().isEmpty() ? nullptr : box->parentWidget();
        EXPECT_TRUE(main == nullptr || !main->isVisible()) << "shown before the main window";
        box_seen = true;
        box->button(QMessageBox::Ok)->click();
      });
  // Removed again so that later tests in this process do not inherit the missing port.
  unsetenv("NORBECK_PORT");
}

}  // namespace
}  // namespace norbeck_test
