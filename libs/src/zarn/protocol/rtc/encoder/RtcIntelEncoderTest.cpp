/*
 * Runs the Intel encoder and its collection against a simulated adapter and a simulated VPL
 * runtime, so no Intel GPU is needed. The fixture installs both; a test starts an encoder, feeds
 * it composed desktop frames and then checks the returned status, the delivered frames and the
 * simulator's records of sessions, calls and live surfaces. Failures are injected by API name, and
 * several tests then send one more frame to show that the encoder recovers. Log lines are compared
 * as text, so rewording a message in the encoder breaks these tests. The parameterised tests at
 * the end decode whole streams and compare them with the input.
 */
#include "zarn/protocol/rtc/encoder/RtcIntelEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dx/DxSim.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"
#include "zarn/protocol/rtc/encoder/testing/HwEncoderTest.h"

namespace zarn {
namespace {

using namespace gpu::vpl;

// The same value goes into SetAdapters and into DeviceOf, which ties the screens' textures to the
// adapter that the encoder finds by its vendor id.
constexpr dx::LUID kIntelLuid{0x3c, 0};

// Each test starts with one Intel adapter and a runtime with default options. Tests that need
// another setup install the runtime or the adapters again, which has to happen before the
// encoder's first frame, because the session is opened there.
class RtcIntelEncoderTest : public test::HwEncoderTest {
 protected:
  RtcIntelEncoderTest() : HwEncoderTest("inteltest") {
    // 0x8086 is the PCI vendor id of Intel, the property by which the adapter is picked; the
    // description plays no part in that.
    dx::sim::SetAdapters({{kIntelLuid, 0x8086, u"Sim Intel GPU", {}}});
    gpu::sim::InstallVpl();
  }

  // Goes through the collection's Create, so the id is tested along with the encoder. No session
  // exists when this returns: the failure tests arm their faults afterwards and still hit the
  // initialisation.
  std::unique_ptr<RtcVideoEncoderInterface> Make(const char* id, int32_t startKbps = 4000) {
    return Start(RtcIntelEncoderFactory(log_).Create(id), startKbps);
  }
  dx::ComPtr<dx::ID3D11Device1> IntelDevice() { return DeviceOf(kIntelLuid); }
  // One screen of `size` on the Intel device.
  BitmapBuffer Screen(test::GpuDesktop& desktop, Size size, uint8_t value = 0x40) {
    // The texture is filled with one byte value, four bytes per pixel, so 64x40 needs 10240 bytes.
    // The cast to size_t comes before the multiplications and keeps the product out of int range
    // limits.
    desktop.Put(
        "0", size,
        test::BgraTexture(IntelDevice().Get(), size.width, size.height,
                          std::vector<uint8_t>(size_t(size.width) * size.height * 4, value)));
    return desktop.Frame(size);
  }
  // Counts messages equal to the whole line since the start of the test. It is used where a
  // message must appear an exact number of times, which Contains cannot show.
  size_t Count(const std::string& line) {
    const auto messages = logs_->Messages();
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), line));
  }
};

TEST_F(RtcIntelEncoderTest, ProbeListsWhatTheRuntimeOffersOnce) {
  {
    // The block ends this factory's life before the runtime is replaced below, since a factory
    // keeps the list it probed first.
    RtcIntelEncoderFactory factory(log_);
    const auto all = factory.GetEncoders();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "intel.enc.1");
    EXPECT_EQ(all[0].displayName, "Intel H264");
    EXPECT_EQ(all[1].id, "intel.enc.2");
    EXPECT_EQ(all[1].pixelFormats, std::vector<PixelFormat>{PixelFormat::I420});
    EXPECT_EQ(all[2].id, "intel.enc.3");
    EXPECT_EQ(all[2].displayName, "Intel AV1");
    for (const auto& d : all) EXPECT_EQ(d.kind, 2);
    EXPECT_TRUE(logs_->Contains("Intel encoder available: Intel H265 (444:no)"));
    EXPECT_TRUE(logs_->Contains("Intel encoder available: Intel AV1"));
  }
  // AYUV listed for textures: 4:4:4 offered; listed for another memory type only: not.
  struct Case {
    uint32_t memType;
    std::vector<PixelFormat> formats;
    const char* line;
  };
  for (const Case& c : std::vector<Case>{
           {MFX_RESOURCE_DX11_TEXTURE, {PixelFormat::I420, PixelFormat::I444}, "(444:yes)"},
           {1, {PixelFormat::I420}, "(444:no)"}}) {
    gpu::sim::InstallVpl(
        {.encoders = {MFX_CODEC_HEVC}, .hevc444 = true, .hevc444MemType = c.memType});
    // Calls made by earlier cases are forgotten here, so the counts of 1 below belong to this
    // factory alone.
    win32::sim::ClearCalls();
    RtcIntelEncoderFactory factory(log_);
    // Three queries but a single MFXLoad: the second and third answers come from the stored list.
    // The matching unload and description release show that the probe keeps nothing open.
    for (int i = 0; i < 3; ++i) {
      const auto list = factory.GetEncoders();
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].pixelFormats, c.formats) << c.line;
    }
    EXPECT_TRUE(logs_->Contains(std::string("Intel encoder available: Intel H265 ") + c.line));
    EXPECT_EQ(CallCount("MFXLoad"), 1u);
    EXPECT_EQ(CallCount("MFXUnload"), 1u);
    EXPECT_EQ(CallCount("MFXDispReleaseImplDescription"), 1u);
  }
  // The runtime installed last offers H.265 only, yet an AV1 encoder can still be created: Create
  // goes by the id and not by the probe's result. Ids outside the collection, including those of
  // another vendor's collection, give null.
  RtcIntelEncoderFactory factory(log_);
  EXPECT_TRUE(factory.Create("intel.enc.3"));
  EXPECT_EQ(factory.Create("intel.enc.2")->GetEncoderInfo().implementationName, "intel.enc.2");
  EXPECT_FALSE(factory.Create("intel.enc.4"));
  EXPECT_FALSE(factory.Create("nv.1"));
}

// Takes away one precondition at a time and leaves the others in place, so that each log line can
// be tied to its own cause.
TEST_F(RtcIntelEncoderTest, ProbeFindsNothingWithoutAdapterRuntimeOrFilters) {
  // The subject restricts the fault to the call that sets this one property; the filters set with
  // the same API are not affected.
  win32::sim::FailNext("MFXSetConfigFilterProperty", static_cast<uint32_t>(MFX_ERR_UNSUPPORTED),
                       {.subject = "mfxImplDescription.VendorID"});
  EXPECT_TRUE(RtcIntelEncoderFactory::ProbeEncoders(log_).empty());
  EXPECT_TRUE(logs_->Contains("Could not set VPL filter properties"));
  EXPECT_EQ(CallCount("MFXUnload"), 1u);
  win32::sim::Reset();  // uninstalls the runtime
  // The adapter is put back so that the absent runtime is the only thing that can stop the probe.
  dx::sim::SetAdapters({{kIntelLuid, 0x8086, u"Sim Intel GPU", {}}});
  EXPECT_TRUE(RtcIntelEncoderFactory::ProbeEncoders(log_).empty());
  EXPECT_TRUE(logs_->Contains("VPL runtime not available"));
  // Here the runtime is present and only the vendor is different, 0x10de being NVIDIA.
  dx::sim::SetAdapters({{{0x2b, 0}, 0x10de, u"Sim NVIDIA GPU", {}}});
  gpu::sim::InstallVpl();
  EXPECT_TRUE(RtcIntelEncoderFactory::ProbeEncoders(log_).empty());
  EXPECT_TRUE(logs_->Contains("No Intel adapter found"));
  // The made collections hold the Intel one; here it offers nothing.
  auto collections = VideoEncoderFactory::CreateCollections(log_, 2);
  EXPECT_TRUE(std::any_of(collections.begin(), collections.end(), [](const auto& c) {
    return dynamic_cast<RtcIntelEncoderFactory*>(c.get()) != nullptr && c->GetEncoders().empty();
  }));
}

// Breaks each step of the initialisation in turn. A row names the API, the property if the API is
// called several times, the status to return and the expected line. The sizes in those lines read
// 64x48 because the height of 40 is rounded up to a multiple of 16.
TEST_F(RtcIntelEncoderTest, InitialisationFailuresAreNamedAndFailTheFrame) {
  struct Case {
    const char* api;
    std::string subject;
    int32_t status;
    const char* line;
  };
  for (const Case& c :
       std::vector<Case>{{"MFXLoad", "", 1, "Could not load VPL"},
                         {"MFXSetConfigFilterProperty", "mfxImplDescription.Impl", -3,
                          "Could not set impl hardware"},
                         {"MFXSetConfigFilterProperty", "mfxImplDescription.ApiVersion.Version", -3,
                          "Could not set version"},
                         {"MFXSetConfigFilterProperty", "mfxImplDescription.AccelerationMode", -3,
                          "Could not set acceleration mode"},
                         {"MFXSetConfigFilterProperty", "mfxImplDescription.VendorID", -3,
                          "Could not set Intel vendor ID filter"},
                         {"MFXCreateSession", "", -9, "Could not create VPL session: -9"},
                         {"MFXVideoCORE_SetHandle", "", -17, "Could not set D3D11 handle: -17"},
                         {"MFXVideoENCODE_Query", "", -3,
                          "Encode query failed: -3 (codec:H265 64x48 br:4096kbps fps:30)"},
                         {"MFXVideoENCODE_Init", "", -15, "VPL encoder Init failed: -15 (64x48)"},
                         {"MFXVideoVPP_Init", "", -15, "VPP Init failed: -15 (64x48)"}}) {
    auto encoder = Make("intel.enc.2");
    encoder->SetMaxFPS(30);
    test::GpuDesktop desktop;
    // Cleared after Make and before the frame, so the counts cover exactly one failed
    // initialisation.
    win32::sim::ClearCalls();
    win32::sim::FailNext(c.api, static_cast<uint32_t>(c.status), {.subject = c.subject});
    EXPECT_EQ(Encode(*encoder, Screen(desktop, {64, 40})), ZRTC_ERROR) << c.api;
    EXPECT_TRUE(logs_->Contains(c.line)) << c.line;
    EXPECT_TRUE(logs_->Contains("Could not init Intel encoder"));
    // The dispatcher is unloaded and a session opened is closed.
    EXPECT_EQ(CallCount("MFXUnload"), c.status == 1 ? 0u : 1u) << c.api;
    // Only sessions that really opened are closed. With the failing MFXCreateSession there is one
    // call and no close (1 - 1 = 0); a failing filter gives 0 and 0; a failing Query or Init gives
    // 1 and 1. The row with status 1 is MFXLoad, which returns no loader and so leaves nothing to
    // unload.
    EXPECT_EQ(CallCount("MFXClose"), CallCount("MFXCreateSession") - (c.status == -9 ? 1 : 0))
        << c.api;
    // The next frame initialises again.
    ASSERT_EQ(Encode(*encoder, Screen(desktop, {64, 40})), ZRTC_OK) << c.api;
    EXPECT_TRUE(frames_.back().keyFrame);
  }
  dx::sim::SetAdapters({{{0x2b, 0}, 0x10de, u"Sim NVIDIA GPU", {}}});
  auto encoder = Make("intel.enc.1");
  test::GpuDesktop desktop;
  // No texture is supplied, as the frame has to fail at the adapter search, before its content
  // matters.
  desktop.Put("0", {32, 32}, nullptr);
  EXPECT_EQ(Encode(*encoder, desktop.Frame({32, 32})), ZRTC_ERROR);
  EXPECT_TRUE(logs_->Contains("Could not find Intel adapter"));
}

// Size changes re-initialise with sizes rounded up to 16 and the crop; the first frame after
// initialisation is IDR without a request.
TEST_F(RtcIntelEncoderTest, ReinitialisesOnANewExtentWithAlignedSizes) {
  auto encoder = Make("intel.enc.1");
  test::GpuDesktop desktop;
  struct Case {
    Size extent;
    mfxU16 width, height;
  };
  int sessions = 0;
  // 1080 is 67.5 blocks of 16 and becomes 68 * 16 = 1088, 1366 becomes 86 * 16 = 1376, while 2560,
  // 1440 and 768 are multiples already and stay. The crop keeps the true extent, so the padding is
  // not shown by a decoder.
  for (const Case& c : std::vector<Case>{
           {{1920, 1080}, 1920, 1088}, {{2560, 1440}, 2560, 1440}, {{1366, 768}, 1376, 768}}) {
    // Two frames per extent: the first must be the IDR picture that opens the session, the second
    // an ordinary one.
    for (int n = 0; n < 2; ++n) ASSERT_EQ(Encode(*encoder, Screen(desktop, c.extent)), ZRTC_OK);
    ++sessions;
    const auto records = gpu::sim::VplSessions();
    ASSERT_EQ(records.size(), static_cast<size_t>(sessions));
    const mfxFrameInfo& f = records.back().encode.mfx.FrameInfo;
    EXPECT_EQ(f.Width, c.width);
    EXPECT_EQ(f.Height, c.height);
    EXPECT_EQ(f.CropW, c.extent.width);
    EXPECT_EQ(f.CropH, c.extent.height);
    EXPECT_EQ(records.back().vpp.vpp.In.CropW, c.extent.width);
    EXPECT_EQ(records.back().vpp.vpp.Out.Width, c.width);
    ASSERT_GE(frames_.size(), 2u);
    EXPECT_TRUE(frames_[frames_.size() - 2].keyFrame);
    EXPECT_EQ(frames_[frames_.size() - 2].codecSpecificInfo.h264.idrFrame, 1);
    EXPECT_FALSE(frames_.back().keyFrame);
    // In the first round the front record is the current session and may be open; from the second
    // round on it must have been closed by the re-initialisation.
    EXPECT_FALSE(records.front().open && sessions > 1);
  }
  // Six frames but three lines, one for each initialisation.
  EXPECT_EQ(Count("ImportFrameSurface mode: shared (zero-copy)"), 3u);
  const auto records = gpu::sim::VplSessions();
  const auto& first = records.front();
  // 7 is the fastest preset of the VPL scale from 1 to 7, and an AsyncDepth of 1 keeps a single
  // frame in flight; both serve low latency.
  EXPECT_EQ(first.encode.mfx.TargetUsage, 7);
  EXPECT_EQ(first.encode.mfx.RateControlMethod, MFX_RATECONTROL_VBR);
  EXPECT_EQ(first.encode.mfx.BufferSizeInKB, 750);
  EXPECT_EQ(first.encode.AsyncDepth, 1);
  EXPECT_TRUE(first.codingOptions);
  EXPECT_EQ(first.codingOption.NalHrdConformance, MFX_CODINGOPTION_OFF);
  EXPECT_EQ(first.codingOption2.RepeatPPS, MFX_CODINGOPTION_ON);
  EXPECT_EQ(gpu::sim::VplLiveSurfaces(), 0);
  const auto encodes = gpu::sim::Encodes();
  ASSERT_EQ(encodes.size(), 6u);
  EXPECT_TRUE(encodes[0].keyFrame);
  // The simulator reports the cropped width of 1366 and not the aligned 1376.
  EXPECT_EQ(encodes[5].width, 1366);
}

// Two screens are composed into pooled textures every frame: one session, one key frame.
TEST_F(RtcIntelEncoderTest, ComposedFramesStayInOneSession) {
  auto encoder = Make("intel.enc.1");
  auto device = IntelDevice();
  test::GpuDesktop desktop;
  for (int n = 0; n < 10; ++n)
    ASSERT_EQ(Encode(*encoder, TwoScreens(desktop, device.Get(), n)), ZRTC_OK) << n;
  ASSERT_EQ(frames_.size(), 10u);
  EXPECT_TRUE(frames_[0].keyFrame);
  for (size_t n = 1; n < frames_.size(); ++n) EXPECT_FALSE(frames_[n].keyFrame) << n;
  EXPECT_EQ(gpu::sim::VplSessions().size(), 1u);
  // One import per frame, even though the pool may hand out the same texture again, and no surface
  // left alive after the last one.
  EXPECT_EQ(gpu::sim::VplSessions().back().imports, 10);
  EXPECT_EQ(gpu::sim::VplLiveSurfaces(), 0);
}

// Follows the requested chroma and colour into the three places that use them: the conversion's
// output, the encoder's frame format and the signal info written to the stream. Matrix codes 5 and
// 6 select VPP matrix 2 (BT.601) and code 1 selects 1 (BT.709); range 2 is full and gives VPP
// range 1, the others give 2. The AV1 row asks for 4:4:4 and must fall back to NV12.
TEST_F(RtcIntelEncoderTest, ChromaAndColourReachTheRuntime) {
  struct Case {
    const char* id;
    PixelFormat format;
    int32_t matrix, range;
    mfxU32 fourcc;
    mfxU16 profile, vppMatrix, vppRange;
  };
  gpu::sim::InstallVpl({.hevc444 = true});
  for (const Case& c :
       std::vector<Case>{{"intel.enc.2", PixelFormat::I444, 6, 2, MFX_FOURCC_AYUV, 4, 2, 1},
                         {"intel.enc.2", PixelFormat::I420, 9, 1, MFX_FOURCC_NV12, 0, 1, 2},
                         {"intel.enc.3", PixelFormat::I444, 5, 0, MFX_FOURCC_NV12, 0, 2, 2},
                         {"intel.enc.1", PixelFormat::I420, 1, 2, MFX_FOURCC_NV12, 0, 1, 1}}) {
    colorspace::ColorSpaceInfo colour;
    colour.primaries = 1;
    colour.transfer = 1;
    colour.matrix = c.matrix;
    colour.range = c.range;
    test::GpuDesktop desktop(c.format, colour);
    auto encoder = Make(c.id);
    ASSERT_EQ(Encode(*encoder, Screen(desktop, {48, 32})), ZRTC_OK) << c.id;
    const auto record = gpu::sim::VplSessions().back();
    EXPECT_EQ(record.encode.mfx.FrameInfo.FourCC, c.fourcc) << c.id << " " << c.matrix;
    EXPECT_EQ(record.encode.mfx.CodecProfile, c.profile) << c.id;
    EXPECT_EQ(record.vpp.vpp.Out.FourCC, c.fourcc);
    EXPECT_EQ(record.vpp.vpp.In.FourCC, MFX_FOURCC_RGB4);
    // The input side is the composed desktop in RGB, so its matrix stays the same whatever colour
    // the stream asks for.
    EXPECT_EQ(record.vppSignal.In.TransferMatrix, MFX_TRANSFERMATRIX_BT709);
    EXPECT_EQ(record.vppSignal.Out.TransferMatrix, c.vppMatrix) << c.matrix;
    EXPECT_EQ(record.vppSignal.Out.NominalRange, c.vppRange) << c.range;
    EXPECT_EQ(record.signal.MatrixCoefficients, c.matrix);
    EXPECT_EQ(record.signal.VideoFullRange, c.range == 2 ? 1 : 0);
    // The extra coding option buffers are attached for H.264 and H.265 but not for AV1.
    EXPECT_EQ(record.codingOptions, c.id != std::string("intel.enc.3"));
    EXPECT_TRUE(record.signalInfo);
  }
  // Code points the runtime does not take become BT.709.
  colorspace::ColorSpaceInfo odd;
  odd.primaries = 3;
  odd.transfer = 19;
  odd.matrix = 15;
  test::GpuDesktop desktop(PixelFormat::I420, odd);
  auto encoder = Make("intel.enc.1");
  ASSERT_EQ(Encode(*encoder, Screen(desktop, {48, 32})), ZRTC_OK);
  const auto signal = gpu::sim::VplSessions().back().signal;
  EXPECT_EQ(signal.ColourPrimaries, 1);
  EXPECT_EQ(signal.TransferCharacteristics, 1);
  EXPECT_EQ(signal.MatrixCoefficients, 1);
}

// The runtime takes rates in 16-bit kbps fields. 70,000,000 bit/s is 70,000 kbps, which would wrap
// to 70,000 - 65,536 = 4,464 if it were stored unclamped, so 65,535 is expected instead.
TEST_F(RtcIntelEncoderTest, RatesAbove16BitsClampAndFrameRatesBelowOneBecomeOne) {
  auto encoder = Make("intel.enc.1");
  test::GpuDesktop desktop;
  SetRates(*encoder, 70'000'000);
  for (int n = 0; n < 3; ++n) ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK);
  auto record = gpu::sim::VplSessions().back();
  EXPECT_EQ(record.encode.mfx.TargetKbps, 65'535);
  EXPECT_EQ(record.encode.mfx.MaxKbps, 65'535);
  EXPECT_EQ(gpu::sim::Sessions().back().settings.bitrate, 65'535'000u);
  // Unchanged rates reset nothing; the clamp is logged once however often it applies.
  for (int n = 0; n < 2; ++n) ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK);
  EXPECT_EQ(gpu::sim::VplSessions().back().resets, record.resets);
  EXPECT_EQ(Count("Bitrate 70000kbps above the encoder's limit, using 65535kbps"), 1u);
  // Coming back below the limit must take effect in the running session: 2,000,000 bit/s gives
  // 2000 kbps.
  SetRates(*encoder, 2'000'000);
  ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK);
  EXPECT_EQ(gpu::sim::VplSessions().back().encode.mfx.TargetKbps, 2000);
  EXPECT_EQ(gpu::sim::Sessions().back().settings.bitrate, 2'000'000u);

  // Rates from 1 up are truncated, so 1.9 becomes 1 and 24.0 stays 24. Zero, fractions below 1,
  // negative values and NaN all become 1; NaN gets there because every comparison with it is
  // false.
  for (double fps : {0.0, 0.5, -3.0, std::nan(""), 1.9, 24.0}) {
    encoder->SetMaxFPS(fps);
    ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK) << fps;
    const mfxU32 expected = fps >= 1 ? static_cast<mfxU32>(fps) : 1;
    EXPECT_EQ(gpu::sim::VplSessions().back().encode.mfx.FrameInfo.FrameRateExtN, expected) << fps;
    EXPECT_EQ(gpu::sim::VplSessions().back().encode.mfx.FrameInfo.FrameRateExtD, 1u);
  }
  // A refused reset fails the frame and releases; the next frame starts over.
  SetRates(*encoder, 1'000'000);
  win32::sim::FailNext("MFXVideoENCODE_Reset", static_cast<uint32_t>(MFX_ERR_INVALID_VIDEO_PARAM));
  EXPECT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_ERROR);
  EXPECT_TRUE(logs_->Contains("Encoder reset failed: -15"));
  // The session is closed as part of the failure, so the frame below has to open a new one and
  // therefore begins with a key frame.
  EXPECT_FALSE(gpu::sim::VplSessions().back().open);
  ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK);
  EXPECT_TRUE(frames_.back().keyFrame);
}

// The buffer starts at 1,048,576 bytes. A single refusal makes the encoder double it and submit
// the same picture again, so the caller still gets two frames for two calls.
TEST_F(RtcIntelEncoderTest, BitstreamGrowsByDoublingUpTo64MiB) {
  auto encoder = Make("intel.enc.1");
  test::GpuDesktop desktop;
  ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK);
  win32::sim::FailNext("MFXVideoENCODE_EncodeFrameAsync",
                       static_cast<uint32_t>(MFX_ERR_NOT_ENOUGH_BUFFER));
  ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK);
  EXPECT_TRUE(logs_->Contains("Growing bitstream buffer 1048576 -> 2097152"));
  ASSERT_EQ(frames_.size(), 2u);
  // The grown buffer stays: the next frames need no growth.
  ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK);
  EXPECT_EQ(Count("Growing bitstream buffer 1048576 -> 2097152"), 1u);
  EXPECT_EQ(gpu::sim::VplSessions().back().bitstreamChanges, 1);

  // With every attempt refused, the buffer goes from the 2 MiB reached above through 4, 8, 16 and
  // 32 to 64 MiB. The next doubling would pass the limit, so the frame fails with the runtime's
  // own status, -5, and the session is released.
  win32::sim::FailAlways("MFXVideoENCODE_EncodeFrameAsync",
                         static_cast<uint32_t>(MFX_ERR_NOT_ENOUGH_BUFFER));
  EXPECT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_UNINITIALIZED);
  EXPECT_TRUE(logs_->Contains("Growing bitstream buffer 33554432 -> 67108864"));
  EXPECT_TRUE(logs_->Contains("Bitstream buffer exceeded max size (67108864)"));
  EXPECT_TRUE(logs_->Contains("EncodeFrameAsync failed: -5"));
  EXPECT_FALSE(gpu::sim::VplSessions().back().open);
  EXPECT_EQ(gpu::sim::VplLiveSurfaces(), 0);
}

// Breaks the steps of a running session, unlike the initialisation test: the first frame has to
// succeed before the fault is armed. Such a failure returns ZRTC_UNINITIALIZED, where a failed
// initialisation returns ZRTC_ERROR.
TEST_F(RtcIntelEncoderTest, StepFailuresReleaseAndTheNextFrameIsIdr) {
  struct Case {
    const char* api;
    int32_t status;
    const char* line;
  };
  // In the first row the fault sits in MFXVideoCORE_GetHandle but the line names
  // MFXGetMemoryInterface, which is a wrapper around that call.
  for (const Case& c : std::vector<Case>{
           {"MFXVideoCORE_GetHandle", -9, "MFXGetMemoryInterface failed: -9"},
           {"ImportFrameSurface", -3, "ImportFrameSurface(VPP_INPUT) failed: -3"},
           {"MFXVideoVPP_ProcessFrameAsync", -17, "VPP ProcessFrameAsync failed: -17"},
           {"MFXVideoENCODE_EncodeFrameAsync", -17, "EncodeFrameAsync failed: -17"},
           {"MFXVideoCORE_SyncOperation", -17, "SyncOperation failed: -17"}}) {
    auto encoder = Make("intel.enc.1");
    test::GpuDesktop desktop;
    ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK);
    win32::sim::FailNext(c.api, static_cast<uint32_t>(c.status));
    EXPECT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_UNINITIALIZED) << c.api;
    EXPECT_TRUE(logs_->Contains(c.line)) << c.line;
    // The step's own line is the only one.
    EXPECT_FALSE(logs_->Contains("Failed to encode frame")) << c.api;
    EXPECT_FALSE(gpu::sim::VplSessions().back().open) << c.api;
    EXPECT_EQ(gpu::sim::VplLiveSurfaces(), 0) << c.api;
    ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK) << c.api;
    EXPECT_TRUE(frames_.back().keyFrame) << c.api;
  }
  // More data needed: dropped, not a failure, and the due key frame stays due.
  auto encoder = Make("intel.enc.3");
  test::GpuDesktop desktop;
  win32::sim::FailNext("MFXVideoENCODE_EncodeFrameAsync", static_cast<uint32_t>(MFX_ERR_MORE_DATA));
  // frames_ already holds the output of the loop above, so the check compares with the count taken
  // here rather than with zero.
  const size_t frames = frames_.size();
  EXPECT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK);
  EXPECT_EQ(frames_.size(), frames);
  EXPECT_EQ(drops_.size(), 1u);
  EXPECT_EQ(gpu::sim::VplLiveSurfaces(), 0);
  ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK);
  EXPECT_TRUE(frames_.back().keyFrame);
  EXPECT_TRUE(gpu::sim::Encodes().back().keyFrame);
  // A copied import is named once per initialisation.
  gpu::sim::InstallVpl({.importMode = MFX_SURFACE_FLAG_IMPORT_COPY});
  // Without the release the encoder would go on using its open session; now the next frame
  // initialises against the runtime installed just above.
  encoder->Release();
  for (int n = 0; n < 3; ++n) ASSERT_EQ(Encode(*encoder, Screen(desktop, {32, 32})), ZRTC_OK);
  EXPECT_EQ(Count("ImportFrameSurface mode: copy"), 1u);
}

// One row of the stream test. The name becomes the suffix of the test, id and format choose the
// encoder and its chroma, and the last two fields are passed on to DecodeAndCompare.
struct StreamCase {
  const char* name;
  const char* id;
  PixelFormat format;
  const char* codec;
  const char* decoder;
};

class RtcIntelEncoderStreamTest : public RtcIntelEncoderTest,
                                  public ::testing::WithParamInterface<StreamCase> {};

// Sixty test-pattern frames of a size that is not a multiple of 16: the stream decodes in a
// standard decoder at the capture's size, starts with an IDR picture and resembles the input.
TEST_P(RtcIntelEncoderStreamTest, ProducesStandardStreams) {
  const StreamCase& c = GetParam();
  // Neither side is a multiple of 16: the coded picture is 176x112, and the decoder only returns
  // 168x100 if the crop is written correctly.
  constexpr int kWidth = 168, kHeight = 100;
  gpu::sim::InstallVpl({.hevc444 = true});
  auto device = IntelDevice();
  colorspace::ColorSpaceInfo bt709;
  bt709.primaries = bt709.transfer = bt709.matrix = 1;
  test::GpuDesktop desktop(c.format, bt709);
  auto encoder = Make(c.id, 3000);
  SetRates(*encoder, 3'000'000);
  const Stream stream = EncodeTestPattern(*encoder, device.Get(), desktop, kWidth, kHeight);
  ASSERT_EQ(frames_.size(), 60u);
  EXPECT_TRUE(frames_[0].keyFrame);
  EXPECT_FALSE(frames_[1].keyFrame);
  const auto check = gpu::testing::DecodeAndCompare(c.codec, stream.packets, stream.pictures,
                                                    kWidth, kHeight, c.decoder);
  EXPECT_EQ(check.error, "");
  EXPECT_EQ(check.decoded, 60);
  EXPECT_TRUE(check.firstIsKey);
  EXPECT_GE(check.minPsnr, 35.0);
  // The chroma is read back from the decoded stream, so a silent fallback to 4:2:0 in the 4:4:4
  // row would be caught here.
  EXPECT_EQ(check.chroma444, c.format == PixelFormat::I444);
  EXPECT_EQ(check.primaries, 1);
  EXPECT_EQ(check.matrix, 1);
}

// The AV1 encoder appears twice so that its stream is also checked with libaom. The names must be
// unique and alphanumeric, as GoogleTest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(
    Codecs, RtcIntelEncoderStreamTest,
    ::testing::Values(StreamCase{"h264", "intel.enc.1", PixelFormat::I420, "h264", ""},
                      StreamCase{"hevc420", "intel.enc.2", PixelFormat::I420, "hevc", ""},
                      StreamCase{"hevc444", "intel.enc.2", PixelFormat::I444, "hevc", ""},
                      StreamCase{"av1", "intel.enc.3", PixelFormat::I420, "av1", ""},
                      StreamCase{"av1aom", "intel.enc.3", PixelFormat::I420, "av1", "libaom-av1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarn
