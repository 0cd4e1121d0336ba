/*
 * Checks how the video encoder factory names, lists, orders and creates encoders, against a
 * simulated RTC library instead of real peers. Fixed collections with counting encoders stand in
 * for GPU ones, and the library's journal tells which encoder it was finally given. A factory is
 * built from collections, then queried both through its own methods and through the handle the
 * library uses. CPU features are overridden where a test depends on the software order, since AVX2
 * decides whether AV1 or VP8 leads. The last test instead installs simulated GPU runtimes and lets
 * the factory build its own collections.
 */
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dx/DxSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/platform/win/core/CpuFeatures.h"
#include "zarn/protocol/rtc/encoder/testing/HwEncoderTest.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace zarn {
namespace {

// The vendor prefix is kept and a trailing codec name becomes a number: h264 is 1, h265 is 2, av1
// is 3, so "intel.enc.av1" gives "intel.enc.3". Anything else comes back unchanged, which covers
// ids that are already numbered, the software ids and the empty string. Matching is exact, so
// upper case or a trailing space is enough to prevent the rewrite.
TEST(NormalizeEncoderId, AliasesBecomeNumberedIds) {
  const std::pair<const char*, const char*> cases[] = {{"nv.h264", "nv.1"},
                                                       {"nv.h265", "nv.2"},
                                                       {"intel.enc.av1", "intel.enc.3"},
                                                       {"amd.enc.h264", "amd.enc.1"},
                                                       {"vt.av1", "vt.3"},
                                                       {"amd.h265", "amd.2"},
                                                       {"nv.2", "nv.2"},
                                                       {"zarn.vpx.vp8", "zarn.vpx.vp8"},
                                                       {"", ""},
                                                       {"NV.H264", "NV.H264"},
                                                       {"nv.h264 ", "nv.h264 "}};
  for (const auto& [id, expected] : cases) EXPECT_EQ(NormalizeEncoderId(id), expected) << id;
}

// An encoder that only counts; created by a collection or by the create-encoder hook.
class CountingEncoder : public RtcVideoEncoderInterface {
 public:
  explicit CountingEncoder(std::string id) : id(std::move(id)) {}
  void SetControl(std::shared_ptr<RtcControl>) override {}
  ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo&) override { return ZRTC_OK; }
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo&) override { return ZRTC_OK; }
  // The id doubles as the implementation name, which lets a test tell from the outside which
  // encoder it was given.
  RtcVideoEncoderInfo GetEncoderInfo() override { return {id, false}; }
  void Release() override {}
  void SetRates(const ZRTC_RateControlParameters&) override {}
  void OnPacketLossRateUpdate(float) override {}
  void OnRttUpdate(int64_t) override {}
  void OnLossNotification(const ZRTC_PacketLossNotification&) override {}
  std::string id;
};

// A collection of fixed encoders; records which ids it was asked for.
class FixedCollection : public RtcVideoEncoderCollection {
 public:
  explicit FixedCollection(std::vector<RtcVideoEncoderDescription> encoders)
      : encoders_(std::move(encoders)) {}
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id) override {
    // Recorded before the lookup, so a request for an unknown id is counted too; an empty list
    // therefore proves that the collection was not consulted at all.
    asked.push_back(id);
    for (const auto& e : encoders_) {
      if (e.id == id) return std::make_unique<CountingEncoder>(id);
    }
    return nullptr;
  }
  std::vector<RtcVideoEncoderDescription> GetEncoders() override { return encoders_; }
  std::vector<std::string> asked;

 private:
  std::vector<RtcVideoEncoderDescription> encoders_;
};

class VideoEncoderFactoryTest : public ::testing::Test {
 protected:
  // The journal outlives a single test, so it is cleared here; otherwise LastEncoderName could
  // return a record left by an earlier one.
  VideoEncoderFactoryTest() { zrtc::sim::ClearJournal(); }
  void TearDown() override {
    // Runs after the test body, when its local factory and encoders are already destroyed, so any
    // library object still alive is a leak. It waits for the count to reach zero instead of
    // sampling it once, and prints the remaining count on failure.
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0)) << zrtc::sim::LiveObjects();
  }
  // The implementation name of the encoder the library was last given.
  static std::string LastEncoderName() {
    const std::string record = zrtc::sim::LastRecord("ZRTC_ZarnVideoEncoder_SetEncoderInfo");
    // The name starts at byte 5 and ends at the first NUL. A missing or too short record gives an
    // empty string, which makes the caller's name comparison fail instead of reading past the end.
    return record.size() < 37 ? std::string() : std::string(record.c_str() + 5);
  }

  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("session", {});
};

TEST_F(VideoEncoderFactoryTest, OffersTheSoftwareEncodersAndWrapsThem) {
  // Pins the result on machines that do have AVX2. Being declared before the factory, the override
  // also outlives it.
  ScopedCpuFeatureOverride noAvx2(0);
  VideoEncoderFactory factory(log_);
  EXPECT_EQ(zrtc::sim::EncoderFactorySupported(factory.handle()), "VP8,AV1");
  EXPECT_TRUE(zrtc::sim::EncoderFactoryCreate(factory.handle(), "VP8"));
  EXPECT_EQ(LastEncoderName(), "zarn.vpx.vp8");
  EXPECT_TRUE(zrtc::sim::EncoderFactoryCreate(factory.handle(), "AV1"));
  EXPECT_EQ(LastEncoderName(), "zarn.aom.av1");
  // A codec it has no encoder of still gets a router proxy, which has nothing to try; a name
  // that is no codec (they are case-sensitive) is an error.
  EXPECT_TRUE(zrtc::sim::EncoderFactoryCreate(factory.handle(), "VP9"));
  EXPECT_FALSE(zrtc::sim::EncoderFactoryCreate(factory.handle(), "h264"));
  EXPECT_TRUE(capture_->Contains("Invalid codec: h264"));
  // The processor line once per factory, however often it is used.
  size_t avx2Lines = 0;
  for (const auto& message : capture_->Messages()) {
    // Compares whole messages and counts them, because Contains could not tell one line from
    // several.
    if (message == "CPU doesn't support AVX2, prefer vpx as default") ++avx2Lines;
  }
  EXPECT_EQ(avx2Lines, 1u);
  EXPECT_FALSE(capture_->Contains("Encoder: zarn"));

  EXPECT_EQ(factory.GetCodecForEncoderId("zarn.vpx.vp8"), VideoCodec::VP8);
  // The lookup covers the encoders this factory holds, not ids that are well formed: "nv.1" names
  // an H264 encoder elsewhere, but no collection here offers it.
  EXPECT_EQ(factory.GetCodecForEncoderId("nv.1"), VideoCodec::None);
  EXPECT_EQ(factory.GetCodecForEncoderId("ZARN.VPX.VP8"), VideoCodec::None);
  EXPECT_EQ(factory.CreateEncoderBackend("none.1"), nullptr);
  EXPECT_TRUE(capture_->Contains("Could not create encoder backend: none.1"));

  const rtcproto::VideoEncoders list = factory.GetVideoEncoders(8);
  ASSERT_EQ(list.encoders_size(), 2);
  EXPECT_EQ(list.encoders(1).id(), "zarn.aom.av1");
  EXPECT_EQ(list.encoders(1).codec(), rtcproto::VideoEncoderInfo::AV1);
  std::vector<int> av1Formats(list.encoders(1).encoding_formats().begin(),
                              list.encoders(1).encoding_formats().end());
  EXPECT_EQ(av1Formats, (std::vector<int>{1, 4}));
  EXPECT_EQ(list.encoders(0).id(), "zarn.vpx.vp8");
  EXPECT_EQ(list.encoders(0).encoder_type(), rtcproto::VideoEncoderInfo::Software);
  EXPECT_EQ(list.encoders(0).codec(), rtcproto::VideoEncoderInfo::VP8);
  ASSERT_EQ(list.encoders(0).encoding_formats_size(), 1);
  EXPECT_EQ(list.encoders(0).encoding_formats(0),
            rtcproto::SetDesktopCaptureDisplayMesg::Format_420_8bit);
}

TEST_F(VideoEncoderFactoryTest, WithAvx2AndAGpuTheFormatsFollowTheDefaultOrder) {
  ScopedCpuFeatureOverride avx2(kCpuAvx2);
  auto nvidia = std::make_shared<FixedCollection>(std::vector<RtcVideoEncoderDescription>{
      {VideoCodec::H265, 2, "nv.2", "", {PixelFormat::I420}},
      {VideoCodec::H264, 2, "nv.1", "", {PixelFormat::I420}},
      {VideoCodec::AV1, 2, "nv.3", "", {PixelFormat::I420}}});
  // The made collections start with the hardware ones (without a runtime here) and end with VP8
  // and AV1.
  auto made = VideoEncoderFactory::CreateCollections(log_, 4);
  // Guards the size() - 2 below, which would wrap around on an unsigned size if fewer than two
  // collections were made.
  ASSERT_GE(made.size(), 2u);
  VideoEncoderFactory factory(log_, {nvidia, made[made.size() - 2], made.back()});
  // The software collections are passed last, yet their formats come first, with AV1 ahead of VP8
  // because of AVX2. The fixed collection's H265, H264 and AV1 follow in its own order, and the
  // second AV1 is not merged with the first.
  EXPECT_EQ(zrtc::sim::EncoderFactorySupported(factory.handle()), "AV1,VP8,H265,H264,AV1");
  const auto messages = capture_->Messages();
  for (const char* line : {"Encoder: nv.2", "Encoder: nv.1", "Encoder: nv.3"}) {
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line;
  }
  EXPECT_FALSE(capture_->Contains("Encoder: zarn"));
  EXPECT_FALSE(capture_->Contains("AVX2"));
}

TEST_F(VideoEncoderFactoryTest, PixelFormatsAboveTheBitDepthAreLeftOut) {
  // 6 has 5 bits per channel, P016 16, and 12 names no format: it passes no limit.
  auto collection = std::make_shared<FixedCollection>(std::vector<RtcVideoEncoderDescription>{
      {VideoCodec::H265,
       2,
       "nv.2",
       "",
       {PixelFormat::I420, PixelFormat::I420_10bit, PixelFormat::I444_12bit, PixelFormat::NV12,
        PixelFormat::P016, PixelFormat(6), PixelFormat(12)}},
      {VideoCodec(9), 7, "odd", "", {}}});
  VideoEncoderFactory factory(log_, {collection});
  struct Case {
    int depth;
    std::vector<int> formats;
  };
  // Formats keep their order, and those without a protocol value are sent as 0 instead of being
  // dropped. At depth 8, I420 gives 1, while NV12 and format 6 give 0 each: {1, 0, 0}. Depth 10
  // adds I420_10bit as 2, and depth 16 adds I444_12bit as 6 and P016 as 0. Depth 4 excludes even
  // the 5-bit format. A depth of -1 means no limit, so format 12 appears too, as the seventh
  // entry.
  for (const Case& c : {Case{4, {}}, Case{8, {1, 0, 0}}, Case{10, {1, 2, 0, 0}},
                        Case{16, {1, 2, 6, 0, 0, 0}}, Case{-1, {1, 2, 6, 0, 0, 0, 0}}}) {
    const rtcproto::VideoEncoders list = factory.GetVideoEncoders(c.depth);
    // The depth filters formats, not encoders: the H265 entry stays listed at depth 4 with no
    // formats left, as does "odd", which has none to begin with.
    ASSERT_EQ(list.encoders_size(), 2);
    std::vector<int> formats(list.encoders(0).encoding_formats().begin(),
                             list.encoders(0).encoding_formats().end());
    EXPECT_EQ(formats, c.formats) << c.depth;
    EXPECT_EQ(list.encoders(0).encoder_type(), rtcproto::VideoEncoderInfo::Hardware);
    // Values outside the known kinds and codecs are sent as unknown.
    EXPECT_EQ(list.encoders(1).encoder_type(), rtcproto::VideoEncoderInfo::EncoderTypeUnknown);
    EXPECT_EQ(list.encoders(1).codec(), rtcproto::VideoEncoderInfo::VideoCodecUnknown);
  }
  EXPECT_EQ(zrtc::sim::EncoderFactorySupported(factory.handle()),
            "H265,Unknown");  // one format per encoder
}

TEST_F(VideoEncoderFactoryTest, PreferenceChoosesAmongEncodersOfACodec) {
  ScopedCpuFeatureOverride noAvx2(0);
  auto collection = std::make_shared<FixedCollection>(std::vector<RtcVideoEncoderDescription>{
      {VideoCodec::VP8, 2, "hw.vp8", "", {PixelFormat::I420}},
      {VideoCodec::VP8, 1, "zarn.vpx.vp8", "", {PixelFormat::I420}},
      {VideoCodec::AV1, 1, "zarn.aom.av1", "", {PixelFormat::I420}}});
  VideoEncoderFactory factory(log_, {collection});
  // The default software order puts the host's VP8 encoder first, then AV1, then the rest.
  EXPECT_EQ(zrtc::sim::EncoderFactorySupported(factory.handle()), "VP8,AV1,VP8");
  // Without a preference the router tries the encoders of the codec in collection order.
  EXPECT_TRUE(zrtc::sim::EncoderFactoryCreate(factory.handle(), "VP8"));
  EXPECT_EQ(LastEncoderName(), "hw.vp8");
  // The AV1 entry is passed over when VP8 is requested, so the next one, "zarn.vpx.vp8", wins
  // although "hw.vp8" comes first in the collection. The new order applies to encoders created
  // after this call, without rebuilding the factory.
  factory.SetPreferredEncoders({"zarn.aom.av1", "zarn.vpx.vp8", "hw.vp8"});
  EXPECT_TRUE(zrtc::sim::EncoderFactoryCreate(factory.handle(), "VP8"));
  EXPECT_EQ(LastEncoderName(), "zarn.vpx.vp8");
}

TEST_F(VideoEncoderFactoryTest, CreateEncoderSignalIsAskedBeforeTheCollections) {
  auto collection = std::make_shared<FixedCollection>(std::vector<RtcVideoEncoderDescription>{
      {VideoCodec::VP8, 1, "zarn.vpx.vp8", "", {PixelFormat::I420}}});
  VideoEncoderFactory factory(log_, {collection});
  std::vector<std::string> hooked;
  enum class Answer { Remote, HandledEmpty, Pass } answer = Answer::Remote;
  // The slot replies through its two reference arguments: Remote sets both encoder and handled,
  // HandledEmpty sets handled alone, and Pass touches neither. It captures by reference, so
  // assigning answer between calls changes the reply without reconnecting.
  factory.CreateEncoderHook.connect([&](const std::string& id,
                                        std::unique_ptr<RtcVideoEncoderInterface>& encoder,
                                        bool& handled) {
    hooked.push_back(id);
    if (answer == Answer::Remote) encoder = std::make_unique<CountingEncoder>("remote");
    if (answer != Answer::Pass) handled = true;
  });
  auto remote = factory.CreateEncoderBackend("zarn.vpx.vp8");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->GetEncoderInfo().implementationName, "remote");
  EXPECT_TRUE(collection->asked.empty());
  // Handled without an encoder: the slot decided, the collections are not asked and nothing
  // is logged.
  answer = Answer::HandledEmpty;
  // Drops earlier messages so that the check below concerns this one call.
  capture_->Clear();
  EXPECT_FALSE(factory.CreateEncoderBackend("zarn.vpx.vp8"));
  EXPECT_TRUE(collection->asked.empty());
  EXPECT_FALSE(capture_->Contains("Could not create encoder backend"));
  answer = Answer::Pass;
  auto local = factory.CreateEncoderBackend("zarn.vpx.vp8");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->GetEncoderInfo().implementationName, "zarn.vpx.vp8");
  // One entry after three calls: the collection was reached just for Pass, while the hook below
  // saw all three.
  EXPECT_EQ(collection->asked, std::vector<std::string>{"zarn.vpx.vp8"});
  EXPECT_EQ(hooked, (std::vector<std::string>(3, "zarn.vpx.vp8")));
}

// Every GPU runtime installed at once, each on its own vendor's adapter.
class VideoEncoderFactoryCollectionsTest : public test::HwEncoderTest {
 protected:
  VideoEncoderFactoryCollectionsTest() : HwEncoderTest("session") {
    // The base fixture has already made its fresh simulation root, so the adapters and runtimes
    // set here belong to this test. The second value is the PCI vendor id, which ties an adapter
    // to its runtime. All of this has to be in place before the test body builds a factory.
    dx::sim::SetAdapters({{{0x2b, 0}, 0x10de, u"Sim NVIDIA GPU", {}},
                          {{0x3c, 0}, 0x1002, u"Sim AMD GPU", {}},
                          {{0x4d, 0}, 0x8086, u"Sim Intel GPU", {}}});
    gpu::sim::InstallNvenc();
    gpu::sim::InstallAmf();
    gpu::sim::InstallVpl();
  }
};

TEST_F(VideoEncoderFactoryCollectionsTest, EncodersListNvidiaAmdIntelThenVp8AndAv1) {
  // The order within a vendor differs: NVIDIA and AMD list H265 (2) before H264 (1), Intel lists
  // H264 first. The format strings below show the same difference in their last three entries.
  const std::vector<std::string> ids = {"nv.2",        "nv.1",         "nv.3",        "amd.enc.2",
                                        "amd.enc.1",   "amd.enc.3",    "intel.enc.1", "intel.enc.2",
                                        "intel.enc.3", "zarn.vpx.vp8", "zarn.aom.av1"};
  // The default software encoders lead the formats; the rest follow in collection order.
  const std::pair<uint32_t, const char*> cases[] = {
      {kCpuAvx2, "AV1,VP8,H265,H264,AV1,H265,H264,AV1,H264,H265,AV1"},
      {0, "VP8,AV1,H265,H264,AV1,H265,H264,AV1,H264,H265,AV1"}};
  for (const auto& [features, formats] : cases) {
    // A new override and a new factory per case, so no order carries over from the previous one.
    // AVX2 swaps the two leading formats, but the listed ids stay the same in both cases.
    ScopedCpuFeatureOverride cpu(features);
    VideoEncoderFactory factory(log_);
    const rtcproto::VideoEncoders encoders = factory.GetVideoEncoders(-1);
    std::vector<std::string> listed;
    for (const auto& info : encoders.encoders()) listed.push_back(info.id());
    EXPECT_EQ(listed, ids) << features;
    EXPECT_EQ(zrtc::sim::EncoderFactorySupported(factory.handle()), formats) << features;
  }
}

}  // namespace
}  // namespace zarn
