/*
 * Checks the puller without a real connection: that presence is signalled only on a change, and
 * that pulls succeed only with a function set and a buffer given.
 */
#include "zarn/protocol/rtc/peer/RDClientAudioStreamPuller.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(RDClientAudioStreamPullerTest, PresentChangesAreRaisedOnce) {
  RDClientAudioStreamPuller puller;
  std::vector<bool> changes;
  puller.presentChanged.connect([&](bool present) { changes.push_back(present); });
  EXPECT_FALSE(puller.IsPresent());
  puller.SetPresent(true);
  puller.SetPresent(true);
  EXPECT_TRUE(puller.IsPresent());
  puller.SetPresent(false);
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST(RDClientAudioStreamPullerTest, PullsThroughTheConnectionsFunction) {
  RDClientAudioStreamPuller puller;
  // 960 samples are 480 frames of 2 channels; the 7s show whether anything was written.
  std::vector<int16_t> out(960, 7);
  const RDClientAudioStreamPuller::StreamDescription stereo{};
  EXPECT_FALSE(puller.Pull(stereo, 480, out.data()));
  EXPECT_EQ(out[0], 7);  // untouched without a connection

  puller.SetPullFunction([](const auto& description, uint32_t frames, void* buffer) {
    auto* samples = static_cast<int16_t*>(buffer);
    for (uint32_t i = 0; i < frames * uint32_t(description.channels); ++i) samples[i] = 1;
    return true;
  });
  EXPECT_TRUE(puller.Pull(stereo, 480, out.data()));
  // The last sample, 480 * 2 - 1, shows that the whole buffer was filled.
  EXPECT_EQ(out[959], 1);
  // Null is refused before the function runs, which would otherwise write through it.
  EXPECT_FALSE(puller.Pull(stereo, 480, nullptr));
  puller.SetPullFunction(nullptr);
  EXPECT_FALSE(puller.Pull(stereo, 480, out.data()));
}

}  // namespace
