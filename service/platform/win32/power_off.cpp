// The power-off on Windows: InitiateShutdownW with the planned power reason,
// after enabling SeShutdownPrivilege in the service's own token.
#include <windows.h>

#include "event_log.h"
#include "power_off.h"

namespace norbeckd {
namespace {

constexpr DWORD kFlags = SHUTDOWN_POWEROFF | SHUTDOWN_FORCE_OTHERS | SHUTDOWN_FORCE_SELF;
// Power (major), environment (minor: the vehicle's supply), planned.
constexpr DWORD kReason =
    SHTDN_REASON_MAJOR_POWER | SHTDN_REASON_MINOR_ENVIRONMENT | SHTDN_REASON_FLAG_PLANNED;

std::string message_of(const PowerOffRequest& request) {
  return "norbeckd: " + request.reason + " (MCU code " +
         (request.code >= 0 ? std::to_string(request.code) : std::string("none")) + ")";
}

DWORD grace_seconds(const PowerOffRequest& request) {
  const auto s = request.grace.count();
  if (s <= 0) return 0;
  // InitiateShutdownW takes at most MAX_SHUTDOWN_TIMEOUT (10 years); the
  // service never asks for more than minutes.
  return s > 3600 ? 3600 : static_cast<DWORD>(s);
}

bool enable_shutdown_privilege(std::string& error) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    error = "cannot open the service's token: " + win32::error_text(::GetLastError());
    return false;
  }
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool ok = ::LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid) != FALSE;
  // AdjustTokenPrivileges succeeds without the privilege: ERROR_NOT_ALL_ASSIGNED says so.
  ok = ok && ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) != FALSE &&
       ::GetLastError() == ERROR_SUCCESS;
  if (!ok) {
    error = "cannot enable SeShutdownPrivilege: " + win32::error_text(::GetLastError()) +
            " (the service's account must hold it; LocalSystem does)";
  }
  ::CloseHandle(token);
  return ok;
}

}  // namespace

bool platform_power_off_available() { return true; }

std::string platform_power_off_text(const PowerOffRequest& request) {
  return "InitiateShutdownW(power off, force others and self, reason power/environment planned, "
         "grace " +
         std::to_string(grace_seconds(request)) + " s, message \"" + message_of(request) + "\")";
}

bool platform_power_off(const PowerOffRequest& request, std::string& error) {
  if (!enable_shutdown_privilege(error)) return false;
  std::wstring message = win32::widen(message_of(request));
  const DWORD rc =
      ::InitiateShutdownW(nullptr, message.data(), grace_seconds(request), kFlags, kReason);
  if (rc != ERROR_SUCCESS) {
    error = "InitiateShutdownW failed: " + win32::error_text(rc);
    return false;
  }
  return true;
}

}  // namespace norbeckd
