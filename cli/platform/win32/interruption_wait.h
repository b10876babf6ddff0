// What a wait on Windows watches for an interruption (platform/win32 only).
#pragma once

#include <windows.h>

namespace norbeck::cli {

// A manual-reset event, signalled once Ctrl-C, Ctrl-Break or closing the
// console came after wake_on_interruption(); nullptr when none could be
// made.
HANDLE interruption_event();

}  // namespace norbeck::cli
