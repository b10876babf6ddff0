// The parts of ini_file.h both platforms share.
#include <cctype>

#include "ini_file.h"

namespace norbeck::daemon {

bool read_ini_with_drop_ins(const std::string& path, bool must_exist, const IniHandler& handler,
                            std::string& error) {
  // When the main file is missing and not required, read_ini_file() returns true, so its drop-ins
  // are still read.
  if (!read_ini_file(path, must_exist, handler, error)) return false;
  for (const std::string& file : drop_in_files(path)) {
    // Must exist, since glob() just listed it; its entries reach the handler after the main
    // file's.
    if (!read_ini_file(file, true, handler, error)) return false;
  }
  return true;
}

bool parse_yes_no(const std::string& text, bool& out) {
  std::string t;
  // Lowercased through unsigned char, so "YES" and "On" match; `out` is left unchanged when
  // nothing matches.
  for (const char ch : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (t == "yes" || t == "true" || t == "on" || t == "1") {
    out = true;
    return true;
  }
  if (t == "no" || t == "false" || t == "off" || t == "0") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace norbeck::daemon
