// End to end: a zrtc peer connection given the session's encoder factory sends a scripted
// capturer's desktop frames, encoded by the VP8 encoder through the zrtc encoder wrapper, to the
// outside aiortc viewer, which decodes them.
#include <gtest/gtest.h>

#include <atomic>

#include "zarn/protocol/rtc/encoder/testing/AiortcVideoCall.h"

namespace zarn {
namespace {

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

TEST(VideoEncoderFactoryAiortc, DesktopFramesEncodedThroughTheWrapperAreDecoded) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  test::AiortcVideoCall call;
  auto factory = std::make_unique<VideoEncoderFactory>(call.Log());
  std::atomic<int> created{0};
  factory->CreateEncoderHook.connect(
      [&](const std::string&, std::unique_ptr<RtcVideoEncoderInterface>&, bool&) { ++created; });
  ASSERT_TRUE(call.Open(std::move(factory)));
  ASSERT_TRUE(call.TakeOffer()) << "no offer from aiortc";
  auto* capturer = new ScriptedCapturer;
  ASSERT_TRUE(
      call.Connection()->AddStreams("desktop", "desktopvideo", capturer, "", nullptr, false));
  ASSERT_TRUE(call.Connected());

  EXPECT_GE(call.SendFramesAndCountDecoded(
                [&](const BitmapBuffer& frame) { capturer->Capture(frame); }, 20),
            20);
  EXPECT_GE(created.load(), 1);  // the library asked the factory for its encoder

  call.Close();
  EXPECT_TRUE(call.Release());
}

}  // namespace
}  // namespace zarn
