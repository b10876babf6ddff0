// Get_BIOS_Version and Get_BIOS_Version_W as the library runs them on Linux:
// the table source pointed at fixture files in a fresh directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bios_version.h"
#include "smbios_fixtures.h"
#include "smbios_table_posix.h"

namespace {

using namespace smbios_fixtures;
using norbeck::smbios::get_bios_version;
using norbeck::smbios::get_bios_version_w;

// Each test gets a fresh directory, and SetUp points the library's table source at two files in
// it: the raw table "DMI" and "bios_version". Neither file exists yet, so each test writes only
// the sources it needs, and an unwritten file reads as a missing source.
class SmbiosSource : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "smbios-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so after this call templ names the directory
    // it created.
    ASSERT_NE(::mkdtemp(&templ[0]), nullptr);
    dir_ = templ;
    raw_ = dir_ + "/DMI";
    version_ = dir_ + "/bios_version";
    // If the paths are refused, SetUp stops here instead of letting the test read the machine's
    // own table.
    ASSERT_TRUE(norbeck::smbios::set_smbios_table_paths(raw_.c_str(), version_.c_str()));
  }
  void TearDown() override {
    norbeck::smbios::set_smbios_table_paths(nullptr, nullptr);
    ::chmod(raw_.c_str(), 0600);
    // raw_ may have been left with mode 0 or as a directory by the setups in
    // VersionFileWhenRawTableCannotBeRead. chmod restores access first; then remove and rmdir each
    // try, and the one that does not match the kind of entry just fails.
    std::remove(raw_.c_str());
    ::rmdir(raw_.c_str());
    std::remove(version_.c_str());
    ::rmdir(dir_.c_str());
  }

  // An ASSERT in a void helper returns only from the helper, so a failed write ends write_file and
  // the test goes on.
  static void write_file(const std::string& path, const std::string& content) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  void write_raw(const Bytes& table) { write_file(raw_, std::string(table.begin(), table.end())); }
  void write_version(const std::string& text) { write_file(version_, text); }

  // Get_BIOS_Version into a buffer of `size` bytes; "#untouched" when the
  // buffer was not written.
  static std::string narrow(bool expect_ok, std::int32_t size = 1000) {
    // The '#' fill tells an unwritten buffer from a written empty text, which starts with NUL.
    std::string buffer(static_cast<std::size_t>(size), '#');
    EXPECT_EQ(get_bios_version(&buffer[0], size), expect_ok);
    if (buffer[0] == '#') return "#untouched";
    // Building the result from c_str keeps only the bytes up to the first NUL, dropping the '#'
    // bytes after it.
    return buffer.c_str();
  }
  static std::u16string wide(bool expect_ok, std::uint32_t capacity = 1000) {
    // One unit past capacity is a guard. The call is given only capacity units, so
    // buffer[capacity] must still hold '#'.
    std::u16string buffer(capacity + 1, u'#');
    EXPECT_EQ(get_bios_version_w(&buffer[0], capacity), expect_ok);
    EXPECT_EQ(buffer[capacity], u'#') << "written past capacity";
    if (buffer[0] == u'#') return u"#untouched";
    return buffer.c_str();
  }

  std::string dir_, raw_, version_;
};

// When both sources exist, the raw table decides and the version file is ignored.
TEST_F(SmbiosSource, RawTableIsWalked) {
  write_raw(Table().system({"Maker"}).bios(2, three_strings("1.07.0012")).end_of_table());
  write_version("from the version file\n");
  EXPECT_EQ(narrow(true), "1.07.0012");
  EXPECT_EQ(wide(true), u"1.07.0012");
}

TEST_F(SmbiosSource, VersionFileWhenRawTableCannotBeRead) {
  struct Setup {
    const char* name;
    void (*make_raw)(const std::string& path);
  };
  const Setup setups[] = {
      {"missing", [](const std::string&) {}},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"not readable",
       [](const std::string& p) {
         write_file(p, "\x00\x18");
         ASSERT_EQ(::chmod(p.c_str(), 0), 0);
       }},
  };
  // The same UTF-8 é comes out as its bytes from the narrow call and as U+00E9 from the wide call.
  write_version("F.20 \xC3\xA9\n");
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.name);
    // Root reads a file despite mode 0, so that setup would not test the fallback.
    if (std::string(s.name) == "not readable" && ::geteuid() == 0)
      continue;  // root reads it anyway
    s.make_raw(raw_);
    EXPECT_EQ(narrow(true), "F.20 \xC3\xA9");
    EXPECT_EQ(wide(true), u"F.20 \u00E9");
    ::chmod(raw_.c_str(), 0600);
    std::remove(raw_.c_str());
    ::rmdir(raw_.c_str());
  }
}

// Only one final newline is dropped, a NUL ends the text, and spaces stay. Example: 999 'L' bytes
// plus the NUL exactly fill the default 1000-byte buffer.
TEST_F(SmbiosSource, VersionFileContents) {
  struct Case {
    const char* name;
    std::string content;
    std::string version;
  };
  const Case cases[] = {
      {"newline ends the text", "V1.2\n", "V1.2"},
      {"no newline", "V1.2", "V1.2"},
      {"only the last newline goes", "V1.2\n\n", "V1.2\n"},
      {"only a newline", "\n", ""},
      {"empty file", "", ""},
      {"a NUL ends the text", std::string("V1\0junk\n", 8), "V1"},
      {"spaces stay", " V 1 \n", " V 1 "},
      {"longest text", std::string(999, 'L') + "\n", std::string(999, 'L')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_version(c.content);
    EXPECT_EQ(narrow(true), c.version);
  }
  // More than the one-structure table can hold.
  write_version(std::string(64000, 'L'));
  // 64000 bytes of text cannot fit in the one-structure table, so the call fails without writing.
  EXPECT_EQ(narrow(false), "#untouched");
}

TEST_F(SmbiosSource, NoSourceFails) {
  EXPECT_EQ(narrow(false), "#untouched");
  EXPECT_EQ(wide(false), u"#untouched");
}

// A table ending at offset 63999 is walked, while one of 64000 bytes or more is refused before any
// write.
TEST_F(SmbiosSource, TableSizeLimit) {
  write_version("not used\n");
  const Table base = Table().bios(2, three_strings("at limit")).end_of_table();
  write_raw(Table(base).pad_to(kTableBufferSize - 1));
  EXPECT_EQ(narrow(true), "at limit");
  write_raw(Table(base).pad_to(kTableBufferSize));
  EXPECT_EQ(narrow(false), "#untouched");
  EXPECT_EQ(wide(false), u"#untouched");
  write_raw(Table(base).pad_to(kTableBufferSize + 5000));
  EXPECT_EQ(narrow(false), "#untouched");
}

// No table data at all reads as a BIOS structure without strings.
TEST_F(SmbiosSource, EmptyRawTableGivesEmptyText) {
  write_raw({});
  write_version("not used\n");
  EXPECT_EQ(narrow(true), "");
  EXPECT_EQ(wide(true), u"");
}

// Every call reads anew, and the table buffer is cleared first: a shorter
// table does not inherit the BIOS structure of a longer one read before.
TEST_F(SmbiosSource, EveryCallReadsAnew) {
  // The 500-character string pushes the BIOS structure far past where the second, shorter table
  // ends. So a stale buffer would still show "first" on the next call.
  write_raw(Table().system({std::string(500, 's')}).bios(2, three_strings("first")).end_of_table());
  EXPECT_EQ(narrow(true), "first");
  write_raw(Table().system({"s"}).end_of_table());
  EXPECT_EQ(narrow(true), "");
  // With the raw table gone, the version file is read; with both gone, the call fails.
  std::remove(raw_.c_str());
  write_version("second\n");
  EXPECT_EQ(narrow(true), "second");
  std::remove(version_.c_str());
  EXPECT_EQ(narrow(false), "#untouched");
}

TEST_F(SmbiosSource, NarrowBufferSize) {
  write_raw(Table().bios(2, three_strings(std::string(31, '3'))));
  EXPECT_EQ(narrow(true, 32), std::string(31, '3'));
  // 31 characters plus the NUL need 32 bytes. Size 31 fails but still writes an empty text, unlike
  // a missing source.
  EXPECT_EQ(narrow(false, 31), "");
  write_raw(Table().bios(2, three_strings(std::string(32, '3'))));
  EXPECT_EQ(narrow(false, 32), "");
  EXPECT_EQ(narrow(true, 33), std::string(32, '3'));

  std::string buffer(4, '#');
  EXPECT_FALSE(get_bios_version(nullptr, 32));
  EXPECT_FALSE(get_bios_version(&buffer[0], 0));
  EXPECT_FALSE(get_bios_version(&buffer[0], -5));
  EXPECT_EQ(buffer, "####");
}

// The capacity is checked against the UTF-8 byte length plus the NUL. Example: "R\xC3\xA9v1" is 5
// bytes but 4 UTF-16 units, so capacity 5 fails and 6 succeeds. Latin-1 0xE9 becomes U+00E9, and a
// 4-byte sequence becomes a surrogate pair.
TEST_F(SmbiosSource, WideCapacityIsTestedOnTheNarrowLength) {
  struct Case {
    const char* name;
    std::string version;  // narrow bytes
    std::uint32_t capacity;
    std::u16string result;  // u"#untouched" on failure
  };
  const Case cases[] = {
      {"capacity equal to the length", "1.07", 4, u"#untouched"},
      {"capacity one larger", "1.07", 5, u"1.07"},
      // 5 bytes, 4 units: the narrow length decides.
      {"UTF-8 text, capacity of its UTF-16 form", "R\xC3\xA9v1", 5, u"#untouched"},
      {"UTF-8 text, capacity of its narrow form", "R\xC3\xA9v1", 6, u"R\u00E9v1"},
      {"Latin-1 text", "R\xE9v", 4, u"R\u00E9v"},
      {"mixed", "\xE9\xC3\xA9", 4, u"\u00E9\u00E9"},
      {"outside the BMP", "\xF0\x9F\x98\x80", 5, u"\U0001F600"},
      {"empty text, capacity 1", "", 1, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty version uses string number 0, which the walk reads as empty text.
    write_raw(Table().bios(c.version.empty() ? 0 : 2, three_strings(c.version)));
    EXPECT_EQ(wide(c.result != u"#untouched", c.capacity), c.result);
  }
  NorbeckWChar buffer[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_FALSE(get_bios_version_w(nullptr, 32));
  EXPECT_FALSE(get_bios_version_w(buffer, 0));
  EXPECT_EQ(buffer[0], u'#');
}

// A 4096-character path is refused in either argument, while two nulls are accepted.
TEST(SmbiosSourcePaths, OverlongPathIsRefused) {
  const std::string overlong(4096, 'a');
  EXPECT_FALSE(norbeck::smbios::set_smbios_table_paths(overlong.c_str(), nullptr));
  EXPECT_FALSE(norbeck::smbios::set_smbios_table_paths(nullptr, overlong.c_str()));
  EXPECT_TRUE(norbeck::smbios::set_smbios_table_paths(nullptr, nullptr));
}

}  // namespace
