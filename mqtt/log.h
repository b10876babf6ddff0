// norbeck-mqtt's log: one line per entry on standard error.  Under systemd
// (standard error connected to the journal) each line starts with its
// syslog priority, "<3>", "<4>", "<6>", which the journal takes as the
// entry's priority; elsewhere "norbeck-mqtt: <level>: ".  Safe from any
// thread: each entry is one write.
#pragma once

#include <syslog.h>

#include <string>

#include "log_sink.h"

namespace norbeck_mqtt {

// The text of an errno value (strerror_r: safe on any thread).
using norbeck::daemon::errno_text;

class Log {
 public:
  // journal: the priority prefix; otherwise the program and level prefix.
  explicit Log(bool journal) : journal_(journal) {}

  void write(int priority, const std::string& message) const;
  void error(const std::string& m) const { write(LOG_ERR, m); }
  void warning(const std::string& m) const { write(LOG_WARNING, m); }
  void notice(const std::string& m) const { write(LOG_NOTICE, m); }
  void info(const std::string& m) const { write(LOG_INFO, m); }

 private:
  bool journal_;
};

}  // namespace norbeck_mqtt
