// End to end: a zrtc peer connection given the session's encoder factory sends a scripted
// capturer's desktop frames, encoded by the VP8 encoder through the zrtc encoder wrapper, to the
// outside aiortc viewer, which decodes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "zarn/base/Event.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/net/SelfSignedCertificate.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"
#include "zarn/protocol/rtc/peer/PeerConnection2.h"
#include "zarn/protocol/rtc/peer/PeerConnection2Logger.h"
#include "zarn/protocol/rtc/peer/testing/PumpRunner.h"
#include "zarn/protocol/rtc/peer/testing/ViewerLink.h"
#include "zrtc/ZrtcSim.h"

namespace zarn {
namespace {

using test::PumpRunner;

// Raises the frames it is given as the desktop capturer; the video bridge owns it.
class ScriptedCapturer : public RtcDesktopVideoCapturer {
 public:
  cricket::CaptureState Start(const cricket::VideoFormat&) override {
    running_ = true;
    return cricket::CS_RUNNING;
  }
  void Stop() override { running_ = false; }
  bool IsRunning() override { return running_; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>*) override { return false; }

  void Capture(const BitmapBuffer& bitmap) {
    const Size size = bitmap.GetSize();
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(
        new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(const_cast<BitmapBuffer*>(&bitmap),
                                                              size.width, size.height));
    const cricket::VideoFrame frame(buffer, 0, 0);
    frameCaptured(&frame, ZRTC_Clock_GetCurrentNtpTimeMS());
  }

 private:
  std::atomic<bool> running_{false};
};

// A grey I420 desktop with a bright bar at column `index`.
BitmapBuffer Desktop(int32_t width, int32_t height, int index) {
  HeapBitmapStorageFactory factory;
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

TEST(VideoEncoderFactoryAiortc, DesktopFramesEncodedThroughTheWrapperAreDecoded) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  PeerConnection2Logger::StartOnce();
  zrtc::sim::WaitIdle();
  const int64_t processObjects = zrtc::sim::LiveObjects();

  auto log = Logger::Instance()->CreateComponent("session", {});
  std::string certificate, key;
  ASSERT_TRUE(GenerateHostIdentity(*log, certificate, key));
  test::ManualClock clock;
  PumpRunner runner(clock);
  auto factory = std::make_unique<VideoEncoderFactory>(log);
  // Two encoder threads: libvpx's workers spin while they wait, and with one per core in every
  // test program running at once they starve each other's encoders.
  factory->SetMaxThreads(2);
  std::atomic<int> created{0};
  factory->createEncoder.connect(
      [&](const std::string&, std::unique_ptr<RtcVideoEncoderInterface>&, bool&) { ++created; });
  auto pc = std::make_shared<PeerConnection2>(log);
  pc->Init(&runner, certificate, key, {}, nullptr, "conn-1", "",
           webrtc::PeerConnectionInterface::kAll, 0, 0, rtc::ProxyInfo(), std::move(factory),
           nullptr, zrtc::ZarnAudioDecoderFactory::Create(), "");
  ASSERT_TRUE(runner.RunUntil([&] { return !pc->TurnDiscoveryRunning(); }, 20000));

  test::AiortcViewerEnd aiortc;
  ASSERT_TRUE(aiortc.Start(ZARN_AIORTC_VIEWER));
  auto link = std::make_unique<test::ViewerLink>(*pc, aiortc);
  nlohmann::json offer = aiortc.Read(20000);
  ASSERT_TRUE(offer.is_object()) << "no offer from aiortc";
  link->Offer(offer["sdp"].get<std::string>());
  // The video goes on the offer's video transceiver before the answer is made.
  Event poll;
  for (int i = 0; i < 1000 && ZRTC_PeerConnection_GetSignalingState(pc->connectionHandle()) != 3;
       ++i) {
    poll.Wait(TimeVal::FromMilliseconds(10), false);
  }
  auto* capturer = new ScriptedCapturer;
  ASSERT_TRUE(pc->AddStreams("desktop", "desktopvideo", capturer, "", nullptr, false));
  ASSERT_TRUE(runner.RunUntil([&] { return pc->GetConnectionState() == 2; }, 30000));

  // Frames every 25 ms for three seconds, or on until 60 went out (at most 30 s).
  Event pace;
  const auto start = std::chrono::steady_clock::now();
  for (int index = 0;; ++index) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= std::chrono::seconds(30)) break;
    if (elapsed >= std::chrono::seconds(3) && index >= 60) break;
    capturer->Capture(Desktop(320, 240, index));
    runner.RunUntilIdle();
    pace.Wait(TimeVal::FromMilliseconds(25), false);
  }
  ASSERT_TRUE(aiortc.Write({{"type", "done"}}));
  nlohmann::json result = aiortc.Read(10000);
  ASSERT_TRUE(result.is_object());
  EXPECT_GE(result["frames"].get<int>(), 20);
  EXPECT_GE(created.load(), 1);  // the library asked the factory for its encoder

  link.reset();
  pc->Close(connect::PeerConnectionCloseMesg::NoError);
  runner.RunUntilIdle();
  pc.reset();
  runner.RunUntilIdle();
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, processObjects, 10000));
}

}  // namespace
}  // namespace zarn
