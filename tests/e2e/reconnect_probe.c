/* Connects, reconnects while connected, disconnects and connects again, with
 * a query after each connect; prints each step's result on one line and exits
 * 0 when every step gave 1, 1 otherwise.  Run by the reconnect test as an
 * unprivileged user. */
#include <stdio.h>

#include "Norbeck.h"

static int step(const char* name, int32_t result) {
  printf("%s=%d ", name, (int)result);
  return result == 1;
}

int main(void) {
  int32_t v = 0;
  int ok = 1;
  ok &= step("Connect", Connect());
  ok &= step("GetMCUVersion", GetMCUVersion(&v));
  ok &= step("ConnectWhileConnected", Connect());
  ok &= step("GetMCUVersion", GetMCUVersion(&v));
  Disconnect();
  ok &= step("ConnectAfterDisconnect", Connect());
  ok &= step("GetMCUVersion", GetMCUVersion(&v));
  Disconnect();
  printf("\n");
  return ok ? 0 : 1;
}
