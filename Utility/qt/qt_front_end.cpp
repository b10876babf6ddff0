/*
 * Builds Qt widgets from dialog templates and lets each CDialog drive them through IDialogView,
 * while QtWindowSystem runs dialogs modally. DoModal looks up the template and constructs a
 * DialogWidget. The widget sizes itself in dialog units computed from the template font and screen
 * DPI, builds its controls with BuildControls, and attaches the logic. DoModal then calls
 * OnInitDialog, runs exec and deletes the widget. User actions flow back to the logic: clicks go
 * to OnCommand, user tab changes to OnSelChange, timers to OnTimer and context-menu items to
 * OnSysCommand. Pages are child DialogWidgets created with CreateChildDialog inside the dialog or
 * one of its controls.
 */
#include "qt_front_end.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <QTime>
#include <QTimerEvent>

#include <algorithm>

#include "resource.h"

namespace norbeck_ui::qt {
namespace {

// Rounds like the window system's MulDiv for non-negative values.
int MulDiv(int value, int numerator, int denominator) {
  // The product is taken in 64 bits so it cannot overflow int, and adding half the denominator
  // rounds half up: MulDiv(10, 7, 4) gives (70 + 2) / 4 = 18 for 17.5.
  const long long product = static_cast<long long>(value) * numerator;
  return static_cast<int>((product + denominator / 2) / denominator);
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

// This property is kept on editable combo boxes. It is true once text was typed or set with
// SetDlgItemText, and false after a list choice, a reset or ComboSetCurSel. While it is true,
// ComboGetCurSel reports -1.
const char* const kTypedProperty = "norbeckTyped";

}  // namespace

// ---- dialog units ----------------------------------------------------------

DialogUnits DialogUnits::ForFont(const QFont& font, double dpi_y) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  DialogUnits units;
  // width / 26 is twice the average letter width; adding 1 and halving rounds to nearest. A width
  // of 312 px gives 12, then (12 + 1) / 2 = 6.
  units.base_x = (width / 26 + 1) / 2;
  // 13 px scaled by DPI over 96 and rounded: at 144 DPI, 13 * 1.5 = 19.5, plus 0.5 gives 20.
  units.base_y = static_cast<int>(13.0 * dpi_y / 96.0 + 0.5);
  return units;
}

// A horizontal unit is a quarter of base_x and a vertical one an eighth of base_y: with base_y 13,
// Y(14) = (182 + 4) / 8 = 23 px.
int DialogUnits::X(int du) const { return MulDiv(du, base_x, 4); }
int DialogUnits::Y(int du) const { return MulDiv(du, base_y, 8); }

QRect DialogUnits::Rect(int x, int y, int cx, int cy) const {
  return QRect(X(x), Y(y), X(cx), Y(cy));
}

QFont DialogFont(const DialogTemplate& tmpl) {
  QFont font(QString::fromLatin1(tmpl.font_face), tmpl.font_points);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

double ScreenDpiY() {
  // Without a primary screen the conversion falls back to 96 DPI, the value base_y's 13 px is
  // defined for.
  if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->logicalDotsPerInchY();
  return 96.0;
}

QIcon ProgramIcon() {
  // A battery with a power bolt, drawn at the sizes the window system asks for.
  QIcon icon;
  // Each size is drawn on the same 32-unit grid, scaled by s = size / 32, so the 16 px icon uses
  // half-sized coordinates.
  for (int size : {16, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size / 32.0;
    p.setPen(QPen(QColor(30, 60, 110), 2.0 * s));
    p.setBrush(QColor(220, 232, 248));
    p.drawRoundedRect(QRectF(3 * s, 8 * s, 24 * s, 16 * s), 2 * s, 2 * s);
    p.setBrush(QColor(30, 60, 110));
    p.drawRect(QRectF(27 * s, 13 * s, 3 * s, 6 * s));
    QPainterPath bolt;
    bolt.moveTo(17 * s, 9 * s);
    bolt.lineTo(10 * s, 17 * s);
    bolt.lineTo(15 * s, 17 * s);
    bolt.lineTo(13 * s, 23 * s);
    bolt.lineTo(20 * s, 15 * s);
    bolt.lineTo(15 * s, 15 * s);
    bolt.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(240, 170, 20));
    p.drawPath(bolt);
    icon.addPixmap(pixmap);
  }
  return icon;
}

// ---- tab control -------------------------------------------------------------

class TabControl::ItemBar final : public QTabBar {
 public:
  // The bar draws no base line because TabControl::paintEvent draws the frame itself, and tabs
  // neither stretch nor scroll.
  explicit ItemBar(QWidget* parent) : QTabBar(parent) {
    setDrawBase(false);
    setExpanding(false);
    setUsesScrollButtons(false);
  }
  void SetItemSize(QSize size) {
    item_size_ = size;
    updateGeometry();
    // Forces the tabs to be laid out again with the new size.
    setIconSize(iconSize());
    adjustSize();
  }

 protected:
  // Once SetItemSize gave a valid size, every tab has exactly that size. The minimum hint returns
  // the same value so tabs are never shrunk below it.
  QSize tabSizeHint(int index) const override {
    return item_size_.isValid() ? item_size_ : QTabBar::tabSizeHint(index);
  }
  QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }

 private:
  QSize item_size_;
};

TabControl::TabControl(QWidget* parent) : QWidget(parent), bar_(new ItemBar(this)) {
  // Every currentChanged becomes SelectionChanged. TabInsertItem and TabSetCurSel block the bar's
  // signals, so only user changes reach the logic.
  connect(bar_, &QTabBar::currentChanged, this, [this](int) { emit SelectionChanged(); });
  LayoutBar();
}

void TabControl::SetItemSize(int cx, int cy) {
  bar_->SetItemSize(QSize(cx, cy));
  LayoutBar();
}

void TabControl::LayoutBar() {
  bar_->adjustSize();
  bar_->move(2, 0);
}

void TabControl::resizeEvent(QResizeEvent*) { LayoutBar(); }

void TabControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionTabWidgetFrame option;
  option.initFrom(this);
  // The page frame starts one pixel above the bar's bottom, so the selected tab overlaps the
  // frame's top line.
  const int top = bar_->geometry().bottom() - 1;
  option.rect = QRect(0, top, width(), height() - top);
  option.shape = QTabBar::RoundedNorth;
  option.tabBarSize = bar_->size();
  option.tabBarRect = bar_->geometry();
  // tabRect is in the bar's coordinates and is moved into the TabControl's, where the frame is
  // painted.
  option.selectedTabRect = bar_->tabRect(bar_->currentIndex()).translated(bar_->pos());
  style()->drawPrimitive(QStyle::PE_FrameTabWidget, &option, &painter, this);
}

// ---- building a dialog from its template ------------------------------------------------

std::map<int, QWidget*> BuildControls(const DialogTemplate& tmpl, DialogWidget* dialog,
                                      const DialogUnits& units) {
  std::map<int, QWidget*> controls;
  for (std::size_t i = 0; i < tmpl.control_count; ++i) {
    const ControlTemplate& c = tmpl.controls[i];
    // Template coordinates are dialog units; rect is in pixels.
    const QRect rect = units.Rect(c.x, c.y, c.cx, c.cy);
    const QString text = QString::fromLatin1(c.text);
    QWidget* widget = nullptr;
    switch (c.kind) {
      case ControlKind::kLabel: {
        auto* label = new QLabel(text, dialog);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setGeometry(rect);
        // The dialog font may be wider than the one the template was drawn
        // for: a label grows to its text rather than clip it.
        const int needed = label->fontMetrics().horizontalAdvance(text) + 1;
        if (needed > rect.width())
          label->resize(needed, std::max(rect.height(), label->fontMetrics().height()));
        if (label->fontMetrics().height() > rect.height())
          label->resize(label->width(), label->fontMetrics().height());
        widget = label;
        break;
      }
      case ControlKind::kIcon: {
        auto* label = new QLabel(dialog);
        label->setGeometry(rect);
        // The icon side is the smaller of the rectangle's sides, capped at 32: 20x30 gives 20,
        // 40x40 gives 32.
        const int side = std::min(rect.width(), rect.height()) >= 32
                             ? 32
                             : std::min(rect.width(), rect.height());
        label->setPixmap(ProgramIcon().pixmap(side, side));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
      }
      case ControlKind::kEdit: {
        auto* edit = new QLineEdit(text, dialog);
        edit->setReadOnly((c.style & style::kEditReadOnly) != 0);
        edit->setFrame((c.style & style::kBorder) != 0);
        edit->setGeometry(rect);
        widget = edit;
        break;
      }
      case ControlKind::kComboBox: {
        auto* combo = new QComboBox(dialog);
        combo->setEditable((c.style & style::kComboDropDown) != 0);
        combo->setInsertPolicy(QComboBox::NoInsert);
        // The template's height is that of the dropped-down list; the closed
        // box is as high as an edit box.
        const int closed = units.Y(14);
        combo->setGeometry(rect.x(), rect.y(), rect.width(), closed);
        const int item = combo->fontMetrics().height() + 2;
        // This is how many items fit in the dropped-down part, at least 1. A rect height of 120
        // with closed 23 and items of 18 px gives 97 / 18 = 5.
        combo->setMaxVisibleItems(std::max(1, (rect.height() - closed) / item));
        if (combo->isEditable()) {
          // Typing into the field leaves no item selected.
          QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, combo,
                           [combo] { combo->setProperty(kTypedProperty, true); });
          QObject::connect(combo, &QComboBox::activated, combo,
                           [combo] { combo->setProperty(kTypedProperty, false); });
        }
        widget = combo;
        break;
      }
      case ControlKind::kListBox: {
        auto* list = new QListWidget(dialog);
        list->setGeometry(rect);
        list->setVerticalScrollBarPolicy((c.style & style::kVScroll) ? Qt::ScrollBarAsNeeded
                                                                     : Qt::ScrollBarAlwaysOff);
        list->setFrameShape((c.style & style::kBorder) ? QFrame::StyledPanel : QFrame::NoFrame);
        list->setSortingEnabled(false);  // lines are inserted at a position
        widget = list;
        break;
      }
      case ControlKind::kButton: {
        auto* button = new QPushButton(text, dialog);
        button->setGeometry(rect);
        button->setDefault((c.style & style::kButtonDefault) != 0);
        // No button becomes default by taking the focus, so only the template's default button
        // affects Enter in keyPressEvent.
        button->setAutoDefault(false);
        const int id = c.id;
        // OnCommand runs before accept or reject, so the logic handles IDOK or IDCANCEL while the
        // window is still open.
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, id] {
          dialog->Logic().OnCommand(id);
          // The dialog's default confirm and cancel handling.
          if (id == IDOK) dialog->accept();
          if (id == IDCANCEL) dialog->reject();
        });
        widget = button;
        break;
      }
      case ControlKind::kGroupBox: {
        auto* group = new QGroupBox(text, dialog);
        group->setGeometry(rect);
        group->setFocusPolicy(Qt::NoFocus);
        widget = group;
        // A group box is drawn behind the controls that come before it.
        group->lower();
        break;
      }
      case ControlKind::kTabControl: {
        auto* tabs = new TabControl(dialog);
        tabs->setGeometry(rect);
        QObject::connect(tabs, &TabControl::SelectionChanged, dialog,
                         [dialog, id = c.id] { dialog->Logic().OnSelChange(id); });
        widget = tabs;
        break;
      }
    }
    // Every widget gets its controlId, including -1. Only numbered controls get an object name and
    // a map entry, and a repeated id leaves the later control in the map.
    widget->setProperty("controlId", c.id);
    if (c.id != -1) {
      widget->setObjectName(QStringLiteral("ctl%1").arg(c.id));
      controls[c.id] = widget;
    }
  }
  return controls;
}

// ---- dialog window ----------------------------------------------------------

DialogWidget::DialogWidget(CDialog& logic, const DialogTemplate& tmpl, QWidget* parent, bool child)
    : QDialog(parent), logic_(logic), tmpl_(tmpl), child_(child) {
  setObjectName(QStringLiteral("dlg%1").arg(tmpl.id));
  if (child) {
    // A page is a plain widget drawn inside its parent, with no frame or title.
    setWindowFlags(Qt::Widget);
  } else {
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (tmpl.style & style::kSysMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (tmpl.style & style::kMinimizeBox) flags |= Qt::WindowMinimizeButtonHint;
    setWindowFlags(flags);
    if (tmpl.caption != nullptr) setWindowTitle(QString::fromLatin1(tmpl.caption));
  }
  const QFont font = DialogFont(tmpl);
  setFont(font);
  units_ = DialogUnits::ForFont(font, ScreenDpiY());
  // The window size comes from the template's cx and cy, in dialog units.
  setFixedSize(units_.X(tmpl.cx), units_.Y(tmpl.cy));
  // The font is set before the controls are built, so each label's growth check measures the
  // dialog font.
  controls_ = BuildControls(tmpl, this, units_);
  // A page stays hidden until its logic calls ShowWindow.
  if (child) hide();
  // The logic is attached only after every control exists. OnInitDialog is left to DoModal or
  // CreateChildDialog.
  logic_.AttachView(this);
}

DialogWidget::~DialogWidget() {
  // Timers are stopped first, so OnTimer cannot run during or after OnDestroy.
  for (const auto& timer : timers_) killTimer(timer.second);
  timers_.clear();
  logic_.OnDestroy();
  logic_.DetachView();
}

// An unknown or unnumbered id gives nullptr. Every view method then does nothing or returns its
// empty default.
QWidget* DialogWidget::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void DialogWidget::SetDlgItemText(int id, const std::string& text) {
  QWidget* w = Control(id);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    edit->setText(Q(text));
    // Moving the cursor to 0 shows the start of a long text rather than its end.
    edit->setCursorPosition(0);
  } else if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(Q(text));
  } else if (auto* button = qobject_cast<QPushButton*>(w)) {
    button->setText(Q(text));
  } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
    group->setTitle(Q(text));
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    if (combo->isEditable()) {
      combo->setEditText(Q(text));
      // Setting the text counts as typing, so ComboGetCurSel then reports no selection. A
      // non-editable combo box ignores the text.
      combo->setProperty(kTypedProperty, true);
    }
  }
}

std::string DialogWidget::GetDlgItemText(int id) const {
  QWidget* w = Control(id);
  // List boxes, tab controls and unknown ids yield an empty string.
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text().toStdString();
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
  if (auto* button = qobject_cast<QPushButton*>(w)) return button->text().toStdString();
  if (auto* group = qobject_cast<QGroupBox*>(w)) return group->title().toStdString();
  if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText().toStdString();
  return {};
}

void DialogWidget::ComboResetContent(int id) {
  if (auto* combo = As<QComboBox>(id)) {
    combo->clear();
    combo->setProperty(kTypedProperty, false);
  }
}

void DialogWidget::ComboInsertString(int id, int index, const std::string& text) {
  if (auto* combo = As<QComboBox>(id)) {
    // The selection is read before inserting, because insertItem into an empty box selects the new
    // item.
    const int current = combo->currentIndex();
    combo->insertItem(index, Q(text));
    // Inserting never selects an item (Qt selects the first one it gets).
    if (current == -1) combo->setCurrentIndex(-1);
  }
}

void DialogWidget::ComboSetCurSel(int id, int index) {
  if (auto* combo = As<QComboBox>(id)) {
    // An out-of-range index, such as -1 or count(), clears the selection.
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
    combo->setProperty(kTypedProperty, false);
  }
}

int DialogWidget::ComboGetCurSel(int id) const {
  auto* combo = As<QComboBox>(id);
  if (combo == nullptr) return -1;
  if (combo->property(kTypedProperty).toBool()) return -1;
  return combo->currentIndex();
}

int DialogWidget::ListBoxGetCount(int id) const {
  auto* list = As<QListWidget>(id);
  return list == nullptr ? 0 : list->count();
}

void DialogWidget::ListBoxInsertString(int id, int index, const std::string& text) {
  if (auto* list = As<QListWidget>(id)) list->insertItem(index, Q(text));
}

void DialogWidget::ListBoxDeleteString(int id, int index) {
  // takeItem removes the item from the list, and the item is then deleted here.
  if (auto* list = As<QListWidget>(id)) delete list->takeItem(index);
}

void DialogWidget::TabInsertItem(int id, int index, const std::string& text) {
  if (auto* tabs = As<TabControl>(id)) {
    // Qt makes the first inserted tab current and would emit currentChanged. Blocking keeps this
    // from reaching OnSelChange.
    const QSignalBlocker quiet(tabs->Bar());
    tabs->Bar()->insertTab(index, Q(text));
  }
}

void DialogWidget::TabSetCurSel(int id, int index) {
  if (auto* tabs = As<TabControl>(id)) {
    // Selecting by program sends no selection-change notification.
    const QSignalBlocker quiet(tabs->Bar());
    tabs->Bar()->setCurrentIndex(index);
    // Repaints the frame, whose selected-tab gap paintEvent takes from the current tab.
    tabs->update();
  }
}

int DialogWidget::TabGetCurSel(int id) const {
  auto* tabs = As<TabControl>(id);
  return tabs == nullptr ? -1 : tabs->Bar()->currentIndex();
}

Rect DialogWidget::TabGetItemRect(int id, int index) const {
  auto* tabs = As<TabControl>(id);
  if (tabs == nullptr) return {};
  const QRect r = tabs->Bar()->tabRect(index).translated(tabs->Bar()->pos());
  // Returned as left, top, right, bottom, with right = left + width and bottom = top + height, one
  // past the last pixel.
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void DialogWidget::TabSetItemSize(int id, int cx, int cy) {
  if (auto* tabs = As<TabControl>(id)) tabs->SetItemSize(cx, cy);
}

Rect DialogWidget::GetClientRect(int id) const {
  QWidget* w = Control(id);
  if (w == nullptr) return {};
  // The client rect always starts at 0,0 and has the control's current size.
  return {0, 0, w->width(), w->height()};
}

void DialogWidget::ShowControl(int id, bool show) {
  if (QWidget* w = Control(id)) w->setVisible(show);
}

void DialogWidget::ShowWindow(bool show) { setVisible(show); }

bool DialogWidget::IsWindowVisible() const { return isVisible(); }

void DialogWidget::MoveWindow(const Rect& rect) {
  setGeometry(rect.left, rect.top, rect.Width(), rect.Height());
}

void DialogWidget::UpdateWindow() { repaint(); }

void DialogWidget::SetTimer(unsigned id, unsigned milliseconds) {
  // Setting an id that is already running replaces its Qt timer.
  KillTimer(id);
  timers_[id] = startTimer(static_cast<int>(milliseconds), Qt::PreciseTimer);
}

void DialogWidget::KillTimer(unsigned id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  killTimer(it->second);
  timers_.erase(it);
}

void DialogWidget::timerEvent(QTimerEvent* event) {
  // Timers are matched by Qt id; an unknown timer goes to QDialog.
  for (const auto& timer : timers_) {
    if (timer.second == event->timerId()) {
      logic_.OnTimer(timer.first);
      return;
    }
  }
  QDialog::timerEvent(event);
}

bool DialogWidget::AppendSystemMenuItem(unsigned command, const std::string& text) {
  // The window managers of X11 and Wayland offer no way to extend their
  // window menu: the items go into the window's context menu instead.
  if (child_ || (tmpl_.style & style::kSysMenu) == 0) return false;
  system_menu_.emplace_back(command, Q(text));
  return true;
}

void DialogWidget::contextMenuEvent(QContextMenuEvent* event) {
  if (system_menu_.empty()) {
    QDialog::contextMenuEvent(event);
    return;
  }
  QMenu menu(this);
  for (const auto& item : system_menu_) {
    const unsigned command = item.first;
    // Each action sends its command to the logic's OnSysCommand.
    menu.addAction(item.second, this, [this, command] { logic_.OnSysCommand(command); });
  }
  menu.exec(event->globalPos());
}

void DialogWidget::keyPressEvent(QKeyEvent* event) {
  if (child_) {
    // A page does not end anything: its keys go on to the main window.
    event->ignore();
    return;
  }
  // Enter ends the modal run when no push button has the focus; Esc always.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      qobject_cast<QPushButton*>(focusWidget()) == nullptr) {
    // Enter accepts here only when the dialog has no default button; otherwise QDialog's handling
    // below takes the key.
    bool has_default = false;
    for (QPushButton* button : findChildren<QPushButton*>()) has_default |= button->isDefault();
    if (!has_default) {
      accept();
      return;
    }
  }
  QDialog::keyPressEvent(event);
}

void DialogWidget::SetIcon(int icon_resource) {
  // Only IDR_MAINFRAME sets an icon; other resources are ignored.
  if (icon_resource == IDR_MAINFRAME) setWindowIcon(ProgramIcon());
}

bool DialogWidget::CreateChildDialog(CDialog& page, int parent_id) {
  const DialogTemplate* tmpl = FindDialogTemplate(page.GetTemplateId());
  // parent_id 0 places the page in the dialog itself; any other id places it in that control,
  // which must be numbered.
  QWidget* parent = parent_id == 0 ? this : Control(parent_id);
  if (tmpl == nullptr || parent == nullptr) return false;
  auto* widget = new DialogWidget(page, *tmpl, parent, true);
  widget->setFont(font());
  // The page's OnInitDialog runs after its widget and controls exist.
  page.OnInitDialog();
  return true;
}

// ---- window system -------------------------------------------------------------

int QtWindowSystem::DoModal(CDialog& dlg) {
  const DialogTemplate* tmpl = FindDialogTemplate(dlg.GetTemplateId());
  if (tmpl == nullptr) return -1;
  // A dialog opened during another modal run is owned by that run's window.
  QWidget* owner = QApplication::activeModalWidget();
  auto* widget = new DialogWidget(dlg, *tmpl, owner, false);
  // Only the outermost modal run sets main_widget_, so nested dialogs leave it unchanged.
  const bool is_main = main_widget_ == nullptr;
  if (is_main) main_widget_ = widget;
  dlg.OnInitDialog();
  // exec blocks until accept or reject and returns QDialog::Accepted (1) or Rejected (0).
  const int result = widget->exec();
  // Destroying the window runs the dialog's OnDestroy, then its pages'.
  delete widget;
  if (is_main) main_widget_ = nullptr;
  return result;
}

void QtWindowSystem::MessageBox(const std::string& text, const std::string& caption) {
  QMessageBox box(QMessageBox::NoIcon, Q(caption), Q(text), QMessageBox::Ok,
                  QApplication::activeModalWidget());
  box.setObjectName(QStringLiteral("messageBox"));
  box.exec();
}

std::string QtWindowSystem::AppName() const {
  return QCoreApplication::applicationName().toStdString();
}

void QtWindowSystem::SetRegistryKey(const std::string& key) {
  // The key is stored as the application's organization name.
  QCoreApplication::setOrganizationName(Q(key));
}

void QtWindowSystem::PostToUiThread(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  // The task is queued to the application object and runs later from its event loop. Without an
  // application object, it is dropped.
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

LocalTime QtWindowSystem::GetLocalTime() const {
  const QTime now = QTime::currentTime();
  // Only the time of day is returned, to the millisecond.
  return {now.hour(), now.minute(), now.second(), now.msec()};
}

}  // namespace norbeck_ui::qt

namespace norbeck_ui::qt {
QTabBar* TabControl::Bar() const { return bar_; }
}  // namespace norbeck_ui::qt
