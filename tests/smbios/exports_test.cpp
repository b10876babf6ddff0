// The exported functions of the shared library.  Their table source is the
// machine's own (its paths cannot be redirected from outside the library), so
// these check the argument guards and that each export gives what the
// library's own routine gives on this machine.
#include <gtest/gtest.h>

#include <string>

#include "Norbeck.h"
#include "bios_version.h"

namespace {

TEST(SmbiosExports, GuardsWriteNothing) {
  char narrow[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(Get_BIOS_Version(nullptr, 32), 0);
  EXPECT_EQ(Get_BIOS_Version(narrow, 0), 0);
  EXPECT_EQ(Get_BIOS_Version(narrow, -1), 0);
  EXPECT_EQ(narrow[0], '#');
  NorbeckWChar wide[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(Get_BIOS_Version_W(nullptr, 32), 0);
  EXPECT_EQ(Get_BIOS_Version_W(wide, 0), 0);
  EXPECT_EQ(wide[0], u'#');
}

TEST(SmbiosExports, SameResultAsTheLibraryRoutines) {
  std::string exported(1000, '#'), own(1000, '#');
  const unsigned char r = Get_BIOS_Version(&exported[0], 1000);
  EXPECT_EQ(r, norbeck::smbios::get_bios_version(&own[0], 1000) ? 1 : 0);
  EXPECT_EQ(exported, own);

  std::u16string wide_exported(1000, u'#'), wide_own(1000, u'#');
  const unsigned char rw = Get_BIOS_Version_W(&wide_exported[0], 1000);
  EXPECT_EQ(rw, norbeck::smbios::get_bios_version_w(&wide_own[0], 1000) ? 1 : 0);
  EXPECT_EQ(wide_exported, wide_own);
  EXPECT_EQ(r, rw);
}

}  // namespace
