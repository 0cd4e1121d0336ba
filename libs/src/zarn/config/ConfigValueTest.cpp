/*
 * Covers both directions of the conversion between a setting and its message: a full entry is sent
 * and read back, and a partial message is merged into an entry that already holds values.
 */
#include "zarn/config/ConfigValue.h"

#include <gtest/gtest.h>

#include "zarn/config/ConfigKeys.h"

namespace zarn {
namespace {

TEST(ConfigValueTest, EveryValueFieldIsSentWhateverTheKind) {
  ConfigEntry entry = keys::RtcLocalAuthAllowedUsers();
  entry.stringListValue = {"alice", "bob"};
  const connect::ConfigValue value = ConfigEntryToValue(entry);
  EXPECT_EQ(value.name(), "RtcLocalAuthAllowedUsers");
  EXPECT_EQ(value.type(), kConfigStringList);
  EXPECT_EQ(value.string_list_value_size(), 2);
  EXPECT_TRUE(value.has_string_value());
  // Present although this list entry's int slot holds only its initial 0.
  EXPECT_TRUE(value.has_int_value());
  EXPECT_TRUE(value.has_bool_value());
  EXPECT_TRUE(value.has_double_value());

  connect::ConfigValue parsed;
  ASSERT_TRUE(parsed.ParseFromString(value.SerializeAsString()));
  ConfigEntry back;
  ConfigValueToEntry(parsed, back);
  EXPECT_EQ(back.name, entry.name);
  EXPECT_EQ(back.kind, entry.kind);
  EXPECT_EQ(back.stringListValue, entry.stringListValue);
}

TEST(ConfigValueTest, AbsentFieldsKeepTheEntrysSlots) {
  connect::ConfigValue value;
  value.set_name("RDPPort");
  value.set_type(kConfigInt);
  // The only value field set, so of the value slots just the int and the list may change.
  value.set_int_value(3390);
  ConfigEntry entry = keys::ProxyPassword();  // secure, with a list to be cleared
  entry.stringValue = "kept";
  entry.stringListValue = {"dropped"};
  entry.doubleValue = 2.5;
  ConfigValueToEntry(value, entry);
  EXPECT_EQ(entry.name, "RDPPort");
  EXPECT_EQ(entry.kind, kConfigInt);
  EXPECT_EQ(entry.intValue, 3390);
  EXPECT_EQ(entry.stringValue, "kept");
  EXPECT_EQ(entry.doubleValue, 2.5);
  EXPECT_TRUE(entry.stringListValue.empty());
  // The message carries no secure flag, so the one copied from ProxyPassword survives even under
  // the new name.
  EXPECT_TRUE(entry.secure);
}

}  // namespace
}  // namespace zarn
