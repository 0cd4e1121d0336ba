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
  }
  ~AudioPullerTest() override {
    zrtc::sim::ScriptPull(module_.handle(), false, -1);
    module_.Reset();
    EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::AudioDeviceModule, 0));
  }

  test::ScopedLogCapture capture_;
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("peer", {});
  zrtc::ZarnAudioDeviceModule module_;
  RDClientAudioStreamPuller::StreamDescription stereo_{48000, 2, 16};
};

TEST_F(AudioPullerTest, WholeChunksGoStraightInAndTheSurplusServesTheNextRequest) {
  PeerConnectionAudioPullerImpl impl(log_);
  impl.SetAudioDeviceModule(module_);
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  impl.SetPuller(puller, TimeVal());

  // Three chunks of 480 frames: the samples 0 to 2879 leave the library.
  std::vector<int16_t> out(1000 * 2, -1);
  ASSERT_TRUE(puller->Pull(stereo_, 1000, out.data()));
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(out[i], i) << i;
  EXPECT_EQ(impl.LeftoverBytes(), 440u * 4);

  // Served from the surplus: no chunk is pulled, so no sample of 2880 or above shows up.
  std::vector<int16_t> next(100 * 2, -1);
  ASSERT_TRUE(puller->Pull(stereo_, 100, next.data()));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(next[i], 2000 + i) << i;
  EXPECT_EQ(impl.LeftoverBytes(), 340u * 4);

  // The rest of the surplus first, then a new chunk.
  std::vector<int16_t> last(400 * 2, -1);
  ASSERT_TRUE(puller->Pull(stereo_, 400, last.data()));
  EXPECT_EQ(last[679], 2879);
  EXPECT_EQ(last[680], 2880);
  EXPECT_EQ(impl.LeftoverBytes(), 420u * 4);
}

TEST_F(AudioPullerTest, AFailedPullKeepsWhatWasDeliveredAndLeavesTheRest) {
  PeerConnectionAudioPullerImpl impl(log_);
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  impl.SetPuller(puller, TimeVal());
  std::vector<int16_t> out(1000 * 2, -1);
  // Before the connection made its module nothing is written.
  EXPECT_FALSE(puller->Pull(stereo_, 1000, out.data()));
  EXPECT_EQ(out[0], -1);

  impl.SetAudioDeviceModule(module_);
  zrtc::sim::ScriptPull(module_.handle(), true, 1);
  EXPECT_FALSE(puller->Pull(stereo_, 1000, out.data()));
  EXPECT_TRUE(capture_->Contains("Pull audio failed"));
  EXPECT_EQ(out[959], 959);
  EXPECT_EQ(out[960], -1);
  EXPECT_EQ(impl.LeftoverBytes(), 0u);
}

TEST_F(AudioPullerTest, ReplacingOrDestroyingDropsThePullFunction) {
  auto first = std::make_shared<RDClientAudioStreamPuller>();
  auto second = std::make_shared<RDClientAudioStreamPuller>();
  std::vector<int16_t> out(480 * 2, -1);
  {
    PeerConnectionAudioPullerImpl impl(log_);
    impl.SetAudioDeviceModule(module_);
    impl.SetPuller(first, TimeVal());
    impl.SetPuller(second, TimeVal());
    EXPECT_FALSE(first->Pull(stereo_, 480, out.data()));
    EXPECT_TRUE(second->Pull(stereo_, 480, out.data()));
  }
  EXPECT_FALSE(second->Pull(stereo_, 480, out.data()));
}

}  // namespace
}  // namespace zarn
