/*
 * Checks the audio bridge through the records the simulated library keeps of its calls. One test
 * compares the fields of the record sent for a downmixed block and for blocks passed through
 * unchanged. The other destroys bridges while a second thread keeps delivering, to exercise the
 * sink removal in the destructor.
 */
#include "zarn/protocol/rtc/peer/Bridge_RtcAudioTrackToAudioTrackSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "zarn/base/Event.h"
#include "zarn/protocol/rtc/peer/testing/TestAudioTrack.h"
#include "zrtc/ZrtcSim.h"

namespace zarn {
namespace {

using ScriptedTrack = test::TestAudioTrack;

template <typename T>
T At(const std::string& record, size_t offset) {
  // Copying the bytes avoids reading a T through a pointer into a string, which need not be
  // aligned for it.
  T value{};
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

constexpr char kSendData[] = "ZRTC_AudioSource_SendData";

class AudioBridgeTest : public ::testing::Test {
 protected:
  zrtc::AudioSource NewSource() { return zrtc::AudioSource::Create(); }
  ScriptedTrack track_;
};

TEST_F(AudioBridgeTest, SixChannelsReachTheLibraryAsTwo) {
  Bridge_RtcAudioTrackToAudioTrackSource bridge("desktopaudio", &track_, NewSource());
  track_.AddSink(&bridge);
  const std::vector<int16_t> six(6 * 480, 100);
  ASSERT_EQ(track_.Deliver(six.data(), 16, 48000, 6, 480), 1u);
  std::string record = zrtc::sim::LastRecord(kSendData);
  ASSERT_EQ(record.size(), sizeof(ZRTC_AudioData));
  // The downmix needs storage of its own, so the pointer must differ from the input's.
  EXPECT_NE(At<const void*>(record, 0), six.data());
  EXPECT_EQ(At<int32_t>(record, 8), 16);
  EXPECT_EQ(At<int32_t>(record, 12), 48000);
  EXPECT_EQ(At<uint64_t>(record, 16), 2u);
  EXPECT_EQ(At<uint64_t>(record, 24), 480u);

  // Two channels go as they are, data pointer included.
  const std::vector<int16_t> two(2 * 480, 100);
  track_.Deliver(two.data(), 16, 48000, 2, 480);
  record = zrtc::sim::LastRecord(kSendData);
  EXPECT_EQ(At<const void*>(record, 0), two.data());
  EXPECT_EQ(At<uint64_t>(record, 16), 2u);

  // After a switch to a six-channel codec, six channels go as they are.
  bridge.SetTargetChannels(6);
  track_.Deliver(six.data(), 16, 48000, 6, 480);
  record = zrtc::sim::LastRecord(kSendData);
  EXPECT_EQ(At<const void*>(record, 0), six.data());
  EXPECT_EQ(At<uint64_t>(record, 16), 6u);
}

TEST_F(AudioBridgeTest, ABridgeDestroyedWhileItsTrackDeliversIsNeverCalledAgain) {
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread capture([&] {
    const std::vector<int16_t> six(6 * 480, 7);
    while (!stop.load()) {
      if (track_.Deliver(six.data(), 16, 48000, 6, 480) > 0) ++blocks;
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto bridge = std::make_unique<Bridge_RtcAudioTrackToAudioTrackSource>("desktopaudio", &track_,
                                                                           NewSource());
    // The count is read before AddSink. The previous bridge's last delivery may still add one
    // block late, so the loop waits for two: from 10, a late 11 proves nothing, but 12 needs a
    // delivery to this bridge.
    const int before = blocks.load();
    track_.AddSink(bridge.get());
    while (blocks.load() < before + 2) std::this_thread::yield();
    bridge.reset();  // the capture thread is delivering meanwhile
  }
  stop = true;
  capture.join();
  // The bridges took their sources over, so after the rounds no source may be left alive.
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::AudioSource, 0));
}

}  // namespace
}  // namespace zarn
