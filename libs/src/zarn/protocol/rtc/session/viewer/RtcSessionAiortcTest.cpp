// End to end: the outside aiortc viewer asks a session for the desktop stream of a test desktop;
// the session adds it to a zrtc peer connection that holds the session's encoder factory, and
// the viewer decodes the frames, encoded by the VP8 encoder through the zrtc encoder wrapper.
#include <gtest/gtest.h>

#include <atomic>

#include "zarn/protocol/rtc/encoder/testing/AiortcVideoCall.h"
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"
#include "zarn/protocol/rtc/session/viewer/testing/SessionMediaFakes.h"

namespace zarn {
namespace {

TEST(RtcSessionAiortc, ViewerDecodesTheDesktopStreamTheSessionAdds) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  test::AiortcVideoCall call;
  ASSERT_TRUE(call.Open(std::make_unique<VideoEncoderFactory>(call.Log())));

  auto session = std::make_unique<RtcSession>(call.Log(), &call.Runner());
  session->settings.initialVideoCodecId = "zarn.vpx.vp8";
  ASSERT_TRUE(session->Init(call.Connection()));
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

  ASSERT_TRUE(call.TakeOffer()) << "no offer from aiortc";
  rtcproto::AddDesktopMediaStream request;
  request.set_with_audio(false);
  session->GetControl()->OnAddDesktopMediaStream(request);
  ASSERT_NE(capturer.load(), nullptr);
  EXPECT_EQ(desktop->capturers, 1);
  ASSERT_TRUE(call.Connected());

  EXPECT_GE(call.SendFramesAndCountDecoded(
                [&](const BitmapBuffer& frame) { capturer.load()->Capture(frame); }, 20),
            20);
  EXPECT_EQ(session->GetTrackEncoders().at("desktopvideo"), "zarn.vpx.vp8");

  call.Close();
  session->desktopRequested.disconnect_all();
  session.reset();
  call.Runner().RunUntilIdle();
  EXPECT_TRUE(call.Release());
}

}  // namespace
}  // namespace zarn
