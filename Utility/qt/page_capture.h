// Screenshots of the three pages, for the demo without a display and for the
// layout test: drives a running main window through its tabs the way an
// operator would, waits for each page's refresh, and saves each page.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include "qt_front_end.h"

namespace norbeck_ui::qt {

struct CaptureOptions {
  QString out_dir;          // page1.png ... page3.png and page1.txt ... page3.txt
  int expected_events = 0;  // wait (at most event_wait_ms) for this many event lines
  int event_wait_ms = 5000;
  int refresh_wait_ms = 20000;
  int window_wait_ms = 30000;
  // Called once the main window is open and its first refresh has ended
  // (the demo script sends its events then).
  std::function<void()> on_window_ready;
};

struct CaptureResult {
  bool ok = false;  // every page saved
  QString error;
  int events_seen = 0;
  // "caption<TAB>text" of each message box the utility showed (answered
  // with OK, as an operator would; also written to messagebox.txt and
  // messagebox.png in out_dir).
  QStringList message_boxes;
};

// Arms the driver.  It answers any message box the utility shows before or
// while its main window runs, then runs inside the main window's modal run
// and closes the window when done.  When the main window does not appear
// within window_wait_ms the capture fails, and the window is closed as soon
// as it appears.
void ArmPageCapture(QtWindowSystem& window_system, const CaptureOptions& options,
                    CaptureResult* result);

// Text description of a page: one line per control that has a number,
// "id<TAB>x,y,w,h<TAB>text" (pixels, in the main window's coordinates).
QString DescribePage(DialogWidget* page, QWidget* main_window);

}  // namespace norbeck_ui::qt
