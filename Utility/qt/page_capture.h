// Screenshots of the three pages, for the demo without a display and for the
// layout test: drives a running main window through its tabs the way an
// operator would, waits for each page's refresh, and saves each page.
#pragma once

#include <QString>

#include <functional>

#include "qt_front_end.h"

namespace norbeck_ui::qt {

struct CaptureOptions {
  QString out_dir;          // page1.png ... page3.png and page1.txt ... page3.txt
  int expected_events = 0;  // wait (at most event_wait_ms) for this many event lines
  int event_wait_ms = 5000;
  int refresh_wait_ms = 20000;
  // Called once the main window is open and its first refresh has ended
  // (the demo script sends its events then).
  std::function<void()> on_window_ready;
};

struct CaptureResult {
  bool ok = false;
  QString error;
  int events_seen = 0;
};

// Arms the driver; it runs inside the next modal run of the main window and
// closes the window when done.
void ArmPageCapture(QtWindowSystem& window_system, const CaptureOptions& options,
                    CaptureResult* result);

// Text description of a page: one line per control that has a number,
// "id<TAB>x,y,w,h<TAB>text" (pixels, in the main window's coordinates).
QString DescribePage(DialogWidget* page, QWidget* main_window);

}  // namespace norbeck_ui::qt
