/*
 * read_all: connects to the MCU and prints every value the library reads,
 * with the return code of each call.  Uses only the public header.
 *
 *   NORBECK_PORT=/dev/pts/7 ./norbeck-read-all
 */
#include <stdio.h>

#include "Norbeck.h"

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

static int failures = 0;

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

int main(void) {
  int32_t v[4] = {0, 0, 0, 0};
  int32_t major = 0, minor = 0;
  char bios[64];
  int32_t code;

  Get_DLL_Version(&major, &minor);
  printf("DLL ver : %d.%d\n", (int)major, (int)minor);
  if (Get_BIOS_Version(bios, (int32_t)sizeof bios))
    printf("BIOS version: %s\n", bios);
  else
    printf("BIOS version: unknown\n");

  code = Connect();
  printf("%-26s %4d (%s)\n", "Connect", (int)code, code_text(code));
  if (code != NORBECK_SUCCESS) return 2;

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

  Disconnect();
  return failures == 0 ? 0 : 1;
}
