// Narrow text to UTF-16 for platforms whose narrow text is not a code page:
// UTF-8 where the bytes are UTF-8, Latin-1 elsewhere.
#pragma once

#include <cstddef>

namespace norbeck {
namespace smbios {

// Decodes `count` bytes of `text` (a NUL among them is decoded like any other
// byte) into `out`, at most `capacity` units, and returns the number written.
// At each position a well-formed UTF-8 sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF) gives its code point, as two units
// above U+FFFF; any other byte gives the Latin-1 character of its value.  A
// character that no longer fits ends the output.  Never writes more units
// than it reads bytes.
std::size_t utf8_or_latin1_to_utf16(const char* text, std::size_t count, char16_t* out,
                                    std::size_t capacity);

}  // namespace smbios
}  // namespace norbeck
