/* Calls the installed library and compares its version with the installed
 * header's. */
#include <stdio.h>

#include "Norbeck.h"

int main(void) {
  int32_t major = -1;
  int32_t minor = -1;
  Get_DLL_Version(&major, &minor);
  printf("library %d.%d, header %s\n", (int)major, (int)minor, NORBECK_VERSION_STRING);
  if (major != NORBECK_VERSION_MAJOR || minor != NORBECK_VERSION_MINOR) {
    fprintf(stderr, "the library's version is not the header's\n");
    return 1;
  }
  return 0;
}
