#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Overrides only what the interface leaves pure.
class BarePeer : public RtcPeerInterface {
 public:
  void OnReceivedSignalFromPeer(const std::string&, const std::string&) override {}
  rtc::scoped_refptr<ConnectStreamInterface> CreateDataChannel(
      const std::string&, const webrtc::DataChannelInit*) override {
    return nullptr;
  }
  rtc::scoped_refptr<ConnectStreamInterface> CreateDataChannel(const std::string&) override {
    return nullptr;
  }
  bool OwnsStream(const rtc::StreamInterface*) override { return false; }
  void SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller>, const TimeVal&) override {}
  const std::string& GetPeerId() override { return empty_; }
  const std::string& GetConnectionId() override { return empty_; }
  const std::string& GetSecondId() override { return empty_; }
  void ConnectToPeer(const std::string&) override {}
  ThreadRunner* GetRunner() override { return nullptr; }
  int32_t GetConnectionState() override { return ConnectionNew; }
  void Close(CloseReason) override {}
  bool SuspendLocalVideo(const std::string&, bool) override { return false; }
  void SetConnectTimeout(const TimeVal&) override {}
  void SetDescriptionTimeout(uint32_t) override {}
  void SetDisconnectTimeout(uint32_t) override {}
  void SetOpusBitrate(uint32_t) override {}
  void SetBitrates(std::optional<uint32_t>, std::optional<uint32_t>,
                   std::optional<uint32_t>) override {}
  void RequestStats() override {}
  bool AddStreams(const std::string&, const std::string&, RtcDesktopVideoCapturer*,
                  const std::string&, webrtc::AudioTrackInterface*, bool) override {
    return false;
  }
  RemoteVideoFrameSignal* GetRemoteVideoFrameSignal(const std::string&,
                                                    const std::string&) override {
    return nullptr;
  }

 private:
  std::string empty_;
};

TEST(RtcPeerInterfaceTest, BaseAnswersForTheSlotsAnImplementationMayLeave) {
  BarePeer peer;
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
  BarePeer peer;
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
