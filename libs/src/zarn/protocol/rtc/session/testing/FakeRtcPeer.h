#pragma once

// A peer connection that records what the session asks of it, for the session's tests.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"

namespace zarn::test {

class FakeRtcPeer : public RtcPeerInterface {
 public:
  explicit FakeRtcPeer(ThreadRunner* runner) : runner_(runner) {}

  void OnReceivedSignalFromPeer(const std::string& peerId, const std::string& message) override {
    received.emplace_back(peerId, message);
  }
  rtc::scoped_refptr<ConnectStreamInterface> CreateDataChannel(
      const std::string&, const webrtc::DataChannelInit*) override {
    return nullptr;
  }
  rtc::scoped_refptr<ConnectStreamInterface> CreateDataChannel(const std::string&) override {
    return nullptr;
  }
  bool OwnsStream(const rtc::StreamInterface*) override { return false; }
  void SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller>, const TimeVal&) override {}
  const std::string& GetPeerId() override { return peerId; }
  const std::string& GetConnectionId() override { return connectionId; }
  const std::string& GetSecondId() override { return connectionId; }
  void ConnectToPeer(const std::string&) override {}
  ThreadRunner* GetRunner() override { return runner_; }
  int32_t GetConnectionState() override { return state; }
  void Close(CloseReason reason) override { closed(reason); }
  bool SuspendLocalVideo(const std::string&, bool) override { return false; }
  void SetConnectTimeout(const TimeVal&) override {}
  void SetDescriptionTimeout(uint32_t) override {}
  void SetDisconnectTimeout(uint32_t) override {}
  void SetOpusBitrate(uint32_t) override {}
  void SetBitrates(std::optional<uint32_t> start, std::optional<uint32_t> min,
                   std::optional<uint32_t> max) override {
    bitrates = {start, min, max};
  }
  void RequestStats() override {}
  bool AddStreams(const std::string&, const std::string&, RtcDesktopVideoCapturer*,
                  const std::string&, webrtc::AudioTrackInterface*, bool) override {
    return false;
  }
  bool IsZrtcConnection() override { return zrtc; }
  RemoteVideoFrameSignal* GetRemoteVideoFrameSignal(const std::string&,
                                                    const std::string&) override {
    return nullptr;
  }
  void OnControlChannelReady() override { ++controlChannelReady; }

  std::string peerId = "viewer-1";
  std::string connectionId = "c1";
  int32_t state = ConnectionConnected;
  bool zrtc = true;
  int controlChannelReady = 0;
  std::vector<std::pair<std::string, std::string>> received;
  std::vector<std::optional<uint32_t>> bitrates;

 private:
  ThreadRunner* runner_;
};

}  // namespace zarn::test
