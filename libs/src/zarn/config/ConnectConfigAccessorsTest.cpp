/*
 * Checks the typed settings accessors in two ways. TableRows turns the table that generates the
 * accessors into runtime rows of lambdas, and two loops drive those rows to show that keys read
 * their defaults and that accessors touch their own key and slot. Other tests cover settings kept
 * in encoded form (messages, addresses, tokens), comparing the stored text with one built by hand
 * or planting text directly underneath the getter. The fixture gives each test a new simulated
 * root and in-memory config, and collects the announced key names in changed_.
 */
#include "zarn/config/ConnectConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "win32/SimCore.h"
#include "zarn/base/Base64.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"

namespace zarn {
namespace {

// The slot is chosen at compile time through the member pointer kSlot, so a value whose type does
// not fit the kind fails to build instead of landing in the wrong field.
template <int32_t Kind>
ConfigEntry EntryOf(const char* name, typename ConfigKindSlot<Kind>::Value value) {
  ConfigEntry entry;
  entry.name = name;
  entry.kind = Kind;
  entry.*ConfigKindSlot<Kind>::kSlot = std::move(value);
  return entry;
}

// One row per key of the settings table, with the typed accessors its row names.
struct KeyRow {
  ConfigEntry tableDefault;  // name, kind and the table's default
  // The getter's result in an entry of the key's name and kind; empty without a getter.
  std::function<ConfigEntry(ConnectConfig&)> get;
  // Calls the setter with the value in the entry's slot; empty without a setter.
  std::function<bool(ConnectConfig&, const ConfigEntry&)> set;
};

std::vector<KeyRow> TableRows() {
  std::vector<KeyRow> rows;
#define TEST_GETTER(name, kind) \
  row.get = [](ConnectConfig& config) { return EntryOf<kConfig##kind>(#name, config.Get##name()); };
#define TEST_SETTER(name, kind)                                           \
  row.set = [](ConnectConfig& config, const ConfigEntry& value) {         \
    return config.Set##name(value.*ConfigKindSlot<kConfig##kind>::kSlot); \
  };
// The braces give each table row its own variable named row, which the two lambda macros assign to
// by that name. The accessor macro has to expand before push_back, since the row is moved away
// there.
#define TEST_ROW(name, kind, secure, def, accessors)                        \
  {                                                                         \
    KeyRow row{EntryOf<kConfig##kind>(#name, def), {}, {}};                 \
    ZARN_CONFIG_ACCESSORS_##accessors(name, kind, TEST_GETTER, TEST_SETTER) \
        rows.push_back(std::move(row));                                     \
  }
  ZARN_CONFIG_KEYS(TEST_ROW)
#undef TEST_ROW
#undef TEST_SETTER
#undef TEST_GETTER
  return rows;
}

// A value of the entry's kind that differs from the one it holds.
ConfigEntry OtherValue(ConfigEntry entry) {
  // Changes a slot of each type without looking at the kind, so the slot in use is sure to be
  // among them.
  entry.stringValue += "x";
  entry.stringListValue.push_back("x");
  entry.boolValue = !entry.boolValue;
  entry.intValue += 7;
  entry.doubleValue += 1.5;
  return entry;
}

class ConnectConfigAccessorsTest : public ::testing::Test {
 protected:
  ConnectConfigAccessorsTest() {
    // Connected after config_ is built, so changed_ holds nothing announced during construction.
    connection_ =
        config_.ValueChanged.connect([this](const std::string& name) { changed_.push_back(name); });
  }
  // Goes through Store rather than a setter: no encoding, no comparison and no announcement, which
  // lets a test plant text that a setter would not produce.
  void StoreText(const ConfigEntry& key, const std::string& text) {
    ConfigEntry entry = key;
    entry.stringValue = text;
    config_.Store(entry);
  }

  // Declared before config_, so the simulated registry is in place when the config's constructor
  // reads it, and is torn down after the config.
  win32::sim::ScopedSimRoot root_;
  test::InMemoryConnectConfig config_;
  signals::connection connection_;
  std::vector<std::string> changed_;
};

TEST_F(ConnectConfigAccessorsTest, UnwrittenKeysReadTheirDefaults) {
  EXPECT_EQ(config_.GetRtcLocalServerPort(), 35384);
  EXPECT_EQ(config_.GetUpdateRolloutGroup(), -1);
  EXPECT_TRUE(config_.GetAutoStart());
  EXPECT_FALSE(config_.GetUsbRedirConfig().has_value());
  EXPECT_TRUE(config_.GetRtcLocalAuthAllowedUsers().empty());
  EXPECT_EQ(config_.GetRtcAudioInputDeviceName(), "Zarn Desktop Microphone");
  EXPECT_TRUE(config_.GetServerAuthTokensEncoded().tokens.empty());
  EXPECT_EQ(config_.GetMacAddresses(), "");
}

TEST_F(ConnectConfigAccessorsTest, EveryKeyReadsItsTableDefault) {
  const std::vector<KeyRow> rows = TableRows();
  // Compares the expanded table with the lookup map, so a key found in one but not in the other
  // stops the test before the loop.
  ASSERT_EQ(rows.size(), GetConfigKeyMap().size());
  int getters = 0, setters = 0;
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(row.tableDefault.name);
    // A copy of the static entry, read through the untyped GetValue; the typed getter below must
    // agree with the same table default.
    ConfigEntry entry = *FindConfigKey(row.tableDefault.name);
    config_.GetValue(entry);
    EXPECT_TRUE(SameConfigValue(entry, row.tableDefault));
    if (row.get) {
      ++getters;
      EXPECT_TRUE(SameConfigValue(row.get(config_), row.tableDefault));
    }
    if (row.set) ++setters;
  }
  // Besides these, the encoded settings and the setters without a value have accessors of
  // their own.
  EXPECT_EQ(getters, 72);
  // Both totals are fixed numbers, so a table change that adds or drops an accessor must be
  // matched here.
  EXPECT_EQ(setters, 27);
  EXPECT_EQ(config_.Writes(), 0);
}

TEST_F(ConnectConfigAccessorsTest, EveryAccessorWorksOnItsOwnKeyAndKind) {
  size_t stored = 0;
  for (const KeyRow& row : TableRows()) {
    SCOPED_TRACE(row.tableDefault.name);
    // The value must differ from the default, because setters skip unchanged values: writing the
    // default would store nothing and the size check below would fail.
    const ConfigEntry value = OtherValue(row.tableDefault);
    if (row.set) {
      EXPECT_TRUE(row.set(config_, value));
    } else {
      config_.Store(value);
    }
    // Exactly this key was written, in the slot of its kind.
    ASSERT_EQ(config_.Stored().size(), ++stored);
    // Together with the size check this pins the key: a setter writing to an earlier key would not
    // grow the map, and one writing to a later key would leave this name missing.
    ASSERT_TRUE(config_.Stored().count(value.name));
    EXPECT_TRUE(SameConfigValue(config_.Stored().at(value.name), value));
    if (row.get) {
      EXPECT_TRUE(SameConfigValue(row.get(config_), value));
    }
  }
}

TEST_F(ConnectConfigAccessorsTest, SetterWritesOnlyChanges) {
  EXPECT_TRUE(config_.SetRDPPort(3390));
  // Setting the value already in effect counts as success, but is neither written nor announced
  // again.
  EXPECT_TRUE(config_.SetRDPPort(3390));
  EXPECT_EQ(config_.Writes(), 1);
  EXPECT_EQ(changed_, std::vector<std::string>{"RDPPort"});
  EXPECT_EQ(config_.GetRDPPort(), 3390);
}

TEST_F(ConnectConfigAccessorsTest, ArgumentlessSetters) {
  config_.SetFirstRunConfigDone();
  EXPECT_TRUE(config_.GetFirstRunConfigDone());
  config_.SetLastConnectBuildNumber();
  // Pins the kBuildNumber constant that the setter stores.
  EXPECT_EQ(config_.GetLastConnectBuildNumber(), 70000);
}

TEST_F(ConnectConfigAccessorsTest, UsbPolicyRoundTripsThroughItsBase64Form) {
  connect::ConnectDeviceConfig_USBConfig usb;
  usb.set_usb_redirect_enabled(true);
  EXPECT_TRUE(config_.SetUsbRedirConfig(usb));
  EXPECT_EQ(changed_, std::vector<std::string>{"UsbRedirConfig"});

  const std::string body = usb.SerializeAsString();
  // The expected frame is one byte with the body's length followed by the body; a single byte is
  // enough because this body is short.
  const std::string framed = std::string(1, static_cast<char>(body.size())) + body;
  EXPECT_EQ(config_.Stored().at("UsbRedirConfig").stringValue,
            Base64Encode(reinterpret_cast<const uint8_t*>(framed.data()), framed.size()));

  const auto read = config_.GetUsbRedirConfig();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->SerializeAsString(), body);
  EXPECT_TRUE(read->usb_redirect_enabled());
  // hid was not set above, so the true read here is the message type's own default.
  EXPECT_TRUE(read->hid());
}

TEST_F(ConnectConfigAccessorsTest, StoredTextThatDoesNotDecodeGivesNoValue) {
  const auto base64 = [](std::initializer_list<uint8_t> bytes) {
    const std::vector<uint8_t> data(bytes);
    return Base64Encode(data.data(), data.size());
  };
  // The cases fail at different steps. "!!" is not base64; 0x05 announces five bytes and none
  // follow, which is passed over silently; 0x02 0xFF 0x01 is a complete two-byte frame whose body
  // does not parse.
  const struct {
    std::string text;
    const char* log;  // expected line, or null for none
  } cases[] = {
      {"!!", "b64_pton failed"},
      {base64({0x05}), nullptr},  // a length prefix without its body
      {base64({0x02, 0xFF, 0x01}), "Unable to parse message from stream - skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case, so a line logged by an earlier one cannot satisfy or spoil the
    // check.
    test::ScopedLogCapture log;
    StoreText(keys::UsbRedirConfig(), c.text);
    EXPECT_FALSE(config_.GetUsbRedirConfig().has_value());
    // Reading leaves the undecodable text in storage; it is not reset to the default.
    EXPECT_EQ(config_.Stored().at("UsbRedirConfig").stringValue, c.text);
    if (c.log != nullptr) {
      EXPECT_TRUE(log->Contains(c.log));
    } else {
      EXPECT_TRUE(log->Lines().empty());
    }
  }
}

TEST_F(ConnectConfigAccessorsTest, OversizedPolicyIsNotStored) {
  connect::ConnectDeviceConfig small;
  small.set_config_name("team");
  ASSERT_TRUE(config_.SetCloudDeviceConfig(small));
  const std::string before = config_.Stored().at("CloudDeviceConfig").stringValue;

  connect::ConnectDeviceConfig big;
  // The name alone is as long as the whole limit, so the field's tag and length already push the
  // message over it.
  big.set_config_name(std::string(ConnectConfig::kMaxEncodedMessageSize, 'x'));
  EXPECT_FALSE(config_.SetCloudDeviceConfig(big));
  EXPECT_EQ(config_.Stored().at("CloudDeviceConfig").stringValue, before);
  const auto read = config_.GetCloudDeviceConfig();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->config_name(), "team");
}

// Covers the two message settings that the round trips above leave out. Their frames are built by
// hand and planted with StoreText.
TEST_F(ConnectConfigAccessorsTest, EveryMessageSettingDecodes) {
  connect::ConnectDeviceConfig_WatermarkConfig watermark;
  watermark.set_enabled(true);
  const std::string body = watermark.SerializeAsString();
  const std::string framed = std::string(1, static_cast<char>(body.size())) + body;
  StoreText(keys::WatermarkConfig(),
            Base64Encode(reinterpret_cast<const uint8_t*>(framed.data()), framed.size()));
  ASSERT_TRUE(config_.GetWatermarkConfig().has_value());
  EXPECT_TRUE(config_.GetWatermarkConfig()->enabled());

  connect::ConnectDeviceConfig_VirtualMonitorConfig monitors;
  // Even a monitor without fields takes a tag and a zero length in the body, so the count of one
  // survives the round trip.
  monitors.add_monitors();
  const std::string monitorBody = monitors.SerializeAsString();
  const std::string monitorFramed =
      std::string(1, static_cast<char>(monitorBody.size())) + monitorBody;
  StoreText(
      keys::RtcVirtualMonitorConfig(),
      Base64Encode(reinterpret_cast<const uint8_t*>(monitorFramed.data()), monitorFramed.size()));
  ASSERT_TRUE(config_.GetRtcVirtualMonitorConfig().has_value());
  EXPECT_EQ(config_.GetRtcVirtualMonitorConfig()->monitors_size(), 1);
}

TEST_F(ConnectConfigAccessorsTest, MacAddressesAreStoredAsBase64) {
  // The length is passed explicitly because the first byte is zero, where a plain C string would
  // end. Twelve bytes make four groups of three, hence 16 base64 characters below.
  const std::string macs("\x00\x11\x22\x33\x44\x55\xAA\xBB\xCC\xDD\xEE\xFF", 12);
  EXPECT_TRUE(config_.SetMacAddresses(macs));
  EXPECT_EQ(config_.Stored().at("MacAddresses").stringValue.size(), 16u);
  EXPECT_EQ(config_.GetMacAddresses(), macs);
}

TEST_F(ConnectConfigAccessorsTest, TokensAreStoredAsJsonInTheSecureKey) {
  ConnectTokens tokens;
  tokens.tokens.emplace_back("a@example.com", "h.p.s", "A", "B", "", "team", TimeVal(2, 0));
  EXPECT_TRUE(config_.SetServerAuthTokens(tokens));
  const ConfigEntry& stored = config_.Stored().at("ServerAuthTokensEncoded");
  EXPECT_TRUE(stored.secure);
  EXPECT_EQ(stored.stringValue, tokens.ToJson());

  const ConnectTokens read = config_.GetServerAuthTokensEncoded();
  ASSERT_EQ(read.tokens.size(), 1u);
  EXPECT_EQ(read.tokens[0].email, "a@example.com");
  EXPECT_EQ(read.tokens[0].teamname, "team");
  EXPECT_EQ(read.tokens[0].lastconnect, TimeVal(2, 0));

  // Valid JSON of the wrong shape yields an empty token list; the getter has no other way to
  // report it.
  StoreText(keys::ServerAuthTokensEncoded(), "{\"not\": \"an array\"}");
  EXPECT_TRUE(config_.GetServerAuthTokensEncoded().tokens.empty());
}

}  // namespace
}  // namespace zarn
