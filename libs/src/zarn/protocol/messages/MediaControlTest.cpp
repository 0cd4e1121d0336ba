/*
 * Checks the encoder alias translation through a table of ids and the audio helpers through single
 * calls and two sample devices. Ids that must stay unchanged sit beside those that translate, so
 * both a missing and an overly broad match would show.
 */
#include "zarn/protocol/messages/MediaControl.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(MediaControlTest, EncoderAliases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The unchanged rows cover an unknown family, an unknown codec, a missing dot, an extra prefix
  // and a codec in capitals, as matching is case-sensitive.
  const Case cases[] = {
      {"nv.h264", "nv.1"},         {"nvd.h265", "nvd.2"},  {"amd.enc.av1", "amd.enc.3"},
      {"amd.h264", "amd.1"},       {"vt.h265", "vt.2"},    {"intel.enc.av1", "intel.enc.3"},
      {"inteld.h264", "inteld.1"}, {"nv.1", "nv.1"},       {"intel.h264", "intel.h264"},
      {"nv.vp9", "nv.vp9"},        {"h264", "h264"},       {"", ""},
      {"x.nv.h264", "x.nv.h264"},  {"nv.H264", "nv.H264"},
  };
  for (const Case& c : cases) EXPECT_EQ(TranslateEncoderAlias(c.in), c.out) << c.in;
}

TEST(MediaControlTest, AudioDevices) {
  EXPECT_EQ(AudioDeviceIdNumber("12"), 12u);
  EXPECT_EQ(AudioDeviceIdNumber("abc"), 0u);
  EXPECT_EQ(AudioDeviceIdNumber(""), 0u);
  // Does not fit 32 bits, so it reads as 0 and is not held to the maximum.
  EXPECT_EQ(AudioDeviceIdNumber("99999999999"), 0u);

  EXPECT_EQ(AudioDeviceDisplayName("Realtek: Speakers  "), "Speakers");
  EXPECT_EQ(AudioDeviceDisplayName("Speakers"), "Speakers");
  EXPECT_EQ(AudioDeviceDisplayName("a:b:c"), "a:b:c");

  // Both channel counts stay 0, so no entry is made despite the name.
  AudioDeviceDescription silent{.id = 1, .name = "Nothing"};
  EXPECT_EQ(MakeAudioCaptureDeviceInfo(silent), std::nullopt);

  AudioDeviceDescription device{.id = 7,
                                .name = "Card: Line",
                                .inputChannels = 2,
                                .outputChannels = 8,
                                .currentSampleRate = 0,
                                .preferredSampleRate = 48000};
  auto info = MakeAudioCaptureDeviceInfo(device);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->device_id(), "7");
  EXPECT_EQ(info->name(), "Line");
  EXPECT_EQ(info->channels(), 8);
  EXPECT_EQ(info->sample_rate(), 48000);
  // The flag is written even when false, so a reader can tell it from an absent one.
  EXPECT_TRUE(info->has_is_default());
  EXPECT_FALSE(info->is_default());
}

}  // namespace
}  // namespace zarn
