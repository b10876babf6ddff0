/*
 * Decides whether a directory, or a program file inside one, may be relied on before the service
 * uses it: no reparse point on the way, a final name that matches the path asked for, and an owner
 * and access list that leave change rights only to LocalSystem, Administrators or the process's
 * own account. open_trusted_directory walks an absolute path one name at a time and keeps each
 * handle open in the TrustedDirectory, so no name on the way can be swapped while it is held.
 * open_trusted_file opens one name inside such a directory with the same checks. Both finish with
 * elsewhere() and untrusted_object(), and each check returns the first problem found as a message,
 * often with an icacls command that mends it.
 */
#include "trusted_path.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace norbeckd::win {
namespace {

using norbeck::daemon::win::error_text;
using norbeck::daemon::win::narrow;
using norbeck::daemon::win::widen;

// The text form is allocated by the API and released with LocalFree; "?" stands in when the
// conversion fails.
std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  std::string out = "?";
  if (::ConvertSidToStringSidW(sid, &text)) out = narrow(text);
  ::LocalFree(text);
  return out;
}

// "Everyone (S-1-1-0)", "BUILTIN\Users (S-1-5-32-545)".
std::string sid_name(PSID sid) {
  // Fixed buffers of 256 characters: a longer name makes the lookup fail, and then only the SID
  // text is shown.
  wchar_t name[256] = {}, domain[256] = {};
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use{};
  std::string out;
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    out = narrow(name);
    // Prefixes the domain, as in "BUILTIN\Users", only when the lookup returned one.
    if (domain[0] != L'\0') out = narrow(domain) + "\\" + out;
  }
  // An empty or failed lookup falls back to the bare SID text, so a message always names the
  // account somehow.
  return out.empty() ? sid_text(sid) : out + " (" + sid_text(sid) + ")";
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return ::IsWellKnownSid(sid, type) != FALSE;
}

// The account this process runs as.
std::vector<std::uint8_t> own_sid() {
  std::vector<std::uint8_t> out;
  HANDLE token = nullptr;
  // Returns an empty vector when the token cannot be opened; trusted_account then accepts only the
  // two well-known accounts.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  // The first call, made with no buffer, only reports the needed size; a size of 0 leaves the
  // result empty.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    // The SID points into `buffer`, which is destroyed on return, so its GetLengthSid bytes are
    // copied out.
    out.assign(static_cast<std::uint8_t*>(sid),
               static_cast<std::uint8_t*>(sid) + ::GetLengthSid(sid));
  }
  ::CloseHandle(token);
  return out;
}

bool trusted_account(PSID sid) {
  // LocalSystem and the built-in Administrators group are accepted without looking up the
  // process's own account.
  if (is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid))
    return true;
  // A function-local static, so the token is read once, on the first call that gets this far.
  static const std::vector<std::uint8_t> self = own_sid();
  // An empty vector never matches; the const_cast is there only because EqualSid takes a non-const
  // PSID.
  return !self.empty() && ::EqualSid(sid, const_cast<std::uint8_t*>(self.data()));
}

// Quotes the path for the icacls commands in messages, so that a path with spaces stays one
// argument.
std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Where the handle really leads when that is not `path`: a link on the way
// (Wine follows its symbolic links even with FILE_FLAG_OPEN_REPARSE_POINT
// and shows no reparse point, but the final name tells); "" when it is
// `path` itself.
std::string elsewhere(HANDLE handle, const std::string& path) {
  wchar_t final_name[MAX_PATH * 2] = {};
  DWORD n = ::GetFinalPathNameByHandleW(handle, final_name, MAX_PATH * 2, VOLUME_NAME_DOS);
  // A failure, or a name too long for the buffer, returns "" and leaves the decision to the
  // reparse-point and access-list checks.
  if (n == 0 || n >= MAX_PATH * 2) return "";  // cannot tell: the other checks stand
  std::wstring real(final_name, n);
  // Strips the extended-length prefix so the name compares with the ordinary form:
  // "\\?\UNC\srv\share" loses its 8 prefix characters and regains "\\", giving "\\srv\share", and
  // "\\?\C:\dir" becomes "C:\dir".
  if (real.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    real = L"\\\\" + real.substr(8);
  } else if (real.rfind(L"\\\\?\\", 0) == 0) {
    real = real.substr(4);
  }
  wchar_t full[MAX_PATH * 2] = {}, long_name[MAX_PATH * 2] = {};
  // The asked path is made absolute and then expanded to long names, so a short 8.3 component does
  // not count as a difference; if the expansion fails, the absolute form is used as it is.
  n = ::GetFullPathNameW(widen(path).c_str(), MAX_PATH * 2, full, nullptr);
  if (n == 0 || n >= MAX_PATH * 2) return "";
  n = ::GetLongPathNameW(full, long_name, MAX_PATH * 2);
  std::wstring asked =
      n == 0 || n >= MAX_PATH * 2 ? std::wstring(full) : std::wstring(long_name, n);
  while (asked.size() > 3 && (asked.back() == L'\\' || asked.back() == L'/')) asked.pop_back();
  // An ordinal comparison that ignores case (the TRUE argument): equal means the handle ended
  // where it was asked to.
  if (::CompareStringOrdinal(real.c_str(), static_cast<int>(real.size()), asked.c_str(),
                             static_cast<int>(asked.size()), TRUE) == CSTR_EQUAL)
    return "";
  return narrow(real);
}

}  // namespace

std::string untrusted_object(HANDLE handle, const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Only the owner and the DACL are requested; both point into `sd`, which is freed with LocalFree
  // only after the message has been built.
  const DWORD rc = ::GetSecurityInfo(handle, SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS)
    return path + ": cannot read its owner and access list: " + error_text(rc);
  std::string why;
  // The checks run in order (owner, then a missing DACL, then the entries), and only the first
  // problem is reported.
  if (owner == nullptr || !trusted_account(owner)) {
    why = path + " is owned by " + (owner ? sid_name(owner) : std::string("nobody")) +
          ", not by SYSTEM, Administrators or the service's account; make Administrators its "
          "owner: icacls " +
          quoted(path) + " /setowner *S-1-5-32-544";
  } else if (dacl == nullptr) {
    // A null DACL grants everyone full access, unlike an empty DACL, which grants nobody anything.
    why = path + " has no access list (everyone may change it); give it one: icacls " +
          quoted(path) + " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F";
  } else {
    // The loop stops at the first offending entry because its condition also tests why.empty(); an
    // entry GetAce cannot read is skipped.
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<ACE_HEADER*>(ace);
      // Entries only for what is created inside do not apply to it; deny
      // entries only take rights away.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
        continue;
      // Only ACCESS_ALLOWED_ACE_TYPE entries get this far, so the cast matches; the SID is stored
      // in place, starting at SidStart.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = &allowed->SidStart;
      // An entry passes when it grants none of kChangeRights or names an accepted account; an
      // entry that gives Everyone only read access passes.
      if ((allowed->Mask & kChangeRights) == 0 || trusted_account(sid)) continue;
      // The SID text goes into icacls /remove:g behind a "*", which makes icacls take it as a SID
      // rather than as a name.
      const std::string who = sid_text(sid);
      why = path + " grants " + sid_name(sid) +
            " the right to change it; remove that entry: icacls " + quoted(path) +
            " /inheritance:d, then icacls " + quoted(path) + " /remove:g *" + who;
    }
  }
  ::LocalFree(sd);
  return why;
}

TrustedDirectory open_trusted_directory(const std::string& path, std::string& problem,
                                        bool& missing) {
  missing = false;
  // Each name from the drive's root on, opened without following a reparse
  // point and held (no sharing of delete) until the next is open, so that
  // no junction on the way leads elsewhere.
  std::size_t at = path.find_first_of("\\/", path.size() > 2 && path[1] == ':' ? 3 : 2);
  // For a drive path the first search starts at index 3, so "C:\a\b" first yields "C:\a". A path
  // that starts with two separators instead skips the server, so "\\srv\share\a" first yields
  // "\\srv\share".
  if (path.size() > 1 && (path[0] == '\\' || path[0] == '/') &&
      (path[1] == '\\' || path[1] == '/')) {
    // \\server\share\...: start below the share.
    const std::size_t server_end = path.find_first_of("\\/", 2);
    // With no separator after the server name, the whole path becomes the single prefix.
    at = server_end == std::string::npos ? std::string::npos
                                         : path.find_first_of("\\/", server_end + 1);
  }
  TrustedDirectory dir;
  for (;;) {
    const std::string prefix = at == std::string::npos ? path : path.substr(0, at);
    // A separator as the last character also ends the walk, so a trailing backslash adds no empty
    // name.
    const bool last = at == std::string::npos || at + 1 >= path.size();
    // Prefixes that end in ':' or a separator, such as "C:" or the part before a doubled
    // separator, are not opened.
    if (!prefix.empty() && prefix.back() != ':' && prefix.back() != '\\' && prefix.back() != '/') {
      // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened; FILE_FLAG_OPEN_REPARSE_POINT opens
      // a link itself rather than its target, so the attribute test below can see it. Leaving out
      // FILE_SHARE_DELETE blocks renaming and removal while the handle is held.
      Handle h(::CreateFileW(widen(prefix).c_str(), FILE_LIST_DIRECTORY | READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!h) {
        const DWORD e = ::GetLastError();
        // Only "not found" errors set `missing`; access denied, for instance, leaves it false.
        missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        problem = prefix + " cannot be opened: " + error_text(e);
        return {};
      }
      FILE_ATTRIBUTE_TAG_INFO tag{};
      if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        problem = prefix + " cannot be read: " + error_text(::GetLastError());
        return {};
      }
      if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        problem = prefix +
                  " is a reparse point (a symbolic link or a junction); use the directory "
                  "itself, not a link to it";
        return {};
      }
      if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        problem = prefix + " is not a directory";
        return {};
      }
      // The handles stay in order from the root down, so the last one is the directory itself,
      // which get() returns.
      dir.way_.push_back(std::move(h));
    }
    if (last) break;
    at = path.find_first_of("\\/", at + 1);
  }
  // Nothing was opened: the path is empty or only a root such as "C:\".
  if (!dir) {
    problem = path + " is not an absolute path of a directory";
    return {};
  }
  // Only the final directory gets the final-name and access-list checks; the names on the way get
  // only the reparse-point and directory tests.
  if (const std::string real = elsewhere(dir.get(), path); !real.empty()) {
    problem = path + " leads to " + real +
              " (a symbolic link or a junction on the way); use the "
              "directory itself, not a link to it";
    return {};
  }
  problem = untrusted_object(dir.get(), path);
  if (!problem.empty()) return {};
  // path_ is set only on success, so a failed result reports an empty path().
  dir.path_ = path;
  return dir;
}

Handle open_trusted_file(const std::string& directory, const std::string& name,
                         std::string& problem) {
  // `name` is appended as it is, after a single backslash.
  const std::string path = directory + "\\" + name;
  // Sharing only reading makes any other open for writing or deleting fail while this handle is
  // held.
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_EXECUTE | READ_CONTROL,
                         FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h) {
    problem = path + " cannot be opened: " + error_text(::GetLastError());
    return {};
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    problem = path + " cannot be read: " + error_text(::GetLastError());
    return {};
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    problem = path +
              " is a reparse point (a symbolic link or a junction), never a hook; put the "
              "program itself there";
    return {};
  }
  // A directory at the hook's name is refused before the final-name and access-list checks.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    problem = path + " is a directory";
    return {};
  }
  if (const std::string real = elsewhere(h.get(), path); !real.empty()) {
    problem = path + " leads to " + real +
              " (a symbolic link), never a hook; put the program "
              "itself there";
    return {};
  }
  problem = untrusted_object(h.get(), path);
  if (!problem.empty()) return {};
  return h;
}

}  // namespace norbeckd::win
