/*
 * Handles SIGINT and SIGTERM in one of two ways. Normally the handler prints an interruption line
 * and exits with kExitInterrupted. After wake_on_interruption, it only writes a byte to a pipe
 * whose read end interruption_fd gives to waiting loops. install_interruption_handlers creates
 * that pipe and, in JSON mode, switches the text to a JSON error on standard output.
 */
#include "interruption.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "exit_codes.h"
#include "interruption_wait.h"

namespace norbeck::cli {
namespace {

// The handler can reach nothing but these: norbeckctl's only mutable
// globals besides the event queue the library's callbacks fill.
int g_pipe[2] = {-1, -1};
// sig_atomic_t and volatile, so the handler sees the value set by wake_on_interruption.
volatile sig_atomic_t g_wake_only = 0;
const char* g_text = "norbeckctl: interrupted\n";
int g_text_fd = STDERR_FILENO;

extern "C" void on_signal(int) {
  if (g_wake_only != 0) {
    const char b = 1;
    (void)!::write(g_pipe[1], &b, 1);
    return;
  }
  (void)!::write(g_text_fd, g_text, std::strlen(g_text));
  ::_exit(kExitInterrupted);
}

}  // namespace

void install_interruption_handlers(bool json) {
  // Non-blocking, so a full pipe never stalls the handler; on failure both ends are set to -1.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  if (json) {
    g_text =
        "{\"ok\":false,\"error\":{\"code\":\"interrupted\",\"exit\":130,"
        "\"message\":\"interrupted\"}}\n";
    g_text_fd = STDOUT_FILENO;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void wake_on_interruption() { g_wake_only = 1; }

int interruption_fd() { return g_pipe[0]; }

}  // namespace norbeck::cli
