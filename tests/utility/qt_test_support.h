// Helpers for the Qt front-end tests: run the utility's main window in this
// process and act on it while its modal run lasts.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>

#include "Norbeck_UtilityApp.h"
#include "Norbeck_UtilityDlg.h"
#include "qt_front_end.h"
#include "resource.h"

namespace norbeck_test {

using norbeck_ui::CNorbeck_UtilityDlg;
using norbeck_ui::qt::DialogWidget;
using norbeck_ui::qt::QtWindowSystem;

struct OpenWindow {
  CNorbeck_UtilityDlg& dlg;
  DialogWidget& main;
  DialogWidget& Page(int template_id) const {
    return *main.findChild<DialogWidget*>(QStringLiteral("dlg%1").arg(template_id));
  }
  QTabBar& Tabs() const {
    return *main.findChild<norbeck_ui::qt::TabControl*>(QStringLiteral("ctl%1").arg(IDC_TAB_MAIN))
                ->Bar();
  }
  template <class W>
  W& Control(int template_id, int id) const {
    W* w = qobject_cast<W*>(Page(template_id).Control(id));
    if (w == nullptr) throw std::runtime_error("no control " + std::to_string(id));
    return *w;
  }
  std::string Text(int template_id, int id) const { return Page(template_id).GetDlgItemText(id); }
  void Click(int template_id, int id) const {
    QTest::mouseClick(&Control<QPushButton>(template_id, id), Qt::LeftButton);
  }
  void SelectTab(int index) const {
    QTabBar& bar = Tabs();
    QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, bar.tabRect(index).center());
  }
};

// Runs the program with `device`; `body` runs once the main window is shown,
// then the window is closed.  `before_shown` (optional) runs first, inside
// the initialisation's message loop (for the message box).
inline void RunUtility(norbeck_ui::IDevice& device, const std::function<void(OpenWindow&)>& body,
                       const std::function<void()>& before_shown = {}) {
  QtWindowSystem window_system;
  norbeck_ui::CNorbeck_UtilityApp app(window_system, device);
  bool ran = false;
  // Polls until the window is shown: the first message loop to run may be
  // the message box's, inside the window's initialisation.
  std::function<void()> drive = [&] {
    DialogWidget* main = window_system.MainWidget();
    if (main == nullptr || !main->isVisible()) {
      QTimer::singleShot(10, drive);
      return;
    }
    OpenWindow open{static_cast<CNorbeck_UtilityDlg&>(main->Logic()), *main};
    body(open);
    ran = true;
    main->reject();
  };
  if (before_shown) QTimer::singleShot(0, before_shown);
  QTimer::singleShot(0, drive);
  EXPECT_FALSE(app.InitInstance());
  EXPECT_TRUE(ran);
}

}  // namespace norbeck_test
