// norbeckd.exe --install and --uninstall: the service, its Event Log source,
// the local group "Norbeck Users" and %ProgramData%\Norbeck.  Both need an
// administrator (an elevated token), both can run any number of times, and
// both say each thing they did or found on `out`, and why they stopped on
// `err`.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace norbeckd::win32 {

struct InstallNames {
  std::wstring service = L"norbeckd";
  std::wstring display = L"Norbeck power-management service";
  std::wstring description =
      L"Shares the power-management MCU's line with programs and shuts the computer down cleanly "
      L"when the MCU says so.";
  std::wstring event_source = L"norbeckd";
  std::wstring group = L"Norbeck Users";
  std::wstring group_comment =
      L"May use the Norbeck power-management service's pipe and read its status";
  // Empty: this program (GetModuleFileNameW); the service runs it without
  // arguments.
  std::wstring program;
  // Empty: %ProgramData%\Norbeck.
  std::wstring data_root;
  // Where install records what it created (for uninstall), under HKLM.
  std::wstring record_key = L"SOFTWARE\\Norbeck\\norbeckd\\Install";
};

// The settings install gives the service.
constexpr unsigned long kPreshutdownTimeoutMs = 20000;
constexpr unsigned long kRestartDelaysMs[] = {5000, 10000, 30000};
constexpr unsigned long kFailureResetSeconds = 86400;
// How long uninstall waits for a running service to stop.
constexpr unsigned long kUninstallStopWaitMs = 60000;

// The subfolders of the data root, in creation order.
std::vector<std::wstring> data_folders();

// The security descriptor (SDDL) of a folder install creates: "" for the
// data root, else the subfolder's name; users_sid the group's SID ("" to
// leave the group out).  Owner Administrators, protected DACL: SYSTEM and
// Administrators full control; the group reads the root (and the files in
// it: norbeckd.conf) and norbeckd.conf.d.
std::wstring data_folder_sddl(const std::wstring& folder_name, const std::wstring& users_sid);

// Whether this process's token is a member of the local Administrators
// group with the group enabled (elevated; CheckTokenMembership).
bool is_elevated_administrator();

// 0 done (or nothing to do), 1 failed (said on err).
int install_service(const InstallNames& names, std::FILE* out, std::FILE* err);
int uninstall_service(const InstallNames& names, std::FILE* out, std::FILE* err);

}  // namespace norbeckd::win32
