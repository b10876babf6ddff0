// The configuration files of norbeckd and norbeck-mqtt: INI text read with
// inih, a main file and its drop-ins <path>.d/*.conf, and errors that name
// the file and the line ("file:line: [Section] Key: why").  The Windows
// build reads the same text the same way without inih (ini_text.h,
// platform/win32/ini_file_win32.cpp; drop-ins <path>.d\*.conf).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace norbeck::daemon {

// One Key=Value line as the reader passes it on.
struct IniEntry {
  const std::string& file;
  int line;
  const std::string& section;
  const std::string& key;
  const std::string& value;
};

// Takes one entry: an empty string when the value is good, else why it is
// not (the reader puts "file:line: [Section] Key: " before it).
using IniHandler = std::function<std::string(const IniEntry& entry)>;

// Reads one file.  A missing file is an error only when must_exist.  Every
// entry goes to `handler`, even after a refused one; on an error returns
// false with `error` naming the file and the first bad line:
//   a value the handler refused:  "path:4: [Device] Prot: unknown key (known: Port)"
//   a line inih cannot parse:     "path:7: not a [Section] header or a Key=Value line"
//   a line too long for inih:     "path:9: line longer than 198 characters"
//   a file that cannot be opened: "path: cannot read: <errno text>"
// The handler should change only a copy of what the caller keeps and the
// caller take it over on success: a failed file may have set some values.
bool read_ini_file(const std::string& path, bool must_exist, const IniHandler& handler,
                   std::string& error);

// The drop-in files of a configuration file: <path>.d/*.conf, sorted by
// name.  Uses glob(), which is not thread-safe: the configuration is read at
// the start, before any thread runs (and on norbeckd's reload, in its one
// thread that runs glob).
std::vector<std::string> drop_in_files(const std::string& path);

// read_ini_file() on path and then on each of its drop-ins (which must all
// be readable), stopping at the first error.
bool read_ini_with_drop_ins(const std::string& path, bool must_exist, const IniHandler& handler,
                            std::string& error);

// yes/no and their usual synonyms (true/false, on/off, 1/0), in any case;
// false when the text is neither.
bool parse_yes_no(const std::string& text, bool& out);

}  // namespace norbeck::daemon
