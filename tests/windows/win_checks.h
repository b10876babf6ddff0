// What a Windows test looks at from outside the library: its threads, their
// priorities, the process's CPU time, and whether Wine runs it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace norbeck::wintest {

// True under Wine, which differs from Windows in a few documented ways.
bool under_wine();

// The ids of this process's threads.
std::vector<DWORD> thread_ids();
// How many of them run at THREAD_PRIORITY_TIME_CRITICAL (the receiver).
int time_critical_threads();
// Priority of the thread with that id, or THREAD_PRIORITY_ERROR_RETURN.
int thread_priority(DWORD id);
// User plus kernel time of this process so far.
double process_cpu_seconds();
// The path of this program's file.
std::string this_program();

}  // namespace norbeck::wintest
