#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"

#include <gtest/gtest.h>

#include "zarn/protocol/rtc/peer/testing/NullRtcPeer.h"

namespace zarn {
namespace {

TEST(RtcPeerInterfaceTest, BaseAnswersForTheSlotsAnImplementationMayLeave) {
  test::NullRtcPeer peer;  // overrides only what the interface leaves pure
  RtcPeerInterface& p = peer;
  EXPECT_FALSE(p.IsZrtcConnection());
  EXPECT_FALSE(p.SetSendingCodec("desktopvideo", VideoCodec::H264));
  EXPECT_FALSE(p.SetSendingCodec("desktopaudio", int32_t{2}));
  EXPECT_EQ(p.GetStackKind(), 2);
  EXPECT_EQ(p.GetVideoEncoderFactory(), nullptr);
  EXPECT_EQ(p.GetVideoDecoderFactory(), nullptr);
}

// The close reasons and codes are those of the signalling messages and of the state table.
TEST(RtcPeerInterfaceTest, EnumerationsKeepTheirNumbers) {
  EXPECT_EQ(RtcPeerInterface::CloseReason::PeerConnectionCloseMesg_CloseReason_PeerWentDown, 8);
  EXPECT_EQ(RtcPeerInterface::CloseReason::PeerConnectionCloseMesg_CloseReason_QuelmForcedClosed,
            10);
  EXPECT_EQ(RtcPeerInterface::PeerSignalClose, 3);
  EXPECT_EQ(RtcPeerInterface::MediaTrackVideo, 1);
  EXPECT_EQ(RtcPeerInterface::ConnectionClosed, 5);
}

TEST(RtcPeerInterfaceTest, AnswerOfAVideoEventReachesTheRaiser) {
  test::NullRtcPeer peer;  // overrides only what the interface leaves pure
  peer.videoEvents.resolutionChange.connect(
      [](const std::string& track, const ZSizeT<int>& size, std::optional<VideoCodec>& answer) {
        if (track == "desktopvideo" && size.width > 1920) answer = VideoCodec::H265;
      });
  std::optional<VideoCodec> answer;
  peer.videoEvents.resolutionChange("desktopvideo", ZSizeT<int>{3840, 2160}, answer);
  EXPECT_EQ(answer, VideoCodec::H265);
}

}  // namespace
}  // namespace zarn
