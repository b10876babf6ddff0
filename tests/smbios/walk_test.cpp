// The table walk and the string pick over fixture tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "smbios_fixtures.h"
#include "smbios_walk.h"

namespace {

using namespace smbios_fixtures;
using norbeck::smbios::FindBiosVersion;
using norbeck::smbios::PickStructureString;

static_assert(norbeck::smbios::kTableBufferSize == smbios_fixtures::kTableBufferSize,
              "fixtures fill one buffer");

// A table buffer of its own allocation, so that AddressSanitizer sees any read
// past its end.
std::unique_ptr<std::uint8_t[]> table_buffer(const Bytes& data) {
  if (data.size() > kTableBufferSize)
    throw std::logic_error("fixture larger than the table buffer");
  std::unique_ptr<std::uint8_t[]> table(new std::uint8_t[kTableBufferSize]());
  if (!data.empty()) std::memcpy(table.get(), data.data(), data.size());
  return table;
}

TEST(SmbiosWalk, FixtureTables) {
  for (const WalkCase& c : walk_cases()) {
    SCOPED_TRACE(c.name);
    const auto table = table_buffer(c.table);
    // One byte more than the call may use, to see that nothing is written past size.
    std::string buffer(static_cast<std::size_t>(c.size) + 1, '#');
    const bool ok = FindBiosVersion(table.get(), &buffer[0], c.size);
    switch (c.outcome) {
      case Outcome::kText:
        ASSERT_TRUE(ok);
        EXPECT_EQ(std::string(buffer.c_str()), c.text);
        break;
      case Outcome::kTooLong:
        EXPECT_FALSE(ok);
        EXPECT_EQ(buffer[0], '\0');
        break;
      case Outcome::kMalformed:
        EXPECT_FALSE(ok);
        EXPECT_EQ(buffer[0], '#');
        break;
    }
    EXPECT_EQ(buffer.back(), '#');
  }
}

TEST(SmbiosWalk, NullBufferOrSizeBelowOneWritesNothing) {
  const auto table = table_buffer(Table().bios(2, three_strings("1.0")));
  EXPECT_FALSE(FindBiosVersion(table.get(), nullptr, 32));
  for (const std::int32_t size : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(size);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_FALSE(FindBiosVersion(table.get(), buffer, size));
    EXPECT_EQ(buffer[0], '#');
  }
}

// Each walk starts over: the pick reads one byte past a structure's last
// string, so a structure copy left over from an earlier, longer BIOS
// structure would add its strings to a later one.
TEST(SmbiosWalk, NothingCarriesOverBetweenWalks) {
  char buffer[1000];
  auto first = table_buffer(Table().bios(3, {"vendor", "a much longer version string", "stale"}));
  ASSERT_TRUE(FindBiosVersion(first.get(), buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "stale");
  auto second = table_buffer(Table().bios(3, {"B"}));
  ASSERT_TRUE(FindBiosVersion(second.get(), buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
}

// The pick on its own, over an area without the zero tail the walk provides:
// the scan stops at the end of the area.
TEST(SmbiosPick, StringsRunningToTheEndOfTheArea) {
  std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[kTableBufferSize]);
  std::memset(area.get(), 'z', kTableBufferSize);
  area[1] = 4;
  area[10] = 0;  // string 1 is "zzzzzz" (offsets 4..9), string 2 runs to the end
  char out[norbeck::smbios::kVersionTextSize];
  PickStructureString(1, area.get(), out);
  EXPECT_STREQ(out, "zzzzzz");
  PickStructureString(2, area.get(), out);
  EXPECT_EQ(std::string(out), std::string(999, 'z'));
  PickStructureString(3, area.get(), out);
  EXPECT_STREQ(out, "");
}

}  // namespace
