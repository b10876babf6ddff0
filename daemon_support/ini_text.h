// The INI text reader of the Windows build (libinih does not exist there),
// portable so that the Linux tests can hold it against the Linux build's
// reader (ini_file.cpp over libinih) line for line.  It reads the text the
// way that reader does:
//   - lines end at '\n' ("\r" before it is trailing white space); a line
//     of more than 198 bytes (without its '\n') is read as an empty line
//     and reported ("line longer than 198 characters");
//   - a UTF-8 byte order mark opens the first line and is skipped there;
//   - white space (space, \t, \v, \f, \r) around a line is dropped;
//   - a line whose first character is ';' or '#' is a comment;
//   - "[Section]": the text up to the first ']' (kept as written, the first
//     49 bytes); anything after the ']' is ignored; without a ']' (or with
//     a " ;" before it) the line is an error and the section stays;
//   - "Key=Value" or "Key:Value" (the first '=' or ':'), both trimmed; a ';'
//     after white space starts a comment in a key or a value; a line with
//     neither is an error; a key line before any section has section "";
//   - a line that starts with white space after a key line continues its
//     value: the handler gets the same key (its first 49 bytes) with that
//     line's text, comments included.  A blank line, a comment or a bad
//     line does not end the continuation; a section header does;
//   - the text of a line ends at a NUL byte;
//   - every line is read whatever came before: each entry reaches the
//     handler even after an error.
// Errors are reported as read_ini_file() reports them (ini_file.h): the
// first refused value or bad line, else an earlier or equal overlong line.
#pragma once

#include <cstddef>
#include <string>

#include "ini_file.h"

namespace norbeck::daemon {

class IniTextReader {
 public:
  // `file` names the text in entries and errors; both references must
  // outlive the reader.
  IniTextReader(const std::string& file, const IniHandler& handler)
      : file_(file), handler_(handler) {}

  // The next bytes of the text, in pieces of any size.
  void feed(const char* data, std::size_t size);
  // After the last piece: true when every line parsed and the handler took
  // every value; else false with `error` as read_ini_file() gives it
  // ("file:line: why").
  bool finish(std::string& error);

  // The longest line read (bytes before its '\n').
  static constexpr std::size_t kMaxLine = 198;
  // The bytes kept of a section name and of the key a continuation line
  // repeats.
  static constexpr std::size_t kMaxName = 49;

 private:
  void end_line();
  void parse_line(const std::string& text);

  const std::string& file_;
  const IniHandler& handler_;
  std::string line_;  // the current line, up to kMaxLine + 1 bytes
  bool line_started_ = false;
  bool line_overlong_ = false;
  int line_number_ = 0;
  std::string section_;
  std::string previous_key_;  // the key a continuation line repeats
  int overlong_line_ = 0;
  int parse_error_line_ = 0;
  int refused_line_ = 0;
  std::string refused_;  // "[Section] Key: why"
};

}  // namespace norbeck::daemon
