#include "config.h"

#include <glob.h>
#include <ini.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/un.h>

#include "serial_line_posix.h"

namespace norbeckd {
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
  Reader* reader;
  Config config;
  int error_line = 0;
  std::string error;  // "[Section] Key: why"
};

bool valid_group(const std::string& g) {
  if (g.empty() || g.size() > 32 || g[0] == '-') return false;
  for (const char c : g) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  }
  return true;
}

// yes/no and their usual synonyms; false when the text is neither.
bool parse_bool(const std::string& text, bool& out) {
  std::string t;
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

std::string set_metrics_value(Config& c, const std::string& key, const std::string& value) {
  if (key == "TextfilePath") {
    if (!value.empty() && (value[0] != '/' || value.back() == '/')) {
      return "'" + value + "' is not an absolute file name (empty: no metrics file)";
    }
    c.metrics_path = value;
    return "";
  }
  if (key == "IntervalSec") {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end != '\0' ||
        errno != 0 || n < 1 || n > 86400) {
      return "'" + value + "' is not a number of seconds from 1 to 86400";
    }
    c.metrics_interval = static_cast<unsigned>(n);
    return "";
  }
  return "unknown key (known: TextfilePath, IntervalSec)";
}

std::string set_clock_value(Config& c, const std::string& key, const std::string& value) {
  if (key == "SyncMCU") {
    if (!parse_bool(value, c.clock_sync_mcu)) return "'" + value + "' is neither yes nor no";
    return "";
  }
  return "unknown key (known: SyncMCU)";
}

// The check of one key: an empty string when the value is good.
std::string set_value(Config& c, const std::string& section, const std::string& key,
                      const std::string& value) {
  if (section == "Device") {
    if (key == "Port") {
      if (value.empty() || value[0] != '/') return "'" + value + "' is not an absolute path";
      c.port = value;
      return "";
    }
    return "unknown key (known: Port)";
  }
  if (section == "Socket") {
    if (key == "Path") {
      if (value.empty() || value[0] != '/') return "'" + value + "' is not an absolute path";
      if (value.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return "'" + value + "' is longer than " +
               std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
               " characters, the limit of a socket path";
      }
      c.socket_path = value;
      return "";
    }
    if (key == "Group") {
      if (!valid_group(value)) return "'" + value + "' is not a group name";
      c.group = value;
      return "";
    }
    return "unknown key (known: Path, Group)";
  }
  if (section == "Metrics") return set_metrics_value(c, key, value);
  if (section == "Clock") return set_clock_value(c, key, value);
  return "unknown section (known: [Device], [Socket], [Metrics], [Clock])";
}

int handle(void* user, const char* section, const char* name, const char* value) {
  auto* p = static_cast<Parse*>(user);
  const std::string why = set_value(p->config, section, name, value);
  if (why.empty()) return 1;
  if (p->error_line == 0) {
    p->error_line = p->reader->line;
    p->error = std::string("[") + section + "] " + name + ": " + why;
  }
  return 0;
}

bool load_file(const std::string& path, bool must_exist, Config& config, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT && !must_exist) return true;
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  Reader reader{in};
  Parse parse{&reader, config, 0, {}};
  const int rc = ini_parse_stream(read_line, &reader, handle, &parse);
  // The first of: a value inih passed but we refused, a line inih could not
  // parse, a line too long to parse.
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
  config = parse.config;
  return true;
}

}  // namespace

Config default_config() {
  Config c;
  const char* env = std::getenv("NORBECK_PORT");
  c.port = (env != nullptr && env[0] != '\0') ? env : norbeck::kDefaultSerialPort;
  c.socket_path = norbeck::kDefaultServiceSocket;
  c.group = kDefaultGroup;
  return c;
}

std::vector<std::string> drop_in_files(const std::string& path) {
  std::vector<std::string> files;
  glob_t g{};
  const std::string pattern = path + ".d/*.conf";
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {  // sorted by name
    for (std::size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return files;
}

bool load_config(const std::string& path, bool must_exist, Config& config, std::string& error) {
  Config next = config;
  if (!load_file(path, must_exist, next, error)) return false;
  for (const std::string& file : drop_in_files(path)) {
    if (!load_file(file, true, next, error)) return false;
  }
  config = next;
  return true;
}

std::string describe(const Config& c) {
  std::ostringstream out;
  out << "[Device]\nPort=" << c.port << "\n\n[Socket]\nPath=" << c.socket_path
      << "\nGroup=" << c.group << "\n";
  out << "\n[Metrics]\nTextfilePath=" << c.metrics_path << "\nIntervalSec=" << c.metrics_interval
      << "\n\n[Clock]\nSyncMCU=" << (c.clock_sync_mcu ? "yes" : "no") << "\n";
  return out.str();
}

}  // namespace norbeckd
