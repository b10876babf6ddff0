// UTF-8 or Latin-1 to UTF-16; see text_utf16.h.
#include "text_utf16.h"

#include <cstdint>

namespace norbeck {
namespace smbios {
namespace {

// Length of the well-formed UTF-8 sequence at s[0..left), and its code point;
// 0 when there is none.
std::size_t decode_utf8(const unsigned char* s, std::size_t left, std::uint32_t& cp) {
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (left < len) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  cp = (cp << 6) | (s[1] & 0x3Fu);
  for (std::size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    cp = (cp << 6) | (s[i] & 0x3Fu);
  }
  return len;
}

}  // namespace

std::size_t utf8_or_latin1_to_utf16(const char* text, std::size_t count, char16_t* out,
                                    std::size_t capacity) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t in = 0, written = 0;
  while (in < count) {
    std::uint32_t cp = 0;
    std::size_t used = decode_utf8(s + in, count - in, cp);
    if (used == 0) {
      cp = s[in];  // not UTF-8 here: Latin-1
      used = 1;
    }
    if (cp > 0xFFFF) {
      if (capacity - written < 2) break;
      cp -= 0x10000;
      out[written++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[written++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      if (capacity - written < 1) break;
      out[written++] = static_cast<char16_t>(cp);
    }
    in += used;
  }
  return written;
}

}  // namespace smbios
}  // namespace norbeck
