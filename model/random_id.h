// Random ids for what must be told apart across runs and files (a history,
// a bridge's run): a version 4 UUID, 36 characters.
#pragma once

#include <string>

namespace norbeck::model {

// From the kernel's random source (getrandom); should that fail, from the
// time and the process id, which still differ between two runs.
std::string random_uuid();

}  // namespace norbeck::model
