/*
 * Writes files on Windows without opening what already exists at a name. create_new uses
 * CREATE_NEW with no sharing, write_and_flush writes in pieces and flushes to disk, and
 * create_new_file combines them, deleting the file again if the write fails. replace_file writes a
 * hidden temporary beside the target under a random name and moves it over the target, removing
 * the temporary on any failure. write_file_atomically adapts replace_file to the metrics
 * interface.
 */
#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "file_write.h"
#include "metrics.h"
#include "win_text.h"

namespace norbeckd::win {
namespace {

using norbeck::daemon::win::error_text;
using norbeck::daemon::win::Handle;
using norbeck::daemon::win::widen;

// CREATE_NEW: fails on any name that exists, so nothing there is opened.
Handle create_new(const std::string& path) {
  // Share mode 0: no other handle can open the file while this one is held. DELETE access is
  // requested as well.
  return Handle(::CreateFileW(widen(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool write_and_flush(HANDLE file, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // Written in pieces of at most 1 MiB (1 << 20) to fit WriteFile's DWORD count; for example 2.5
    // MiB takes three calls.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1U << 20));
    DWORD written = 0;
    // A write that reports 0 bytes is treated as a failure, so the loop cannot spin without making
    // progress.
    if (!::WriteFile(file, text.data() + done, piece, &written, nullptr) || written == 0)
      return false;
    done += written;
  }
  return ::FlushFileBuffers(file) != FALSE;
}

std::string random_suffix() {
  std::uint8_t r[6] = {};
  // Six random bytes make a 12-character hex name.
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, r, sizeof r, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    // If the system generator fails, the tick count XOR the process id is spread over the six
    // bytes instead, lowest byte first.
    const ULONGLONG t = ::GetTickCount64() ^ ::GetCurrentProcessId();
    for (std::size_t i = 0; i < sizeof r; ++i) r[i] = static_cast<std::uint8_t>(t >> (8 * i));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : r) {
    // The high nibble comes first: byte 0xA5 becomes "a5".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

bool create_new_file(const std::string& path, const std::string& text, std::string& error) {
  Handle file = create_new(path);
  if (!file) {
    error = "cannot create " + path + ": " + error_text(::GetLastError());
    return false;
  }
  if (!write_and_flush(file.get(), text)) {
    error = "cannot write " + path + ": " + error_text(::GetLastError());
    // The handle is closed before the delete, since it was opened with no sharing.
    file.reset();
    ::DeleteFileW(widen(path).c_str());
    return false;
  }
  return true;
}

bool replace_file(const std::string& path, const std::string& text, std::string& error) {
  // Both separators count. For "C:\x\m.prom", dir is "C:\x\" (with the slash) and base is
  // "m.prom", so the temporary name is "C:\x\.m.prom.<12 hex>"; with no separator, dir is empty
  // and the temporary goes into the current directory.
  const std::size_t slash = path.find_last_of("\\/");
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp;
  Handle file;
  DWORD why = 0;
  // Up to 8 names are tried, but a new name is drawn only when the last one already existed; any
  // other error ends the loop at once.
  for (int i = 0; i < 8 && !file; ++i) {
    temp = dir + "." + base + "." + random_suffix();
    file = create_new(temp);
    // Read right after each attempt, so the failure message reports the error of the last try.
    why = ::GetLastError();
    if (!file && why != ERROR_FILE_EXISTS && why != ERROR_ALREADY_EXISTS) break;
  }
  if (!file) {
    error =
        "cannot create a temporary file in " + (dir.empty() ? "." : dir) + ": " + error_text(why);
    return false;
  }
  const std::wstring wide_temp = widen(temp);
  if (!write_and_flush(file.get(), text)) {
    error = "cannot write the temporary file for " + path + ": " + error_text(::GetLastError());
    file.reset();
    ::DeleteFileW(wide_temp.c_str());
    return false;
  }
  // Closed before the move: the move needs the temporary file released, since it was opened with
  // no sharing.
  file.reset();
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move is on disk; the temporary file
  // is removed if the move fails.
  if (!::MoveFileExW(wide_temp.c_str(), widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot rename the temporary file to " + path + ": " + error_text(::GetLastError());
    ::DeleteFileW(wide_temp.c_str());
    return false;
  }
  return true;
}

}  // namespace norbeckd::win

namespace norbeckd {

// metrics.h: the metrics file on Windows (the mode has no meaning there: the
// file takes the directory's access list).
bool write_file_atomically(const std::string& path, const std::string& text, unsigned /*mode*/,
                           std::string& error) {
  // The mode is dropped: on Windows the new file takes the directory's inherited access list.
  return win::replace_file(path, text, error);
}

}  // namespace norbeckd
