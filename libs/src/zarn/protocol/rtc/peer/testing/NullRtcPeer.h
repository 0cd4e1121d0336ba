/*
 * Gives test doubles a complete set of harmless answers: commands return without effect, lookups
 * give null or false, and the ids are empty strings. No call changes any state, so the answers are
 * the same in whatever order the calls come.
 */
#pragma once

// A connection that does nothing: every slot the interface leaves to an implementation answers
// "nothing here". Test doubles derive from it and override only what their test watches.

#include <optional>
#include <string>

#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"

namespace zarn::test {

class NullRtcPeer : public RtcPeerInterface {
 public:
  void OnReceivedSignalFromPeer(const std::string&, const std::string&) override {}
  rtc::scoped_refptr<ConnectStreamInterface> CreateDataChannel(
      const std::string&, const webrtc::DataChannelInit*) override {
    // An empty pointer, so code under test that opens a channel has to cope with getting none
    // unless the double overrides this.
    return nullptr;
  }
  rtc::scoped_refptr<ConnectStreamInterface> CreateDataChannel(const std::string&) override {
    return nullptr;
  }
  bool OwnsStream(const rtc::StreamInterface*) override { return false; }
  // The shared pointer is dropped on return, so this peer does not keep the puller alive.
  void SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller>, const TimeVal&) override {}
  const std::string& GetPeerId() override { return empty_; }
  const std::string& GetConnectionId() override { return empty_; }
  const std::string& GetSecondId() override { return empty_; }
  void ConnectToPeer(const std::string&) override {}
  ThreadRunner* GetRunner() override { return nullptr; }
  // Stays the same after ConnectToPeer and Close; a test that needs a change of state must
  // override this.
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
  // The id getters return references, so they need a string that lives as long as the peer; a
  // temporary would dangle.
  std::string empty_;
};

}  // namespace zarn::test
