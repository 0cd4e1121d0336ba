// Both ends of out-of-process encoding joined back to back in one process: the RTC session
// proxy's forwarding encoders and the desktop proxy's server with the real VP8 encoder, the
// desktop proxy's frames named by their remote bitmap ids.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/graphics/remote/RemoteBitmapClient.h"
#include "zarn/protocol/rtc/encoder/EncoderRouter.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Server.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"
#include "zarn/protocol/rtc/encoder/testing/CompositedDesktop.h"
#include "zarn/protocol/rtc/encoder/testing/Vp8Decoding.h"

namespace zarn {
namespace {

using Encoded = RtcVideoEncoderInterface::RtcEncodedFrame;

class RemoteEncodingTest : public ::testing::Test {
 protected:
  RemoteEncodingTest() {
    owner_->RunSync([this] {
      client_ = std::make_unique<RemoteEncoderFactory_Client>(log_, owner_.get());
      // The pipe: each call reaches the desktop proxy on its runner, in the order sent.
      client_->SendClientMesg.connect([this](const rtcproto::RemoteEncoderClientMesg& m) {
        owner_->RunAsync([this, m] {
          if (server_) server_->HandleClientMessage(m);
        });
      });
    });
    StartDesktopProxy();
  }
  ~RemoteEncodingTest() override {
    owner_->RunSync([this] {
      server_.reset();
      client_.reset();
    });
  }

  // A desktop proxy (again): a new server, with the desktop's own collections.
  void StartDesktopProxy() {
    owner_->RunSync([this] {
      server_.reset();
      server_ = std::make_unique<RemoteEncoderFactory_Server>(log_, owner_.get(), bitmaps_);
      server_->SetCollections(VideoEncoderFactory::CreateCollections(log_, 2));
      server_->SendServerMesg.connect(
          [this](const rtcproto::RemoteEncoderServerMesg& m) { client_->HandleServerMessage(m); });
    });
  }

  void Collect(RtcVideoEncoderInterface& encoder) {
    encoder.OnEncodedFrame.connect([this](const Encoded& frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      changed_.notify_all();
    });
    encoder.OnFrameDropped.connect([this](ZRTC_DropReason reason) {
      std::lock_guard lock(mutex_);
      drops_.push_back(reason);
      changed_.notify_all();
    });
  }

  // The frame kept by the desktop proxy, as the RTC session proxy names it.
  RtcVideoEncoderInterface::RtcEncodeInfo Named(const BitmapBuffer& frame, bool key) {
    const int64_t id = bitmaps_->AddBitmap(frame);
    RtcVideoEncoderInterface::RtcEncodeInfo info;
    info.bitmap = BitmapBuffer(std::make_shared<RemoteBitmapClient::RemoteBitmapStorage>(
        id, frame.GetPixelFormat(), frame.GetSize()));
    info.keyFrameRequested = key;
    info.info.frame.ntpTimeMs = id;
    return info;
  }

  // Waits (bounded) for `count` results of either kind.
  bool WaitForResults(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return frames_.size() + drops_.size() >= count; });
  }

  size_t FrameCount() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

  test::ScopedLogCapture logs_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("remote", {});
  std::unique_ptr<ThreadRunnerStdThread> owner_ =
      ThreadRunnerStdThread::Create("owner", ThreadPriority::Normal);
  std::shared_ptr<RemoteBitmapServer> bitmaps_ = std::make_shared<RemoteBitmapServer>(log_);
  std::unique_ptr<RemoteEncoderFactory_Client> client_;
  std::unique_ptr<RemoteEncoderFactory_Server> server_;
  test::CompositedDesktop desktop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Encoded> frames_;
  std::vector<ZRTC_DropReason> drops_;
};

TEST_F(RemoteEncodingTest, FramesComeBackEncodedAndResumeWithAKeyFrameAfterANewDesktopProxy) {
  auto encoder = client_->Create("zarn.vpx.vp8");
  Collect(*encoder);
  ASSERT_EQ(encoder->InitEncode(test::Vp8InitInfo(640, 360)), 0);
  ZRTC_RateControlParameters rates{};
  rates.framerateFps = 30;
  rates.bitrateBps = 30000 * 1024;
  encoder->SetRates(rates);

  const BitmapBuffer screen = test::TextDesktop(PixelFormat::I420, 640, 360);
  test::Vp8Decoder decoder;
  constexpr size_t kFrames = 12;
  for (size_t i = 0; i < kFrames; ++i) {
    const auto info =
        Named(desktop_.Frame(screen, {{64, 16 * static_cast<int32_t>(i), 64, 16}}), i == 0);
    ASSERT_EQ(encoder->Encode(info), 3) << i;
    ASSERT_TRUE(WaitForResults(i + 1)) << i;
  }
  ASSERT_TRUE(drops_.empty());
  ASSERT_EQ(frames_.size(), kFrames);
  EXPECT_TRUE(frames_[0].keyFrame);
  for (size_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(FrameStampOf(frames_[i].encodeInfo.info), static_cast<int64_t>(i));
    EXPECT_EQ(frames_[i].codecSpecificInfo.codec, 1);
    const vpx_image_t* picture = decoder.Decode(frames_[i].data);
    ASSERT_NE(picture, nullptr) << i;
    if (i + 1 == kFrames) {
      EXPECT_GE(test::LumaPsnr(*picture, screen), 35.0);
    }
  }

  // The desktop proxy went and came back: the encoder is made and initialised there again, and
  // the first frame of the new encoder decodes on its own.
  StartDesktopProxy();
  owner_->RunSync([this] { client_->ReplayEncoders(); });
  const auto info = Named(desktop_.Frame(screen), false);
  ASSERT_EQ(encoder->Encode(info), 3);
  ASSERT_TRUE(WaitForResults(kFrames + 1));
  ASSERT_EQ(frames_.size(), kFrames + 1);
  EXPECT_TRUE(frames_.back().keyFrame);
  test::Vp8Decoder fresh;
  EXPECT_NE(fresh.Decode(frames_.back().data), nullptr);
}

TEST_F(RemoteEncodingTest, AnEncoderTheDesktopProxyCannotMakeLetsTheRouterMoveOn) {
  EncoderRouter router(log_,
                       {{VideoCodec::VP8, 2, "hw.vp8", "", {PixelFormat::I420}},
                        {VideoCodec::VP8, 1, "zarn.vpx.vp8", "", {PixelFormat::I420}}},
                       [this](const std::string& id) { return client_->Create(id); });
  auto proxy = router.CreateProxy(VideoCodec::VP8);
  Collect(*proxy);
  ASSERT_EQ(proxy->InitEncode(test::Vp8InitInfo(320, 240)), 0);
  const BitmapBuffer screen = test::TextDesktop(PixelFormat::I420, 320, 240);
  // The first frame goes to "hw.vp8", which the desktop proxy reports it could not make.
  EXPECT_EQ(proxy->Encode(Named(desktop_.Frame(screen), true)), 3);
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_TRUE(logs_->Contains("Failed to create encoder: hw.vp8"));
  // The next frame finds the error and goes to the software encoder instead.
  proxy->Encode(Named(desktop_.Frame(screen), true));
  ASSERT_TRUE(WaitForResults(2));
  for (size_t i = 0; i < 3 && FrameCount() == 0; ++i) {
    proxy->Encode(Named(desktop_.Frame(screen), true));
    WaitForResults(3 + i);
  }
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(frames_.empty());
  // The failure came back as dropped frames of reason 1, never as silence.
  ASSERT_FALSE(drops_.empty());
  EXPECT_EQ(drops_.front(), 1);
  EXPECT_EQ(proxy->GetEncoderInfo().implementationName, "zarn.vpx.vp8");
  test::Vp8Decoder decoder;
  EXPECT_NE(decoder.Decode(frames_.front().data), nullptr);
}

}  // namespace
}  // namespace zarn
