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
#include "ini_file.h"
#include "log.h"
#include "values.h"

namespace norbeck_mqtt {
namespace {

// Where each key was last set ("file:line"), for the checks of the whole.
using Places = std::map<std::string, std::string>;

std::string integer(const std::string& v, int lo, int hi, int& out, const char* what) {
  const std::string range = " (" + std::to_string(lo) + ".." + std::to_string(hi) + ")";
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    return "'" + v + "' is not " + what + range;
  }
  const long n = std::stol(v);
  if (n < lo || n > hi) return "'" + v + "' is not " + what + range;
  out = static_cast<int>(n);
  return "";
}

std::string absolute_path(const std::string& v, std::string& out) {
  if (v.empty() || v[0] != '/') return "'" + v + "' is not an absolute path";
  out = v;
  return "";
}

// A topic level: printable, no wildcard, no '/'.
bool topic_level(const std::string& v) {
  if (v.empty()) return false;
  for (const char c : v) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

// A topic prefix: levels separated by '/', none empty, no wildcards.
bool topic_prefix(const std::string& v) {
  if (v.empty() || v.front() == '/' || v.back() == '/' || v.find("//") != std::string::npos)
    return false;
  for (const char c : v) {
    if (c == '+' || c == '#' || c == '\0' || std::iscntrl(static_cast<unsigned char>(c)) ||
        c == ' ')
      return false;
  }
  return true;
}

// The check of one key: an empty string when the value is good.
std::string set_value(Config& c, const std::string& section, const std::string& key,
                      const std::string& value) {
  if (section == "Device") {
    if (key == "Port") {
      if (value.empty()) {
        c.device_port.clear();
        return "";
      }
      return absolute_path(value, c.device_port);
    }
    if (key == "ControlSocket") {
      if (value.empty()) {
        c.control_socket.clear();
        return "";
      }
      return absolute_path(value, c.control_socket);
    }
    return "unknown key (known: Port, ControlSocket)";
  }
  if (section == "Broker") {
    if (key == "Host") {
      if (value.empty() || value.find_first_of(" \t/") != std::string::npos)
        return "'" + value + "' is not a host name or address";
      c.host = value;
      return "";
    }
    if (key == "Port") return integer(value, 1, 65535, c.port, "a port");
    if (key == "ClientId") {
      // 23 characters of up to 4 bytes each.
      if (value.size() > std::size_t{23} * 4 || value.find_first_of(" \t+#/") != std::string::npos)
        return "'" + value + "' is not a client id (no blanks, '+', '#' or '/')";
      c.client_id = value;
      return "";
    }
    if (key == "User") {
      c.user = value;
      return "";
    }
    if (key == "PasswordFile") {
      if (value.empty()) {
        c.password_file.clear();
        return "";
      }
      return absolute_path(value, c.password_file);
    }
    if (key == "Password") {
      return "the password is never read from this file: put it in a file of its own that only "
             "the service may read (chmod 600) and name that file with PasswordFile=";
    }
    if (key == "TLS") {
      if (!norbeck::daemon::parse_yes_no(value, c.tls)) return "'" + value + "' is not yes or no";
      return "";
    }
    if (key == "CAFile" || key == "CertFile" || key == "KeyFile" || key == "CAPath") {
      std::string& target = key == "CAFile"     ? c.ca_file
                            : key == "CertFile" ? c.cert_file
                            : key == "KeyFile"  ? c.key_file
                                                : c.ca_path;
      if (value.empty()) {
        target.clear();
        return "";
      }
      return absolute_path(value, target);
    }
    if (key == "KeepAliveSec") return integer(value, 5, 3600, c.keepalive_s, "a time in seconds");
    if (key == "ReconnectMinSec")
      return integer(value, 1, 3600, c.reconnect_min_s, "a time in seconds");
    if (key == "ReconnectMaxSec")
      return integer(value, 1, 3600, c.reconnect_max_s, "a time in seconds");
    return "unknown key (known: Host, Port, ClientId, User, PasswordFile, TLS, CAFile, CAPath, "
           "CertFile, KeyFile, KeepAliveSec, ReconnectMinSec, ReconnectMaxSec)";
  }
  if (section == "Topics") {
    if (key == "Prefix" || key == "DiscoveryPrefix") {
      if (!topic_prefix(value))
        return "'" + norbeck::values::excerpt(value) +
               "' is not a topic prefix (levels separated by '/', no blanks, '+' or '#')";
      (key == "Prefix" ? c.prefix : c.discovery_prefix) = value;
      return "";
    }
    if (key == "NodeId") {
      if (value.empty()) {  // the host name
        c.node_id = default_config().node_id;
        return "";
      }
      if (!topic_level(value))
        return "'" + norbeck::values::excerpt(value) +
               "' is not a node id (letters, digits, '_' and '-')";
      c.node_id = value;
      return "";
    }
    if (key == "Discovery") {
      if (!norbeck::daemon::parse_yes_no(value, c.discovery))
        return "'" + value + "' is not yes or no";
      return "";
    }
    return "unknown key (known: Prefix, NodeId, DiscoveryPrefix, Discovery)";
  }
  if (section == "Publish") {
    if (key == "IntervalSec") return integer(value, 1, 86400, c.interval_s, "a time in seconds");
    if (key == "PollSec") return integer(value, 1, 3600, c.poll_s, "a time in seconds");
    if (key == "QueueSize") return integer(value, 1, 100000, c.queue_size, "a number of events");
    return "unknown key (known: IntervalSec, PollSec, QueueSize)";
  }
  if (section == "Control") {
    if (key == "AllowControl") {
      if (!norbeck::daemon::parse_yes_no(value, c.allow_control))
        return "'" + value + "' is not yes or no";
      return "";
    }
    return "unknown key (known: AllowControl)";
  }
  return "unknown section (known: [Device], [Broker], [Topics], [Publish], [Control])";
}

// Where a key was set, or a description of its default.
std::string place(const Places& places, const std::string& key) {
  const auto it = places.find(key);
  if (it != places.end()) return it->second;
  const auto dot = key.find('.');
  return "[" + key.substr(0, dot) + "] " + key.substr(dot + 1) + " (default)";
}

std::string readable(const std::string& file) {
  if (::access(file.c_str(), R_OK) != 0) return std::string("cannot read it: ") + errno_text(errno);
  return "";
}

// Why libmosquitto would refuse `topic` (to publish on, or as a
// subscription); empty when it takes it.  The broker drops a client that
// sends a topic it refuses, so the bridge would publish nothing.
std::string topic_problem(const std::string& topic, bool subscription) {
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
    const std::string& value =
        std::string(u.key) == "Topics.Prefix" ? c.prefix : c.discovery_prefix;
    error = place(places, u.key) + ": '" + norbeck::values::excerpt(value) + "' makes the topic '" +
            norbeck::values::excerpt(u.topic, 256) + "', which " + why;
    return false;
  };
  const Topics topics = make_topics(c.prefix, c.node_id);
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
  if (!c.password_file.empty() && c.user.empty()) {
    error = place(places, "Broker.PasswordFile") + ": a password file needs User= as well";
    return false;
  }
  if (c.reconnect_min_s > c.reconnect_max_s) {
    error = place(places, "Broker.ReconnectMinSec") + ": " + std::to_string(c.reconnect_min_s) +
            " s is more than ReconnectMaxSec (" + std::to_string(c.reconnect_max_s) + " s)";
    return false;
  }
  if (c.poll_s > c.interval_s) {
    error = place(places, "Publish.PollSec") + ": " + std::to_string(c.poll_s) +
            " s is more than IntervalSec (" + std::to_string(c.interval_s) + " s)";
    return false;
  }
  const std::pair<const char*, const std::string*> tls_files[] = {{"Broker.CAFile", &c.ca_file},
                                                                  {"Broker.CertFile", &c.cert_file},
                                                                  {"Broker.KeyFile", &c.key_file}};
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
    id += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  }
  return id.empty() ? "norbeck" : id;
}

Config default_config() {
  Config c;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  c.node_id = node_id_from_host(host);
  return c;
}

bool load_config(const std::string& path, bool must_exist, Config& config, std::string& error) {
  Config next = config;
  Places places;
  const auto take = [&next, &places](const norbeck::daemon::IniEntry& e) {
    std::string why = set_value(next, e.section, e.key, e.value);
    if (why.empty()) {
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

std::string describe(const Config& c) {
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  std::ostringstream out;
  out << "[Device]\nPort=" << c.device_port << "\nControlSocket=" << c.control_socket
      << "\n\n[Broker]\nHost=" << c.host << "\nPort=" << c.port << "\nClientId=" << c.client_id
      << "\nUser=" << c.user << "\nPasswordFile=" << c.password_file << "\nTLS=" << yes_no(c.tls)
      << "\nCAFile=" << c.ca_file << "\nCAPath=" << c.ca_path << "\nCertFile=" << c.cert_file
      << "\nKeyFile=" << c.key_file << "\nKeepAliveSec=" << c.keepalive_s
      << "\nReconnectMinSec=" << c.reconnect_min_s << "\nReconnectMaxSec=" << c.reconnect_max_s
      << "\n\n[Topics]\nPrefix=" << c.prefix << "\nNodeId=" << c.node_id
      << "\nDiscoveryPrefix=" << c.discovery_prefix << "\nDiscovery=" << yes_no(c.discovery)
      << "\n\n[Publish]\nIntervalSec=" << c.interval_s << "\nPollSec=" << c.poll_s
      << "\nQueueSize=" << c.queue_size << "\n\n[Control]\nAllowControl=" << yes_no(c.allow_control)
      << "\n";
  return out.str();
}

bool read_password_file(const std::string& path, std::string& password, std::string& error) {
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
    if (text.size() > 65536) break;
  }
  ::close(fd);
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
