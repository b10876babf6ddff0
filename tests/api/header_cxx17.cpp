// The public header compiles on its own as C++17, with C linkage.
#include "Norbeck.h"

#include <type_traits>

static_assert(std::is_same<decltype(&GetMCUVersion), int32_t (*)(int32_t*)>::value, "signature");
static_assert(std::is_same<NorbeckWChar, char16_t>::value, "UTF-16 unit");
static_assert(NORBECK_ERR_TIMEOUT == -4, "code");

int header_cxx17_compiles() { return NORBECK_SUCCESS; }
