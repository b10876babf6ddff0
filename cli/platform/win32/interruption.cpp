// Ctrl-C, Ctrl-Break and closing the console on Windows: the console calls
// the handler in a thread of its own, so it can set an event or end the
// process directly.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "exit_codes.h"
#include "interruption.h"
#include "interruption_wait.h"

namespace norbeck::cli {
namespace {

HANDLE g_event = nullptr;
std::atomic<bool> g_wake_only{false};
const char* g_text = "norbeckctl: interrupted\n";
DWORD g_text_handle = STD_ERROR_HANDLE;

BOOL WINAPI on_console_event(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT) return FALSE;
  if (g_wake_only.load()) {
    if (g_event != nullptr) ::SetEvent(g_event);
    return TRUE;
  }
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(g_text_handle), g_text, static_cast<DWORD>(std::strlen(g_text)),
              &written, nullptr);
  std::_Exit(kExitInterrupted);
}

}  // namespace

void install_interruption_handlers(bool json) {
  g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (json) {
    g_text =
        "{\"ok\":false,\"error\":{\"code\":\"interrupted\",\"exit\":130,"
        "\"message\":\"interrupted\"}}\n";
    g_text_handle = STD_OUTPUT_HANDLE;
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wake_on_interruption() { g_wake_only.store(true); }

HANDLE interruption_event() { return g_event; }

}  // namespace norbeck::cli
