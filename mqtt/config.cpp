/*
 * Reads the bridge's configuration from an INI file and its drop-ins through a table of keys, each
 * with its section, type check, default and description. It then runs the checks that need more
 * than one key, and reads the broker password from a file of its own. load_config fills a copy of
 * the given Config and notes where each key was set, so that errors from the whole-config checks
 * name the file and line. The caller's Config is replaced only when every check passes. The topic
 * checks build the same topics and discovery configs that the bridge uses and run libmosquitto's
 * own validators over them.
 */
#include "config.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "discovery.h"
#include "config_values.h"
#include "ini_file.h"
#include "log.h"
#include "values.h"

namespace norbeck_mqtt {
namespace {

// Where each key was last set ("file:line"), for the checks of the whole.
using Places = std::map<std::string, std::string>;

// A topic level: printable, no wildcard, no '/'.
bool topic_level(const std::string& v) {
  // Only letters, digits, '_' and '-' as std::isalnum counts them, so no '/', wildcard or blank
  // can slip in. "pi-4" passes; "pi 4" and "a/b" fail.
  if (v.empty()) return false;
  for (const char c : v) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

// A topic prefix: levels separated by '/', none empty, no wildcards.
bool topic_prefix(const std::string& v) {
  // "home/norbeck" passes; "/norbeck", "norbeck/" and "a//b" fail. Unlike a level, other
  // punctuation and non-ASCII bytes pass here, and check_topics applies libmosquitto's rules
  // afterwards.
  if (v.empty() || v.front() == '/' || v.back() == '/' || v.find("//") != std::string::npos)
    return false;
  for (const char c : v) {
    if (c == '+' || c == '#' || c == '\0' || std::iscntrl(static_cast<unsigned char>(c)) ||
        c == ' ')
      return false;
  }
  return true;
}

// The host name as a node id.
std::string host_node_id() {
  char host[256] = {};
  // Passing one byte less than the buffer keeps a final NUL even if the name is cut short. A
  // failure leaves the name empty, which node_id_from_host turns into "norbeck".
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return node_id_from_host(host);
}

using norbeck::daemon::ConfigKey;
using norbeck::daemon::typed_key;
using norbeck::daemon::ValueType;

// A whole number of `what` from lo to hi: "'<value>' is not <what> (lo..hi)".
ValueType<int> integer(int lo, int hi, const char* what) {
  // For example, integer(1, 65535, "a port") refuses 0 with "'0' is not a port (1..65535)".
  return norbeck::daemon::integer<int>(
      lo, hi, 9,
      std::string("is not ") + what + " (" + std::to_string(lo) + ".." + std::to_string(hi) + ")");
}

// Text that `good` takes; else "'<value>' is not <what>" (the value cut to
// an excerpt when `excerpt`).
ValueType<std::string> checked(bool (*good)(const std::string&), const char* what, bool excerpt) {
  return ValueType<std::string>{
      [good, what, excerpt](const std::string& v, std::string& out) -> std::string {
        if (!good(v)) return "'" + (excerpt ? norbeck::values::excerpt(v) : v) + "' is not " + what;
        out = v;
        return "";
      },
      [](const std::string& v) { return v; }};
}

bool host_name(const std::string& v) {
  // Only an empty value, blanks, tabs and '/' are refused. Anything else is used for the broker
  // connection as given.
  return !v.empty() && v.find_first_of(" \t/") == std::string::npos;
}

// 23 characters of up to 4 bytes each.
bool client_id(const std::string& v) {
  // 23 × 4 = 92 bytes at most. Blanks, '+', '#' and '/' are refused.
  return v.size() <= std::size_t{23} * 4 && v.find_first_of(" \t+#/") == std::string::npos;
}

// [Topics] NodeId: a topic level; empty: the host name's.
ValueType<std::string> node_id() {
  ValueType<std::string> type =
      checked(topic_level, "a node id (letters, digits, '_' and '-')", true);
  auto level = std::move(type.parse);
  // A non-empty value goes through the level check. An empty one is replaced at parse time by the
  // id derived from the host name, so NodeId is never left empty once it has been set.
  type.parse = [level](const std::string& v, std::string& out) {
    if (!v.empty()) return level(v, out);
    out = host_node_id();
    return std::string();
  };
  return type;
}

// [Broker] Password: refused, with the way to give it.
ConfigKey<Config> password_key() {
  return ConfigKey<Config>{
      "Broker",
      "Password",
      [](Config&, const std::string&) -> std::string {
        return "the password is never read from this file: put it in a file of its own that "
               "only the service may read (chmod 600) and name that file with PasswordFile=";
      },
      nullptr,
      nullptr,
      "refused: the password belongs in PasswordFile"};
}

const norbeck::daemon::ConfigTable<Config>& rows() {
  using norbeck::daemon::absolute_path;
  const ValueType<bool> yes_no = norbeck::daemon::yes_no("is not yes or no");
  const char* const seconds = "a time in seconds";
  // The table is built once, on the first call, and kept for the process. Each default is a string
  // parsed by its key's own type.
  static const norbeck::daemon::ConfigTable<Config> table(std::vector<ConfigKey<Config>>{
      typed_key("Device", "Port", &Config::device_port, absolute_path(true), "",
                "the MCU's device; empty: the library's own choice"),
      typed_key("Device", "ControlSocket", &Config::control_socket, absolute_path(true), "",
                "norbeckd's control socket; empty: $NORBECK_CONTROL_SOCKET or the default"),
      typed_key("Broker", "Host", &Config::host,
                checked(host_name, "a host name or address", false), "localhost",
                "the broker's host"),
      typed_key("Broker", "Port", &Config::port, integer(1, 65535, "a port"), "1883",
                "the broker's port"),
      typed_key("Broker", "ClientId", &Config::client_id,
                checked(client_id, "a client id (no blanks, '+', '#' or '/')", false), "",
                "the MQTT client id; empty: norbeck-mqtt-<node id>"),
      typed_key("Broker", "User", &Config::user, norbeck::daemon::text(), "",
                "the user name at the broker"),
      typed_key("Broker", "PasswordFile", &Config::password_file, absolute_path(true), "",
                "the file whose first line is the password"),
      password_key(),
      typed_key("Broker", "TLS", &Config::tls, yes_no, "no", "connect with TLS"),
      typed_key("Broker", "CAFile", &Config::ca_file, absolute_path(true), "",
                "the CA certificates to trust; empty: CAPath's"),
      typed_key("Broker", "CAPath", &Config::ca_path, absolute_path(true), "/etc/ssl/certs",
                "the directory of CA certificates"),
      typed_key("Broker", "CertFile", &Config::cert_file, absolute_path(true), "",
                "the client certificate"),
      typed_key("Broker", "KeyFile", &Config::key_file, absolute_path(true), "",
                "the client certificate's key"),
      typed_key("Broker", "KeepAliveSec", &Config::keepalive_s, integer(5, 3600, seconds), "30",
                "the MQTT keep-alive"),
      typed_key("Broker", "ReconnectMinSec", &Config::reconnect_min_s, integer(1, 3600, seconds),
                "1", "the first wait before connecting again"),
      typed_key("Broker", "ReconnectMaxSec", &Config::reconnect_max_s, integer(1, 3600, seconds),
                "60", "the longest wait before connecting again"),
      typed_key("Topics", "Prefix", &Config::prefix,
                checked(topic_prefix,
                        "a topic prefix (levels separated by '/', no blanks, '+' or '#')", true),
                "norbeck", "the first levels of every topic"),
      typed_key("Topics", "NodeId", &Config::node_id, node_id(), "",
                "this computer's topic level; empty: the host name's"),
      typed_key("Topics", "DiscoveryPrefix", &Config::discovery_prefix,
                checked(topic_prefix,
                        "a topic prefix (levels separated by '/', no blanks, '+' or '#')", true),
                "homeassistant", "the prefix of the discovery topics"),
      typed_key("Topics", "Discovery", &Config::discovery, yes_no, "yes",
                "publish the discovery messages"),
      typed_key("Publish", "IntervalSec", &Config::interval_s, integer(1, 86400, seconds), "60",
                "the state is published at least this often"),
      typed_key("Publish", "PollSec", &Config::poll_s, integer(1, 3600, seconds), "5",
                "the MCU is read this often"),
      typed_key("Publish", "QueueSize", &Config::queue_size,
                integer(1, 100000, "a number of events"), "1000",
                "the events held while the broker is away"),
      typed_key("Control", "AllowControl", &Config::allow_control, yes_no, "no",
                "take commands from the broker"),
  });
  return table;
}

// Where a key was set, or a description of its default.
std::string place(const Places& places, const std::string& key) {
  const auto it = places.find(key);
  if (it != places.end()) return it->second;
  const auto dot = key.find('.');
  // A key never set is described from its "Section.Key" name; for example "Topics.Prefix" gives
  // "[Topics] Prefix (default)".
  return "[" + key.substr(0, dot) + "] " + key.substr(dot + 1) + " (default)";
}

std::string readable(const std::string& file) {
  // access() checks the process's real user and group, and only for reading. The result is only
  // true at load time.
  if (::access(file.c_str(), R_OK) != 0) return std::string("cannot read it: ") + errno_text(errno);
  return "";
}

// Why libmosquitto would refuse `topic` (to publish on, or as a
// subscription); empty when it takes it.  The broker drops a client that
// sends a topic it refuses, so the bridge would publish nothing.
std::string topic_problem(const std::string& topic, bool subscription) {
  // UTF-8 is checked first, so the topic check only sees valid text.
  if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
    return "is not valid UTF-8 or holds a control character (U+0000..U+001F, U+007F..U+009F)";
  }
  const int rc = subscription ? mosquitto_sub_topic_check2(topic.data(), topic.size())
                              : mosquitto_pub_topic_check2(topic.data(), topic.size());
  if (rc != MOSQ_ERR_SUCCESS) {
    return std::string("is not a valid MQTT topic") +
           (subscription ? " filter" : " to publish on") + " (" + mosquitto_strerror(rc) + ")";
  }
  return "";
}

// Every topic the bridge publishes on or subscribes to, built from Prefix,
// NodeId and DiscoveryPrefix as the bridge builds them, checked by
// libmosquitto's own rules; the error names the key the topic comes from.
bool check_topics(const Config& c, const Places& places, std::string& error) {
  struct Use {
    const char* key;
    std::string topic;
    bool subscription;
  };
  const auto check = [&](const Use& u) {
    const std::string why = topic_problem(u.topic, u.subscription);
    if (why.empty()) return true;
    // Every use names either Topics.Prefix or Topics.DiscoveryPrefix, so the value quoted is
    // Prefix's or DiscoveryPrefix's. The topic is cut to an excerpt of up to 256 bytes.
    const std::string& value =
        std::string(u.key) == "Topics.Prefix" ? c.prefix : c.discovery_prefix;
    error = place(places, u.key) + ": '" + norbeck::values::excerpt(value) + "' makes the topic '" +
            norbeck::values::excerpt(u.topic, 256) + "', which " + why;
    return false;
  };
  const Topics topics = make_topics(c.prefix, c.node_id);
  // The command topics are checked as one filter, the command base plus "#". The
  // "<DiscoveryPrefix>/status" filter is the one subscribed to for Home Assistant's status.
  const Use uses[] = {{"Topics.Prefix", topics.availability, false},
                      {"Topics.Prefix", topics.state, false},
                      {"Topics.Prefix", topics.event, false},
                      {"Topics.Prefix", topics.result, false},
                      {"Topics.Prefix", topics.command_base + "#", true},
                      {"Topics.DiscoveryPrefix", c.discovery_prefix + "/status", true}};
  for (const Use& u : uses) {
    if (!check(u)) return false;
  }
  // The configs' payloads name the topics above, now known to be UTF-8.
  DiscoveryInput discovery;
  discovery.discovery_prefix = c.discovery_prefix;
  discovery.node_id = c.node_id;
  discovery.topics = topics;
  // The configs are built with both values of allow_control, so a prefix that passes stays good
  // whatever AllowControl says.
  for (const bool control : {false, true}) {
    discovery.allow_control = control;
    for (const DiscoveryMessage& m : discovery_messages(discovery)) {
      if (!check({"Topics.DiscoveryPrefix", m.topic, false})) return false;
    }
  }
  return true;
}

// The checks that need more than one key.
bool check_whole(const Config& c, const Places& places, std::string& error) {
  if (!check_topics(c, places, error)) return false;
  // A PasswordFile without User= is refused, with the error naming where PasswordFile was set.
  if (!c.password_file.empty() && c.user.empty()) {
    error = place(places, "Broker.PasswordFile") + ": a password file needs User= as well";
    return false;
  }
  // For example, ReconnectMinSec=90 with the default ReconnectMaxSec of 60 is refused.
  if (c.reconnect_min_s > c.reconnect_max_s) {
    error = place(places, "Broker.ReconnectMinSec") + ": " + std::to_string(c.reconnect_min_s) +
            " s is more than ReconnectMaxSec (" + std::to_string(c.reconnect_max_s) + " s)";
    return false;
  }
  // For example, PollSec=120 with the default IntervalSec of 60 is refused.
  if (c.poll_s > c.interval_s) {
    error = place(places, "Publish.PollSec") + ": " + std::to_string(c.poll_s) +
            " s is more than IntervalSec (" + std::to_string(c.interval_s) + " s)";
    return false;
  }
  const std::pair<const char*, const std::string*> tls_files[] = {{"Broker.CAFile", &c.ca_file},
                                                                  {"Broker.CertFile", &c.cert_file},
                                                                  {"Broker.KeyFile", &c.key_file}};
  // A TLS file given while TLS=no is an error rather than ignored. Empty entries are skipped, so
  // CAPath's default alone never trips this check.
  for (const auto& [key, value] : tls_files) {
    if (value->empty()) continue;
    if (!c.tls) {
      error = place(places, key) + ": TLS is off; set TLS=yes to use it";
      return false;
    }
    const std::string why = readable(*value);
    if (!why.empty()) {
      error = place(places, key) + ": " + *value + ": " + why;
      return false;
    }
  }
  // Exactly one of the two given is refused, and the error names the one that was set.
  if (c.cert_file.empty() != c.key_file.empty()) {
    const char* given = c.cert_file.empty() ? "Broker.KeyFile" : "Broker.CertFile";
    error = place(places, given) +
            ": CertFile and KeyFile go together (the client certificate "
            "and its key)";
    return false;
  }
  return true;
}

}  // namespace

std::string node_id_from_host(const std::string& host) {
  std::string id;
  for (const char c : host) {
    // Each byte outside letters, digits, '_' and '-' becomes '_'; for example "my.host" gives
    // "my_host", and an empty host gives "norbeck".
    id += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  }
  return id.empty() ? "norbeck" : id;
}

Config default_config() {
  Config c;
  // The rows' own defaults pass their own checks (config tests); NodeId's
  // empty default is the host name's.
  rows().set_defaults(c);
  return c;
}

const norbeck::daemon::ConfigTable<Config>& config_rows() { return rows(); }

bool load_config(const std::string& path, bool must_exist, Config& config, std::string& error) {
  // Changes go to a copy, so the caller's Config stays as it was on any failure. A later entry for
  // the same key overrides the earlier one and its place.
  Config next = config;
  Places places;
  const auto take = [&next, &places](const norbeck::daemon::IniEntry& e) {
    std::string why = rows().set(next, e.section, e.key, e.value);
    if (why.empty()) {
      // The place is keyed "Section.Key", the form that place() and check_whole look up.
      places[e.section + "." + e.key] =
          e.file + ":" + std::to_string(e.line) + ": [" + e.section + "] " + e.key;
    }
    return why;
  };
  if (!norbeck::daemon::read_ini_with_drop_ins(path, must_exist, take, error)) return false;
  if (!check_whole(next, places, error)) return false;
  config = next;
  return true;
}

std::string describe(const Config& c) { return rows().describe(c); }

bool read_password_file(const std::string& path, std::string& password, std::string& error) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
  // from blocking the open. The fstat below then refuses anything that is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = path + ": cannot read the password file: " + errno_text(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = path + ": the password file is not a regular file";
    return false;
  }
  // Any permission bit for group or others refuses the file; for example mode 0640 is reported as
  // "0640".
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = path + ": the password file has mode " + mode +
            ": its group or others may access it; make it readable by the service's user only "
            "(chmod 600 " +
            path + ")";
    return false;
  }
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": cannot read the password file: " + errno_text(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Reading stops once more than 64 KiB is held, since only the first line is used.
    if (text.size() > 65536) break;
  }
  ::close(fd);
  // The password is the text up to the first CR or LF, so "secret\r\n" gives "secret". A file
  // whose first line is empty counts as empty.
  const auto end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.erase(end);
  if (text.empty()) {
    error = path + ": the password file is empty (the password is its first line)";
    return false;
  }
  password = text;
  return true;
}

}  // namespace norbeck_mqtt
