// norbeck-utility-capture: opens the utility's main window, waits for each
// page's refresh, saves a screenshot of each page and closes again.  Used by
// scripts/run-demo.sh when there is no display, and by the layout test.
//
//   norbeck-utility-capture --out DIR [--port DEVICE] [--events N]
//
// With --events N it prints "ready" on standard output once the window is
// open and its system page filled, then waits (at most 5 s) until N event
// lines have arrived before it takes the event log page.
#include <QApplication>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Norbeck_UtilityApp.h"
#include "device.h"
#include "page_capture.h"

int main(int argc, char** argv) {
  norbeck_ui::qt::CaptureOptions options;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--out") == 0 && has_value) {
      options.out_dir = QString::fromLocal8Bit(argv[++i]);
    } else if (std::strcmp(argv[i], "--port") == 0 && has_value) {
      setenv("NORBECK_PORT", argv[++i], 1);
    } else if (std::strcmp(argv[i], "--events") == 0 && has_value) {
      options.expected_events = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s --out DIR [--port DEVICE] [--events N]\n", argv[0]);
      return 2;
    }
  }
  if (options.out_dir.isEmpty()) {
    std::fprintf(stderr, "usage: %s --out DIR [--port DEVICE] [--events N]\n", argv[0]);
    return 2;
  }
  if (options.expected_events > 0) {
    options.on_window_ready = [] {
      std::printf("ready\n");
      std::fflush(stdout);
    };
  }

  int qt_argc = 1;
  QApplication qt_app(qt_argc, argv);
  QApplication::setApplicationName(QStringLiteral("Norbeck_Utility"));
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  norbeck_ui::qt::QtWindowSystem window_system;
  std::unique_ptr<norbeck_ui::IDevice> device = norbeck_ui::MakeLibraryDevice();
  norbeck_ui::CNorbeck_UtilityApp application(window_system, *device);
  norbeck_ui::qt::CaptureResult result;
  norbeck_ui::qt::ArmPageCapture(window_system, options, &result);
  application.InitInstance();
  if (!result.ok) {
    std::fprintf(stderr, "capture failed: %s\n", result.error.toLocal8Bit().constData());
    return 1;
  }
  std::fprintf(stderr, "saved page1.png, page2.png, page3.png in %s (%d event lines)\n",
               options.out_dir.toLocal8Bit().constData(), result.events_seen);
  return 0;
}
