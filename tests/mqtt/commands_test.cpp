// norbeck-mqtt's commands carried out without an MCU: what is sent, and the
// outcome published on the result topic, word for word.
#include <Norbeck.h>
#include <gtest/gtest.h>

#include <string>

#include "commands.h"

namespace {

using nlohmann::json;
using namespace norbeck_mqtt;

// Not connected: a command that keeps a field stops at reading it, one
// that gives every field is sent and refused by the library; either way
// the reply says so and carries no value.
TEST(MqttCommands, WithoutAConnectionTheOutcomeSaysWhereItStopped) {
  struct Case {
    const char* item;
    const char* payload;
    const char* message;
  };
  const Case cases[] = {
      {"wifi", "on", "not changed: not connected to the MCU"},
      {"digital_outputs", "[true,false,true]", "not changed: not connected to the MCU"},
      {"wwan", R"({"power":true,"wake":false})", "not changed: not connected to the MCU"},
      {"wwan/wake", "off",
       "cannot read the present value: not connected to the MCU; nothing changed"},
      {"digital_outputs/2", "on",
       "cannot read the present value: not connected to the MCU; nothing changed"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto plan = parse_command(c.item, c.payload, error);
    ASSERT_TRUE(plan) << c.item << ": " << error;
    const Outcome o = apply(*plan);
    EXPECT_FALSE(o.ok) << c.item;
    EXPECT_EQ(o.code, NORBECK_ERR_NOT_CONNECTED) << c.item;
    EXPECT_EQ(o.message, c.message) << c.item;
    EXPECT_TRUE(o.value.is_null()) << c.item;
  }
}

}  // namespace
