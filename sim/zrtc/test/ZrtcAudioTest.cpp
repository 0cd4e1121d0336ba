#include <gtest/gtest.h>

#include <vector>

#include "ZrtcTestSupport.h"

namespace {

using zrtctest::JournalHas;

TEST(ZrtcAudio, OnlyTenMillisecondChunksOfASupportedShapeAreSent) {
  ZRTC_PeerConnectionFactoryOpaque* factory =
      ZRTC_PeerConnectionFactory_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
  ZRTC_MediaStreamTrackOpaque* track =
      ZRTC_PeerConnectionFactory_CreateAudioTrack(factory, "audio0");
  ASSERT_NE(track, nullptr);
  EXPECT_STREQ(ZRTC_MediaStreamTrack_GetKind(track), "audio");
  std::vector<int32_t> samples(48000);

  struct Case {
    const char* name;
    int bits, rate;
    uint64_t channels, frames;
    bool sent;
    const char* journal;
  };
  const Case cases[] = {
      {"10 ms stereo", 16, 48000, 2, 480, true,
       "ZRTC_AudioTrack_SendData bits=16 rate=48000 channels=2 frames=480"},
      {"10 ms 32-bit", 32, 48000, 2, 480, true, "ZRTC_AudioTrack_SendData bits=32"},
      {"8 channels", 16, 48000, 8, 480, true, "channels=8 frames=480 time=7"},
      {"over 7,680 samples", 16, 192000, 8, 1920, false, "(too many channels or samples)"},
      {"20 ms", 16, 48000, 2, 960, false, "frames=960 (not a 10 ms chunk)"},
      {"9 channels", 16, 16000, 9, 160, false,
       "channels=9 frames=160 (too many channels or samples)"},
      {"8-bit", 8, 48000, 1, 480, false, "(bits must be 16 or 32)"},
      {"no rate", 16, 0, 1, 0, false, "(not a 10 ms chunk)"},
  };
  for (const Case& c : cases) {
    zrtc::sim::ClearJournal();
    ZRTC_AudioData data{samples.data(), c.bits, c.rate, c.channels, c.frames, 7};
    EXPECT_EQ(ZRTC_AudioTrack_SendData(track, &data), c.sent) << c.name;
    EXPECT_TRUE(JournalHas(c.journal)) << c.name << "\n" << zrtc::sim::Journal();
  }

  zrtc::sim::ClearJournal();
  ZRTC_AudioData noSamples{nullptr, 16, 48000, 2, 480, 0};
  EXPECT_FALSE(ZRTC_AudioTrack_SendData(track, &noSamples));
  EXPECT_TRUE(JournalHas("ZRTC_AudioTrack_SendData refused: no samples"));

  ZRTC_Object_Release(track);
  ZRTC_Object_Release(factory);
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0));
}

}  // namespace
