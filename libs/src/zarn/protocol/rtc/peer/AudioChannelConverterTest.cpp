#include "zarn/protocol/rtc/peer/AudioChannelConverter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "win32/LoaderSim.h"

namespace zarn {
namespace {

// Interleaved frames with the front left channel at `left` and front right at `right`.
template <typename Sample>
std::vector<Sample> Block(int channels, int frames, Sample left, Sample right) {
  std::vector<Sample> samples(size_t(channels) * size_t(frames), 0);
  for (int f = 0; f < frames; ++f) {
    samples[size_t(f * channels)] = left;
    samples[size_t(f * channels + 1)] = right;
  }
  return samples;
}

TEST(AudioChannelConverterTest, BlocksWithinTheTargetPassUnchanged) {
  AudioChannelConverter converter;
  struct Case {
    int channels;
    int bits;
  };
  for (const Case c : {Case{2, 16}, Case{1, 16}, Case{2, 32}, Case{6, 24}, Case{6, 8}}) {
    std::vector<uint8_t> samples(size_t(c.channels) * 480 * 4);
    int32_t channels = c.channels;
    EXPECT_EQ(converter.Convert(samples.data(), c.bits, 48000, c.channels, 480, &channels),
              samples.data())
        << c.channels << " channels, " << c.bits << " bits";
    EXPECT_EQ(channels, c.channels);
  }
}

TEST(AudioChannelConverterTest, WithoutTheResamplingLibraryEveryBlockPassesUnchanged) {
  // The library is loaded by the first block to convert; where the system lacks it or one of its
  // functions, blocks go out as they came.
  for (const bool hideModule : {true, false}) {
    win32::sim::ScopedSimRoot root;
    if (hideModule)
      win32::sim::HideModule("swresample-4.dll");
    else
      win32::sim::HideExport("swresample-4.dll", "swr_convert");
    AudioChannelConverter converter;
    const auto samples = Block<int16_t>(6, 480, 10000, -10000);
    int32_t channels = 6;
    EXPECT_EQ(converter.Convert(samples.data(), 16, 48000, 6, 480, &channels), samples.data());
    EXPECT_EQ(channels, 6);
  }
}

TEST(AudioChannelConverterTest, SixChannelsOf16BitAreDownmixedToTwoInItsOwnBuffer) {
  AudioChannelConverter converter;
  const auto samples = Block<int16_t>(6, 480, 10000, -10000);
  int32_t channels = 6;
  const auto* out =
      static_cast<const int16_t*>(converter.Convert(samples.data(), 16, 48000, 6, 480, &channels));
  ASSERT_NE(static_cast<const void*>(out), samples.data());
  EXPECT_EQ(channels, 2);
  // Left stays on the left and right on the right, in every frame.
  EXPECT_GT(out[0], 0);
  EXPECT_LT(out[1], 0);
  EXPECT_GT(out[2 * 479], 0);
  EXPECT_LT(out[2 * 479 + 1], 0);

  // The same shape again reuses the converter and its buffer.
  channels = 6;
  EXPECT_EQ(converter.Convert(samples.data(), 16, 48000, 6, 480, &channels), out);
  EXPECT_EQ(channels, 2);
  // Another rate rebuilds the converter and still converts.
  channels = 6;
  EXPECT_NE(converter.Convert(samples.data(), 16, 44100, 6, 441, &channels), samples.data());
  EXPECT_EQ(channels, 2);
}

TEST(AudioChannelConverterTest, ThirtyTwoBitSamplesAreDownmixedToo) {
  AudioChannelConverter converter;
  const auto samples = Block<int32_t>(8, 480, 1 << 28, 0);
  int32_t channels = 8;
  const auto* out =
      static_cast<const int32_t*>(converter.Convert(samples.data(), 32, 48000, 8, 480, &channels));
  ASSERT_NE(static_cast<const void*>(out), samples.data());
  EXPECT_EQ(channels, 2);
  EXPECT_GT(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

TEST(AudioChannelConverterTest, ATargetChangeAppliesFromTheNextBlock) {
  AudioChannelConverter converter;
  const auto samples = Block<int16_t>(6, 480, 100, 100);
  int32_t channels = 6;
  converter.Convert(samples.data(), 16, 48000, 6, 480, &channels);
  EXPECT_EQ(channels, 2);
  converter.SetTargetChannels(6);  // a switch to a six-channel codec
  channels = 6;
  EXPECT_EQ(converter.Convert(samples.data(), 16, 48000, 6, 480, &channels), samples.data());
  EXPECT_EQ(channels, 6);
}

TEST(AudioChannelConverterTest, UnusableBlocksPassThrough) {
  AudioChannelConverter converter;
  int32_t channels = 6;
  EXPECT_EQ(converter.Convert(nullptr, 16, 48000, 6, 480, &channels), nullptr);
  EXPECT_EQ(channels, 6);
  const auto samples = Block<int16_t>(6, 1, 1, 1);
  EXPECT_EQ(converter.Convert(samples.data(), 16, 48000, 6, 0, &channels), samples.data());
  EXPECT_EQ(converter.Convert(samples.data(), 16, 0, 6, 1, &channels), samples.data());
  EXPECT_EQ(channels, 6);
}

}  // namespace
}  // namespace zarn
