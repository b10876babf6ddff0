// The log priorities of norbeckd's log lines (LOG_ERR, LOG_WARNING,
// LOG_NOTICE, LOG_INFO, ...): the syslog numbers, which Windows does not
// have; the Event Log sink maps them to its types (event_log.h).
#pragma once

#ifndef LOG_EMERG
#  define LOG_EMERG   0
#  define LOG_ALERT   1
#  define LOG_CRIT    2
#  define LOG_ERR     3
#  define LOG_WARNING 4
#  define LOG_NOTICE  5
#  define LOG_INFO    6
#  define LOG_DEBUG   7
#endif
