// The Qt 6 Widgets front end of the utility: builds dialogs from their
// templates, implements IDialogView on them, and IWindowSystem on the
// application.
#pragma once

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QTabBar>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dialog.h"
#include "dialog_template.h"
#include "ui_interfaces.h"

namespace norbeck_ui::qt {

// Dialog units -> pixels, as the window system converts them for a dialog
// font: horizontal base unit from the average width of the 52 letters,
// vertical base unit 13 px at 96 DPI scaled with the screen's DPI.
struct DialogUnits {
  int base_x = 6;
  int base_y = 13;

  static DialogUnits ForFont(const QFont& font, double dpi_y);
  int X(int du) const;
  int Y(int du) const;
  QRect Rect(int x, int y, int cx, int cy) const;
};

// The dialog font of a template ("MS Shell Dlg" 8, whatever it resolves to).
QFont DialogFont(const DialogTemplate& tmpl);
// The screen's vertical DPI used for the conversion.
double ScreenDpiY();
// The program's icon (icon resource 128).
QIcon ProgramIcon();

// Tab strip with its page area; the pages are its children.
class TabControl final : public QWidget {
  Q_OBJECT
 public:
  explicit TabControl(QWidget* parent);
  QTabBar* Bar() const;
  void SetItemSize(int cx, int cy);

 signals:
  void SelectionChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class ItemBar;
  void LayoutBar();
  ItemBar* bar_;
};

class DialogWidget;

// Builds every control of `tmpl` into `dialog`, in template order (which is
// the tab order), and returns the numbered ones by number.
std::map<int, QWidget*> BuildControls(const DialogTemplate& tmpl, DialogWidget* dialog,
                                      const DialogUnits& units);

// A dialog window built from its template: modal top-level or child page.
class DialogWidget final : public QDialog, public IDialogView {
  Q_OBJECT
 public:
  // Builds the window and attaches `logic` to it (no initialisation yet).
  DialogWidget(CDialog& logic, const DialogTemplate& tmpl, QWidget* parent, bool child);
  ~DialogWidget() override;  // the logic's OnDestroy, then it loses the window

  CDialog& Logic() const { return logic_; }
  const DialogTemplate& Template() const { return tmpl_; }
  const DialogUnits& Units() const { return units_; }
  QWidget* Control(int id) const;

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

  // The items appended to the system menu (offered in the context menu).
  const std::vector<std::pair<unsigned, QString>>& SystemMenuItems() const { return system_menu_; }

 protected:
  void timerEvent(QTimerEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  template <class W>
  W* As(int id) const {
    return qobject_cast<W*>(Control(id));
  }

  CDialog& logic_;
  const DialogTemplate& tmpl_;
  DialogUnits units_;
  bool child_;
  std::map<int, QWidget*> controls_;
  std::map<unsigned, int> timers_;  // window timer id -> Qt timer id
  std::vector<std::pair<unsigned, QString>> system_menu_;
};

// The window system on Qt: modal runs, message box, the user-interface
// thread's queue and the local time.
class QtWindowSystem final : public IWindowSystem {
 public:
  int DoModal(CDialog& dlg) override;
  void MessageBox(const std::string& text, const std::string& caption) override;
  std::string AppName() const override;
  void SetRegistryKey(const std::string& key) override;
  void PostToUiThread(std::function<void()> task) override;
  LocalTime GetLocalTime() const override;

  // The main window while its modal run lasts (for tests and tools).
  DialogWidget* MainWidget() const { return main_widget_; }

 private:
  DialogWidget* main_widget_ = nullptr;
};

}  // namespace norbeck_ui::qt
