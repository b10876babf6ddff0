// norbeck-utility-capture: opens the utility's main window, waits for each
// page's refresh, saves a screenshot of each page and closes again.  Used by
// scripts/run-demo.sh when there is no display, and by the layout test.
//
//   norbeck-utility-capture --out DIR [--port DEVICE] [--events N]
//
// With --events N it prints "ready" on standard output once the window is
// open and its system page filled, then waits (at most 5 s) until N event
// lines have arrived before it takes the event log page.
//
// A message box the utility shows ("Connect to device failed!!!") is
// answered with OK, and its caption and text are kept in messagebox.txt
// (its picture in messagebox.png).
//
// Exit codes: 0 every page saved (and every awaited event line came);
// 1 the capture failed; 2 usage; 3 the pages were saved, but the utility
// showed a message box; 4 the pages were saved, but fewer than N event lines
// came.
#include <QApplication>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Norbeck_UtilityApp.h"
#include "device.h"
#include "page_capture.h"

namespace {

const char* const kUsage =
    "usage: norbeck-utility-capture --out DIR [--port DEVICE] [--events N]\n"
    "\n"
    "Opens the utility's main window, saves page1.png ... page3.png (and their\n"
    "texts) in DIR and closes it.  --events N: print \"ready\" when the window is\n"
    "up, then wait at most 5 s for N event lines before the event log page.\n"
    "\n"
    "Exit codes: 0 every page saved (and every awaited event line came); 1 the\n"
    "capture failed; 2 usage; 3 the pages were saved, but the utility showed a\n"
    "message box (messagebox.txt); 4 the pages were saved, but fewer than N\n"
    "event lines came.\n";

int usage_error(const char* what) {
  std::fprintf(stderr, "norbeck-utility-capture: %s\n\n%s", what, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  norbeck_ui::qt::CaptureOptions options;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--out") == 0 && has_value) {
      options.out_dir = QString::fromLocal8Bit(argv[++i]);
    } else if (std::strcmp(argv[i], "--port") == 0 && has_value) {
      setenv("NORBECK_PORT", argv[++i], 1);
    } else if (std::strcmp(argv[i], "--events") == 0 && has_value) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || n < 0 || n > 1000) {
        return usage_error("--events takes a number from 0 to 1000");
      }
      options.expected_events = static_cast<int>(n);
    } else {
      std::string what = std::string("unknown or incomplete argument '") + argv[i] + "'";
      return usage_error(what.c_str());
    }
  }
  if (options.out_dir.isEmpty()) return usage_error("--out DIR is required");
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
  for (const QString& box : result.message_boxes) {
    std::fprintf(
        stderr, "the utility showed a message box (answered OK): %s\n",
        QString(box).replace(QLatin1Char('\t'), QStringLiteral(": ")).toLocal8Bit().constData());
  }
  if (!result.ok) {
    std::fprintf(stderr, "capture failed: %s\n", result.error.toLocal8Bit().constData());
    return 1;
  }
  std::fprintf(stderr, "saved page1.png, page2.png, page3.png in %s (%d event lines)\n",
               options.out_dir.toLocal8Bit().constData(), result.events_seen);
  if (!result.message_boxes.isEmpty()) return 3;
  if (result.events_seen < options.expected_events) {
    std::fprintf(stderr, "only %d of the %d awaited event lines came within %d ms\n",
                 result.events_seen, options.expected_events, options.event_wait_ms);
    return 4;
  }
  return 0;
}
