/*
 * Drives the wrapper against the simulated zrtc library, mostly with a fake encoder behind it that
 * records calls and can emit output from inside Encode. Several tests read the library's journal
 * or raw record bytes at fixed offsets, so they pin the layout as well as the values. The last two
 * hand the wrapper to the simulator's encoder driver and check which images it took, once from the
 * VP8 encoder and once as H.264 images from the fake. The fixture clears the journal before a test
 * and waits for the library objects to be gone after it.
 */
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderZRTCWrapper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/rtc/encoder/RtcVPXEncoder.h"
#include "zarn/protocol/rtc/encoder/testing/CompositedDesktop.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace zarn {
namespace {

// Reads through memcpy because the records are packed: the eight-byte time at 90, for one, is not
// aligned for a direct read.
template <typename T>
T At(const void* record, size_t offset) {
  T value{};
  std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
  return value;
}

// Moves on by one character after a hit, so overlapping matches would count too.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Records what the wrapper hands it; its info, result and output are set by the test.
class FakeEncoder : public RtcVideoEncoderInterface {
 public:
  // Belongs to the fixture and not to the encoder, so a test can still read it, the destroyed flag
  // included, after the wrapper has deleted the encoder.
  struct Calls {
    std::vector<RtcEncodeInfo> encodes;
    int inits = 0;
    int releases = 0;
    int rates = 0;
    float loss = 0;
    int64_t rtt = 0;
    int lossNotifications = 0;
    bool destroyed = false;
  };
  explicit FakeEncoder(Calls& calls) : calls_(calls) {}
  ~FakeEncoder() override { calls_.destroyed = true; }
  void SetControl(std::shared_ptr<RtcControl>) override {}

  ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo& info) override {
    calls_.encodes.push_back(info);
    // Called after the request is recorded and before the result is returned, which is when a
    // local encoder emits its output.
    if (onEncode) onEncode(info);
    return result;
  }
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo&) override {
    ++calls_.inits;
    return result;
  }
  RtcVideoEncoderInfo GetEncoderInfo() override { return info; }
  void Release() override { ++calls_.releases; }
  void SetRates(const ZRTC_RateControlParameters&) override { ++calls_.rates; }
  void OnPacketLossRateUpdate(float loss) override { calls_.loss = loss; }
  void OnRttUpdate(int64_t rtt) override { calls_.rtt = rtt; }
  void OnLossNotification(const ZRTC_PacketLossNotification&) override {
    ++calls_.lossNotifications;
  }

  // GetEncoderInfo returns the value of the moment, so changing it in mid-test makes the wrapper's
  // next check see new encoder info.
  RtcVideoEncoderInfo info{"fake", false};
  ZRTC_Video_ErrorCode result = ZRTC_OK;
  std::function<void(const RtcEncodeInfo&)> onEncode;

 private:
  Calls& calls_;
};

class RtcVideoEncoderZRTCWrapperTest : public ::testing::Test {
 protected:
  // Without this, counts and searches in the journal could take in lines left by earlier tests.
  RtcVideoEncoderZRTCWrapperTest() { zrtc::sim::ClearJournal(); }
  void TearDown() override {
    // The wrapper and the buffers are locals of the test body and are gone by now, so an object
    // still alive here was leaked; the message lists what is left.
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0)) << zrtc::sim::LiveObjects();
  }

  std::unique_ptr<RtcVideoEncoderZRTCWrapper> Make(
      std::function<void(FakeEncoder&)> setUp = nullptr) {
    auto encoder = std::make_unique<FakeEncoder>(calls_);
    // Taken before the move, since the wrapper then owns the encoder; valid as long as the wrapper
    // lives.
    fake_ = encoder.get();
    // Must run before the wrapper is made, because its constructor already asks for the encoder
    // info.
    if (setUp) setUp(*encoder);
    return std::make_unique<RtcVideoEncoderZRTCWrapper>(log_, std::move(encoder));
  }

  static BitmapBuffer I420Bitmap(int32_t width, int32_t height) {
    CPUMemoryBitmapStorageFactory factory;
    return BitmapBuffer(factory.Create(PixelFormat::I420, {width, height}, {}));
  }

  LogComponentPtr log_ = Logger::Instance()->CreateComponent("encoder", {});
  FakeEncoder::Calls calls_;
  FakeEncoder* fake_ = nullptr;
};

TEST_F(RtcVideoEncoderZRTCWrapperTest, EncoderInfoRecordCutsTheNameAndSetsTheFixedFields) {
  const std::string name(40, 'n');
  // The name has 44 characters, 40 times n and then "tail", so the cut at 31 falls among the n's.
  auto wrapper = Make([&](FakeEncoder& e) { e.info = {name + "tail", true}; });
  const std::string record = zrtc::sim::LastRecord("ZRTC_ZarnVideoEncoder_SetEncoderInfo");
  ASSERT_EQ(record.size(), 174u);
  EXPECT_EQ(At<int32_t>(record.data(), 0), 0);
  EXPECT_EQ(record[4], 1);
  // 31 characters and the closing NUL fill the slot from 5 to 36 exactly; the next flag follows at
  // 37.
  EXPECT_EQ(record.substr(5, 32), std::string(31, 'n') + '\0');
  EXPECT_EQ(record[37], 1);
  EXPECT_EQ(record[38], 1);
  EXPECT_EQ(record[39], 0);
  EXPECT_EQ(At<int16_t>(record.data(), 40), 0);
  EXPECT_EQ(At<int32_t>(record.data(), 42), 1073741824);
  EXPECT_EQ(At<int32_t>(record.data(), 46), 5242880);
  EXPECT_EQ(At<int32_t>(record.data(), 50), 1048576);
  EXPECT_EQ(At<int32_t>(record.data(), 54), 104857600);
  // Bytes 58 to 169, between the four numbers and the last field, must stay zero.
  EXPECT_EQ(record.substr(58, 112), std::string(112, '\0'));
  EXPECT_EQ(At<int32_t>(record.data(), 170), 1);

  // A short name keeps its NUL and zeros after it.
  const ZRTC_EncoderInfo shortName = RtcVideoEncoderZRTCWrapper::MakeEncoderInfo("libvpx", false);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&shortName) + 5, 32),
            "libvpx" + std::string(26, '\0'));
  EXPECT_EQ(At<uint8_t>(&shortName, 38), 0);
}

TEST_F(RtcVideoEncoderZRTCWrapperTest, InfoIsSentOnlyWhenNameOrFlagChanges) {
  auto wrapper = Make();
  const std::string line = "ZRTC_ZarnVideoEncoder_SetEncoderInfo name=";
  EXPECT_EQ(CountOf(zrtc::sim::Journal(), line), 1u);  // at construction
  ZRTC_VideoEncoderInitInfo init{};
  EXPECT_EQ(wrapper->InitEncode(&init), ZRTC_OK);
  // The null request is refused after the info check has run; the count stays at 1 because name
  // and flag are unchanged.
  EXPECT_EQ(wrapper->Encode(nullptr), ZRTC_ERR_PARAMETER);
  EXPECT_EQ(CountOf(zrtc::sim::Journal(), line), 1u);
  fake_->info.isHardwareAccelerated = true;
  // The first of these two calls sends the second record; the other finds the flag already sent.
  wrapper->InitEncode(&init);
  wrapper->InitEncode(&init);
  EXPECT_EQ(CountOf(zrtc::sim::Journal(), line), 2u);
  fake_->info.implementationName = "other";
  // A refused encode is enough to push the new name.
  wrapper->Encode(nullptr);
  EXPECT_EQ(CountOf(zrtc::sim::Journal(), line), 3u);
  EXPECT_EQ(calls_.inits, 3);
}

TEST_F(RtcVideoEncoderZRTCWrapperTest, EncodeFindsTheCapturedBitmapAndTheKeyFrameRequest) {
  auto wrapper = Make();
  BitmapBuffer bitmap = I420Bitmap(64, 48);
  zrtc::BitmapVideoFrameBuffer native(bitmap);
  zrtc::VideoFrameBuffer buffer(ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native.handle()),
                                false);
  struct Case {
    std::vector<int32_t> types;
    bool key;
  };
  // A 1 counts wherever it stands in the list. The empty case goes in as a null list with count 0.
  const Case cases[] = {{{2, 1}, true}, {{2, 2}, false}, {{}, false}, {{1}, true}, {{4, 1}, true}};
  for (const Case& c : cases) {
    ZRTC_EncodeInfo info;
    std::memset(&info, 0, sizeof info);
    info.frame.buffer = buffer.handle();
    info.frame.rtpTimestamp = 0x11223344;
    info.frameTypes = c.types.empty() ? nullptr : c.types.data();
    info.frameTypeCount = static_cast<uint32_t>(c.types.size());
    ASSERT_EQ(wrapper->Encode(&info), ZRTC_OK);
    ASSERT_FALSE(calls_.encodes.empty());
    const auto& request = calls_.encodes.back();
    EXPECT_EQ(request.keyFrameRequested, c.key) << c.types.size();
    // The same storage, so the pixels were shared and not copied on the way.
    EXPECT_EQ(request.bitmap.GetStorage(), bitmap.GetStorage());
    // Compares the whole record, the buffer and type-list addresses included: the controller
    // passes it on unchanged.
    EXPECT_EQ(std::memcmp(&request.info, &info, 160), 0);
  }
  EXPECT_EQ(calls_.encodes.size(), 5u);
}

TEST_F(RtcVideoEncoderZRTCWrapperTest, BufferTheSystemDidNotMakeGivesFour) {
  auto wrapper = Make();
  zrtc::NativeVideoFrameBuffer bare(ZRTC_NativeVideoFrameBuffer_Create(), false);  // no bitmap
  zrtc::VideoFrameBuffer bareBuffer(ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(bare.handle()),
                                    false);
  zrtc::String text(ZRTC_String_Create("not a frame", 11), false);  // not a native buffer
  // Three ways to have no bitmap: a native buffer without one, an object of another kind, and
  // null.
  for (void* handle : {static_cast<void*>(bareBuffer.handle()), static_cast<void*>(text.handle()),
                       static_cast<void*>(nullptr)}) {
    ZRTC_EncodeInfo info;
    std::memset(&info, 0, sizeof info);
    info.frame.buffer = handle;
    EXPECT_EQ(wrapper->Encode(&info), ZRTC_UNINITIALIZED);
  }
  // The controller refuses these before it calls the encoder.
  EXPECT_TRUE(calls_.encodes.empty());
}

TEST_F(RtcVideoEncoderZRTCWrapperTest, EncodedImageRecordEchoesTheRequest) {
  RtcVideoEncoderInterface::RtcEncodedFrame frame;
  frame.encodeInfo.bitmap = I420Bitmap(64, 48);
  // The fields set here are spread from the start to the end of the colour space record, so a
  // shifted or shortened copy would show.
  colorspace::ColorSpaceInfo space;
  space.primaries = 9;
  space.hasHDR = true;
  space.masteringMetadata.primaryG.y = 0.5f;
  space.maxFrameAverageLightLevel = 400;
  frame.encodeInfo.bitmap.SetColorSpace(space);
  ZRTC_EncodeInfo request;
  std::memset(&request, 0, sizeof request);
  request.frame.rtpTimestamp = 90000;
  request.frame.ntpTimeMs = 123456789;
  request.frame.renderTimeMs = 987654321;
  request.frame.frameId = 0xBEEF;
  frame.encodeInfo.info = request;
  frame.keyFrame = true;
  frame.qp = 17;
  frame.data = zrtc::DataBuffer::Create(4);

  // The start time is 5,000,999.999 ms, so rounding to the nearest would give 5,001,000 and fail
  // the check at 90.
  const ZRTC_EncodedImage image =
      RtcVideoEncoderZRTCController::MakeEncodedImage(frame, 5'000'999'999, 7'000'123'456);
  EXPECT_EQ(At<void*>(&image, 0), frame.data.handle());
  EXPECT_EQ(At<uint8_t>(&image, 8), 1);
  EXPECT_EQ(At<int32_t>(&image, 9), 9);
  // The colour space begins at 9 in the image and its HDR flag is at 24 within it: 9 + 24 = 33.
  EXPECT_EQ(At<uint8_t>(&image, 33), 1);
  EXPECT_EQ(At<float>(&image, 9 + 37), 0.5f);  // primary G's y
  // The last colour space field: 9 + 69 = 78, four bytes up to 81, and the frame type follows at
  // 82.
  EXPECT_EQ(At<uint32_t>(&image, 9 + 69), 400u);
  EXPECT_EQ(At<int32_t>(&image, 82), 1);
  EXPECT_EQ(At<uint32_t>(&image, 86), 90000u);
  EXPECT_EQ(At<int64_t>(&image, 90), 5'000'999);
  EXPECT_EQ(At<int64_t>(&image, 98), 7'000'123);
  EXPECT_EQ(At<int64_t>(&image, 106), 987654321);
  EXPECT_EQ(At<int64_t>(&image, 114), 123456789);
  // Read as 64 bits, so the six bytes above the 16-bit id are checked to be zero as well.
  EXPECT_EQ(At<uint64_t>(&image, 122), 0xBEEFu);
  EXPECT_EQ(At<int32_t>(&image, 130), 64);
  EXPECT_EQ(At<int32_t>(&image, 134), 48);
  EXPECT_EQ(At<int32_t>(&image, 138), 17);
  EXPECT_EQ(At<double>(&image, 142), 0.0);
  EXPECT_EQ(At<double>(&image, 150), static_cast<double>(1.0f / 60.0f));
  EXPECT_EQ(At<uint8_t>(&image, 158), 1);
  EXPECT_EQ(At<int32_t>(&image, 159), 1);

  // A delta frame without a colour space leaves bytes 8-81 zero.
  frame.keyFrame = false;
  frame.encodeInfo.bitmap.SetColorSpace(std::nullopt);
  const ZRTC_EncodedImage delta = RtcVideoEncoderZRTCController::MakeEncodedImage(frame, 0, 0);
  // One flag byte and 73 bytes of colour space make 74.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&delta) + 8, 74), std::string(74, '\0'));
  EXPECT_EQ(At<int32_t>(&delta, 82), 2);
}

TEST_F(RtcVideoEncoderZRTCWrapperTest, CallsPassThroughAndDropsReachTheLibrary) {
  auto wrapper = Make([](FakeEncoder& e) {
    // The reference to the encoder stays valid because the callback is stored inside that same
    // encoder.
    e.onEncode = [&e](const RtcVideoEncoderInterface::RtcEncodeInfo&) { e.OnFrameDropped(1); };
  });
  ZRTC_RateControlParameters rates{};
  wrapper->SetRates(&rates);
  wrapper->OnPacketLossRateUpdate(0.25f);
  wrapper->OnRttUpdate(42);
  ZRTC_PacketLossNotification loss{};
  wrapper->OnLossNotification(&loss);
  wrapper->Release();
  EXPECT_EQ(calls_.rates, 1);
  EXPECT_EQ(calls_.loss, 0.25f);
  EXPECT_EQ(calls_.rtt, 42);
  EXPECT_EQ(calls_.lossNotifications, 1);
  EXPECT_EQ(calls_.releases, 1);

  BitmapBuffer bitmap = I420Bitmap(16, 16);
  zrtc::BitmapVideoFrameBuffer native(bitmap);
  zrtc::VideoFrameBuffer buffer(ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native.handle()),
                                false);
  ZRTC_EncodeInfo info;
  std::memset(&info, 0, sizeof info);
  info.frame.buffer = buffer.handle();
  fake_->result = ZRTC_ENCODER_FAILURE;  // the encoder's own result goes back unchanged
  EXPECT_EQ(wrapper->Encode(&info), ZRTC_ENCODER_FAILURE);
  // The drop was emitted inside Encode and reached the library although that call returned a
  // failure.
  EXPECT_NE(zrtc::sim::Journal().find("ZRTC_ZarnVideoEncoder_OnDroppedFrame reason=1"),
            std::string::npos);
  wrapper.reset();
  // The controller inside the wrapper owns the encoder, so both go together.
  EXPECT_TRUE(calls_.destroyed);
}

// The VP8 encoder behind the wrapper, held and driven as the engine does.
TEST_F(RtcVideoEncoderZRTCWrapperTest, Vp8FramesReachTheLibraryThroughTheWrapper) {
  auto* wrapper = new RtcVideoEncoderZRTCWrapper(log_, std::make_unique<RtcVPXEncoder>(log_, 2));
  // The callback deletes the wrapper, so the test keeps a plain pointer and must neither delete it
  // itself nor use it once the callback has run.
  wrapper->OnWebrtcDone([wrapper] { delete wrapper; });
  zrtc::sim::EncoderDriver driver(wrapper->handle());
  ASSERT_TRUE(driver.valid());
  ASSERT_EQ(driver.Init(1, 64, 48, 500), ZRTC_OK);
  test::CompositedDesktop desktop;
  for (int i = 0; i < 3; ++i) {
    const BitmapBuffer bitmap = desktop.Frame(test::TextDesktop(PixelFormat::I420, 64, 48, i));
    zrtc::BitmapVideoFrameBuffer native(bitmap);
    ASSERT_TRUE(ZRTC_NativeVideoFrameBuffer_SetResolution(native.handle(), 64, 48));
    zrtc::VideoFrameBuffer buffer(ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native.handle()),
                                  false);
    // Asks for type 1, a key frame, on the first frame and for type 2 on the others, which gives
    // the one key among three images expected below.
    EXPECT_EQ(driver.Encode(buffer.handle(), 1000 * i, i == 0 ? 1 : 2), ZRTC_OK);
  }
  const std::string taken = driver.Taken();
  EXPECT_NE(taken.find("images=3 keys=1"), std::string::npos) << taken;
  // The wrapper pushed this name from the encoder's own GetEncoderInfo.
  EXPECT_NE(zrtc::sim::Journal().find("name=zarn.vpx.vp8"), std::string::npos);
  driver.Done();
}

// What every H.264 encoder of the host hands on (H264CodecSpecificInfo) reaches the engine as
// non-interleaved packetisation, the packetization-mode=1 the host negotiates: a picture's NAL
// units larger than one packet, as a key frame's are, go out in fragments instead of not at all.
TEST_F(RtcVideoEncoderZRTCWrapperTest, H264ImagesReachTheLibraryNonInterleaved) {
  auto encoder = std::make_unique<FakeEncoder>(calls_);
  // The plain pointer is taken before the encoder moves into the wrapper. The callback is stored
  // in the encoder it points to, so it needs no ownership of its own.
  encoder->onEncode = [e = encoder.get()](const RtcVideoEncoderInterface::RtcEncodeInfo& info) {
    RtcVideoEncoderInterface::RtcEncodedFrame frame;
    // MakeEncodedImage takes the picture size and the stamps from this echoed request; without it
    // the image would describe an empty bitmap.
    frame.encodeInfo = info;
    frame.keyFrame = true;
    frame.data = zrtc::DataBuffer::Create(4000);
    std::memset(frame.data.data(), 0, 4000);
    frame.data.SetSize(4000);
    frame.codecSpecificInfo = H264CodecSpecificInfo(true);
    // Emits on the calling thread before Encode returns, as the local encoders do, so the image
    // has passed through the wrapper by the time the driver's call ends.
    e->OnEncodedFrame(frame);
  };
  auto* wrapper = new RtcVideoEncoderZRTCWrapper(log_, std::move(encoder));
  wrapper->OnWebrtcDone([wrapper] { delete wrapper; });
  zrtc::sim::EncoderDriver driver(wrapper->handle());
  ASSERT_TRUE(driver.valid());
  ASSERT_EQ(driver.Init(static_cast<int32_t>(VideoCodec::H264), 64, 48, 500), ZRTC_OK);
  const BitmapBuffer bitmap = I420Bitmap(64, 48);
  zrtc::BitmapVideoFrameBuffer native(bitmap);
  ASSERT_TRUE(ZRTC_NativeVideoFrameBuffer_SetResolution(native.handle(), 64, 48));
  zrtc::VideoFrameBuffer buffer(ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native.handle()),
                                false);
  EXPECT_EQ(driver.Encode(buffer.handle(), 1000, 1), ZRTC_OK);
  const std::string taken = driver.Taken();
  EXPECT_NE(taken.find("images=1 keys=1"), std::string::npos) << taken;
  // Shows that the library reads packetizationMode 0 as non-interleaved; taking the SDP number 1
  // for this field would select another mode.
  EXPECT_NE(taken.find("h264=non-interleaved"), std::string::npos) << taken;
  driver.Done();
}

}  // namespace
}  // namespace zarn
