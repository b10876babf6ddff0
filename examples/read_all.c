/*
 * read_all: connects to the MCU and prints every value the library reads,
 * with the return code of each call.  Uses only the public header.
 *
 *   NORBECK_PORT=/dev/pts/7 ./norbeck-read-all
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Norbeck.h"

/* Prints the library's version and the BIOS version, then connects and calls each getter once in a
   fixed order, printing its return code and, on success, its values. show() counts the failed
   calls, and that count sets the exit status: 0 when all succeeded, 1 when any failed. An unknown
   argument gives 2, and a failed Connect gives 3 after explain_connect_failure writes hints to
   standard error. code_text turns the library's codes into words; any code it does not name is
   shown as an MCU result byte. */
static const char *code_text(int32_t code) {
  switch (code) {
    case NORBECK_SUCCESS: return "ok";
    case NORBECK_REPLY_REJECTED: return "reply rejected";
    case NORBECK_ERR_NOT_CONNECTED: return "not connected";
    case NORBECK_ERR_WRITE: return "write failed";
    case NORBECK_ERR_TIMEOUT: return "no reply within 1000 ms";
    case NORBECK_ERR_THREAD: return "receiver thread not started";
    case NORBECK_ERR_RANGE: return "argument out of range";
    case NORBECK_ERR_NULL_POINTER: return "null out-parameter";
    default: return "MCU result byte";
  }
}

/* Raised by show() for each call that did not return NORBECK_SUCCESS; main turns any nonzero count
   into exit status 1. */
static int failures = 0;

/* Values are printed only on success, and only the first `count` of them, so `count` must not
   exceed the caller's array (4 for main's v). */
static void show(const char *name, int32_t code, int count, const int32_t *values) {
  int i;
  printf("%-26s %4d (%s)", name, (int)code, code_text(code));
  if (code == NORBECK_SUCCESS) {
    printf(":");
    for (i = 0; i < count; ++i) printf(" %d", (int)values[i]);
  } else {
    ++failures;
  }
  printf("\n");
}

static const char usage[] =
    "Usage: norbeck-read-all [--help]\n"
    "\n"
    "Connects to the power-management MCU and prints every value the library\n"
    "reads, with the return code of each call.\n"
    "\n"
    "The port: NORBECK_PORT (a serial device, or the socket of norbeckd) when it\n"
    "is set; otherwise norbeckd's socket when the service runs, else the default\n"
    "port (/dev/ttyS4; COM5 on Windows).\n"
    "\n"
    "Exit codes: 0 every value read, 1 some call failed, 2 usage error,\n"
    "3 Connect failed.\n";

/* Why Connect() may have failed, and what to do: the library reports only
 * its return code. */
static void explain_connect_failure(int32_t code) {
  /* An empty NORBECK_PORT is treated like an unset one when the port is named below. */
  const char *port = getenv("NORBECK_PORT");
  /* A thread failure is not about the port, so the port hints are skipped. */
  if (code == NORBECK_ERR_THREAD) {
    fprintf(stderr, "norbeck-read-all: the library could not start its receiver thread (%d)\n",
            (int)code);
    return;
  }
  fprintf(stderr, "norbeck-read-all: Connect failed (%d): the port could not be opened\n",
          (int)code);
  if (port != NULL && port[0] != '\0') {
    fprintf(stderr, "  port: %s (NORBECK_PORT)\n", port);
  } else {
    fprintf(stderr,
            "  port: NORBECK_PORT is not set, so norbeckd's socket if the service runs,\n"
            "        else the default port (/dev/ttyS4; COM5 on Windows)\n");
  }
  fprintf(stderr,
          "  check that the port exists and is a serial port (or set NORBECK_PORT),\n"
          "  that this user may open it (on Linux: add the user to group dialout),\n"
          "  and that no other program holds it (it is opened for exclusive use);\n"
          "  on Linux, 'norbeckctl check' names the cause.\n");
}

int main(int argc, char **argv) {
  int32_t v[4] = {0, 0, 0, 0};
  int32_t major = 0, minor = 0;
  char bios[64];
  int32_t code;

  /* Only argv[1] is looked at: --help or -h exits 0 even with more arguments after it, and
     anything else exits 2. */
  if (argc > 1) {
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
      fputs(usage, stdout);
      return 0;
    }
    fprintf(stderr, "norbeck-read-all: unknown argument '%s'\n\n%s", argv[1], usage);
    return 2;
  }

  /* Runs before Connect, so the version lines are printed even when Connect fails. */
  Get_DLL_Version(&major, &minor);
  printf("DLL ver : %d.%d\n", (int)major, (int)minor);
  if (Get_BIOS_Version(bios, (int32_t)sizeof bios))
    printf("BIOS version: %s\n", bios);
  else
    printf("BIOS version: unknown\n");

  code = Connect();
  printf("%-26s %4d (%s)\n", "Connect", (int)code, code_text(code));
  /* Any code but success ends the program here, so no getter is called on a connection that was
     not made. */
  if (code != NORBECK_SUCCESS) {
    explain_connect_failure(code);
    return 3;
  }

  /* v is shared by all the calls; show() prints only the first `count` entries, so values left
     over from an earlier call are not printed (GetWWANStatus shows v[0] and v[1] while v[2] still
     holds GetAlarmTimer's value). */
  code = GetMCUVersion(&v[0]);
  show("GetMCUVersion", code, 1, v);
  code = GetOSControl(&v[0]);
  show("GetOSControl", code, 1, v);
  code = GetIgnitionStatus(&v[0]);
  show("GetIgnitionStatus", code, 1, v);
  code = GetSupplyVoltage(&v[0]);
  show("GetSupplyVoltage (mV)", code, 1, v);
  code = GetPowerType(&v[0]);
  show("GetPowerType", code, 1, v);
  code = GetDelayTimeOption(&v[0], &v[1], &v[2], &v[3]);
  show("GetDelayTimeOption", code, 4, v);
  code = GetStartupShutdownOption(&v[0]);
  show("GetStartupShutdownOption", code, 1, v);
  code = GetAlarmTimer(&v[0], &v[1], &v[2]);
  show("GetAlarmTimer", code, 3, v);
  code = GetWWANStatus(&v[0], &v[1]);
  show("GetWWANStatus", code, 2, v);
  code = GetWiFiStatus(&v[0]);
  show("GetWiFiStatus", code, 1, v);
  code = GetLANStatus(&v[0]);
  show("GetLANStatus", code, 1, v);
  code = GetRTCStatus(&v[0]);
  show("GetRTCStatus", code, 1, v);
  code = GetMDOStatus(&v[0], &v[1], &v[2]);
  show("GetMDOStatus", code, 3, v);
  code = GetMDIStatus(&v[0], &v[1], &v[2]);
  show("GetMDIStatus", code, 3, v);
  code = GetSIMCardStatus(&v[0]);
  show("GetSIMCardStatus", code, 1, v);

  /* Reached whatever codes the getters returned; failed getters show up only in the exit status. */
  Disconnect();
  return failures == 0 ? 0 : 1;
}
