/* Built against the installed header and library with pkg-config's flags:
 * connects (NORBECK_PORT names the port or norbeckd's socket) and prints
 * the MCU's version. */
#include <stdio.h>

#include "Norbeck.h"

int main(void) {
  int32_t version = -1;
  int32_t rc = Connect();
  if (rc != NORBECK_SUCCESS) {
    fprintf(stderr, "Connect: %d\n", (int)rc);
    return 1;
  }
  rc = GetMCUVersion(&version);
  Disconnect();
  if (rc != NORBECK_SUCCESS) {
    fprintf(stderr, "GetMCUVersion: %d\n", (int)rc);
    return 1;
  }
  printf("mcu version %d\n", (int)version);
  return 0;
}
