#include <gtest/gtest.h>

#include <cstring>

#include "zrtc/ZrtcSim.h"
#include "zrtc/zrtc.h"

namespace {

TEST(ZrtcRecords, ConfigurationDefaults) {
  ZRTC_RTCConfiguration config;
  std::memset(&config, 0xAB, sizeof config);
  ZRTC_RTCConfiguration_Init(&config);
  EXPECT_EQ(+config.size, 2600u);
  EXPECT_EQ(+config.gatherContinually, 1);
  EXPECT_EQ(+config.disableIPv6, 0);
  EXPECT_EQ(+config.tcpCandidatesOff, 0);
  EXPECT_EQ(+config.bundlePolicy, 2);
  EXPECT_EQ(+config.iceServers[0].url, nullptr);
}

TEST(ZrtcRecords, DataChannelDefaultsAreOrderedAndReliable) {
  ZRTC_DataChannelInit init;
  std::memset(&init, 0xAB, sizeof init);
  ZRTC_DataChannelInit_SetDefaults(&init);
  EXPECT_EQ(+init.ordered, 1);
  EXPECT_EQ(+init.maxRetransmits.present, 0);
  EXPECT_EQ(+init.maxRetransmitTime.present, 0);
  EXPECT_EQ(+init.negotiated, 0);
  EXPECT_EQ(+init.id, -1);
}

TEST(ZrtcRecords, SdpTypesRoundTrip) {
  for (int type = 0; type <= 3; ++type) {
    EXPECT_EQ(ZRTC_SDPType_FromString(ZRTC_SDPType_ToString(type)), type);
  }
  EXPECT_EQ(ZRTC_SDPType_FromString("bogus"), -1);
  EXPECT_EQ(ZRTC_SDPType_FromString(nullptr), -1);
}

}  // namespace
