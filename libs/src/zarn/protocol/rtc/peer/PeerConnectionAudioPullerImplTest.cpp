#include "zarn/protocol/rtc/peer/PeerConnectionAudioPullerImpl.h"

#include <gtest/gtest.h>

#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zrtc/ZrtcSim.h"

namespace zarn {
namespace {

// A module whose pulls give the samples 0, 1, 2, ... so that every sample shows where it came
// from.
class AudioPullerTest : public ::testing::Test {
 protected:
  AudioPullerTest() {
    module_ = zrtc::ZarnAudioDeviceModule(ZRTC_ZarnAudioDeviceModule_Create(), false);
    zrtc::sim::ScriptPull(module_.handle(), true, -1);
    impl_->SetPuller(puller_, TimeVal());
  }
  ~AudioPullerTest() override {
    zrtc::sim::ScriptPull(module_.handle(), false, -1);
    impl_.reset();
    module_.Reset();
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::AudioDeviceModule, 0));
  }
  std::vector<int16_t> Pull(unsigned frames, const RDClientAudioStreamDescription& d = {}) {
    std::vector<int16_t> out(frames * 2, -1);
    puller_->pull(d, frames, out.data());
    return out;
  }

  test::ScopedLogCapture capture_;
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("peer", {});
  zrtc::ZarnAudioDeviceModule module_;
  std::shared_ptr<RDClientAudioStreamPuller> puller_ =
      std::make_shared<RDClientAudioStreamPuller>();
  std::unique_ptr<PeerConnectionAudioPullerImpl> impl_ =
      std::make_unique<PeerConnectionAudioPullerImpl>(log_);
};

TEST_F(AudioPullerTest, WholeChunksGoStraightInAndTheSurplusServesTheNextRequest) {
  impl_->SetAudioDeviceModule(module_);
  // Three chunks of 480 frames: the samples 0 to 2879 leave the library.
  auto out = Pull(1000);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(out[i], i) << i;
  EXPECT_EQ(impl_->LeftoverBytes(), 440u * 4);

  // Served from the surplus: no chunk is pulled, so no sample of 2880 or above shows up.
  out = Pull(100);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(out[i], 2000 + i) << i;
  EXPECT_EQ(impl_->LeftoverBytes(), 340u * 4);

  // The rest of the surplus first, then a new chunk.
  out = Pull(400);
  EXPECT_EQ(out[679], 2879);
  EXPECT_EQ(out[680], 2880);
  EXPECT_EQ(impl_->LeftoverBytes(), 420u * 4);
}

TEST_F(AudioPullerTest, NothingToPullFromOrAFailedCallLeavesNoStaleBytes) {
  // Before the connection made its module nothing is written.
  auto out = Pull(1000);
  EXPECT_EQ(out[0], -1);

  impl_->SetAudioDeviceModule(module_);
  zrtc::sim::ScriptPull(module_.handle(), true, 1);
  out = Pull(1000);
  EXPECT_TRUE(capture_->Contains("Pull audio failed"));
  EXPECT_EQ(out[959], 959);
  for (size_t i = 960; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(impl_->LeftoverBytes(), 0u);

  // A failure in the partial tail: the whole chunks stay, the tail is silence, nothing is kept.
  zrtc::sim::ScriptPull(module_.handle(), true, 2);
  out = Pull(1000);
  EXPECT_EQ(out[1919], 1919);
  for (size_t i = 1920; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(impl_->LeftoverBytes(), 0u);
}

TEST_F(AudioPullerTest, FormatsOutsideTheBoundsGiveSilenceAndOneLine) {
  impl_->SetAudioDeviceModule(module_);
  const RDClientAudioStreamDescription refused[] = {
      {1, 99, 16, 2},      // no whole frame in 10 ms
      {1, 48000, 4, 2},    // no whole byte per sample
      {1, 192000, 16, 32}  // a chunk beyond the scratch
  };
  for (const auto& d : refused) {
    capture_->Clear();
    std::vector<uint8_t> out(4096, 0xEE);
    puller_->pull(d, 16, out.data());
    const size_t bytes = 16 * BytesPerFrame(d);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < bytes ? 0 : 0xEE) << i;
    EXPECT_EQ(capture_->Messages("pc2_audiop").size(), 1u);
  }
  EXPECT_EQ(impl_->LeftoverBytes(), 0u);
}

TEST_F(AudioPullerTest, ReplacingOrDestroyingDropsTheHandler) {
  auto second = std::make_shared<RDClientAudioStreamPuller>();
  impl_->SetAudioDeviceModule(module_);
  impl_->SetPuller(second, TimeVal());
  EXPECT_EQ(Pull(480)[0], -1);  // the first puller no longer reaches it
  std::vector<int16_t> out(480 * 2, -1);
  {
    PeerConnectionAudioPullerImpl impl(log_);
    impl.SetAudioDeviceModule(module_);
    impl.SetPuller(second, TimeVal());
    second->pull(RDClientAudioStreamDescription{}, 480, out.data());
    // Both handlers on the puller fill the buffer in turn: the second one's samples stay.
    EXPECT_EQ(out[0], 960);
  }
  out.assign(out.size(), -1);
  impl_->SetPuller(nullptr, TimeVal());
  second->pull(RDClientAudioStreamDescription{}, 480, out.data());
  EXPECT_EQ(out[0], -1);
}

}  // namespace
}  // namespace zarn
