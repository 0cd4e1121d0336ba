#pragma once

// The host side of the end-to-end tests in which the outside aiortc viewer decodes the VP8
// desktop frames that a zrtc peer connection, holding the host's encoder factory, sends it.

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "zarn/base/Event.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/net/SelfSignedCertificate.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"
#include "zarn/protocol/rtc/encoder/testing/CompositedDesktop.h"
#include "zarn/protocol/rtc/peer/PeerConnection2.h"
#include "zarn/protocol/rtc/peer/PeerConnection2Logger.h"
#include "zarn/protocol/rtc/peer/testing/PumpRunner.h"
#include "zarn/protocol/rtc/peer/testing/ViewerLink.h"
#include "zrtc/ZrtcSim.h"

namespace zarn::test {

// A grey I420 screen with a bright bar that moves with `index`.
inline BitmapBuffer MovingBarDesktop(int32_t width, int32_t height, int index) {
  CPUMemoryBitmapStorageFactory factory;
  auto storage = factory.Create(PixelFormat::I420, {width, height}, {});
  const I420Access* planes = storage->GetI420Access();
  for (int32_t y = 0; y < height; ++y) {
    std::memset(planes->dataY + y * planes->strideY, 128, static_cast<size_t>(width));
    std::memset(planes->dataY + y * planes->strideY + (index * 8) % (width - 16), 235, 16);
  }
  for (int32_t y = 0; y < height / 2; ++y) {
    std::memset(planes->dataU + y * planes->strideU, 128, static_cast<size_t>(width / 2));
    std::memset(planes->dataV + y * planes->strideV, 128, static_cast<size_t>(width / 2));
  }
  return BitmapBuffer(storage);
}

// One call: the connection on a pump runner, the viewer, and the steps every such test takes.
class AiortcVideoCall {
 public:
  // Remembers the library objects that live as long as the process, once its threads are idle;
  // so the call is made before the encoder factory.
  AiortcVideoCall() {
    PeerConnection2Logger::StartOnce();
    zrtc::sim::WaitIdle();
    processObjects_ = zrtc::sim::LiveObjects();
  }

  // Makes the connection with `factory`.
  bool Open(std::unique_ptr<VideoEncoderFactory> factory) {
    std::string certificate, key;
    if (!GenerateHostIdentity(*log_, certificate, key)) return false;
    // Two encoder threads: libvpx's workers spin while they wait, and with one per core in every
    // test program running at once they starve each other's encoders.
    factory->SetMaxEncoderThreads(2);
    pc_ = std::make_shared<PeerConnection2>(log_);
    pc_->Init(&runner_, certificate, key, {}, nullptr, "conn-1", "",
              webrtc::PeerConnectionInterface::kAll, 0, 0, rtc::ProxyInfo(), std::move(factory),
              nullptr, zrtc::ZarnAudioDecoderFactory::Create(), "");
    return runner_.RunUntil([&] { return !pc_->TurnDiscoveryRunning(); }, 20000);
  }

  // Starts the viewer and applies its offer; returns once the answer may be made, so that video
  // added now goes on the offer's video transceiver.
  bool TakeOffer() {
    if (!aiortc_.Start(ZARN_AIORTC_VIEWER)) return false;
    link_ = std::make_unique<ViewerLink>(*pc_, aiortc_);
    nlohmann::json offer = aiortc_.Read(20000);
    if (!offer.is_object()) return false;
    link_->Offer(offer["sdp"].get<std::string>());
    Event poll;
    for (int i = 0; i < 1000 && ZRTC_PeerConnection_GetSignalingState(pc_->connectionHandle()) != 3;
         ++i) {
      poll.Wait(TimeVal::FromMilliseconds(10), false);
    }
    return true;
  }

  bool Connected() {
    return runner_.RunUntil([&] { return pc_->GetConnectionState() == 2; }, 30000);
  }

  // Hands `capture` a composited 320x240 capture every 25 ms for three seconds and at least 60
  // of them, then on until the viewer has decoded `wanted` (asked twice a second) or 30 s have
  // gone; then asks the viewer how many it decoded (-1 without an answer). On a busy machine the
  // viewer, at an ordinary priority, can take longer than the first seconds to decode its first
  // frame; a viewer that never does still ends the call short.
  int SendFramesAndCountDecoded(const std::function<void(const BitmapBuffer&)>& capture,
                                int wanted) {
    Event pace;
    const auto start = std::chrono::steady_clock::now();
    for (int index = 0;; ++index) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= std::chrono::seconds(30)) break;
      if (elapsed >= std::chrono::seconds(3) && index >= 60 && index % 20 == 0 &&
          DecodedSoFar() >= wanted)
        break;
      capture(desktop_.Frame(MovingBarDesktop(320, 240, index)));
      runner_.RunUntilIdle();
      pace.Wait(TimeVal::FromMilliseconds(25), false);
    }
    return AskDecoded({{"type", "done"}});
  }

  // Ends the call; the connection object stays until Release.
  void Close() {
    link_.reset();
    pc_->Close(connect::PeerConnectionCloseMesg::NoError);
    runner_.RunUntilIdle();
  }

  // Drops the connection; true once no library object beyond the process's own is left.
  bool Release() {
    pc_.reset();
    runner_.RunUntilIdle();
    return zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, processObjects_, 10000);
  }

  const std::shared_ptr<Logger::LogComponent>& Log() const { return log_; }
  PumpRunner& Runner() { return runner_; }
  const std::shared_ptr<PeerConnection2>& Connection() const { return pc_; }

 private:
  // How many frames the viewer has decoded so far (-1 without an answer).
  int DecodedSoFar() { return AskDecoded({{"type", "dump"}, {"path", "/dev/null"}}); }

  // Sends the viewer `request` and reads the count of decoded frames it answers with (-1
  // without an answer).
  int AskDecoded(const nlohmann::json& request) {
    if (!aiortc_.Write(request)) return -1;
    const nlohmann::json answer = aiortc_.Read(10000);
    return answer.is_object() && answer.contains("frames") ? answer["frames"].get<int>() : -1;
  }

  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("session", {});
  ManualClock clock_;
  PumpRunner runner_{clock_};
  int64_t processObjects_ = 0;
  std::shared_ptr<PeerConnection2> pc_;
  CompositedDesktop desktop_;
  AiortcViewerEnd aiortc_;
  std::unique_ptr<ViewerLink> link_;
};

}  // namespace zarn::test
