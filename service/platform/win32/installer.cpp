/*
 * Installs and uninstalls norbeckd as a Windows service, run from an elevated prompt; each step is
 * printed to out, and each failure to err with exit status 1. install_service creates the local
 * group first, because the folder permissions name its SID, then the data root and its subfolders
 * with fixed security descriptors, checking any that already exist for links, owners and write
 * access; then it registers the Event Log source and creates or updates the service entry. Each
 * group or folder it creates is recorded under HKLM right away, so uninstall_service, after
 * stopping and deleting the service and its event source, removes only what that record lists.
 */
#include "installer.h"

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>

#include "event_log.h"

namespace norbeckd::win32 {
namespace {

// Every message begins with the program's name, as on Linux.
void say(std::FILE* f, const std::string& text) {
  // Flushed at once, so messages on out and err show up in the order they were said.
  std::fprintf(f, "norbeckd: %s\n", text.c_str());
  std::fflush(f);
}

// Owns one service control manager handle and closes it when it goes; copying is deleted so a
// handle is never closed twice.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

// Frees whatever LocalAlloc'd buffer an API stored in p (security descriptors, SID strings).
struct LocalMem {
  void* p = nullptr;
  ~LocalMem() {
    if (p != nullptr) ::LocalFree(p);
  }
};

std::string u8(const std::wstring& w) { return narrow(w); }

std::wstring this_program() {
  // 32768 UTF-16 units is the longest path Windows allows; GetModuleFileNameW returns 0 on
  // failure, which leaves an empty string that install_service rejects.
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return buffer;
}

bool program_data(std::wstring& path) {
  PWSTR p = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &p))) return false;
  path = p;
  ::CoTaskMemFree(p);
  return !path.empty();
}

std::wstring data_root_of(const InstallNames& names) {
  // A data_root set in names wins; otherwise it is %ProgramData%\Norbeck, or empty when
  // ProgramData cannot be found.
  if (!names.data_root.empty()) return names.data_root;
  std::wstring root;
  if (!program_data(root)) return {};
  return root + L"\\Norbeck";
}

std::wstring program_of(const InstallNames& names) {
  return names.program.empty() ? this_program() : names.program;
}

// ---------------------------------------------------------------------------
// The record of what install created.

struct Record {
  bool created_group = false;
  std::vector<std::wstring> created_folders;
};

// Returns false when the key does not exist, leaving r untouched, so a first install starts from
// an empty record; values that are missing or of the wrong type are skipped.
bool read_record(const InstallNames& names, Record& r) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, names.record_key.c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  DWORD value = 0, size = sizeof value, type = 0;
  if (::RegQueryValueExW(key, L"CreatedGroup", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) == ERROR_SUCCESS &&
      type == REG_DWORD)
    r.created_group = value != 0;
  DWORD bytes = 0;
  // The first query only gets the size; values of 64 KiB or more, or of the wrong type, are
  // ignored.
  if (::RegQueryValueExW(key, L"CreatedFolders", nullptr, &type, nullptr, &bytes) ==
          ERROR_SUCCESS &&
      type == REG_MULTI_SZ && bytes > 0 && bytes < 65536) {
    // Two extra zero characters guarantee the list ends in an empty string even if the stored
    // value lacks its terminators; "a\0b\0\0" yields {"a", "b"}.
    std::wstring multi(bytes / sizeof(wchar_t) + 2, L'\0');
    if (::RegQueryValueExW(key, L"CreatedFolders", nullptr, &type,
                           reinterpret_cast<BYTE*>(multi.data()), &bytes) == ERROR_SUCCESS) {
      const wchar_t* p = multi.c_str();
      // Each string is taken up to its null and the pointer moves past it; the empty string that
      // follows the last entry ends the loop.
      while (*p != L'\0') {
        r.created_folders.emplace_back(p);
        p += r.created_folders.back().size() + 1;
      }
    }
  }
  ::RegCloseKey(key);
  return true;
}

// Writes both values over any earlier ones, so the record always matches r as a whole.
bool write_record(const InstallNames& names, const Record& r, std::string& error) {
  HKEY key = nullptr;
  LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, names.record_key.c_str(), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    error =
        "cannot write HKLM\\" + u8(names.record_key) + ": " + error_text(static_cast<DWORD>(rc));
    return false;
  }
  const DWORD value = r.created_group ? 1 : 0;
  rc = ::RegSetValueExW(key, L"CreatedGroup", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
  std::wstring multi;
  // Each folder is followed by its own null, then one more null closes the list; an empty list is
  // stored as a single null.
  for (const std::wstring& f : r.created_folders) multi += f + L'\0';
  multi += L'\0';
  if (rc == ERROR_SUCCESS)
    rc = ::RegSetValueExW(key, L"CreatedFolders", 0, REG_MULTI_SZ,
                          reinterpret_cast<const BYTE*>(multi.data()),
                          static_cast<DWORD>(multi.size() * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    error =
        "cannot write HKLM\\" + u8(names.record_key) + ": " + error_text(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

// Removes the record key and its parents that are left empty
// (SOFTWARE\Norbeck\norbeckd, SOFTWARE\Norbeck).
void delete_record(const InstallNames& names) {
  // The record key is deleted, then up to two parent levels, each only when it has no subkeys and
  // no values; the walk stops at the first parent that stays or cannot be opened.
  std::wstring key = names.record_key;
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  for (int i = 0; i < 2; ++i) {
    const std::size_t slash = key.rfind(L'\\');
    // No separator, or one at the very start, means there is no parent left to try.
    if (slash == std::wstring::npos || slash == 0) return;
    key.resize(slash);
    // Fails (and keeps it) while it has other subkeys or values.
    HKEY k = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return;
    DWORD subkeys = 0, values = 0;
    const bool empty =
        ::RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                           nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        subkeys == 0 && values == 0;
    ::RegCloseKey(k);
    if (!empty || ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str()) != ERROR_SUCCESS) return;
  }
}

// ---------------------------------------------------------------------------
// The local group.

bool group_sid_text(const std::wstring& group, std::wstring& sid_text, std::string& error) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  wchar_t domain[256];
  DWORD domain_size = 256;
  SID_NAME_USE use = SidTypeUnknown;
  // LookupAccountNameW fills a fixed buffer of the largest SID size, with room for a 256-character
  // domain.
  if (!::LookupAccountNameW(nullptr, group.c_str(), sid, &sid_size, domain, &domain_size, &use)) {
    error = "cannot find the SID of the local group \"" + u8(group) +
            "\": " + error_text(::GetLastError());
    return false;
  }
  LocalMem text;
  // The text form comes from a LocalAlloc'd buffer, which LocalMem frees on every return.
  if (!::ConvertSidToStringSidW(sid, reinterpret_cast<LPWSTR*>(&text.p))) {
    error = "cannot write the SID of \"" + u8(group) + "\": " + error_text(::GetLastError());
    return false;
  }
  sid_text = static_cast<wchar_t*>(text.p);
  return true;
}

// 0 created, 1 existed, -1 failed.
int ensure_group(const InstallNames& names, std::string& error) {
  LOCALGROUP_INFO_1 info{};
  std::wstring name = names.group, comment = names.group_comment;
  info.lgrpi1_name = name.data();
  info.lgrpi1_comment = comment.data();
  // Level 1 adds the group with its comment; the name and comment are copied into local strings
  // because the structure takes non-const pointers.
  const NET_API_STATUS rc = ::NetLocalGroupAdd(nullptr, 1, reinterpret_cast<BYTE*>(&info), nullptr);
  if (rc == NERR_Success) return 0;
  // Both codes mean the name is already taken, and either counts as the group existing.
  if (rc == NERR_GroupExists || rc == ERROR_ALIAS_EXISTS) return 1;
  error = "cannot create the local group \"" + u8(names.group) + "\": " + error_text(rc);
  return -1;
}

// ---------------------------------------------------------------------------
// The folders under %ProgramData%\Norbeck.

const wchar_t* const kSystemAndAdmins = L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Read and list (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
const wchar_t* const kReadExecute = L"0x1200a9";

}  // namespace

// O:BA owner Administrators, G:SY group SYSTEM, D:PAI a protected DACL that inherits nothing from
// the parent, plus full access for SYSTEM and the Administrators on the folder and everything
// below it.
std::wstring data_folder_sddl(const std::wstring& folder_name, const std::wstring& users_sid) {
  std::wstring sddl = L"O:BAG:SYD:PAI";
  sddl += kSystemAndAdmins;
  // Norbeck Users read the configuration: the folder and the files in it
  // (norbeckd.conf), and the drop-ins; nothing else.
  if (users_sid.empty()) return sddl;
  // The root (empty name) grants the users' group read access with OI only, so files directly in
  // it inherit it but subfolders do not; norbeckd.conf.d uses OICI, so files and subfolders below
  // it inherit it too. hooks.d, history and metrics get no access for that group.
  if (folder_name.empty())
    sddl += std::wstring(L"(A;OI;") + kReadExecute + L";;;" + users_sid + L")";
  else if (folder_name == L"norbeckd.conf.d")
    sddl += std::wstring(L"(A;OICI;") + kReadExecute + L";;;" + users_sid + L")";
  return sddl;
}

namespace {

// The account running the installer (an administrator: checked first).
bool is_own_user(PSID sid) {
  HANDLE token = nullptr;
  // False whenever the token cannot be opened or read, so the installer's own account then counts
  // as untrusted.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // The buffer has room for the TOKEN_USER header plus the largest SID.
  BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool ok = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != FALSE;
  ::CloseHandle(token);
  return ok && ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid) != FALSE;
}

// Who may own or write to the service's folders: SYSTEM, the
// Administrators, and the administrator running the installer (a folder
// an elevated administrator made by hand may be owned by that account).
bool trusted_sid(PSID sid) {
  // SYSTEM, the Administrators group, and the account that runs the installer.
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || is_own_user(sid);
}

// An allow ACE carrying any one of these bits counts as write access.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// S-1-5-32-544 is the Administrators group and S-1-5-18 is SYSTEM: the suggested commands hand the
// folder to them and leave only their full control.
std::string fix_for(const std::wstring& path) {
  const std::string p = u8(path);
  return "remove it if nothing in it is needed and run --install again, or give it to the "
         "administrators: icacls \"" +
         p + "\" /setowner *S-1-5-32-544 /T, then icacls \"" + p +
         "\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F";
}

// An existing folder is used as it is when it is a real folder (no link),
// owned by SYSTEM or the Administrators, and only they may write to it.
bool check_existing_folder(const std::wstring& path, std::string& problem) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so the checks below
  // see the link; FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
  HANDLE h =
      ::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    problem = "cannot open " + u8(path) + ": " + error_text(::GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool got = ::GetFileInformationByHandle(h, &info) != FALSE;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMem sd;
  // owner and dacl point into the descriptor that sd frees, so they stay valid until this function
  // returns.
  const DWORD rc = ::GetSecurityInfo(
      h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
      &dacl, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p));
  ::CloseHandle(h);
  // The error comes from GetSecurityInfo when that failed, and from GetLastError when the
  // attribute query did.
  if (!got || rc != ERROR_SUCCESS) {
    problem = "cannot read the owner and permissions of " + u8(path) + ": " +
              error_text(got ? rc : ::GetLastError());
    return false;
  }
  // Checked in this order: link, not a folder, owner, missing DACL, then each ACE; the first
  // problem found is the one reported.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    problem = u8(path) + " is a link (reparse point), which the service does not follow; " +
              fix_for(path);
    return false;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    problem = u8(path) + " is not a folder; remove or rename it and run --install again";
    return false;
  }
  if (owner == nullptr || !trusted_sid(owner)) {
    LocalMem text;
    std::string who = "another account";
    if (owner != nullptr && ::ConvertSidToStringSidW(owner, reinterpret_cast<LPWSTR*>(&text.p)))
      who = narrow(static_cast<wchar_t*>(text.p));
    problem = u8(path) + " exists and is owned by " + who +
              ", not by SYSTEM, the Administrators or you: the service would trust a folder "
              "another account controls; " +
              fix_for(path);
    return false;
  }
  // A null DACL grants everyone full access.
  if (dacl == nullptr) {
    problem = u8(path) + " has no access control list (everyone may write to it); " + fix_for(path);
    return false;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Only allow ACEs that apply to the folder itself are examined; deny ACEs and inherit-only
    // ACEs are skipped.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // CREATOR OWNER is exempt from the check along with the trusted accounts.
    if ((allowed->Mask & kWriteRights) != 0 && !trusted_sid(sid) &&
        !::IsWellKnownSid(sid, WinCreatorOwnerSid)) {
      LocalMem text;
      std::string who = "another account";
      if (::ConvertSidToStringSidW(sid, reinterpret_cast<LPWSTR*>(&text.p)))
        who = narrow(static_cast<wchar_t*>(text.p));
      problem = u8(path) + " may be written by " + who +
                " (not only SYSTEM, the Administrators and you): that account could change what "
                "the service runs; " +
                fix_for(path);
      return false;
    }
  }
  return true;
}

// 0 created, 1 existed and is fine, -1 refused or failed (problem says why).
int ensure_folder(const std::wstring& path, const std::wstring& sddl, std::string& problem) {
  LocalMem sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p), nullptr)) {
    problem = "cannot build the permissions of " + u8(path) + ": " + error_text(::GetLastError());
    return -1;
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd.p;
  // Any error other than the name already existing is a failure; something already there is
  // accepted only if check_existing_folder passes it.
  if (::CreateDirectoryW(path.c_str(), &sa)) return 0;
  const DWORD e = ::GetLastError();
  if (e != ERROR_ALREADY_EXISTS) {
    problem = "cannot create " + u8(path) + ": " + error_text(e);
    return -1;
  }
  return check_existing_folder(path, problem) ? 1 : -1;
}

// ---------------------------------------------------------------------------
// The service's settings.

bool configure_service(SC_HANDLE service, const InstallNames& names, std::FILE* out,
                       std::string& error) {
  // GetLastError is read when fail runs, directly after the failing call.
  const auto fail = [&error](const char* what) {
    error = std::string("cannot set the service's ") + what + ": " + error_text(::GetLastError());
    return false;
  };
  std::wstring description = names.description;
  SERVICE_DESCRIPTIONW d{description.data()};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &d)) return fail("description");

  // Three restart actions, one for each failure within the reset period, with delays taken from
  // kRestartDelaysMs.
  SC_ACTION actions[3];
  for (int i = 0; i < 3; ++i) actions[i] = {SC_ACTION_RESTART, kRestartDelaysMs[i]};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = kFailureResetSeconds;
  fa.cActions = 3;
  fa.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
    return fail("failure actions");
  // A stop with an exit code other than 0 counts as a failure too.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    // Only ERROR_INVALID_LEVEL, the flag not being known, is tolerated: the install goes on with a
    // warning, while any other error stops it.
    if (::GetLastError() != ERROR_INVALID_LEVEL) return fail("failure actions flag");
    // A system without it (Wine) restarts the service only when it ends
    // without reporting STOPPED.
    say(out,
        "warning: this system does not take the failure actions flag: a stop with an exit code "
        "other than 0 does not restart the service here, only a crash does");
  }
  SERVICE_PRESHUTDOWN_INFO pre{kPreshutdownTimeoutMs};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre))
    return fail("preshutdown time-out");
  return true;
}

bool open_scm(SC_HANDLE& scm, DWORD access, std::string& error) {
  scm = ::OpenSCManagerW(nullptr, nullptr, access);
  if (scm != nullptr) return true;
  const DWORD e = ::GetLastError();
  error =
      "cannot open the service control manager: " + error_text(e) +
      (e == ERROR_ACCESS_DENIED ? "; run it from an elevated prompt (Run as administrator)" : "");
  return false;
}

// Installs or updates the service itself; what it did goes to out.
bool install_service_entry(const InstallNames& names, const std::wstring& program, std::FILE* out,
                           std::string& error) {
  SC_HANDLE scm_raw = nullptr;
  // Connect and create rights are enough for both paths: creating the service, or opening the one
  // already there.
  if (!open_scm(scm_raw, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, error)) return false;
  const ScHandle scm(scm_raw);
  // Quoted: the path may have spaces (C:\Program Files\...).
  const std::wstring command = L"\"" + program + L"\"";
  // The account: LocalSystem (nullptr); see docs/windows.md.
  ScHandle service(::CreateServiceW(scm.h, names.service.c_str(), names.display.c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
  // When the service already exists, its type, start mode, command, account (LocalSystem with an
  // empty password) and display name are all set again.
  bool existed = false;
  if (service.h == nullptr) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_SERVICE_EXISTS) {
      error = "cannot create the service " + u8(names.service) + ": " + error_text(e);
      return false;
    }
    existed = true;
    service.h = ::OpenServiceW(scm.h, names.service.c_str(), SERVICE_ALL_ACCESS);
    if (service.h == nullptr ||
        !::ChangeServiceConfigW(service.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                L"LocalSystem", L"", names.display.c_str())) {
      error = "cannot update the existing service " + u8(names.service) + ": " +
              error_text(::GetLastError());
      return false;
    }
  }
  // Description, restart actions and preshutdown time-out are applied to new and existing services
  // alike.
  if (!configure_service(service.h, names, out, error)) return false;
  say(out,
      (existed ? "service " + u8(names.service) +
                     " was installed already; its settings are brought up to date"
               : "service " + u8(names.service) + " installed") +
          ": \"" + u8(names.display) + "\", program " + u8(program) +
          ", automatic start, account LocalSystem, restart on failure after 5 s, 10 s and 30 s "
          "(count reset after a day), preshutdown time-out " +
          std::to_string(kPreshutdownTimeoutMs / 1000) + " s");
  return true;
}

// A source's registry key sits under the Application log's key, named after the source.
std::wstring event_source_key(const InstallNames& names) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + names.event_source;
}

bool install_event_source(const InstallNames& names, const std::wstring& program, std::FILE* out,
                          std::string& error) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, event_source_key(names).c_str(), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, &disposition);
  if (rc == ERROR_SUCCESS) {
    // The program itself serves as the message file; the size covers its terminating null.
    rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(program.c_str()),
                          static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    if (rc == ERROR_SUCCESS)
      rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&types), sizeof types);
    ::RegCloseKey(key);
  }
  if (rc != ERROR_SUCCESS) {
    error = "cannot register the Event Log source " + u8(names.event_source) + ": " +
            error_text(static_cast<DWORD>(rc));
    return false;
  }
  // disposition tells a newly created key apart from one that existed, which only changes the
  // message.
  say(out, std::string("Event Log source ") + u8(names.event_source) + " in the Application log " +
               (disposition == REG_CREATED_NEW_KEY ? "registered"
                                                   : "was registered already; brought up to date") +
               " (messages from " + u8(program) + ")");
  return true;
}

}  // namespace

// Created in this order after the root, so the record lists them after it and uninstall, walking
// it backwards, reaches the root last.
std::vector<std::wstring> data_folders() {
  return {L"norbeckd.conf.d", L"hooks.d", L"history", L"metrics"};
}

bool is_elevated_administrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;
  BOOL member = FALSE;
  // With no token given, the check uses the calling thread's effective token; under UAC an
  // administrator's unelevated token holds the Administrators group as deny-only, so this is true
  // only when elevated.
  return ::CheckTokenMembership(nullptr, sid, &member) && member;
}

int install_service(const InstallNames& names, std::FILE* out, std::FILE* err) {
  const auto fail = [err](const std::string& why) {
    say(err, "cannot install: " + why);
    return 1;
  };
  if (!is_elevated_administrator())
    return fail(
        "--install needs an administrator: run it from an elevated prompt (Run as administrator)");
  const std::wstring program = program_of(names);
  const std::wstring root = data_root_of(names);
  if (program.empty())
    return fail("cannot tell this program's path: " + error_text(::GetLastError()));
  if (root.empty()) return fail("cannot find %ProgramData%");

  std::string error;
  Record record;
  // A missing record leaves an empty Record; its false return is not an error here.
  read_record(names, record);

  // The group first: the folders' permissions name it.
  const int group = ensure_group(names, error);
  if (group < 0) return fail(error);
  // The record is written at once, before any later step can fail, so uninstall can still find the
  // group.
  if (group == 0) {
    record.created_group = true;
    if (!write_record(names, record, error)) return fail(error);
    say(out, "local group \"" + u8(names.group) +
                 "\" created (add the users who may use the service to it)");
  } else {
    say(out, "local group \"" + u8(names.group) + "\" exists; kept as it is");
  }
  // The group's read access is a convenience: without its SID (a system
  // that does not keep local groups, such as Wine) the folders are made
  // without it, and that is said.
  std::wstring users_sid;
  // Failing to get the SID is only a warning; an empty users_sid makes data_folder_sddl leave the
  // group's ACEs out.
  if (!group_sid_text(names.group, users_sid, error)) {
    say(out, "warning: " + error + "; the folders are made without its read access");
    users_sid.clear();
  }

  // The root is paired with an empty name, which data_folder_sddl takes to mean the root folder.
  std::vector<std::pair<std::wstring, std::wstring>> folders = {{root, L""}};
  for (const std::wstring& f : data_folders())
    folders.emplace_back(std::wstring(root).append(L"\\").append(f), f);
  for (const auto& [path, name] : folders) {
    const int made = ensure_folder(path, data_folder_sddl(name, users_sid), error);
    if (made < 0) return fail(error);
    if (made == 0) {
      bool known = false;
      // A path already in the record, from an earlier install, is not added twice.
      for (const std::wstring& f : record.created_folders) known = known || f == path;
      if (!known) record.created_folders.push_back(path);
      if (!write_record(names, record, error)) return fail(error);
      // Matches data_folder_sddl: only the root and norbeckd.conf.d grant the group read access.
      const bool users_read = !users_sid.empty() && (name.empty() || name == L"norbeckd.conf.d");
      say(out, "folder " + u8(path) +
                   " created (owner Administrators; SYSTEM and Administrators full control" +
                   (users_read ? ", " + u8(names.group) + " read" : std::string()) + ")");
    } else {
      say(out, "folder " + u8(path) +
                   " exists, owned and writable only by SYSTEM and administrators; kept as it is");
    }
  }
  // Registered before the service entry, so the source exists by the time the service runs.
  if (!install_event_source(names, program, out, error)) return fail(error);
  if (!install_service_entry(names, program, out, error)) return fail(error);
  say(out, "installed; start it with: sc start " + u8(names.service));
  return 0;
}

// Removal order: the service, the Event Log source, the group when install created it, then the
// created folders and the record; a failure at any step returns before the later steps.
int uninstall_service(const InstallNames& names, std::FILE* out, std::FILE* err) {
  const auto fail = [err](const std::string& why) {
    say(err, "cannot uninstall: " + why);
    return 1;
  };
  if (!is_elevated_administrator())
    return fail(
        "--uninstall needs an administrator: run it from an elevated prompt (Run as "
        "administrator)");
  std::string error;
  {
    SC_HANDLE scm_raw = nullptr;
    if (!open_scm(scm_raw, SC_MANAGER_CONNECT, error)) return fail(error);
    const ScHandle scm(scm_raw);
    const ScHandle service(
        ::OpenServiceW(scm.h, names.service.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (service.h == nullptr) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_SERVICE_DOES_NOT_EXIST)
        return fail("cannot open the service " + u8(names.service) + ": " + error_text(e));
      say(out, "service " + u8(names.service) + " is not installed");
    } else {
      SERVICE_STATUS status{};
      // When the status cannot be read, or the service is already stopped, deletion follows at
      // once.
      if (::QueryServiceStatus(service.h, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        // A service already stopping is not sent another stop; either way the loop below waits for
        // it.
        if (status.dwCurrentState != SERVICE_STOP_PENDING &&
            !::ControlService(service.h, SERVICE_CONTROL_STOP, &status))
          return fail("cannot stop the service " + u8(names.service) + ": " +
                      error_text(::GetLastError()));
        // Polled every 200 ms until it reports SERVICE_STOPPED or kUninstallStopWaitMs has passed.
        const ULONGLONG until = ::GetTickCount64() + kUninstallStopWaitMs;
        while (::QueryServiceStatus(service.h, &status) &&
               status.dwCurrentState != SERVICE_STOPPED && ::GetTickCount64() < until)
          ::Sleep(200);
        // Nothing has been removed yet at this point, so running the command again after a manual
        // stop starts clean.
        if (status.dwCurrentState != SERVICE_STOPPED)
          return fail("the service " + u8(names.service) + " did not stop within " +
                      std::to_string(kUninstallStopWaitMs / 1000) +
                      " s; nothing was removed; stop it (sc stop " + u8(names.service) +
                      ") and run --uninstall again");
        say(out, "service " + u8(names.service) + " stopped");
      }
      // A service already marked for deletion counts as removed.
      if (!::DeleteService(service.h) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return fail("cannot delete the service " + u8(names.service) + ": " +
                    error_text(::GetLastError()));
      say(out, "service " + u8(names.service) + " removed");
    }
  }
  const LONG rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key(names).c_str());
  if (rc == ERROR_SUCCESS)
    say(out, "Event Log source " + u8(names.event_source) +
                 " removed (its past events stay in the log)");
  else if (rc == ERROR_FILE_NOT_FOUND)
    say(out, "Event Log source " + u8(names.event_source) + " is not registered");
  else
    return fail("cannot remove the Event Log source " + u8(names.event_source) + ": " +
                error_text(static_cast<DWORD>(rc)));

  Record record;
  read_record(names, record);
  // The group is removed only if install created it; a group that existed before stays.
  if (record.created_group) {
    const NET_API_STATUS g = ::NetLocalGroupDel(nullptr, names.group.c_str());
    if (g == NERR_Success)
      say(out, "local group \"" + u8(names.group) + "\" removed (the install had created it)");
    else if (g == NERR_GroupNotFound || g == ERROR_NO_SUCH_ALIAS)
      say(out, "local group \"" + u8(names.group) + "\" is gone already");
    else
      return fail("cannot remove the local group \"" + u8(names.group) + "\": " + error_text(g));
    // The record is rewritten with the flag cleared, so a rerun after a later failure does not try
    // to remove the group again.
    record.created_group = false;
    if (!write_record(names, record, error)) return fail(error);
  } else {
    say(out, "local group \"" + u8(names.group) + "\" kept (the install did not create it)");
  }
  // Folders the install created, deepest first, and only when empty: the
  // configuration, hooks, history and metrics in them stay.
  for (auto it = record.created_folders.rbegin(); it != record.created_folders.rend(); ++it) {
    const DWORD attributes = ::GetFileAttributesW(it->c_str());
    // A folder that no longer exists is skipped without a message.
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    // RemoveDirectoryW removes only empty folders, so configuration, hooks, history and metrics
    // left inside keep their folder.
    if (::RemoveDirectoryW(it->c_str()))
      say(out, "folder " + u8(*it) + " removed (empty)");
    else
      say(out,
          "folder " + u8(*it) + " kept: it holds files (configuration, hooks, history or metrics)");
  }
  // Last, after every other step has succeeded, so an interrupted uninstall keeps its record for
  // the next run.
  delete_record(names);
  say(out, "uninstalled");
  return 0;
}

}  // namespace norbeckd::win32
