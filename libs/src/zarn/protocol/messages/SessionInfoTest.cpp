/*
 * Checks the host's description, the compression choice, the bitrate cap, and the signalling and
 * session id rules on messages built by hand. The tests call the functions directly, with no
 * connection behind them. Several checks ask for presence as well as value, because an absent
 * field reads as its default and would otherwise look the same as one that was set.
 */
#include "zarn/protocol/messages/SessionInfo.h"

#include <gtest/gtest.h>

#include <limits>

namespace zarn {
namespace {

using rtcproto::CompressionStart;

TEST(SessionInfoTest, HostPeerDescription) {
  HostPeerInfoInputs in;
  // Kind 9 and, below, policy 7 are outside the known values, so the skip and the fallback are
  // exercised too.
  in.authKinds = {2, 9};
  in.persistentVirtualMonitorsPolicy = 7;
  auto info = MakeHostPeerInfo(in);
  EXPECT_EQ(info.platform(), rtcproto::PeerInfoMesg::Windows);
  EXPECT_TRUE(info.has_platform());
  EXPECT_EQ(info.value(), 1);
  EXPECT_TRUE(info.interactive_auth_offered());
  // Asks for presence, since a plain read would also give false for an offer explicitly sent as
  // false.
  EXPECT_FALSE(info.has_local_auth_offered());
  EXPECT_FALSE(info.has_anonymous_auth_offered());
  EXPECT_TRUE(info.flag_6() && info.flag_9() && info.flag_19() && info.flag_23());
  EXPECT_TRUE(info.has_flag_10() && !info.flag_10());
  EXPECT_EQ(info.max_virtual_displays(), 0u);
  EXPECT_TRUE(info.direct_peer_signal());
  EXPECT_FALSE(info.has_video_encoders());  // legacy peer connection
  EXPECT_FALSE(info.peer_connection2());
  // No usbConfig was given, so this true comes from the message's declared default.
  EXPECT_TRUE(info.usb_config().hid());
  EXPECT_FALSE(info.video_codec_change_locked());
  EXPECT_EQ(info.persistent_virtual_monitors_policy(),
            connect::ConnectDeviceConfig::PVMP_ClientControlled);
  EXPECT_TRUE(info.compression_types().empty());

  EXPECT_EQ(MaxVirtualDisplays(true, true), 8u);
  EXPECT_EQ(MaxVirtualDisplays(false, true), 0u);
  EXPECT_TRUE(PrivacyModeAvailable(1, true));
  EXPECT_FALSE(PrivacyModeAvailable(2, true));
  EXPECT_FALSE(PrivacyModeAvailable(0, false));
  EXPECT_EQ(PersistPolicyToWire(2), connect::ConnectDeviceConfig::PVMP_AlwaysDisabled);
}

TEST(SessionInfoTest, Compression) {
  rtcproto::PeerInfoMesg viewer;
  EXPECT_EQ(ChooseCompression(viewer), std::nullopt);
  // An entry other than ZSTD comes first, which shows that the search goes on past it.
  viewer.add_compression_types(CompressionStart::Unkown);
  viewer.add_compression_types(CompressionStart::ZSTD);
  EXPECT_EQ(ChooseCompression(viewer), CompressionStart::ZSTD);

  CompressionStart start;
  EXPECT_FALSE(IsKnownCompressionStart(start));
  start.set_type(CompressionStart::Unkown);
  EXPECT_FALSE(IsKnownCompressionStart(start));
  start.set_type(CompressionStart::ZSTD);
  EXPECT_TRUE(IsKnownCompressionStart(start));
}

TEST(SessionInfoTest, BitrateCap) {
  using Action = BitrateCap::Action;
  // An empty `requested` leaves the field unset, which must give None, while a present 0 asks for
  // the maximum.
  struct Case {
    std::optional<uint32_t> requested;
    int32_t maxBps;
    Action action;
    uint32_t value;
  };
  const Case cases[] = {
      {std::nullopt, 0, Action::None, 0},
      {0, 0, Action::Apply, 20000000},
      {30000000, 10000000, Action::Ignore, 30000000},
      {8000000, 10000000, Action::Apply, 8000000},
      {30000000, 0, Action::Apply, 30000000},
      {0, 10000000, Action::Apply, 10000000},
  };
  for (const Case& c : cases) {
    rtcproto::ConnectionControl control;
    if (c.requested) control.set_max_target_bitrate(*c.requested);
    BitrateCap cap = DecideBitrateCap(control, c.maxBps);
    EXPECT_EQ(cap.action, c.action);
    EXPECT_EQ(cap.value, c.value);
    // `allowed` is filled in only for Ignore and stays 0 otherwise.
    if (c.action == Action::Ignore) {
      EXPECT_EQ(cap.allowed, c.maxBps);
    }
  }
}

TEST(SessionInfoTest, DirectSignalsAndSessionIds) {
  rtcproto::PeerInfoMesg viewer;
  viewer.set_direct_peer_signal(true);
  EXPECT_TRUE(SendPeerSignalDirectly(true, viewer, 2));
  EXPECT_FALSE(SendPeerSignalDirectly(true, viewer, 1));  // not yet connected
  EXPECT_FALSE(SendPeerSignalDirectly(false, viewer, 2));
  // A viewer that never sent direct_peer_signal counts as not supporting it.
  EXPECT_FALSE(SendPeerSignalDirectly(true, rtcproto::PeerInfoMesg(), 2));

  rtcproto::ActiveConnectionInfo info;
  EXPECT_EQ(ActiveConnectionSessionId(info), std::nullopt);
  info.set_session_id(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ActiveConnectionSessionId(info), std::nullopt);
  info.set_session_id(3);
  EXPECT_EQ(ActiveConnectionSessionId(info), 3u);
}

}  // namespace
}  // namespace zarn
