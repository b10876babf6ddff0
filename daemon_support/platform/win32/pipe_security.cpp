/*
 * Turns a configured group name into a SID, builds norbeckd's pipe security descriptor from it,
 * and turns a descriptor back into SDDL text. lookup_local_group refuses anything but a group of
 * this machine or BUILTIN. build_pipe_security makes a protected DACL for SY, BA and that SID,
 * then copies it into one self-relative block. Every failure returns false with a `problem`
 * sentence made with pipes::error_text from the thread's last error, and nothing is logged here.
 */
#include "pipe_security.h"

#include <sddl.h>

#include <cwctype>

namespace norbeck::daemon {

namespace pipes {

// The first call, with no buffer, returns the UTF-16 length needed, and the second fills a string
// of exactly that length; 0 from the first call gives an empty string.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(const std::wstring& utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // US English comes first, so messages read the same whatever the display language; when the
  // system has no English text for the error, language 0 lets FormatMessageW choose by its own
  // order.
  DWORD n = ::FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0)
    n = ::FormatMessageW(flags, nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n == 0 ? std::wstring() : std::wstring(buffer, n);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back()))) text.pop_back();
  const std::string code = "error " + std::to_string(error);
  // With no system text the bare code stands alone: error 5 without a message gives "error 5".
  return text.empty() ? code : narrow(text) + " (" + code + ")";
}

}  // namespace pipes

namespace {

// The SID's own length must also equal the vector's size, so a vector with trailing bytes or a
// cut-off SID is refused.
bool valid_sid(const SidBytes& sid) {
  return !sid.empty() && ::IsValidSid(const_cast<std::uint8_t*>(sid.data())) &&
         ::GetLengthSid(const_cast<std::uint8_t*>(sid.data())) == sid.size();
}

bool same_text(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This is the NetBIOS name of the machine, which is the domain part LookupAccountNameW reports for
// a local account; it is empty when it cannot be had.
std::wstring computer_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size)) return {};
  return std::wstring(name, size);
}

}  // namespace

SidBytes well_known_sid(WELL_KNOWN_SID_TYPE type) {
  // SECURITY_MAX_SID_SIZE fits any SID, and the buffer is cut to the size Windows reports. No
  // domain SID is given, so only types that need none can be made.
  SidBytes sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

std::string sid_text(const void* sid) {
  PSID p = const_cast<void*>(sid);
  if (p == nullptr || !::IsValidSid(p)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(p, &text)) return {};
  std::string out = pipes::narrow(text);
  ::LocalFree(text);
  return out;
}

std::string account_name(const void* sid) {
  PSID p = const_cast<void*>(sid);
  if (p == nullptr || !::IsValidSid(p)) return {};
  // The buffers are fixed at 256 characters. A longer name or domain, or a SID with no account,
  // makes the lookup fail, and the SID's text is returned instead.
  wchar_t name[256] = {};
  wchar_t domain[256] = {};
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use = SidTypeUnknown;
  if (!::LookupAccountSidW(nullptr, p, name, &name_size, domain, &domain_size, &use))
    return sid_text(sid);
  // On success the sizes hold lengths without the terminating null, so the strings carry no
  // trailing zero.
  const std::string user = pipes::narrow(std::wstring(name, name_size));
  if (domain_size == 0) return user;
  return pipes::narrow(std::wstring(domain, domain_size)) + "\\" + user;
}

bool lookup_local_group(const std::string& name, const std::string& setting, SidBytes& sid,
                        std::string& problem) {
  const std::string which = "\"" + name + "\" (" + setting + ")";
  const std::wstring wide = pipes::widen(name);
  if (wide.empty()) {
    problem = "the local group " + which + " is empty or not valid UTF-8: name a local group";
    return false;
  }
  // On success the lookup rewrites both sizes to what it used, and the resizes below trim the
  // buffers to them.
  SidBytes found(SECURITY_MAX_SID_SIZE);
  DWORD sid_size = static_cast<DWORD>(found.size());
  std::wstring domain(256, L'\0');
  DWORD domain_size = static_cast<DWORD>(domain.size());
  SID_NAME_USE use = SidTypeUnknown;
  if (!::LookupAccountNameW(nullptr, wide.c_str(), found.data(), &sid_size, domain.data(),
                            &domain_size, &use)) {
    const DWORD error = ::GetLastError();
    // ERROR_NONE_MAPPED means there is no account of that name, the one case where reinstalling is
    // the fix.
    if (error == ERROR_NONE_MAPPED) {
      problem = "the local group " + which +
                " does not exist: the installer creates it; reinstall norbeckd or run "
                "\"norbeckd.exe --install\", or name an existing local group in " +
                setting;
    } else {
      problem = "cannot look up the local group " + which + ": " + pipes::error_text(error);
    }
    return false;
  }
  found.resize(sid_size);
  domain.resize(domain_size);
  // The checks run from the narrowest refusal to the broadest: well-known groups first, then
  // accounts that are not groups, then groups of another domain.
  if (use == SidTypeWellKnownGroup) {
    // Everyone, Authenticated Users, NETWORK...: never the pipe's group.
    problem = which +
              " is a well-known group, not a local group of this machine: name a local group in " +
              setting;
    return false;
  }
  // Local and BUILTIN groups come back as SidTypeAlias; a SidTypeGroup still has to pass the
  // domain test below.
  if (use != SidTypeGroup && use != SidTypeAlias) {
    problem =
        which + " is not a group (it names " +
        (use == SidTypeUser ? std::string("a user") : std::string("another kind of account")) +
        "): name a local group in " + setting;
    return false;
  }
  // A group of this machine or a built-in one; never a domain's group that
  // happens to carry the name, nor a well-known one such as Everyone.
  if (!same_text(domain, L"BUILTIN") && !same_text(domain, computer_name())) {
    problem = which + " is a group of \"" + pipes::narrow(domain) +
              "\", not a local group of this machine: name a local group in " + setting;
    return false;
  }
  sid = std::move(found);
  return true;
}

bool build_pipe_security(const SidBytes& group, SecurityBytes& descriptor, std::string& problem) {
  if (!valid_sid(group)) {
    problem = "the group's SID is not valid";
    return false;
  }
  const SidBytes system = well_known_sid(WinLocalSystemSid);
  const SidBytes admins = well_known_sid(WinBuiltinAdministratorsSid);
  if (system.empty() || admins.empty()) {
    problem = "cannot make the SIDs of LocalSystem and Administrators: " +
              pipes::error_text(::GetLastError());
    return false;
  }
  // The ACEs go into the DACL in this order: SY, BA, then the group.
  const struct {
    const SidBytes* sid;
    DWORD mask;
  } entries[] = {{&system, kPipeFullAccess}, {&admins, kPipeFullAccess}, {&group, kPipeUserAccess}};

  // ACCESS_ALLOWED_ACE already counts one DWORD of its SID (SidStart), so that DWORD is taken off
  // and the SID's full length added. With SY (12 bytes), BA (16) and a local S-1-5-21 group of 28
  // bytes, the total is 8 + 20 + 24 + 36 = 88 bytes, which is 22 DWORDs.
  std::size_t acl_size = sizeof(ACL);
  for (const auto& e : entries)
    acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + e.sid->size();
  // DWORD-aligned, as InitializeAcl wants.
  std::vector<DWORD> acl_words((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* acl = reinterpret_cast<ACL*>(acl_words.data());
  if (!::InitializeAcl(acl, static_cast<DWORD>(acl_words.size() * sizeof(DWORD)), ACL_REVISION)) {
    problem = "cannot make the pipe's access list: " + pipes::error_text(::GetLastError());
    return false;
  }
  for (const auto& e : entries) {
    if (!::AddAccessAllowedAce(acl, ACL_REVISION, e.mask,
                               const_cast<std::uint8_t*>(e.sid->data()))) {
      problem = "cannot make the pipe's access list: " + pipes::error_text(::GetLastError());
      return false;
    }
  }
  SECURITY_DESCRIPTOR absolute;
  // The DACL is marked present and not defaulted, and SE_DACL_PROTECTED keeps entries inherited
  // from a parent out.
  if (!::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    problem = "cannot make the pipe's security descriptor: " + pipes::error_text(::GetLastError());
    return false;
  }
  // The absolute descriptor points at acl_words, which dies on return, so it is copied into one
  // self-relative block. This first call passes no buffer and only reports the size, so its result
  // is ignored.
  DWORD size = 0;
  (void)::MakeSelfRelativeSD(&absolute, nullptr, &size);
  SecurityBytes out(size);
  if (size == 0 || !::MakeSelfRelativeSD(&absolute, out.data(), &size)) {
    problem = "cannot make the pipe's security descriptor: " + pipes::error_text(::GetLastError());
    return false;
  }
  out.resize(size);
  descriptor = std::move(out);
  return true;
}

// The DACL is always converted, and the owner only when there is one. A descriptor from
// build_pipe_security has no owner, so its text is the DACL alone, starting "D:P".
std::string describe_security(const void* descriptor) {
  auto* sd = const_cast<void*>(descriptor);
  if (sd == nullptr || !::IsValidSecurityDescriptor(sd)) return {};
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (::GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner != nullptr)
    what |= OWNER_SECURITY_INFORMATION;
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text,
                                                              nullptr))
    return {};
  std::string out = pipes::narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace norbeck::daemon
