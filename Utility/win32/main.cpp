// Norbeck_Utility.exe: shows and changes the settings of the power-management
// MCU through Norbeck.dll.  The program takes no command line; only a test
// aid is recognised:
//
//   Norbeck_Utility.exe --capture DIR [--events N]
//
// runs normally, then saves each page's screenshot and texts into DIR and
// closes (see page_capture.h); with --events N it waits (at most 10 s) for N
// event lines before it saves the event log page.  The exit code is 0 when
// every page was saved, 1 otherwise.  Any other argument is ignored.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <cwchar>
#include <memory>
#include <optional>

#include "Norbeck_UtilityApp.h"
#include "device.h"
#include "page_capture.h"
#include "win32_front_end.h"

namespace {

std::optional<norbeck_ui::win32::CaptureOptions> ParseCapture() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return std::nullopt;
  std::optional<norbeck_ui::win32::CaptureOptions> options;
  int events = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wcscmp(argv[i], L"--capture") == 0 && argv[i + 1][0] != L'\0') {
      options.emplace();
      options->out_dir = argv[++i];
    } else if (std::wcscmp(argv[i], L"--events") == 0) {
      events = _wtoi(argv[++i]);
    }
  }
  LocalFree(argv);
  if (options) options->expected_events = events > 0 ? events : 0;
  return options;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // The common control classes (the tab control among them) first.
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(&controls);

  const auto capture_options = ParseCapture();

  norbeck_ui::win32::Win32WindowSystem window_system(instance);
  std::unique_ptr<norbeck_ui::IDevice> device = norbeck_ui::MakeLibraryDevice();
  std::unique_ptr<norbeck_ui::win32::PageCapture> capture;
  if (capture_options)
    capture = std::make_unique<norbeck_ui::win32::PageCapture>(window_system, *capture_options);

  norbeck_ui::CNorbeck_UtilityApp application(window_system, *device);
  application.InitInstance();
  return capture != nullptr && !capture->Finish() ? 1 : 0;
}
