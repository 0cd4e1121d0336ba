/*
 * Runs the AMD encoder against simulated adapters, library loader and AMF runtime, with time moved
 * by hand. The fixture installs a working AMD setup; a test then bends it with scripted faults or
 * outputs, pushes desktop frames through an encoder and checks return codes, collected frames and
 * drops, log text and the recorded runtime calls. Call records, faults and the outcome of AMFInit
 * belong to the process, not to the fixture, so tests reset or clear them before they count. The
 * last suite decodes whole streams and compares them with the input.
 */
#include "zarn/protocol/rtc/encoder/RtcAMDEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "dx/DxSim.h"
#include "win32/LoaderSim.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/protocol/rtc/encoder/HwVideoEncoder.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"
#include "zarn/protocol/rtc/encoder/testing/HwEncoderTest.h"

namespace zarn {
namespace {

using namespace gpu::amf;
using gpu::sim::AmfOutput;

constexpr dx::LUID kAmdLuid{0x3c, 0};
// Width and height of the test screen; it also appears as "64x64" in the expected Init failure
// text.
constexpr int kSize = 64;

class RtcAMDEncoderTest : public test::HwEncoderTest {
 protected:
  // Adapter and runtime are installed and the remembered AMFInit outcome is dropped before a test
  // can probe. Otherwise a factory from an earlier test could still be in use.
  RtcAMDEncoderTest() : HwEncoderTest("amdtest") {
    dx::sim::SetAdapters({{kAmdLuid, 0x1002, u"Sim AMD GPU", {}}});
    gpu::sim::InstallAmf();
    amd_testing::ResetAMFInit();
    // The poll's pause moves the manual clock instead of waiting.
    amd_testing::SetOutputPollSleep([this](std::chrono::milliseconds ms) {
      clock_.AdvanceMs(static_cast<uint64_t>(ms.count()));
    });
    factory_ = std::make_unique<RtcAMDEncoderFactory>(log_);
  }
  ~RtcAMDEncoderTest() override {
    // The hook captures this fixture and moves its clock, so it is removed before the members are
    // destroyed.
    amd_testing::SetOutputPollSleep(nullptr);
    amd_testing::ResetAMFInit();
  }

  // Rates are given in units of 1024 bit/s: the default 4000 arrives at the encoder as 4,096,000
  // bit/s. A null encoder is passed on, so the caller sees it.
  std::unique_ptr<RtcVideoEncoderInterface> Make(const std::string& id, int32_t startKbps = 4000,
                                                 double fps = 60) {
    auto encoder = Start(factory_->Create(id), startKbps);
    if (encoder) encoder->SetMaxFPS(fps);
    return encoder;
  }
  // Needs an AMD adapter in the simulated list, because the result is used without a check.
  dx::ComPtr<dx::ID3D11Device1> AmdDevice() {
    DxgiAdapterManager manager(log_);
    return manager.GetAdapterDeviceForVendors({0x1002})->device;
  }
  // A desktop with one screen of the test pattern on the AMD device.
  void Show(test::GpuDesktop& desktop, int n = 0) {
    // The device is made once per test and kept, so repeated calls and several desktops draw on
    // the same one.
    if (!device_) device_ = AmdDevice();
    desktop.Put(
        "0", {kSize, kSize},
        test::BgraTexture(device_.Get(), kSize, kSize, gpu::testing::TestPattern(kSize, kSize, n)),
        {0, 0}, {{0, 0, kSize, kSize}});
  }
  // The component properties set since the last ClearCalls, by name, in order.
  static std::vector<std::string> ComponentSets() {
    std::vector<std::string> names;
    // The recorded arguments begin with the object that was set, "component" or "surface".
    // Matching the start keeps per-frame surface properties out of the list.
    for (const auto& call : win32::sim::Calls("SetProperty"))
      if (call.args.rfind("component ", 0) == 0) names.push_back(call.subject);
    return names;
  }
  // Gives the value of the last set, on component or surface alike, or an empty string if the name
  // was not set. StatisticsFeedback is set on both, so after a frame the surface's value is the
  // one returned.
  static std::string LastSet(const std::string& name) {
    std::string value;
    for (const auto& call : win32::sim::Calls("SetProperty"))
      if (call.subject == name) value = call.args;
    return value;
  }
  // One entry per submitted frame, such as "pts:0 duration:166666".
  static std::vector<std::string> SubmitArgs() {
    std::vector<std::string> args;
    for (const auto& call : win32::sim::Calls("SubmitInput")) args.push_back(call.args);
    return args;
  }

  // TimeVal::Now follows this clock, so the poll's deadline passes without real waiting.
  test::ManualClock clock_;
  std::unique_ptr<RtcAMDEncoderFactory> factory_;
  dx::ComPtr<dx::ID3D11Device1> device_;
};

TEST_F(RtcAMDEncoderTest, ProbeListsTheComponentsTheRuntimeMakesWithDisplayNames) {
  const auto encoders = factory_->GetEncoders();
  ASSERT_EQ(encoders.size(), 3u);
  // The order is part of the check: the probe lists H.265 before H.264 and AV1.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"amd.enc.2", "AMD HEVC"}, {"amd.enc.1", "AMD H264"}, {"amd.enc.3", "AMD AV1"}};
  for (size_t i = 0; i < encoders.size(); ++i) {
    EXPECT_EQ(encoders[i].id, expected[i].first);
    EXPECT_EQ(encoders[i].displayName, expected[i].second);
    EXPECT_EQ(encoders[i].kind, 2);
    EXPECT_EQ(encoders[i].pixelFormats, std::vector<PixelFormat>{PixelFormat::I420});
  }
  EXPECT_TRUE(logs_->Contains("AMD encoder available: amd.enc.2"));
  // The probe has to give back its context and the three components it made.
  EXPECT_EQ(gpu::sim::AmfLiveObjects(), 0);
  // An id of another family and an unused number in the AMD family both give null rather than a
  // default encoder.
  EXPECT_EQ(factory_->Create("nv.1"), nullptr);
  EXPECT_EQ(factory_->Create("amd.enc.4"), nullptr);
  EXPECT_EQ(factory_->Create("amd.enc.3")->GetEncoderInfo().implementationName, "amd.enc.3");
}

TEST_F(RtcAMDEncoderTest, OnlyTheAvcComponentGivesOneDescriptionProbedOnce) {
  // Replaces the fixture's runtime before the first probe. This still takes effect because AMFInit
  // has not been resolved yet in this test.
  gpu::sim::InstallAmf({.components = {L"AMFVideoEncoderVCE_AVC"}});
  for (int i = 0; i < 3; ++i) {
    const auto encoders = factory_->GetEncoders();
    ASSERT_EQ(encoders.size(), 1u);
    EXPECT_EQ(encoders[0].id, "amd.enc.1");
    EXPECT_EQ(encoders[0].displayName, "AMD H264");
    EXPECT_EQ(encoders[0].codec, VideoCodec::H264);
  }
  // Three questions and one context: the second and third answers come from the factory's stored
  // list.
  EXPECT_EQ(win32::sim::Calls("CreateContext").size(), 1u);
}

// Each case starts from a working setup and breaks one thing, so an empty list has a single cause,
// which the log text names.
TEST_F(RtcAMDEncoderTest, NoAdapterNoRuntimeOrAFailingContextOfferNothing) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"nvidia only",
       [] {
         // Only the vendor id differs from the fixture's adapter, so it is the vendor check that
         // rejects it.
         dx::sim::SetAdapters({{kAmdLuid, 0x10de, u"Sim NVIDIA GPU", {}}});
       },
       "No AMD adapter found"},
      {"no runtime", [] { win32::sim::HideModule("amfrt64.dll"); }, "AMF runtime not available"},
      {"context", [] { win32::sim::FailNext("CreateContext", AMF_OUT_OF_MEMORY); },
       "Failed to create AMF context for probing: 6"},
      {"dx11", [] { win32::sim::FailNext("InitDX11", AMF_DIRECTX_FAILED); },
       "AMF InitDX11 failed during probing: 18"},
  };
  for (const Case& c : cases) {
    // Undoes the faults and hidden modules of the case before. AMFInit has to be reset as well,
    // since the case without a runtime leaves a remembered null.
    win32::sim::Reset();
    amd_testing::ResetAMFInit();
    dx::sim::SetAdapters({{kAmdLuid, 0x1002, u"Sim AMD GPU", {}}});
    gpu::sim::InstallAmf();
    c.setUp();
    // The static probe is called directly because a factory would remember the first empty list
    // and return it for the later cases.
    EXPECT_TRUE(RtcAMDEncoderFactory::ProbeEncoders(log_).empty()) << c.name;
    EXPECT_TRUE(logs_->Contains(c.log)) << c.name;
    // Early returns must not leak either: the context made before a failing InitDX11 is given back
    // too.
    EXPECT_EQ(gpu::sim::AmfLiveObjects(), 0) << c.name;
  }
}

TEST_F(RtcAMDEncoderTest, AFailingAMFInitLeavesNoAmdEncoderForTheProcessAfterOneLoad) {
  win32::sim::FailAlways("AMFInit", AMF_NOT_SUPPORTED);
  EXPECT_TRUE(factory_->GetEncoders().empty());
  // A second factory has its own probed flag and so probes again, but it meets the outcome that
  // AMFInit keeps for the process.
  EXPECT_TRUE(RtcAMDEncoderFactory(log_).GetEncoders().empty());
  test::GpuDesktop desktop;
  Show(desktop);
  auto encoder = Make("amd.enc.1");
  // A failed opening gives ZRTC_ERROR, unlike a failure in a running session, which gives
  // ZRTC_UNINITIALIZED.
  EXPECT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_ERROR);
  EXPECT_TRUE(logs_->Contains("AMF runtime not available"));
  EXPECT_TRUE(logs_->Contains("Could not init AMD encoder"));
  // From here on a new AMFInit call would succeed, so the empty list that follows shows that none
  // is made.
  win32::sim::ClearFaults();
  EXPECT_TRUE(RtcAMDEncoderFactory(log_).GetEncoders().empty());
  EXPECT_EQ(win32::sim::Calls("AMFInit").size(), 1u);
  // The library name may be recorded as the subject or within the arguments, so either place
  // counts as one load.
  size_t loads = 0;
  for (const auto& call : win32::sim::Calls("LoadLibraryW"))
    loads += call.subject.find("amfrt64.dll") != std::string::npos ||
             call.args.find("amfrt64.dll") != std::string::npos;
  EXPECT_EQ(loads, 1u);
  // The module stays loaded with a count of one, even though the runtime refused.
  EXPECT_EQ(win32::sim::LoadedModules()["amfrt64.dll"], 1);
}

TEST_F(RtcAMDEncoderTest, AMFInitAsksForVersionOnePointFive) {
  ASSERT_NE(AMFInit(), nullptr);
  const auto calls = win32::sim::Calls("AMFInit");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::to_string((uint64_t{1} << 48) | (uint64_t{5} << 32)));
  // A runtime older than the interface refuses it.
  amd_testing::ResetAMFInit();
  gpu::sim::InstallAmf({.version = AMF_MAKE_FULL_VERSION(1, 4, 30, 0)});
  EXPECT_EQ(AMFInit(), nullptr);
}

// The opening configuration of each codec, in order, then the colour range properties.
TEST_F(RtcAMDEncoderTest, SetsEachCodecsPropertiesInOrder) {
  struct Case {
    const char* id;
    std::vector<std::string> names;
    // Values set (the component's last, the surface's for the key frame).
    std::vector<std::pair<std::string, std::string>> values;
  };
  const std::vector<Case> cases = {
      {"amd.enc.1",
       {"Usage", "QualityPreset", "RateControlMethod", "TargetBitrate", "PeakBitrate",
        "VBVBufferSize", "FrameRate", "IDRPeriod", "BPicturesPattern", "MinQP",
        "LowLatencyInternal", "EnforceHRD", "EnableVBAQ", "StatisticsFeedback", "QueryTimeout",
        "InputFullRangeColor", "FullRangeColor"},
       {{"Usage", "component int64:1"},
        {"TargetBitrate", "component int64:8192000"},
        {"VBVBufferSize", "component int64:819200"},
        {"FrameRate", "component rate:60/1"},
        {"MinQP", "component int64:30"},
        {"LowLatencyInternal", "component bool:1"},
        {"ForcePictureType", "surface int64:2"},
        {"StatisticsFeedback", "surface bool:1"}}},
      {"amd.enc.2",
       {"HevcUsage", "HevcQualityPreset", "HevcRateControlMethod", "HevcTargetBitrate",
        "HevcPeakBitrate", "HevcVBVBufferSize", "HevcFrameRate", "HevcGOPSPerIDR", "HevcGOPSize",
        "HevcMinQP_I", "HevcMinQP_P", "LowLatencyInternal", "HevcEnforceHRD", "HevcEnableVBAQ",
        "HevcStatisticsFeedback", "HevcQueryTimeout", "HevcInputFullRangeColor",
        "HevcNominalRange"},
       {{"HevcQualityPreset", "component int64:10"},
        {"HevcMinQP_P", "component int64:30"},
        {"LowLatencyInternal", "component bool:1"},
        {"HevcForcePictureType", "surface int64:2"},
        {"HevcStatisticsFeedback", "surface bool:1"}}},
      {"amd.enc.3",
       {"Av1Usage",
        "Av1QualityPreset",
        "Av1RateControlMethod",
        "Av1TargetBitrate",
        "Av1PeakBitrate",
        "Av1VBVBufferSize",
        "Av1FrameRate",
        "Av1GOPSize",
        "Av1MinQIndex_Intra",
        "Av1MaxQIndex_Intra",
        "Av1MinQIndex_Inter",
        "Av1MaxQIndex_Inter",
        "Av1EncodingLatencyMode",
        "Av1EnforceHRD",
        "Av1AQMode",
        "Av1StatisticsFeedback",
        "Av1AlignmentMode",
        "Av1QueryTimeout",
        "Av1InputColorProfile",
        "Av1OutputColorProfile"},
       {{"Av1Usage", "component int64:2"},
        {"Av1MinQIndex_Intra", "component int64:37"},
        {"Av1MaxQIndex_Inter", "component int64:255"},
        {"Av1ForceFrameType", "surface int64:1"},
        {"Av1StatisticsFeedback", "surface bool:1"}}},
  };
  test::GpuDesktop desktop;
  Show(desktop);
  for (const Case& c : cases) {
    // Without this, the lists would begin with the properties of the previous codec's encoder.
    win32::sim::ClearCalls();
    auto encoder = Make(c.id, 8000);  // 8,192,000 bit/s: the second row of the QP table
    // This rate lies between the first two rows of the quantiser table, hence the minimum of 30
    // for H.264 and H.265 and 37 for AV1. The buffer size of 819,200 is a tenth of it.
    SetRates(*encoder, 8'192'000);
    ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK) << c.id;
    auto sets = ComponentSets();
    // Checked before the cut below, because resize would otherwise fill a list that is too short
    // with empty names.
    ASSERT_GE(sets.size(), c.names.size()) << c.id;
    // The first frame's Reconfigure sets some properties again after the opening ones; cutting the
    // list leaves the opening configuration alone.
    sets.resize(c.names.size());
    EXPECT_EQ(sets, c.names) << c.id;
    // The first frame is a key frame, so the forced picture type is among the surface's
    // properties.
    for (const auto& [name, value] : c.values) EXPECT_EQ(LastSet(name), value) << c.id;
  }
}

TEST_F(RtcAMDEncoderTest, ColourRangeReachesTheRangeProperties) {
  struct Case {
    const char* id;
    // Only 2 stands for full range here; 0 and 1 must both give the limited values.
    int32_t range;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"amd.enc.3", 2, {{"Av1InputColorProfile", "int64:7"}, {"Av1OutputColorProfile", "int64:7"}}},
      {"amd.enc.3", 1, {{"Av1InputColorProfile", "int64:1"}, {"Av1OutputColorProfile", "int64:1"}}},
      {"amd.enc.1", 2, {{"InputFullRangeColor", "bool:1"}, {"FullRangeColor", "bool:1"}}},
      {"amd.enc.1", 0, {{"InputFullRangeColor", "bool:0"}, {"FullRangeColor", "bool:0"}}},
      {"amd.enc.2", 2, {{"HevcInputFullRangeColor", "bool:1"}, {"HevcNominalRange", "int64:1"}}},
      {"amd.enc.2", 1, {{"HevcInputFullRangeColor", "bool:0"}, {"HevcNominalRange", "int64:0"}}},
  };
  for (const Case& c : cases) {
    win32::sim::ClearCalls();
    colorspace::ColorSpaceInfo colour;
    colour.range = c.range;
    test::GpuDesktop desktop(PixelFormat::I420, colour);
    Show(desktop);
    // A new encoder per case, because the range properties are written at opening and Reconfigure
    // does not touch them.
    auto encoder = Make(c.id);
    ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK) << c.id;
    for (const auto& [name, value] : c.expected)
      EXPECT_EQ(LastSet(name), "component " + value) << c.id << " " << c.range;
  }
  // The full-range stream says so.
  EXPECT_TRUE(gpu::sim::Sessions().back().settings.colour.present);
}

TEST_F(RtcAMDEncoderTest, TimeStampsAdvanceByTheFrameDurationAndRestartAfterRelease) {
  test::GpuDesktop desktop;
  Show(desktop);
  auto encoder = Make("amd.enc.1", 4000, 60.0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK);
  // No new InitEncode follows: the next Encode opens the session again by itself.
  encoder->Release();
  ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK);
  // Ten million units divided by 60 is 166,666.67, cut to 166,666. The third stamp is the sum of
  // two cut durations, 333,332, and the frame after Release starts at 0 again.
  EXPECT_EQ(SubmitArgs(),
            (std::vector<std::string>{"pts:0 duration:166666", "pts:166666 duration:166666",
                                      "pts:333332 duration:166666", "pts:0 duration:166666"}));
  EXPECT_EQ(frames_.size(), 4u);
  EXPECT_TRUE(frames_[0].keyFrame);
  EXPECT_FALSE(frames_[1].keyFrame);
  EXPECT_TRUE(frames_[3].keyFrame);  // a re-initialised encoder opens with a key frame
}

TEST_F(RtcAMDEncoderTest, AFrameRateLimitBelowOneCountsAsOne) {
  test::GpuDesktop desktop;
  Show(desktop);
  // The first four must end up as one frame per second; NaN is among them because it fails every
  // ordinary comparison. The limit of 1.9 is above one and must keep its own duration.
  for (double fps : {0.0, 0.5, -3.0, std::numeric_limits<double>::quiet_NaN(), 1.9}) {
    win32::sim::ClearCalls();
    auto encoder = Make("amd.enc.1", 4000, fps);
    ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK) << fps;
    // At 1.9 frames per second the duration is 10,000,000 / 1.9, cut to 5,263,157.
    const std::string expected = fps == 1.9 ? "pts:0 duration:5263157" : "pts:0 duration:10000000";
    EXPECT_EQ(SubmitArgs(), std::vector<std::string>{expected}) << fps;
    // The component takes whole frames per second, so 1.9 is set as 1, the same as the limits
    // raised to one.
    EXPECT_EQ(LastSet("FrameRate"), "component rate:1/1") << fps;
  }
}

TEST_F(RtcAMDEncoderTest, ReconfiguresOnlyWhenTheBitrateOrFrameRateChanges) {
  // The reconfiguration message is logged at Trace, so the encoder's level is opened up for it to
  // be captured.
  Logger::Instance()->ApplyRegexRules({{std::regex(".*rtc_amd_enc"), Logger::Trace}});
  test::GpuDesktop desktop;
  Show(desktop);
  auto encoder = Make("amd.enc.2", 4000, 30);
  // Five frames at unchanged rates may reconfigure only once, on the first.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK);
  const auto count = [](const char* name) {
    size_t n = 0;
    for (const auto& call : win32::sim::Calls("SetProperty")) n += call.subject == name;
    return n;
  };
  // The opening configuration and the first frame's reconfiguration (the pair starts at 0, 0).
  EXPECT_EQ(count("HevcTargetBitrate"), 2u);
  encoder->SetMaxFPS(24);
  ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK);
  EXPECT_EQ(count("HevcTargetBitrate"), 3u);
  EXPECT_EQ(LastSet("HevcFrameRate"), "component rate:24/1");
  // The bitrate is 4000 times 1024, which is below the first row's bound of 5,120,000 and so gives
  // a minimum quantiser of 34.
  EXPECT_TRUE(logs_->Contains("Reconfiguring encoder: br:4096000 fr:24 mqp:34"));
  EXPECT_EQ(win32::sim::Calls("Init").size(), 1u);  // never re-initialised for it
  // One for the first frame and one for the change to 24 fps.
  EXPECT_EQ(gpu::sim::Sessions().back().reconfigurations, 2);
  EXPECT_EQ(gpu::sim::Sessions().back().settings.frameRate, 24u);
}

TEST_F(RtcAMDEncoderTest, AThrottledMonitorNeverDropsH264OrH265FramesButDropsAv1s) {
  for (const char* id : {"amd.enc.1", "amd.enc.2", "amd.enc.3"}) {
    // Both lists belong to the fixture and would carry over from the codec before.
    drops_.clear();
    frames_.clear();
    test::GpuDesktop desktop;
    Show(desktop);
    auto encoder = Make(id, 1000);
    ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK) << id;
    // Six seconds far over the target: drop level 3.
    BandwidthMonitor& monitor = dynamic_cast<HwVideoEncoder&>(*encoder).Control().Bandwidth();
    // Sixty steps of 100 ms make up the six seconds; the sizes are reported straight to the
    // monitor, without encoding anything.
    for (int t = 0; t < 60; ++t) {
      clock_.AdvanceMs(100);
      monitor.OnFrameEncoded(100'000);
    }
    ASSERT_EQ(monitor.DropLevel(), 3) << id;
    // A frame dropped by the throttle still returns ZRTC_OK, so the return code alone does not
    // tell the codecs apart.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK);
    const bool av1 = std::string(id) == "amd.enc.3";
    // For AV1 two of the eight frames get through and six are dropped; with the opening frame that
    // makes three encoded. H.264 and H.265 encode all eight, nine in total.
    EXPECT_EQ(drops_.size(), av1 ? 6u : 0u) << id;
    EXPECT_EQ(frames_.size(), av1 ? 3u : 9u) << id;
  }
}

TEST_F(RtcAMDEncoderTest, OutputThatNeverComesTimesOutAfterOneSecondAndTheNextFrameReinitialises) {
  test::GpuDesktop desktop;
  Show(desktop);
  auto encoder = Make("amd.enc.1");
  // The runtime accepts the input but gives no packet, so the poll runs into its deadline.
  gpu::sim::ScriptAmfOutput({{AmfOutput::Nothing, 0, 0}});
  const TimeVal start = TimeVal::Now();
  EXPECT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_UNINITIALIZED);
  EXPECT_TRUE(logs_->Contains("QueryOutput timed out after 1000ms"));
  EXPECT_EQ(TimeVal::Now(), start + TimeVal::FromMilliseconds(1000));  // on the manual clock
  // One query at time 0 and one after each of the thousand pauses of 1 ms; the last finds the
  // deadline reached.
  EXPECT_EQ(win32::sim::Calls("QueryOutput").size(), 1001u);
  EXPECT_EQ(gpu::sim::AmfLiveObjects(), 0);  // released
  gpu::sim::ScriptAmfOutput({});
  ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK);
  // One opening before the timeout and one for the frame after it.
  EXPECT_EQ(win32::sim::Calls("Init").size(), 2u);
  // The frame that timed out produced nothing, so the single result belongs to the new session.
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_TRUE(frames_[0].keyFrame);
}

TEST_F(RtcAMDEncoderTest, RuntimeFailuresWhileEncodingReleaseAndReturnFour) {
  struct Case {
    const char* name;
    std::function<void()> script;
    const char* log;
    ZRTC_Video_ErrorCode result;
    // Whether the session is gone afterwards, so that the next frame has to call Init again.
    bool released;
  };
  const std::vector<Case> cases = {
      {"submit", [] { win32::sim::FailNext("SubmitInput", AMF_INPUT_FULL); },
       "SubmitInput failed: 25", ZRTC_UNINITIALIZED, true},
      {"surface", [] { win32::sim::FailNext("CreateSurfaceFromDX11Native", AMF_OUT_OF_MEMORY); },
       "CreateSurfaceFromDX11Native failed: 6", ZRTC_UNINITIALIZED, true},
      {"query",
       [] {
         gpu::sim::ScriptAmfOutput({{AmfOutput::Error, AMF_UNEXPECTED}});
       },
       "QueryOutput failed: 2", ZRTC_UNINITIALIZED, true},
      {"not a buffer", [] { gpu::sim::ScriptAmfOutput({{AmfOutput::NotABuffer}}); },
       "Output is not an AMF buffer", ZRTC_UNINITIALIZED, true},
      {"empty", [] { gpu::sim::ScriptAmfOutput({{AmfOutput::Empty}}); }, "Empty output packet",
       ZRTC_OK, false},
      {"repeat then data",
       [] {
         gpu::sim::ScriptAmfOutput({{AmfOutput::Repeat, 0, 3}, {AmfOutput::Nothing, 0, 2}});
       },
       nullptr, ZRTC_OK, false},
      {"init", [] { win32::sim::FailNext("Init", AMF_INVALID_FORMAT); },
       "AMF encoder Init failed: 14 (64x64)", ZRTC_ERROR, true},
  };
  test::GpuDesktop desktop;
  Show(desktop);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = Make("amd.enc.2");
    if (std::string(c.name) != "init") {
      // A good frame first, so that the fault meets a running session. The Init case skips this,
      // as its fault has to meet an opening.
      ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK);
    }
    win32::sim::ClearCalls();
    drops_.clear();
    frames_.clear();
    // Makes sure that the next Encode opens a session and reaches the failing Init.
    if (std::string(c.name) == "init") encoder->Release();
    c.script();
    EXPECT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), c.result);
    if (c.log) {
      EXPECT_TRUE(logs_->Contains(c.log));
    }
    // The specific message replaces the general one; a failure is not logged twice.
    EXPECT_FALSE(logs_->Contains("Failed to encode frame"));
    if (std::string(c.name) == "empty") {
      // An empty packet costs this one frame and is reported as a drop by the encoder, not as an
      // error.
      EXPECT_EQ(drops_, std::vector<ZRTC_DropReason>{ZRTC_DROP_ENCODER});
    }
    if (std::string(c.name) == "repeat then data") {
      // Three repeats, two successes without data and then the packet make six queries.
      EXPECT_EQ(win32::sim::Calls("QueryOutput").size(), 6u);
      EXPECT_EQ(frames_.size(), 1u);
    }
    // A released encoder starts over with the next frame.
    gpu::sim::ScriptAmfOutput({});
    // Clears the failed Init of the last case too, so the count below covers the recovery frame
    // alone.
    win32::sim::ClearCalls();
    ASSERT_EQ(Encode(*encoder, desktop.Frame({kSize, kSize})), ZRTC_OK);
    EXPECT_EQ(win32::sim::Calls("Init").size(), c.released ? 1u : 0u);
    // The encoder has to go before the count, since an open session holds live objects.
    encoder.reset();
    EXPECT_EQ(gpu::sim::AmfLiveObjects(), 0);
  }
}

// One run of the stream test: name becomes the test's suffix, id picks the encoder, and codec and
// decoder are handed to the comparison.
struct StreamCase {
  const char* name;
  const char* id;
  const char* codec;
  const char* decoder;
};

class RtcAMDEncoderStreamTest : public RtcAMDEncoderTest,
                                public ::testing::WithParamInterface<StreamCase> {};

// Sixty test-pattern frames: the stream decodes in a standard decoder, starts with a key
// picture and resembles the input.
TEST_P(RtcAMDEncoderStreamTest, ProducesStandardStreams) {
  const StreamCase& c = GetParam();
  constexpr int kWidth = 160, kHeight = 96;
  auto device = AmdDevice();
  test::GpuDesktop desktop;
  auto encoder = Make(c.id, 3000, 30);
  // Replaces the starting rate of 3000 units, 3,072,000 bit/s, with a round 3,000,000 before the
  // first frame.
  SetRates(*encoder, 3'000'000);
  const Stream stream = EncodeTestPattern(*encoder, device.Get(), desktop, kWidth, kHeight);
  // Sixty pictures in and sixty packets out: a dropped frame would put packets and pictures out of
  // step in the comparison below.
  ASSERT_EQ(frames_.size(), 60u);
  EXPECT_TRUE(frames_[0].keyFrame);
  // No key frame is asked for after the first, and none may appear by itself.
  for (size_t i = 1; i < frames_.size(); ++i) EXPECT_FALSE(frames_[i].keyFrame) << i;
  const auto check = gpu::testing::DecodeAndCompare(c.codec, stream.packets, stream.pictures,
                                                    kWidth, kHeight, c.decoder);
  EXPECT_EQ(check.error, "");
  EXPECT_EQ(check.decoded, 60);
  EXPECT_TRUE(check.firstIsKey);
  // The bound is on the worst picture, so one bad frame cannot hide behind a good average.
  EXPECT_GE(check.minPsnr, 35.0);
  EXPECT_FALSE(check.chroma444);
}

// AV1 runs twice with the same encoder, the second time with "libaom-av1" named as the decoder.
INSTANTIATE_TEST_SUITE_P(Codecs, RtcAMDEncoderStreamTest,
                         ::testing::Values(StreamCase{"h264", "amd.enc.1", "h264", ""},
                                           StreamCase{"hevc", "amd.enc.2", "hevc", ""},
                                           StreamCase{"av1", "amd.enc.3", "av1", ""},
                                           StreamCase{"av1aom", "amd.enc.3", "av1", "libaom-av1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarn
