/* Another process trying the port: exits with 100 + the result of Connect. */
#include "Norbeck.h"

int main(void) {
  int32_t r = Connect();
  Disconnect();
  return (int)(100 + r);
}
