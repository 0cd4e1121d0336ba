// End to end: the outside aiortc viewer asks a session for the desktop stream of a test desktop;
// the session adds it to a zrtc peer connection that holds the session's encoder factory, and
// the viewer decodes the frames, encoded by the VP8 encoder through the zrtc encoder wrapper.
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
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"
#include "zarn/protocol/rtc/session/viewer/testing/SessionMediaFakes.h"
#include "zrtc/ZrtcSim.h"

namespace zarn {
namespace {

using test::PumpRunner;

// A grey I420 desktop with a bright bar that moves with `index`.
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

TEST(RtcSessionAiortc, ViewerDecodesTheDesktopStreamTheSessionAdds) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  PeerConnection2Logger::StartOnce();
  zrtc::sim::WaitIdle();
  const int64_t processObjects = zrtc::sim::LiveObjects();

  auto log = Logger::Instance()->CreateComponent("session", {});
  std::string certificate, key;
  ASSERT_TRUE(GenerateHostIdentity(*log, certificate, key));
  test::ManualClock clock;
  PumpRunner runner(clock);
  // Two encoder threads: libvpx's workers spin while they wait, and with one per core in every
  // test program running at once they starve each other's encoders.
  auto factory = std::make_unique<VideoEncoderFactory>(log);
  factory->SetMaxThreads(2);
  auto pc = std::make_shared<PeerConnection2>(log);
  pc->Init(&runner, certificate, key, {}, nullptr, "conn-1", "",
           webrtc::PeerConnectionInterface::kAll, 0, 0, rtc::ProxyInfo(), std::move(factory),
           nullptr, zrtc::ZarnAudioDecoderFactory::Create(), "");
  ASSERT_TRUE(runner.RunUntil([&] { return !pc->TurnDiscoveryRunning(); }, 20000));

  auto session = std::make_unique<RtcSession>(log, &runner);
  session->settings.initialVideoCodecId = "zarn.vpx.vp8";
  ASSERT_TRUE(session->Init(pc));
  session->GetControl()->GetAccessMask().Set(7, false);
  auto attached = std::make_shared<std::vector<std::string>>();
  auto desktop = std::make_shared<test::FakeDesktop>(attached);
  std::atomic<test::ScriptedDesktopCapturer*> capturer{nullptr};
  desktop->makeCapturer = [&]() -> std::unique_ptr<RtcDesktopVideoCapturer> {
    auto made = std::make_unique<test::ScriptedDesktopCapturer>(attached);
    capturer = made.get();
    return made;
  };
  auto keep = session->desktopRequested.connect(
      [&](std::shared_ptr<RtcDesktopInterface>& out) { out = desktop; });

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
  rtcproto::AddDesktopMediaStream request;
  request.set_with_audio(false);
  session->GetControl()->OnAddDesktopMediaStream(request);
  ASSERT_NE(capturer.load(), nullptr);
  EXPECT_EQ(desktop->capturers, 1);
  ASSERT_TRUE(runner.RunUntil([&] { return pc->GetConnectionState() == 2; }, 30000));

  // Frames every 25 ms for three seconds, or on until 60 went out (at most 30 s).
  Event pace;
  const auto start = std::chrono::steady_clock::now();
  for (int index = 0;; ++index) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= std::chrono::seconds(30)) break;
    if (elapsed >= std::chrono::seconds(3) && index >= 60) break;
    capturer.load()->Capture(Desktop(320, 240, index));
    runner.RunUntilIdle();
    pace.Wait(TimeVal::FromMilliseconds(25), false);
  }
  ASSERT_TRUE(aiortc.Write({{"type", "done"}}));
  nlohmann::json result = aiortc.Read(10000);
  ASSERT_TRUE(result.is_object());
  EXPECT_GE(result["frames"].get<int>(), 20);
  EXPECT_EQ(session->GetTrackEncoders().at("desktopvideo"), "zarn.vpx.vp8");

  link.reset();
  pc->Close(connect::PeerConnectionCloseMesg::NoError);
  runner.RunUntilIdle();
  session->desktopRequested.disconnect_all();
  session.reset();
  runner.RunUntilIdle();
  pc.reset();
  runner.RunUntilIdle();
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, processObjects, 10000));
}

}  // namespace
}  // namespace zarn
