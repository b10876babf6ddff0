// Norbeck_Utility: shows and changes the settings of the power-management MCU.
#include <QApplication>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Norbeck_UtilityApp.h"
#include "device.h"
#include "qt_front_end.h"

namespace {

void Usage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "Usage: %s [--port DEVICE]\n"
               "\n"
               "Shows and changes the settings of the power-management MCU.\n"
               "\n"
               "  --port DEVICE  serial device of the MCU for this run (sets NORBECK_PORT);\n"
               "                 without it the library opens $NORBECK_PORT, or /dev/ttyS4\n"
               "  --help         print this text and exit\n",
               program);
}

}  // namespace

// Options are read in two passes: the first answers --help before anything else, and the second
// sets NORBECK_PORT from --port DEVICE or --port=DEVICE and rejects everything else with exit code
// 2.
int main(int argc, char** argv) {
  // Our own options first, so that --help works without a display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout, argv[0]);
      return 0;
    }
  }
  // --port may appear more than once; setenv overwrites, so the last one wins.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "%s: --port needs a device\n", argv[0]);
        return 2;
      }
      setenv("NORBECK_PORT", argv[++i], 1);
    } else if (std::strncmp(argv[i], "--port=", 7) == 0 && argv[i][7] != '\0') {
      setenv("NORBECK_PORT", argv[i] + 7, 1);
    } else {
      std::fprintf(stderr, "%s: unknown argument '%s'\n\n", argv[0], argv[i]);
      Usage(stderr, argv[0]);
      return 2;
    }
  }

  // Qt sees only the program name, so no argument reaches its own option parsing; qt_argc lives
  // until main returns, which QApplication needs.
  int qt_argc = 1;
  QApplication qt_app(qt_argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  norbeck_ui::qt::QtWindowSystem window_system;
  std::unique_ptr<norbeck_ui::IDevice> device = norbeck_ui::MakeLibraryDevice();
  norbeck_ui::CNorbeck_UtilityApp application(window_system, *device);
  application.InitInstance();
  // The exit code is 0 whatever InitInstance did.
  return 0;
}
