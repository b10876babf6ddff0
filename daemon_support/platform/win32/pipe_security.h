// Who may open norbeckd's named pipes, as a security descriptor built from
// SIDs (never from names in text):
//
//   - LocalSystem (SY) and BUILTIN\Administrators (BA): full access
//     (FILE_ALL_ACCESS), which includes making more instances of the pipe;
//   - the local group of the configuration ([Socket] Group, by default
//     "Norbeck Users"): read and write (kPipeUserAccess), but not
//     FILE_CREATE_PIPE_INSTANCE (FILE_APPEND_DATA, part of GENERIC_WRITE), so
//     that a member cannot add an instance of its own to the service's pipe
//     and take other clients' connections;
//   - nobody else: the DACL is protected (nothing inherited), and has no
//     entry for Everyone, anonymous logons or network logons.
//
// Pure functions, so that the descriptor can be built and described in
// tests without a pipe.  Text in and out is UTF-8.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace norbeck::daemon {

// A SID's bytes (empty: none).
using SidBytes = std::vector<std::uint8_t>;
// A self-relative security descriptor's bytes.
using SecurityBytes = std::vector<std::uint8_t>;

// What LocalSystem and the Administrators may do with the pipe.
constexpr DWORD kPipeFullAccess = FILE_ALL_ACCESS;
// What members of the configured group may do: read, write, read the
// attributes and the descriptor, set the read mode (FILE_WRITE_ATTRIBUTES,
// SetNamedPipeHandleState), wait (SYNCHRONIZE); no FILE_CREATE_PIPE_INSTANCE.
constexpr DWORD kPipeUserAccess = FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

// The well-known SID of `type` for this machine (WinLocalSystemSid,
// WinBuiltinAdministratorsSid, ...); empty when Windows does not know it.
SidBytes well_known_sid(WELL_KNOWN_SID_TYPE type);

// "S-1-5-32-544"; "" when `sid` is not a valid SID.
std::string sid_text(const void* sid);

// The account's name as "DOMAIN\name" ("BUILTIN\Administrators"), or the
// SID's text when it has none.
std::string account_name(const void* sid);

// Looks the local group `name` up (LookupAccountNameW on this machine).
// `setting` names the configuration key it came from ("[Socket] Group").
// False with `problem` naming the group, the key and the fix when there is
// no such account (the installer makes "Norbeck Users": reinstall or run
// `norbeckd.exe --install`), when it is a user rather than a group, or when
// the lookup fails.
bool lookup_local_group(const std::string& name, const std::string& setting, SidBytes& sid,
                        std::string& problem);

// The pipe's security descriptor, self-relative: a protected DACL with
// exactly SY and BA (kPipeFullAccess) and `group` (kPipeUserAccess), no
// owner, group or SACL (the creator's defaults).  False with `problem` when
// `group` is not a valid SID or Windows refuses to build it.
bool build_pipe_security(const SidBytes& group, SecurityBytes& descriptor, std::string& problem);

// The descriptor's owner (when it has one) and DACL in SDDL
// (ConvertSecurityDescriptorToStringSecurityDescriptorW), e.g.
// "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019b;;;S-1-5-21-...)"; "" when it
// cannot be converted.
std::string describe_security(const void* descriptor);

// Text conversions for the pipe code's messages and names (a namespace of
// their own: other platform code may have its own).
namespace pipes {
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
// "Access is denied. (error 5)": the system's message for a Win32 error.
std::string error_text(DWORD error);
}  // namespace pipes

}  // namespace norbeck::daemon
