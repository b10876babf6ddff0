/*
 * Takes the capture tool's screenshots: a self-deleting driver polls from whichever event loop is
 * running, answers and records message boxes, waits for the main window and each page's refresh,
 * then switches tabs and saves each page as a picture and a text description. ArmPageCapture only
 * queues the first poll, so it must be called before the main window's modal loop starts. Results
 * go into a CaptureResult owned by the caller, which must outlive the driver.
 */
#include "page_capture.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include "Norbeck_UtilityDlg.h"
#include "resource.h"

namespace norbeck_ui::qt {
namespace {

// Runs the event loop until `done` holds or the time is up.
bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  // done is checked before each wait, so a condition that already holds returns true even with a
  // zero timeout; each round lets events run for up to 10 ms and then sleeps 5 ms.
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  return true;
}

QPixmap Grab(QWidget* window) {
  // On a real X server (Xvfb too) take the pixels from the screen.
  QWindow* handle = window->windowHandle();
  // On xcb the pixels are taken from the screen; on other platforms, or while the window has no
  // native handle or screen, the widget paints itself into the pixmap.
  if (QGuiApplication::platformName() == QLatin1String("xcb") && handle != nullptr &&
      handle->screen() != nullptr) {
    return handle->screen()->grabWindow(window->winId());
  }
  return window->grab();
}

bool SavePage(QWidget* main_window, DialogWidget* page, const QString& dir, int number,
              QString* error) {
  // Events are processed, the window is repainted, and events are processed again, so a tab
  // switched just before is laid out and painted before the grab.
  QApplication::processEvents();
  main_window->repaint();
  QApplication::processEvents();
  const QPixmap pixmap = Grab(main_window);
  const QString png = QDir(dir).filePath(QStringLiteral("page%1.png").arg(number));
  if (!pixmap.save(png)) {
    *error = QStringLiteral("cannot write %1").arg(png);
    return false;
  }
  QFile text(QDir(dir).filePath(QStringLiteral("page%1.txt").arg(number)));
  if (!text.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    *error = QStringLiteral("cannot write %1").arg(text.fileName());
    return false;
  }
  text.write(DescribePage(page, main_window).toUtf8());
  return true;
}

}  // namespace

// Writes one line per template control that has a widget, in template order: the number, a tab,
// x,y,width,height relative to the main window, a tab, then the text, for example
// "1001\t12,40,80,14\t5.1". List boxes give their items joined by " | " instead of their text.
QString DescribePage(DialogWidget* page, QWidget* main_window) {
  QString out;
  QTextStream stream(&out);
  const DialogTemplate& tmpl = page->Template();
  for (std::size_t i = 0; i < tmpl.control_count; ++i) {
    const int id = tmpl.controls[i].id;
    QWidget* w = page->Control(id);
    if (w == nullptr) continue;
    const QRect r(w->mapTo(main_window, QPoint(0, 0)), w->size());
    QString text = QString::fromStdString(page->GetDlgItemText(id));
    if (auto* list = qobject_cast<QListWidget*>(w)) {
      QStringList lines;
      for (int n = 0; n < list->count(); ++n) lines << list->item(n)->text();
      text = lines.join(QStringLiteral(" | "));
    }
    stream << id << '\t' << r.x() << ',' << r.y() << ',' << r.width() << ',' << r.height() << '\t'
           << text << '\n';
  }
  return out;
}

namespace {

// Drives one capture: answers message boxes, waits for the main window, then
// takes the pages.  Polls from the event loop that runs at the time (a
// message box's or the main window's); deletes itself when done.
class CaptureDriver {
 public:
  CaptureDriver(QtWindowSystem& window_system, const CaptureOptions& options, CaptureResult* result)
      : window_system_(window_system), options_(options), result_(result) {
    clock_.start();
  }
  void Schedule(int ms) {
    QTimer::singleShot(ms, [this] { Poll(); });
  }

 private:
  void Poll() {
    // A modal message box runs its own event loop, so it is checked first; once it is answered,
    // the next poll is queued at once.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      AnswerMessageBox(box);
      Schedule(0);
      return;
    }
    DialogWidget* main_window = window_system_.MainWidget();
    const bool shown = main_window != nullptr && main_window->isVisible();
    // The main window appeared after the wait was given up: the failure is already recorded, so
    // the window is only closed.
    if (shown && abandoned_) {
      main_window->reject();
      delete this;
      return;
    }
    if (shown) {
      Capture(main_window, options_, result_);
      delete this;
      return;
    }
    // Giving up does not stop the polling, so a window that appears late is still closed and not
    // left running.
    if (!abandoned_ && clock_.elapsed() > options_.window_wait_ms) {
      abandoned_ = true;
      result_->ok = false;
      result_->error = QStringLiteral("the main window did not appear within %1 ms")
                           .arg(options_.window_wait_ms);
    }
    Schedule(20);
  }

  // Records the box (text and picture) and presses its OK button.
  void AnswerMessageBox(QMessageBox* box) {
    QDir().mkpath(options_.out_dir);
    const QString entry = box->windowTitle() + QLatin1Char('\t') + box->text();
    result_->message_boxes << entry;
    QFile text(QDir(options_.out_dir).filePath(QStringLiteral("messagebox.txt")));
    if (text.open(QIODevice::WriteOnly | QIODevice::Append)) text.write((entry + "\n").toUtf8());
    // Waits up to 2 s for the box to show, and grabs it even if it never does.
    WaitFor([&] { return box->isVisible(); }, 2000);
    QApplication::processEvents();
    Grab(box).save(QDir(options_.out_dir).filePath(QStringLiteral("messagebox.png")));
    box->done(QMessageBox::Ok);
  }

  static void Capture(DialogWidget* main_window, const CaptureOptions& options,
                      CaptureResult* result) {
    auto& dlg = static_cast<CNorbeck_UtilityDlg&>(main_window->Logic());
    auto* tabs = main_window->findChild<TabControl*>(QStringLiteral("ctl%1").arg(IDC_TAB_MAIN));
    auto* page1 =
        main_window->findChild<DialogWidget*>(QStringLiteral("dlg%1").arg(IDD_DIALOG_CONFIG1));
    auto* page2 =
        main_window->findChild<DialogWidget*>(QStringLiteral("dlg%1").arg(IDD_DIALOG_CONFIG2));
    auto* page3 =
        main_window->findChild<DialogWidget*>(QStringLiteral("dlg%1").arg(IDD_DIALOG_CONFIG3));
    QDir().mkpath(options.out_dir);
    auto finish = [&](bool ok, const QString& error) {
      result->ok = ok;
      result->error = error;
      main_window->accept();
    };
    if (!WaitFor([&] { return main_window->isVisible(); }, 5000))
      return finish(false, "window not shown");
    // Progress is read from the page's step counter; if the counter has not reached the threshold
    // within refresh_wait_ms, the capture ends as failed and the window is closed.
    if (!WaitFor([&] { return dlg.SystemTab().m_nRefreshStep >= 10; }, options.refresh_wait_ms)) {
      return finish(false, QStringLiteral("system page refresh did not end"));
    }
    if (options.on_window_ready) options.on_window_ready();
    QString error;
    if (!SavePage(main_window, page1, options.out_dir, 1, &error)) return finish(false, error);

    // The power page's refresh is awaited only after its tab has been chosen.
    tabs->Bar()->setCurrentIndex(1);  // as a click on "Config 2"
    if (!WaitFor([&] { return dlg.PowerTab().m_nRefreshStep >= 5; }, options.refresh_wait_ms)) {
      return finish(false, QStringLiteral("power page refresh did not end"));
    }
    if (!SavePage(main_window, page2, options.out_dir, 2, &error)) return finish(false, error);

    auto lines = [&] {
      return page3->ListBoxGetCount(IDC_LIST_SHUTDOWN) + page3->ListBoxGetCount(IDC_LIST_ALARM);
    };
    // Event lines are counted before the event log tab is shown; when no lines are awaited, there
    // is no wait.
    if (options.expected_events > 0)
      WaitFor([&] { return lines() >= options.expected_events; }, options.event_wait_ms);
    result->events_seen = lines();
    tabs->Bar()->setCurrentIndex(2);  // as a click on "Config 3"
    if (!SavePage(main_window, page3, options.out_dir, 3, &error)) return finish(false, error);
    // Returns to the first tab before finish accepts the main window.
    tabs->Bar()->setCurrentIndex(0);
    finish(true, QString());
  }

  QtWindowSystem& window_system_;
  const CaptureOptions options_;
  CaptureResult* const result_;
  QElapsedTimer clock_;
  bool abandoned_ = false;
};

}  // namespace

// The driver deletes itself when it finishes; its first poll runs once an event loop runs.
void ArmPageCapture(QtWindowSystem& window_system, const CaptureOptions& options,
                    CaptureResult* result) {
  (new CaptureDriver(window_system, options, result))->Schedule(0);
}

}  // namespace norbeck_ui::qt
