/*
 * Checks the zrtc plugin base classes by deriving small encoder, encoder factory, encoder selector
 * and event log classes and calling them through their handles with the zrtc::sim helpers. What a
 * plugin sees is recorded in the fixture's Counters or in its own public fields, and each test
 * compares that record with the answer that came back through the handle. The last test uses a
 * live connection instead: it feeds frames until an encoder appears, then closes. After each test
 * the fixture waits for the live library objects to fall to zero, so a handle left unreleased
 * fails the test.
 */
#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "zarn/base/Event.h"
#include "zarn/protocol/rtc/peer/testing/TestPeer.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace zrtc {
namespace {

using zrtc::sim::Kind;

// Shared by a test and the encoders it causes to exist. The counts are atomic and paired with
// events because a live connection can create and destroy encoders off the test's thread.
// `initResult` is a plain field, so set it before an encoder is in use.
struct Counters {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> encoded{0};
  std::atomic<int> initialised{0};
  ZRTC_Video_ErrorCode initResult = 0;
  zarn::Event made;
  zarn::Event gone;
};

class TestEncoder : public ZarnVideoEncoderBase {
 public:
  explicit TestEncoder(Counters& counters) : counters_(counters) { ++counters_.created; }
  ~TestEncoder() override {
    // Counted before the event is set, so a test woken by `gone` already reads the new count. The
    // base class destructor still runs after this body, so `gone` alone does not mean that the
    // whole encoder has ended.
    ++counters_.destroyed;
    counters_.gone.Set();
  }
  ZRTC_Video_ErrorCode Encode(const ZRTC_EncodeInfo*) override {
    ++counters_.encoded;
    return 0;
  }
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo*) override {
    ++counters_.initialised;
    return counters_.initResult;
  }
  void SetRates(const ZRTC_RateControlParameters*) override {}
  void OnPacketLossRateUpdate(float) override {}
  void OnRttUpdate(int64_t) override {}
  void OnLossNotification(const ZRTC_PacketLossNotification*) override {}
  void Release() override {}

 private:
  Counters& counters_;
};

// Makes VP8 encoders and offers VP9 without making any.
class TestEncoderFactory : public ZarnVideoEncoderFactoryBase {
 public:
  explicit TestEncoderFactory(Counters& counters) : counters_(counters) {}
  std::unique_ptr<ZarnVideoEncoder> CreateVideoEncoder(SdpVideoFormat& format) override {
    // VP9 is offered below yet ends here, before `created` or `made` can change.
    if (format.GetName() != "VP8") return nullptr;
    auto encoder = std::make_unique<TestEncoder>(counters_);
    counters_.made.Set();
    return encoder;
  }
  std::vector<SdpVideoFormat> GetSupportedFormats() override {
    std::vector<SdpVideoFormat> formats;
    formats.emplace_back("VP8", std::map<std::string, std::string>{});
    formats.emplace_back("VP9", std::map<std::string, std::string>{{"profile-id", "0"}});
    return formats;
  }
  // The library's supported-formats call, as it makes it.
  void AskFormats(int32_t room, ZRTC_SdpVideoFormatOpaque** out) {
    // Goes through the static trampoline and its context because GetSupportedFormats knows nothing
    // of `room`: the limit is applied on the way to the override, and a direct call would skip it.
    decltype(supportedFormats_)::Trampoline(supportedFormats_.context(), room, out);
  }

 private:
  Counters& counters_;
};

class ZrtcPluginsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs after the test body's locals are gone but before `counters_` is destroyed, so an
    // encoder that ends during this wait can still write its counts.
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(Kind::All, 0)) << zrtc::sim::LiveObjects();
  }
  Counters counters_;
};

TEST_F(ZrtcPluginsTest, FactoryCreatesEncodersThatTheDoneCallDestroys) {
  TestEncoderFactory factory(counters_);
  EXPECT_EQ(zrtc::sim::EncoderFactorySupported(factory.handle()), "VP8,VP9");
  EXPECT_TRUE(zrtc::sim::EncoderFactoryCreate(factory.handle(), "VP8"));
  EXPECT_EQ(counters_.created, 1);
  EXPECT_EQ(counters_.destroyed, 1);
  // No encoder for an offered format: the library gets none, the format stays offered.
  EXPECT_FALSE(zrtc::sim::EncoderFactoryCreate(factory.handle(), "VP9"));
  EXPECT_EQ(counters_.created, 1);
  EXPECT_EQ(zrtc::sim::EncoderFactorySupported(factory.handle()), "VP8,VP9");
}

TEST_F(ZrtcPluginsTest, SupportedFormatsFillOnlyTheRoomGiven) {
  TestEncoderFactory factory(counters_);
  // Only a mark to compare with, never dereferenced: a slot that still holds it was not written.
  auto* sentinel = reinterpret_cast<ZRTC_SdpVideoFormatOpaque*>(0x1);
  ZRTC_SdpVideoFormatOpaque* out[4] = {sentinel, sentinel, sentinel, sentinel};
  factory.AskFormats(0, out);
  EXPECT_EQ(out[0], sentinel);
  EXPECT_EQ(zrtc::sim::LiveObjects(Kind::SdpVideoFormat), 0);
  factory.AskFormats(1, out);
  EXPECT_EQ(zrtc::sim::LiveObjects(Kind::SdpVideoFormat), 1);  // the second was released
  EXPECT_EQ(out[1], sentinel);
  // Takes over the handle in out[0]. The next call overwrites that slot, and a format without an
  // owner would stay live and fail TearDown.
  SdpVideoFormat first(out[0], false);
  EXPECT_EQ(first.GetName(), "VP8");
  // Room for four but only two formats: slots 0 and 1 are filled and slot 2 keeps its mark.
  factory.AskFormats(4, out);
  EXPECT_EQ(out[2], sentinel);
  SdpVideoFormat a(out[0], false), b(out[1], false);
  EXPECT_EQ(b.GetName(), "VP9");
}

TEST_F(ZrtcPluginsTest, EncoderOperationsReachTheDerivedClass) {
  // Differs from the default of 0, so getting the same value from the driver shows that the
  // override's own result travels back.
  counters_.initResult = ZRTC_ERR_PARAMETER;
  auto* encoder = new TestEncoder(counters_);
  // No smart pointer owns this encoder: the done callback deletes it, which is why `destroyed` is
  // 1 after driver.Done().
  encoder->OnWebrtcDone([encoder] { delete encoder; });
  zrtc::sim::EncoderDriver driver(encoder->handle());
  ASSERT_TRUE(driver.valid());
  EXPECT_EQ(driver.Init(1, 320, 240, 500), ZRTC_ERR_PARAMETER);
  EXPECT_EQ(counters_.initialised, 1);
  driver.Done();
  EXPECT_EQ(counters_.destroyed, 1);
}

class TestSelector : public ZarnVideoEncoderSelectorBase {
 public:
  void OnCurrentEncoder(ZRTC_SdpVideoFormatOpaque*) override { ++current; }
  ZRTC_SdpVideoFormatOpaque* OnAvailableBitrate(int64_t bps) override {
    // Detach hands the handle to the caller; without it the temporary would release the format at
    // the end of the expression. 50000 is below the limit and gives VP9, while 500000 gives null,
    // which the test sees as an empty string.
    return bps < 100000 ? SdpVideoFormat("VP9", {}).Detach() : nullptr;
  }
  ZRTC_SdpVideoFormatOpaque* OnResolutionChange(int32_t width, int32_t height) override {
    lastWidth = width;
    lastHeight = height;
    return nullptr;
  }
  ZRTC_SdpVideoFormatOpaque* OnEncoderBroken() override {
    return SdpVideoFormat("VP8", {}).Detach();
  }
  int current = 0;
  int lastWidth = 0;
  int lastHeight = 0;
};

TEST_F(ZrtcPluginsTest, SelectorAnswersOrStays) {
  TestSelector selector;
  // The second argument picks the question: 0 asks about the bitrate, 1 about a resolution and 2
  // about a broken encoder. The last two carry its values.
  EXPECT_EQ(zrtc::sim::AskSelector(selector.handle(), 0, 50000, 0), "VP9");
  EXPECT_EQ(zrtc::sim::AskSelector(selector.handle(), 0, 500000, 0), "");
  EXPECT_EQ(zrtc::sim::AskSelector(selector.handle(), 1, 1280, 720), "");
  EXPECT_EQ(selector.lastWidth, 1280);
  EXPECT_EQ(selector.lastHeight, 720);
  EXPECT_EQ(zrtc::sim::AskSelector(selector.handle(), 2, 0, 0), "VP8");
}

class TestEventLog : public EventLogOutputBase {
 public:
  bool Write(const uint8_t* data, uint64_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  bool IsActive() override { return active; }
  void Flush() override { ++flushes; }
  std::string bytes;
  bool active = true;
  int flushes = 0;
};

TEST_F(ZrtcPluginsTest, EventLogOutputStoresWhileActive) {
  TestEventLog output;
  EXPECT_TRUE(zrtc::sim::EventLogIsActive(output.handle()));
  zrtc::sim::EventLogWrite(output.handle(), "abc");
  zrtc::sim::EventLogFlush(output.handle());
  EXPECT_EQ(output.bytes, "abc");
  EXPECT_EQ(output.flushes, 1);
  output.active = false;
  EXPECT_FALSE(zrtc::sim::EventLogIsActive(output.handle()));
}

// Gives a size and a pixel format but holds no pixels. The size matches the resolution set on the
// native buffer in the live test, and TestEncoder counts frames without reading them.
class StorageOfSize : public zarn::BitmapStorageInterface {
 public:
  zarn::Size GetSize() const override { return {320, 240}; }
  zarn::PixelFormat GetPixelFormat() const override { return zarn::PixelFormat::ARGB; }
};

TEST_F(ZrtcPluginsTest, LiveConnectionEndsItsEncoderThroughTheDoneCall) {
  // Declared outside the block so that it outlives the peer, which is built with its handle.
  TestEncoderFactory factory(counters_);
  {
    zarn::test::TestPeer peer(factory.handle());
    VideoTrackSource source(ZRTC_VideoTrackSource_Create(), false);
    VideoTrack track(
        ZRTC_PeerConnectionFactory_CreateVideoTrack(peer.factory.handle(), source.handle(), "s"),
        false);
    // Has to be set before Connect, which runs it while answering. It captures by reference, so
    // the track and the peer must still exist then.
    peer.beforeAnswer = [&] {
      MediaStreamTrack media(ZRTC_VideoTrack_To_MediaStreamTrack(track.handle()), false);
      EXPECT_TRUE(std::holds_alternative<RtpTransceiver>(peer.pc.AddTransceiver(media)));
    };
    zrtc::sim::Viewer viewer({.receiveVideo = true, .videoCodec = "VP8"});
    ASSERT_TRUE(peer.Connect(viewer));
    const zarn::BitmapBuffer frame(std::make_shared<StorageOfSize>());
    // Waits at most 200 times 50 ms, about 10 seconds. Each wait that times out sends one more
    // frame, and the loop stops once an encoder is made.
    for (int i = 0; i < 200 && !counters_.made.Wait(zarn::TimeVal::FromMilliseconds(50), false);
         ++i) {
      BitmapVideoFrameBuffer native(frame);
      ZRTC_NativeVideoFrameBuffer_SetResolution(native.handle(), 320, 240);
      VideoFrameBuffer buffer(ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native.handle()),
                              false);
      ZRTC_VideoFrameInfo info{};
      info.timestamp_us = static_cast<int64_t>(ZRTC_VideoFrame_GetCurrentTimestampMicros());
      info.buffer = buffer.handle();
      ZRTC_VideoTrackSource_DeliverFrame(source.handle(), &info);
    }
    ASSERT_EQ(counters_.created, 1);
    // Still zero while connected, so the count of 1 checked at the end comes from closing the
    // connection.
    EXPECT_EQ(counters_.destroyed, 0);
    ZRTC_PeerConnection_Close(peer.pc.handle());
    ASSERT_TRUE(counters_.gone.Wait(zarn::TimeVal::FromSeconds(10), false));
  }
  // `gone` is set inside the derived destructor, so this waits for the library's own encoder
  // object to end as well.
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(Kind::VideoEncoder, 0));
  EXPECT_EQ(counters_.destroyed, 1);
}

}  // namespace
}  // namespace zrtc
