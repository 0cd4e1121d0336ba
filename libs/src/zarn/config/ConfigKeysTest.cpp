/*
 * Checks the settings table as seen through the key map: size and order, lookup by exact name,
 * unused slots, selected defaults, secure flags and re-registration. The tests share one
 * process-wide map, so a test that changes it has to put it back, and none may construct a
 * ConnectConfig, which can rewrite the RDPPort default.
 */
#include "zarn/config/ConfigKeys.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(ConfigKeysTest, MapHoldsEveryKeyOnceInByteOrder) {
  const ConfigKeyMap& map = GetConfigKeyMap();
  // One entry per row of the table, so adding or removing a key changes this number and the one in
  // the last test.
  ASSERT_EQ(map.size(), 84u);
  EXPECT_EQ(map.begin()->first, "AllowAddRemoteAccessUsers");
  EXPECT_EQ(map.rbegin()->first, "WatermarkConfig");

  std::vector<std::string> names;
  for (const auto& [name, entry] : map) {
    EXPECT_EQ(name, entry->name);
    names.push_back(name);
  }
  const auto position = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  // Upper-case letters sort before lower-case ones.
  EXPECT_LT(position("RDPEnabled"), position("RDPPort"));
  EXPECT_LT(position("RDPPort"), position("RTCEnabled"));
  // The second letters decide: 'T' is 84 and 'e' is 101. An order that ignored case would put
  // RelayURLs first.
  EXPECT_LT(position("RTCEnabled"), position("RelayURLs"));
  EXPECT_LT(position("RelayURLs"), position("RestorePhysicalDisplayConfig"));
  EXPECT_LT(position("RestorePhysicalDisplayConfig"), position("RtcAllowAudioInput"));
}

TEST(ConfigKeysTest, LookupIsCaseSensitive) {
  ASSERT_NE(FindConfigKey("RDPPort"), nullptr);
  // Compares addresses: the map must hand out the static entry itself, not a copy.
  EXPECT_EQ(FindConfigKey("RDPPort"), &keys::RDPPort());
  EXPECT_EQ(FindConfigKey("rdpport"), nullptr);
  EXPECT_EQ(FindConfigKey(""), nullptr);
}

// Catches a maker function that fills a slot of another kind, and a kind outside 0 to 4.
TEST(ConfigKeysTest, StaticEntriesHoldOnlyTheirDefault) {
  for (const auto& [name, entry] : GetConfigKeyMap()) {
    SCOPED_TRACE(name);
    if (entry->kind != kConfigString) {
      EXPECT_TRUE(entry->stringValue.empty());
    }
    if (entry->kind != kConfigStringList) {
      EXPECT_TRUE(entry->stringListValue.empty());
    }
    if (entry->kind != kConfigInt) {
      EXPECT_EQ(entry->intValue, 0);
    }
    if (entry->kind != kConfigBool) {
      EXPECT_FALSE(entry->boolValue);
    }
    if (entry->kind != kConfigDouble) {
      EXPECT_EQ(entry->doubleValue, 0.0);
    }
    EXPECT_GE(entry->kind, kConfigString);
    EXPECT_LE(entry->kind, kConfigDouble);
  }
}

TEST(ConfigKeysTest, Defaults) {
  EXPECT_EQ(keys::RtcMaxFPS().kind, kConfigDouble);
  EXPECT_EQ(keys::RtcMaxFPS().doubleValue, 0.0);
  EXPECT_EQ(keys::RtcAudioInputDeviceName().stringValue, "Zarn Desktop Microphone");
  EXPECT_EQ(keys::UpdateRolloutGroup().intValue, -1);
  EXPECT_EQ(keys::CandidatePortRangeMin().intValue, 35385);
  EXPECT_EQ(keys::RtcLocalServerPort().intValue, 35384);
  EXPECT_TRUE(keys::AutoStart().boolValue);
  EXPECT_EQ(keys::RtcLocalAuthAllowedUsers().kind, kConfigStringList);
  // No store in this process reads the Remote Desktop port from the machine.
  EXPECT_EQ(keys::RDPPort().intValue, 3389);
}

TEST(ConfigKeysTest, ExactlyTheFiveSecretsAreSecure) {
  std::set<std::string> secure;
  for (const auto& [name, entry] : GetConfigKeyMap()) {
    if (entry->secure) secure.insert(name);
  }
  // Comparing whole sets fails on an extra secure key as well as on a missing one.
  EXPECT_EQ(secure,
            (std::set<std::string>{"ProxyPassword", "ProxyURL", "ServerAuthTokensEncoded",
                                   "ServerSelfSignedCertDer", "ServerSelfSignedPrivateDer"}));
}

TEST(ConfigKeysTest, LaterRegistrationOfANameWins) {
  // Static because the map keeps only its address.
  static const ConfigEntry replacement = [] {
    ConfigEntry entry = keys::VNCPort();
    entry.intValue = 5901;
    return entry;
  }();
  RegisterConfigKey(replacement);
  EXPECT_EQ(FindConfigKey("VNCPort"), &replacement);
  // Puts the original entry back for other tests; the size stays 84 because both registrations
  // reuse an existing name.
  RegisterConfigKey(keys::VNCPort());
  EXPECT_EQ(FindConfigKey("VNCPort"), &keys::VNCPort());
  EXPECT_EQ(GetConfigKeyMap().size(), 84u);
}

}  // namespace
}  // namespace zarn
