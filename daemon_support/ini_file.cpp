#include "ini_file.h"

#include <glob.h>
#include <ini.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "log_sink.h"

namespace norbeck::daemon {
namespace {

// The line inih is reading, counted by the reader below, so that each
// value's error names its own line.
struct Reader {
  std::istream& in;
  int line = 0;
  int overlong_line = 0;
};

char* read_line(char* str, int num, void* stream) {
  auto* r = static_cast<Reader*>(stream);
  std::string line;
  if (!std::getline(r->in, line)) return nullptr;
  ++r->line;
  if (line.size() + 2 > static_cast<std::size_t>(num)) {
    if (r->overlong_line == 0) r->overlong_line = r->line;
    line.clear();
  }
  std::memcpy(str, line.data(), line.size());
  str[line.size()] = '\n';
  str[line.size() + 1] = '\0';
  return str;
}

struct Parse {
  const std::string& file;
  Reader& reader;
  const IniHandler& handler;
  int error_line = 0;
  std::string error;  // "[Section] Key: why"
};

int handle(void* user, const char* section, const char* name, const char* value) {
  auto* p = static_cast<Parse*>(user);
  const std::string s = section, k = name, v = value;
  const std::string why = p->handler(IniEntry{p->file, p->reader.line, s, k, v});
  if (why.empty()) return 1;
  if (p->error_line == 0) {
    p->error_line = p->reader.line;
    p->error = "[" + s + "] " + k + ": " + why;
  }
  return 0;
}

}  // namespace

bool read_ini_file(const std::string& path, bool must_exist, const IniHandler& handler,
                   std::string& error) {
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT && !must_exist) return true;
    error = path + ": cannot read: " + errno_text(errno);
    return false;
  }
  // A directory opens, and reads as an empty file.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = path + ": cannot read: " + errno_text(EISDIR);
    return false;
  }
  Reader reader{in};
  Parse parse{path, reader, handler, 0, {}};
  const int rc = ini_parse_stream(read_line, &reader, handle, &parse);
  // The first of: a value inih passed but the handler refused, a line inih
  // could not parse, a line too long to parse.
  int line = parse.error_line;
  std::string why = parse.error;
  if (rc > 0 && (line == 0 || rc < line)) {
    line = rc;
    why = "not a [Section] header or a Key=Value line";
  }
  if (reader.overlong_line != 0 && (line == 0 || reader.overlong_line <= line)) {
    line = reader.overlong_line;
    why = "line longer than 198 characters";
  }
  if (rc < 0 && line == 0) {
    error = path + ": cannot parse (out of memory)";
    return false;
  }
  if (line != 0) {
    error = path + ":" + std::to_string(line) + ": " + why;
    return false;
  }
  return true;
}

std::vector<std::string> drop_in_files(const std::string& path) {
  std::vector<std::string> files;
  glob_t g{};
  const std::string pattern = path + ".d/*.conf";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread calls glob (see the header)
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {  // sorted by name
    for (std::size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return files;
}

}  // namespace norbeck::daemon
