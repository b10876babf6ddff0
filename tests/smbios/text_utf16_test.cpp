// Narrow version text to UTF-16: UTF-8 where it is UTF-8, Latin-1 elsewhere.
#include <gtest/gtest.h>

#include <string>

#include "text_utf16.h"

namespace {

using norbeck::smbios::utf8_or_latin1_to_utf16;

// Prefills the output with '#' so that the checks below catch any unit written past the returned
// count; the count can never exceed the input bytes, since each unit needs at least one byte.
std::u16string convert(const std::string& bytes, std::size_t capacity = 64) {
  std::u16string out(capacity, u'#');
  const std::size_t n = utf8_or_latin1_to_utf16(bytes.data(), bytes.size(), &out[0], capacity);
  EXPECT_LE(n, bytes.size());
  EXPECT_LE(n, capacity);
  for (std::size_t i = n; i < capacity; ++i)
    EXPECT_EQ(out[i], u'#') << "written past the count at " << i;
  out.resize(n);
  return out;
}

TEST(TextUtf16, Conversions) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string out;
  };
  // Each malformed UTF-8 case (overlong, encoded surrogate, above U+10FFFF, cut short) expects
  // every byte mapped alone as Latin-1, and decoding resumes at the next byte.
  const Case cases[] = {
      {"ascii with its NUL", std::string("1.07\0", 5), std::u16string(u"1.07\0", 5)},
      {"two-byte sequence", "R\xC3\xA9v", u"R\u00E9v"},
      {"three-byte sequence",
       "\xE2\x82\xAC"
       "5",
       u"\u20AC5"},
      {"four-byte sequence is a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"lone Latin-1 byte", "R\xE9v", u"R\u00E9v"},
      {"0xFF", "\xFF", u"\u00FF"},
      {"overlong NUL", "\xC0\x80", u"\u00C0\u0080"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\u00E0\u0080\u00AF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\u00ED\u00A0\u0080"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},
      {"sequence cut by the end", "ab\xE2\x82", u"ab\u00E2\u0082"},
      {"sequence cut by a NUL", std::string("\xE2\0\xAC", 3), std::u16string(u"\u00E2\0\u00AC", 3)},
      {"lone continuation byte",
       "\x80"
       "a",
       u"\u0080a"},
      {"invalid then valid", "\xFF\xC3\xA9", u"\u00FF\u00E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.in), c.out);
  }
}

TEST(TextUtf16, CapacityEndsTheOutputWithoutSplittingAPair) {
  EXPECT_EQ(convert("abc", 2), u"ab");
  // With capacity 2, "a" takes one unit and the emoji needs a surrogate pair of two, so output
  // stops at "a" instead of writing half a pair.
  EXPECT_EQ(convert("a\xF0\x9F\x98\x80"
                    "b",
                    2),
            u"a");
  EXPECT_EQ(convert("a\xF0\x9F\x98\x80"
                    "b",
                    3),
            u"a\U0001F600");
  // Capacity 0 writes nothing and returns 0.
  EXPECT_EQ(convert("abc", 0), u"");
}

}  // namespace
