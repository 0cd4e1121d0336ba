/*
 * Checks records and values that cross the C interface without connecting to a viewer: the
 * defaults written by the init functions, the mapping between SDP types and strings, and the
 * fields parsed from an ICE candidate line.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "zrtc/ZrtcSim.h"
#include "zrtc/zrtc.h"

namespace {

TEST(ZrtcRecords, ConfigurationDefaults) {
  ZRTC_RTCConfiguration config;
  // Filling the record with 0xAB first makes a field the init function forgets show up as a wrong
  // value, not as a lucky zero.
  std::memset(&config, 0xAB, sizeof config);
  ZRTC_PeerConnectionFactory_RTCConfiguration_Init(&config);
  // The unary plus yields a temporary value. EXPECT_EQ takes its arguments by reference, which a
  // field of a packed record would not allow.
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
  ZRTC_DataChannel_DataChannelInit_SetDefaults(&init);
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
  // An unknown name and a null pointer both give -1, which lies outside the valid types 0 to 3.
  EXPECT_EQ(ZRTC_SDPType_FromString("bogus"), -1);
  EXPECT_EQ(ZRTC_SDPType_FromString(nullptr), -1);
}

}  // namespace

namespace {

TEST(ZrtcRecords, CandidateRecordAndItsSummary) {
  ZRTC_IceCandidateOpaque* candidate = nullptr;
  ZRTC_StringOpaque* error = nullptr;
  ASSERT_TRUE(ZRTC_IceCandidate_Create(
      "0", 0,
      "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0 ufrag abcd "
      "network-id 1 network-cost 10",
      &candidate, &error))
      << zrtc::sim::Take(error);
  auto record =
      std::make_unique<ZRTC_Cricket_IceCandidate>(ZRTC_IceCandidate_GetCricketCandidate(candidate));
  EXPECT_STREQ(record->ip, "127.0.0.1");
  EXPECT_EQ(+record->port, 50000);
  EXPECT_EQ(+record->component, 1);
  EXPECT_STREQ(record->protocol, "udp");
  // The "host" type of the candidate line comes back as "local", and the summary below carries the
  // same word.
  EXPECT_STREQ(record->type, "local");
  EXPECT_STREQ(record->usernameFragment, "abcd");
  EXPECT_EQ(+record->networkCost, 10);
  EXPECT_STREQ(record->summary, "Cand[1:1:udp:2122260223:127.0.0.1:50000:local::0::10:0]");
  EXPECT_EQ(zrtc::sim::Take(ZRTC_IceCandidate_GetSDPMid(candidate)), "0");
  ZRTC_Object_Release(candidate);

  // The handle in `candidate` was released above, so nothing from here on may use it. What matters
  // now is the false result and an error that has a text.
  EXPECT_FALSE(ZRTC_IceCandidate_Create("0", 0, "not a candidate", &candidate, &error));
  EXPECT_FALSE(zrtc::sim::Take(error).empty());
}

}  // namespace
