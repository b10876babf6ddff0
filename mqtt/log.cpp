/*
 * Writes each log entry as one line on standard error, with newlines turned into spaces. For the
 * journal the line starts with its priority alone (LOG_ERR gives <3>); otherwise it starts with
 * the program and level names.
 */
#include "log.h"

namespace norbeck_mqtt {

void Log::write(int priority, const std::string& message) const {
  std::string line =
      journal_ ? "<" + std::to_string(priority) + ">"
               : std::string("norbeck-mqtt: ") + norbeck::daemon::level_name(priority) + ": ";
  // One entry is one line.
  for (const char c : message) line += (c == '\n' ? ' ' : c);
  line += '\n';
  (void)norbeck::daemon::write_stderr(line);
}

}  // namespace norbeck_mqtt
