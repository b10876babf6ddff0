// The SMBIOS table walk over arbitrary tables.  The input is the table data;
// the rest of the 64000-byte buffer is zero, as after a read (inputs longer
// than the buffer are cut).  Every area is an allocation of its own, so that
// AddressSanitizer reports any read or write past it.
#include <cstdint>
#include <cstring>
#include <memory>

#include "smbios_walk.h"
#include "text_utf16.h"

using namespace norbeck::smbios;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void walk(const std::uint8_t* table) {
  std::unique_ptr<char[]> text(new char[kVersionTextSize]);
  if (!FindBiosVersion(table, text.get(), static_cast<std::int32_t>(kVersionTextSize))) return;
  const std::size_t len = strnlen(text.get(), kVersionTextSize);
  check(len < kVersionTextSize);

  // A buffer that fits exactly gives the same text; one byte less gives an
  // empty text and failure.
  std::unique_ptr<char[]> exact(new char[len + 1]);
  check(FindBiosVersion(table, exact.get(), static_cast<std::int32_t>(len + 1)));
  check(std::memcmp(exact.get(), text.get(), len + 1) == 0);
  if (len > 0) {
    std::unique_ptr<char[]> short_buffer(new char[len]);
    check(!FindBiosVersion(table, short_buffer.get(), static_cast<std::int32_t>(len)));
    check(short_buffer[0] == '\0');
  }

  // Its UTF-16 form fits in as many units as the text has bytes.
  std::unique_ptr<char16_t[]> wide(new char16_t[len + 1]);
  const std::size_t units = utf8_or_latin1_to_utf16(text.get(), len + 1, wide.get(), len + 1);
  check(units >= 1 && units <= len + 1 && wide[units - 1] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t used = size < kTableBufferSize ? size : kTableBufferSize;
  std::unique_ptr<std::uint8_t[]> table(new std::uint8_t[kTableBufferSize]());
  if (used > 0) std::memcpy(table.get(), data, used);
  walk(table.get());

  // The pick on its own, over an area whose strings need not end: the rest
  // is filled with the input's last byte.
  if (used > 0) {
    std::memset(table.get() + used, data[used - 1], kTableBufferSize - used);
    std::unique_ptr<char[]> out(new char[kVersionTextSize]);
    PickStructureString(data[0] % 32u, table.get(), out.get());
    check(strnlen(out.get(), kVersionTextSize) < kVersionTextSize);
  }
  return 0;
}
