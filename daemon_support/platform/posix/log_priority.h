// The log priorities (LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, ...): the
// system's own syslog numbers.
#pragma once

#include <syslog.h>
