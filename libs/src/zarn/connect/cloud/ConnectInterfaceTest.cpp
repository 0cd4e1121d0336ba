/*
 * Checks that the ConnectServerInfo setters keep a numeric kind or version in step with its text.
 * Protocol text is read from a field, OS text from the properties map, and numbers without a name
 * are covered for both.
 */
#include "zarn/connect/cloud/ConnectInterface.h"

#include <gtest/gtest.h>

#include "zarn/connect/cloud/ConnectPeerBridge.h"

namespace {

TEST(ConnectServerInfoTest, ProtocolKindSetsItsText) {
  // Numbers outside 1 to 3, negative ones included, are kept as given while the text becomes
  // "unknown".
  const std::pair<int32_t, const char*> cases[] = {{1, "rdp"},     {2, "vnc"},     {3, "rtc"},
                                                   {0, "unknown"}, {4, "unknown"}, {-1, "unknown"}};
  for (const auto& [kind, text] : cases) {
    ConnectServerInfo info;
    info.SetProtocolKind(kind);
    EXPECT_EQ(info.protocolKind, kind);
    EXPECT_EQ(info.protocol, text) << kind;
  }
  ConnectServerInfo info;
  info.SetProtocolKind(ConnectServerInfo::kRdp, "127.0.0.1", 3389);
  EXPECT_EQ(info.protocol, "rdp");
  EXPECT_EQ(info.address, "127.0.0.1");
  EXPECT_EQ(info.port, 3389);
}

TEST(ConnectServerInfoTest, OsKindAndVersionKeepTheirProperties) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "unknown"}, {1, "win"}, {2, "mac"}, {3, "android"}, {4, "ios"}};
  for (const auto& [kind, text] : cases) {
    ConnectServerInfo info;
    info.SetOsKind(kind);
    EXPECT_EQ(info.osKind, kind);
    EXPECT_EQ(info.properties.at("os"), text);
  }
  ConnectServerInfo info;
  // Unlike 0, which stores "unknown", 5 keeps its number but adds no "os" entry. The object is
  // new, so no earlier entry can hide that.
  info.SetOsKind(5);
  EXPECT_EQ(info.osKind, 5);
  EXPECT_EQ(info.properties.count("os"), 0u);

  info.SetOsVersion({10, 0, 19045, 3});
  // The four parts are joined with dots, and the numeric form stays readable beside the text.
  EXPECT_EQ(info.properties.at("os-ver"), "10.0.19045.3");
  EXPECT_EQ(info.osVersion[2], 19045);
  info.SetProperty("name", "a");
  // Setting a name again replaces its value.
  info.SetProperty("name", "b");
  EXPECT_EQ(info.properties.at("name"), "b");
}

}  // namespace
