/*
 * Checks the NVIDIA encoder and its factory against a simulated graphics adapter and encoder
 * runtime. The fixture installs both, then a test builds an encoder, feeds it frames composed by a
 * desktop helper, and looks at the outcome from three sides: the encoder's own configuration, the
 * simulator's call counts and session records, and the delivered frames, drops and log lines. The
 * session is initialised by the first encoded frame, so rates are set before it and the
 * configuration is read after it. Simulator state is shared by free functions, so installing,
 * failing or clearing something has to come before the call it should affect.
 */
#include "zarn/protocol/rtc/encoder/RtcNVEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dx/DxSim.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"
#include "zarn/protocol/rtc/encoder/testing/HwEncoderTest.h"

namespace zarn {
namespace {

using namespace gpu::nvenc;

// Ties the simulated adapter to the device the tests create their textures on; both must use the
// same LUID, or the device lookup would not find the adapter registered in the constructor.
constexpr dx::LUID kNvidiaLuid{0x2b, 0};

// Every test starts with one NVIDIA adapter and a runtime with default capabilities; a test that
// needs something else reinstalls or resets the runtime itself.
class RtcNVEncoderTest : public test::HwEncoderTest {
 protected:
  RtcNVEncoderTest() : HwEncoderTest("nvtest") {
    dx::sim::SetAdapters({{kNvidiaLuid, 0x10de, u"Sim NVIDIA GPU", {}}});
    gpu::sim::InstallNvenc();
  }

  // The start rate is in kilobits of 1024 bits, so 2000 gives an average of 2,048,000 bit/s unless
  // SetRates replaces it before the first frame.
  std::unique_ptr<RtcNVEncoder> Make(VideoCodec codec, int32_t startKbps = 4000) {
    return Start(std::make_unique<RtcNVEncoder>(log_, codec), startKbps);
  }
  dx::ComPtr<dx::ID3D11Device1> NvidiaDevice() { return DeviceOf(kNvidiaLuid); }
};

TEST(NvEncStatusNameTest, NamesEveryStatusAndOnlyThose) {
  // The known range is 0 to 25, so 26 and -1 probe just past its upper end and below its lower
  // end.
  const std::vector<std::pair<int32_t, const char*>> cases = {
      {0, "NV_ENC_SUCCESS"},           {1, "NV_ENC_ERR_NO_ENCODE_DEVICE"},
      {8, "NV_ENC_ERR_INVALID_PARAM"}, {19, "NV_ENC_ERR_EVENT_NOT_REGISTERD"},
      {20, "NV_ENC_ERR_GENERIC"},      {25, "NV_ENC_ERR_RESOURCE_NOT_MAPPED"},
      {26, "NV_ENC_ERR_UNKNOWN"},      {-1, "NV_ENC_ERR_UNKNOWN"}};
  for (const auto& [status, name] : cases) EXPECT_EQ(NvEncStatusName(status), name) << status;
}

TEST(NvEncColourTest, CodePointsOutsideTheRuntimesRangesBecomeUnspecifiedOrBt709) {
  struct Case {
    int32_t value;
    uint32_t primaries, transfer, matrix;
  };
  // Each row is the input followed by the expected primaries, transfer and matrix. The three
  // mappings differ on purpose: 0 is kept only as a matrix, 22 only as primaries, and 12 is valid
  // for primaries and transfer but becomes 2 (unspecified) as a matrix, where 3 or 19 would become
  // 1 (BT.709).
  for (const Case& c : std::vector<Case>{{0, 1, 1, 0},
                                         {1, 1, 1, 1},
                                         {2, 2, 2, 2},
                                         {3, 1, 1, 1},
                                         {9, 9, 9, 9},
                                         {12, 12, 12, 2},
                                         {13, 1, 13, 2},
                                         {14, 1, 14, 2},
                                         {16, 1, 16, 1},
                                         {18, 1, 18, 1},
                                         {19, 1, 1, 1},
                                         {22, 22, 1, 1}}) {
    EXPECT_EQ(ToNvEncColorPrimaries(c.value), c.primaries) << c.value;
    EXPECT_EQ(ToNvEncTransferCharacteristics(c.value), c.transfer) << c.value;
    EXPECT_EQ(ToNvEncMatrixCoefficients(c.value), c.matrix) << c.value;
  }
}

TEST_F(RtcNVEncoderTest, LoadsTheRuntimeOnlyFromApi122On) {
  NV_ENCODE_API_FUNCTION_LIST functions;
  // The version packs the major number above four bits of minor number: 12 * 16 + 1 = 193 is 12.1,
  // one minor step short of the required 12.2.
  gpu::sim::InstallNvenc({.maxVersion = 12 * 16 + 1});
  EXPECT_FALSE(LoadNvEncodeApi(log_, functions));
  EXPECT_TRUE(logs_->Contains("NVENC driver too old: driver version 12.1, required 12.2"));
  gpu::sim::InstallNvenc({.maxVersion = 12 * 16 + 2});
  EXPECT_TRUE(LoadNvEncodeApi(log_, functions));
  EXPECT_NE(functions.nvEncOpenEncodeSessionEx, nullptr);
  // The runtime installed above is recent enough, so the version check passes and the failure
  // comes from creating the function table.
  win32::sim::FailNext("NvEncodeAPICreateInstance", NV_ENC_ERR_INVALID_VERSION);
  EXPECT_FALSE(LoadNvEncodeApi(log_, functions));
  EXPECT_TRUE(logs_->Contains("NvEncodeAPICreateInstance failed: NV_ENC_ERR_INVALID_VERSION"));
  // Removes the simulated DLL altogether. This has to be the last step, since the earlier cases
  // need a library that can be loaded.
  win32::sim::Reset();
  EXPECT_FALSE(LoadNvEncodeApi(log_, functions));
  EXPECT_TRUE(logs_->Contains("NVENC DLL not found (nvEncodeAPI64.dll)"));
}

TEST_F(RtcNVEncoderTest, NoRuntimeOffersSoftwareEncodersOnly) {
  // Undoes the fixture's runtime installation before the collections are created, so that probing
  // finds no DLL.
  win32::sim::Reset();
  auto collections = VideoEncoderFactory::CreateCollections(log_, 2);
  ASSERT_FALSE(collections.empty());
  // The NVIDIA collection stays first in the list even with nothing to offer; a missing runtime
  // shows as an empty encoder list, not as a missing collection.
  EXPECT_NE(dynamic_cast<RtcNVEncoderFactory*>(collections[0].get()), nullptr);
  EXPECT_TRUE(collections[0]->GetEncoders().empty());
  for (size_t i = 1; i < collections.size(); ++i)
    for (const auto& d : collections[i]->GetEncoders()) EXPECT_EQ(d.kind, 1) << d.id;
  EXPECT_TRUE(logs_->Contains("NVENC DLL not found (nvEncodeAPI64.dll)"));
}

TEST_F(RtcNVEncoderTest, ProbesOnceAndListsWhatTheGpuOffers) {
  {
    // This factory lives in its own scope and probes the default capabilities. The expected order
    // is part of the check: H.265 comes first, then H.264, then AV1.
    RtcNVEncoderFactory factory(log_);
    const auto all = factory.GetEncoders();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "nv.2");
    EXPECT_EQ(all[0].pixelFormats,
              (std::vector<PixelFormat>{PixelFormat::I420, PixelFormat::I444}));
    EXPECT_EQ(all[1].id, "nv.1");
    EXPECT_EQ(all[2].id, "nv.3");
    for (const auto& d : all) {
      EXPECT_EQ(d.kind, 2);
      EXPECT_EQ(d.displayName, "");
    }
  }
  // The result of a probe is kept per factory, so the reduced capabilities are seen only because a
  // new factory is built below. Clearing the calls keeps the first factory's probe out of the
  // counts.
  gpu::sim::SetCapabilities({.encodeGuids = {NV_ENC_CODEC_H264_GUID}});
  win32::sim::ClearCalls();
  RtcNVEncoderFactory factory(log_);
  for (int i = 0; i < 3; ++i) {
    const auto list = factory.GetEncoders();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "nv.1");
  }
  // Three queries cost one session, and that session is destroyed again, so probing leaves none
  // open on the GPU.
  EXPECT_EQ(CallCount("nvEncOpenEncodeSessionEx"), 1u);
  EXPECT_EQ(CallCount("nvEncDestroyEncoder"), 1u);
  // Creation goes by the id and not by the probed list: "nv.3" yields an encoder although this GPU
  // lists H.264 alone. Ids outside the collection yield null.
  EXPECT_TRUE(factory.Create("nv.3"));
  EXPECT_FALSE(factory.Create("amd.enc.1"));
  EXPECT_FALSE(factory.Create("nv.4"));
}

TEST_F(RtcNVEncoderTest, MinimumQpFollowsTheTargetBitrate) {
  struct Case {
    VideoCodec codec;
    uint64_t bps;
    uint32_t minQp;
  };
  auto device = NvidiaDevice();
  // The minimum QP falls as the bitrate rises: for H.264 it is 34 at 1 Mbit/s, 30 at 5.12 Mbit/s
  // and 14 at 70 Mbit/s. AV1 has a table of its own on a larger QP scale, hence 110 where the
  // other codecs have 30.
  for (const Case& c : std::vector<Case>{{VideoCodec::H264, 5'120'000, 30},
                                         {VideoCodec::H265, 5'120'000, 30},
                                         {VideoCodec::AV1, 5'120'000, 110},
                                         {VideoCodec::H264, 70'000'000, 14},
                                         {VideoCodec::AV1, 70'000'000, 50},
                                         {VideoCodec::H264, 1'000'000, 34}}) {
    auto encoder = Make(c.codec);
    // Replaces the start rate of 4000 before the first frame, so the QP checked below belongs to
    // this row's bitrate.
    SetRates(*encoder, c.bps);
    test::GpuDesktop desktop;
    desktop.Put("0", {64, 64},
                test::BgraTexture(device.Get(), 64, 64, std::vector<uint8_t>(64 * 64 * 4)));
    ASSERT_EQ(Encode(*encoder, desktop.Frame({64, 64})), ZRTC_OK);
    EXPECT_EQ(encoder->Config().rcParams.minQP.qpIntra, c.minQp) << c.bps;
    EXPECT_EQ(encoder->Config().rcParams.minQP.qpInterP, c.minQp) << c.bps;
  }
}

TEST_F(RtcNVEncoderTest, FrameRateLimitBelowOneIsEncodedAsOne) {
  auto device = NvidiaDevice();
  for (double fps : {0.0, 0.5, -3.0, std::nan(""), 1.9, 30.0}) {
    auto encoder = Make(VideoCodec::H264);
    encoder->SetMaxFPS(fps);
    test::GpuDesktop desktop;
    desktop.Put("0", {32, 32},
                test::BgraTexture(device.Get(), 32, 32, std::vector<uint8_t>(32 * 32 * 4)));
    ASSERT_EQ(Encode(*encoder, desktop.Frame({32, 32})), ZRTC_OK) << fps;
    // NaN fails the comparison and so expects 1, like zero and negative rates; casting NaN or -3.0
    // to unsigned would be undefined. Fractions are cut off, not rounded: 1.9 gives 1.
    const uint32_t expected = fps >= 1 ? static_cast<uint32_t>(fps) : 1;
    EXPECT_EQ(encoder->InitializeParams().frameRateNum, expected) << fps;
  }
}

TEST_F(RtcNVEncoderTest, ConfiguresTheSessionAsTheHostNeedsIt) {
  auto device = NvidiaDevice();
  colorspace::ColorSpaceInfo hdr;
  // BT.2020 primaries and matrix with the PQ transfer, in H.273 code points that pass through the
  // mapping unchanged; range 2 must come out as the full-range flag.
  hdr.primaries = 9;
  hdr.transfer = 16;
  hdr.matrix = 9;
  hdr.range = 2;
  test::GpuDesktop desktop(PixelFormat::I444, hdr);
  desktop.Put("0", {64, 48},
              test::BgraTexture(device.Get(), 64, 48, std::vector<uint8_t>(64 * 48 * 4)));
  auto encoder = Make(VideoCodec::H265, 2000);
  ASSERT_EQ(Encode(*encoder, desktop.Frame({64, 48})), ZRTC_OK);
  const NV_ENC_CONFIG& config = encoder->Config();
  // No periodic key frames and no B-frames: key frames appear when they are requested, and output
  // needs no reordering that would add delay.
  EXPECT_EQ(config.gopLength, NVENC_INFINITE_GOPLENGTH);
  EXPECT_EQ(config.frameIntervalP, 1);
  EXPECT_EQ(config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_VBR);
  EXPECT_EQ(config.rcParams.averageBitRate, 2000u * 1024);
  // A tenth of the average rate: 2000 * 1024 / 10 = 204,800 bits, or 100 ms of stream. This bounds
  // how far a single large frame can delay the ones after it.
  EXPECT_EQ(config.rcParams.vbvBufferSize, 204'800u);
  EXPECT_EQ(config.rcParams.multiPass, NV_ENC_TWO_PASS_QUARTER_RESOLUTION);
  const auto& hevc = config.encodeCodecConfig.hevcConfig;
  // Value 3 means 4:4:4. The input texture is ARGB, so full chroma resolution is available to the
  // runtime, which does the conversion to YUV.
  EXPECT_EQ(hevc.chromaFormatIDC, 3u);
  EXPECT_EQ(hevc.repeatSPSPPS, 1u);
  EXPECT_EQ(hevc.hevcVUIParameters.colourPrimaries, 9u);
  EXPECT_EQ(hevc.hevcVUIParameters.transferCharacteristics, 16u);
  EXPECT_EQ(hevc.hevcVUIParameters.videoFullRangeFlag, 1u);
  // Config() is the encoder's own copy; the session record shows what actually reached the
  // runtime.
  const auto sessions = gpu::sim::Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].settings.chroma444);
  EXPECT_EQ(sessions[0].preset, "P1");
  EXPECT_EQ(sessions[0].tuning, 3u);
  EXPECT_TRUE(logs_->Contains("Using ARGB buffer format for I444 pixel format"));

  // Another pixel format is refused, frame after frame.
  test::GpuDesktop nv12(PixelFormat::NV12);
  nv12.Put("0", {64, 48},
           test::BgraTexture(device.Get(), 64, 48, std::vector<uint8_t>(64 * 48 * 4)));
  // The encoder was running with I444, so the changed format forces a new initialisation, which
  // fails. The second attempt proves that the failure does not leave the encoder marked as
  // initialised.
  EXPECT_EQ(Encode(*encoder, nv12.Frame({64, 48})), ZRTC_ERROR);
  EXPECT_EQ(Encode(*encoder, nv12.Frame({64, 48})), ZRTC_ERROR);
  EXPECT_TRUE(logs_->Contains("Don't know how to handle pixel format: 15"));
  EXPECT_TRUE(logs_->Contains("Could not init nvenc"));
}

TEST_F(RtcNVEncoderTest, PooledTexturesRegisterOnceAndUnchangedRatesReconfigureNothing) {
  auto device = NvidiaDevice();
  test::GpuDesktop desktop;
  auto encoder = Make(VideoCodec::H264);
  SetRates(*encoder, 3'000'000);
  // Initialisation and the first rate change happen in the first Encode, so they are still counted
  // after this.
  win32::sim::ClearCalls();
  for (int n = 0; n < 300; ++n)
    ASSERT_EQ(Encode(*encoder, TwoScreens(desktop, device.Get(), n)), ZRTC_OK) << n;
  ASSERT_EQ(frames_.size(), 300u);
  EXPECT_TRUE(frames_[0].keyFrame);
  EXPECT_FALSE(frames_[1].keyFrame);
  EXPECT_EQ(frames_[0].codecSpecificInfo.h264.idrFrame, 1);
  // The pool size may vary from one to three textures, but registrations must equal it: over 300
  // frames, each pooled texture is registered once and then found again by its pointer.
  const size_t pool = encoder->RegisteredTextures();
  EXPECT_GE(pool, 1u);
  EXPECT_LE(pool, 3u);
  EXPECT_EQ(CallCount("nvEncRegisterResource"), pool);
  EXPECT_EQ(gpu::sim::Sessions().back().registrations, static_cast<int>(pool));
  // Only the first frame's pair differed from the last applied one.
  EXPECT_EQ(CallCount("nvEncReconfigureEncoder"), 1u);

  // A new size re-initialises; the same pair is still not applied again.
  const Size wider{96, 32};
  // The 64-pixel screen at the origin and the 32-pixel one at x = 64 exactly fill the 96 pixels.
  // Using two screens keeps the frame composited instead of passing one texture through.
  desktop.Put("0", wider,
              test::BgraTexture(device.Get(), 64, 32, std::vector<uint8_t>(64 * 32 * 4)));
  desktop.Put("1", wider,
              test::BgraTexture(device.Get(), 32, 32, std::vector<uint8_t>(32 * 32 * 4)), {64, 0});
  ASSERT_EQ(Encode(*encoder, desktop.Frame(wider)), ZRTC_OK);
  EXPECT_TRUE(frames_.back().keyFrame);
  EXPECT_EQ(CallCount("nvEncReconfigureEncoder"), 1u);
  EXPECT_EQ(CallCount("nvEncInitializeEncoder"), 2u);
  // Changes only the frame rate; half of the bitrate and frame rate pair is enough to trigger a
  // second reconfiguration.
  encoder->SetMaxFPS(20);
  ASSERT_EQ(Encode(*encoder, desktop.Frame(wider)), ZRTC_OK);
  EXPECT_EQ(CallCount("nvEncReconfigureEncoder"), 2u);
}

TEST_F(RtcNVEncoderTest, PassedThroughTexturesAreRegisteredForOneFrame) {
  auto device = NvidiaDevice();
  test::GpuDesktop desktop;
  auto encoder = Make(VideoCodec::H264);
  // One screen that covers the whole frame needs no compositing, so the encoder gets this texture
  // itself. The registration cache is keyed by raw pointer, and an entry for a texture the encoder
  // does not own could outlast it. That is why even the same texture, sent three times, is
  // registered and unregistered three times.
  auto screen = test::BgraTexture(device.Get(), 32, 32, std::vector<uint8_t>(32 * 32 * 4));
  for (int n = 0; n < 3; ++n) {
    desktop.Put("0", {32, 32}, screen);
    ASSERT_EQ(Encode(*encoder, desktop.Frame({32, 32})), ZRTC_OK);
  }
  EXPECT_EQ(encoder->RegisteredTextures(), 0u);
  EXPECT_EQ(CallCount("nvEncRegisterResource"), 3u);
  EXPECT_EQ(CallCount("nvEncUnregisterResource"), 3u);
  EXPECT_EQ(gpu::sim::Sessions().back().registeredResources, 0);
}

TEST_F(RtcNVEncoderTest, AFailedEncodeKeepsTheKeyFramePending) {
  auto device = NvidiaDevice();
  test::GpuDesktop desktop;
  desktop.Put("0", {32, 32},
              test::BgraTexture(device.Get(), 32, 32, std::vector<uint8_t>(32 * 32 * 4)));
  auto encoder = Make(VideoCodec::H264);
  // Fails a single encode. The request for a key frame may be cleared only after success;
  // otherwise the next frame would be a delta frame with no picture before it to refer to.
  win32::sim::FailNext("nvEncEncodePicture", NV_ENC_ERR_ENCODER_BUSY);
  EXPECT_EQ(Encode(*encoder, desktop.Frame({32, 32})), ZRTC_UNINITIALIZED);
  EXPECT_TRUE(logs_->Contains("nvEncEncodePicture failed: NV_ENC_ERR_ENCODER_BUSY"));
  EXPECT_TRUE(encoder->KeyFramePending());
  ASSERT_EQ(Encode(*encoder, desktop.Frame({32, 32})), ZRTC_OK);
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_TRUE(frames_[0].keyFrame);
  EXPECT_TRUE(gpu::sim::Encodes()[0].keyFrame);
  // No composited capture: dropped.
  EXPECT_EQ(Encode(*encoder, BitmapBuffer()), ZRTC_OK);
  // An empty capture counts as a drop, not as an error, so the return code stays ZRTC_OK.
  EXPECT_EQ(drops_.size(), 1u);
}

struct StreamCase {
  // Used as the suffix of the generated test name, so it must be unique and made of characters
  // GoogleTest accepts.
  const char* name;
  VideoCodec codec;
  PixelFormat format;
  const char* decoder;
};

class RtcNVEncoderStreamTest : public RtcNVEncoderTest,
                               public ::testing::WithParamInterface<StreamCase> {};

// Sixty test-pattern frames: the stream decodes in a standard decoder, starts with an IDR
// picture, carries the colour description and (4:4:4 H.265) the chroma format, and resembles
// the input.
TEST_P(RtcNVEncoderStreamTest, ProducesStandardStreams) {
  const StreamCase& c = GetParam();
  constexpr int kWidth = 160, kHeight = 96;
  auto device = NvidiaDevice();
  colorspace::ColorSpaceInfo bt709;
  bt709.primaries = bt709.transfer = bt709.matrix = 1;
  test::GpuDesktop desktop(c.format, bt709);
  auto encoder = Make(c.codec, 3000);
  SetRates(*encoder, 3'000'000);
  const Stream stream = EncodeTestPattern(*encoder, device.Get(), desktop, kWidth, kHeight);
  ASSERT_EQ(frames_.size(), 60u);
  EXPECT_TRUE(frames_[0].keyFrame);
  const char* codec = c.codec == VideoCodec::H264   ? "h264"
                      : c.codec == VideoCodec::H265 ? "hevc"
                                                    : "av1";
  // The encoded packets are decoded and compared with the source pictures kept by the pattern
  // helper, so this checks the picture content as well as the syntax.
  const auto check = gpu::testing::DecodeAndCompare(codec, stream.packets, stream.pictures, kWidth,
                                                    kHeight, c.decoder);
  EXPECT_EQ(check.error, "");
  EXPECT_EQ(check.decoded, 60);
  EXPECT_TRUE(check.firstIsKey);
  // For 8-bit samples, 35 dB is a mean squared error of about 20.6 (255 * 255 / 10^3.5), or
  // roughly 4.5 levels.
  EXPECT_GE(check.minPsnr, 35.0);
  // Checks both directions: the H.265 I444 case must report 4:4:4, and the I420 cases must not.
  EXPECT_EQ(check.chroma444, c.format == PixelFormat::I444 && c.codec == VideoCodec::H265);
  EXPECT_EQ(check.primaries, 1);
  EXPECT_EQ(check.transfer, 1);
  EXPECT_EQ(check.matrix, 1);
}

// AV1 runs twice, the second time with libaom named as the decoder, so that its stream is not
// judged by one decoder setting alone.
INSTANTIATE_TEST_SUITE_P(
    Codecs, RtcNVEncoderStreamTest,
    ::testing::Values(StreamCase{"h264", VideoCodec::H264, PixelFormat::I420, ""},
                      StreamCase{"hevc420", VideoCodec::H265, PixelFormat::I420, ""},
                      StreamCase{"hevc444", VideoCodec::H265, PixelFormat::I444, ""},
                      StreamCase{"av1", VideoCodec::AV1, PixelFormat::I420, ""},
                      StreamCase{"av1aom", VideoCodec::AV1, PixelFormat::I420, "libaom-av1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarn
