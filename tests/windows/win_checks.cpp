/*
 * Reports on the running test process itself: Wine detection by an ntdll export, this process's
 * thread ids from a Toolhelp snapshot, each thread's priority, the count of time-critical threads,
 * total CPU time and the executable's path.
 */
#include "win_checks.h"

#include <tlhelp32.h>

namespace norbeck::wintest {

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<DWORD> thread_ids() {
  std::vector<DWORD> ids;
  const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  const DWORD self = ::GetCurrentProcessId();
  // The snapshot lists threads of every process, so only those this process owns are kept.
  for (BOOL more = ::Thread32First(snap, &e); more; more = ::Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == self) ids.push_back(e.th32ThreadID);
  }
  ::CloseHandle(snap);
  return ids;
}

int thread_priority(DWORD id) {
  const HANDLE t = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
  if (t == nullptr) return THREAD_PRIORITY_ERROR_RETURN;
  const int p = ::GetThreadPriority(t);
  ::CloseHandle(t);
  return p;
}

int time_critical_threads() {
  int n = 0;
  // A thread that exited before it could be opened yields THREAD_PRIORITY_ERROR_RETURN and is not
  // counted.
  for (const DWORD id : thread_ids()) n += thread_priority(id) == THREAD_PRIORITY_TIME_CRITICAL;
  return n;
}

double process_cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto secs = [](const FILETIME& f) {
    // FILETIME counts 100 ns units: 25,000,000 units give 2.5 seconds.
    return ((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
  };
  return secs(kernel) + secs(user);
}

std::string this_program() {
  char path[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A result of MAX_PATH means the path was cut short, so an empty string is returned instead.
  return std::string(path, n < MAX_PATH ? n : 0);
}

}  // namespace norbeck::wintest
