// The model's library-calling part without an MCU: every item has its query,
// and a change of a setting stops where the library stops it.
#include <Norbeck.h>
#include <gtest/gtest.h>

#include "read_values.h"
#include "settings.h"

namespace {

namespace v = norbeck::values;
namespace s = norbeck::mcu_settings;

// Not connected, every query returns NORBECK_ERR_NOT_CONNECTED; an item
// without a query would read NORBECK_ERR_RANGE.
TEST(ModelDevice, EveryItemHasItsQuery) {
  for (const v::ItemInfo& info : v::items()) {
    EXPECT_EQ(v::read(info).rc, NORBECK_ERR_NOT_CONNECTED) << info.json_key;
  }
  v::Status status;
  EXPECT_EQ(v::read_items_until_silent(&status), 1U);  // the first gets no answer
  for (const s::Setting& setting : s::settings()) {
    const std::int32_t want =
        setting.item != nullptr ? NORBECK_ERR_NOT_CONNECTED : NORBECK_ERR_RANGE;
    EXPECT_EQ(s::read(setting).rc, want) << setting.cli_name;
  }
}

TEST(ModelDevice, ChangeStopsWhereTheLibraryStops) {
  const s::Setting& wwan = *s::find_setting("wwan");
  s::ChangeOptions options;
  options.read_back = true;

  // A field kept: what the MCU holds cannot be read, nothing is sent.
  s::Update partial;
  ASSERT_EQ(s::parse_set_arguments(wwan, {"power=on"}, &partial), std::nullopt);
  const s::Change kept = s::change(partial, options);
  ASSERT_TRUE(kept.before);
  EXPECT_EQ(kept.before->rc, NORBECK_ERR_NOT_CONNECTED);
  EXPECT_FALSE(kept.rc);
  EXPECT_FALSE(kept.after);
  EXPECT_FALSE(kept.confirmed());

  // Every field given: nothing read first; sent, refused, read back.
  s::Update whole;
  ASSERT_EQ(s::parse_set_arguments(wwan, {"power=on", "wake=off"}, &whole), std::nullopt);
  const s::Change sent = s::change(whole, options);
  EXPECT_FALSE(sent.before);
  EXPECT_EQ((s::Raw{1, 0, 0, 0}), sent.written);
  EXPECT_EQ(sent.rc, NORBECK_ERR_NOT_CONNECTED);
  ASSERT_TRUE(sent.after);
  EXPECT_EQ(sent.after->rc, NORBECK_ERR_NOT_CONNECTED);
  EXPECT_FALSE(sent.confirmed());
}

}  // namespace
