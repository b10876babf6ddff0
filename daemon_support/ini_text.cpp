/*
 * Reads INI text in pieces: feed() gathers bytes into a line, end_line() numbers it and hands it
 * to parse_line(), and finish() ends a last line without '\n' and picks the error. parse_line()
 * keeps the section and the previous key across lines, so an indented line repeats the previous
 * key. The first refused value, the first unparsable line and the first overlong line are recorded
 * apart, and every line still reaches the handler after any of them.
 */
#include "ini_text.h"

#include <cstring>

namespace norbeck::daemon {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// [begin, end) without white space on either side.
void trim(const std::string& s, std::size_t& begin, std::size_t& end) {
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
}

// The first of `chars` in [begin, end), or a ';' right after white space
// (a comment); `end` when there is neither.
std::size_t find_or_comment(const std::string& s, std::size_t begin, std::size_t end,
                            const char* chars) {
  bool after_space = false;
  for (std::size_t i = begin; i < end; ++i) {
    // For example, in "a ;b" the ';' starts a comment, but in "a;b" it is part of the text.
    if (std::strchr(chars, s[i]) != nullptr || (after_space && s[i] == ';')) return i;
    after_space = is_space(s[i]);
  }
  return end;
}

}  // namespace

void IniTextReader::feed(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\n') {
      end_line();
      continue;
    }
    line_started_ = true;
    // line_ stops growing at kMaxLine + 1 bytes; later bytes are dropped and the flag stays set.
    if (line_.size() > kMaxLine) {
      line_overlong_ = true;
    } else {
      line_ += c;
      // A 198-byte line is kept; a 199th byte marks the line overlong.
      line_overlong_ = line_.size() > kMaxLine;
    }
  }
}

void IniTextReader::end_line() {
  // Counted for overlong lines too, so the following lines keep their numbers.
  ++line_number_;
  if (line_overlong_) {
    // Read as an empty line: nothing happens but the report.
    if (overlong_line_ == 0) overlong_line_ = line_number_;
  } else {
    // A C string: the text ends at a NUL.
    parse_line(line_.substr(0, line_.find('\0')));
  }
  line_.clear();
  line_started_ = false;
  line_overlong_ = false;
}

void IniTextReader::parse_line(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  // Only the first line may carry the byte order mark.
  if (line_number_ == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) begin = 3;
  // Measured after the mark, so the mark does not count as indentation.
  const std::size_t indent_from = begin;
  trim(text, begin, end);
  // Blank and comment lines return here without clearing previous_key_, so they do not end a
  // continuation.
  if (begin == end || text[begin] == ';' || text[begin] == '#') return;
  // previous_key_ is cleared by a section header, so an indented line right after one is parsed as
  // an ordinary line.
  if (!previous_key_.empty() && begin > indent_from) {
    // A continuation line: its whole text, comments included.
    const std::string value = text.substr(begin, end - begin);
    const std::string why = handler_(IniEntry{file_, line_number_, section_, previous_key_, value});
    if (!why.empty() && refused_line_ == 0) {
      refused_line_ = line_number_;
      refused_ = "[" + section_ + "] " + previous_key_ + ": " + why;
    }
    return;
  }
  if (text[begin] == '[') {
    const std::size_t close = find_or_comment(text, begin + 1, end, "]");
    if (close < end && text[close] == ']') {
      // "[Device]" gives close 7 and a name of 7 - 0 - 1 = 6 bytes, "Device"; longer names are cut
      // to 49 bytes.
      section_ = text.substr(begin + 1, std::min(close - begin - 1, kMaxName));
      previous_key_.clear();
    } else if (parse_error_line_ == 0) {
      parse_error_line_ = line_number_;
    }
    return;
  }
  const std::size_t separator = find_or_comment(text, begin, end, "=:");
  // A comment before any '=' or ':' leaves no separator: "Key ;=x" is an error.
  if (separator == end || text[separator] == ';') {
    if (parse_error_line_ == 0) parse_error_line_ = line_number_;
    return;
  }
  std::size_t key_begin = begin, key_end = separator;
  trim(text, key_begin, key_end);
  std::size_t value_begin = separator + 1;
  // Only a comment ends the value, so in "a=b=c" the value is "b=c".
  std::size_t value_end = find_or_comment(text, value_begin, end, "");
  trim(text, value_begin, value_end);
  const std::string key = text.substr(key_begin, key_end - key_begin);
  const std::string value = text.substr(value_begin, value_end - value_begin);
  // Only the repeated key is cut to 49 bytes; this entry passes the whole key.
  previous_key_ = key.substr(0, kMaxName);
  const std::string why = handler_(IniEntry{file_, line_number_, section_, key, value});
  if (!why.empty() && refused_line_ == 0) {
    refused_line_ = line_number_;
    refused_ = "[" + section_ + "] " + key + ": " + why;
  }
}

bool IniTextReader::finish(std::string& error) {
  // A last line without '\n' is still parsed.
  if (line_started_) end_line();
  int line = refused_line_;
  std::string why = refused_;
  if (parse_error_line_ != 0 && (line == 0 || parse_error_line_ < line)) {
    line = parse_error_line_;
    why = "not a [Section] header or a Key=Value line";
  }
  if (overlong_line_ != 0 && (line == 0 || overlong_line_ <= line)) {
    line = overlong_line_;
    why = "line longer than 198 characters";
  }
  if (line == 0) return true;
  error = file_ + ":" + std::to_string(line) + ": " + why;
  return false;
}

}  // namespace norbeck::daemon
