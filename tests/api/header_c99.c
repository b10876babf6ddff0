/* The public header compiles on its own as strict C99. */
#include "Norbeck.h"

int header_c99_compiles(void) {
  EventCallback cb = 0;
  NorbeckWChar w[2] = {0, 0};
  (void)cb;
  (void)w;
  return NORBECK_SUCCESS + NORBECK_ERR_NULL_POINTER;
}
