// The MCU's values read through the library: one item, the whole status,
// and the versions.  The names, tables and JSON form of what is read are in
// values.h (norbeck_model); this part calls libNorbeck (norbeck_model_device).
#pragma once

#include <cstddef>

#include "values.h"

namespace norbeck::values {

// One query through the library: the item's return code and out-parameters.
Item read(const ItemInfo& info);

// Reads every item (one query each, in status order) and both versions.
// Needs Connect() first; items that fail keep their return code.
Status read_status();
// The library and BIOS versions only (no connection needed).
Status read_versions();
// Reads the items in status order into *status until one gets no answer
// (no_answer()): a silent MCU costs one time-out, not one per item.  The
// number of items asked, that one included; the items after it are left
// as they were.
std::size_t read_items_until_silent(Status* status);

}  // namespace norbeck::values
