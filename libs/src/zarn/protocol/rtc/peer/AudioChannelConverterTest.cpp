#include "zarn/protocol/rtc/peer/AudioChannelConverter.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libswresample/swresample.h>
}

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

// libswresample behind the loader with its set-up counted, so that a test sees each rebuild.
std::atomic<int> gSetups{0};
decltype(&::swr_alloc_set_opts2) gRealAllocSetOpts = nullptr;

int CountingAllocSetOpts(SwrContext** context, AVChannelLayout* outLayout, AVSampleFormat outFormat,
                         int outRate, AVChannelLayout* inLayout, AVSampleFormat inFormat,
                         int inRate, int logOffset, void* logContext) {
  ++gSetups;
  return gRealAllocSetOpts(context, outLayout, outFormat, outRate, inLayout, inFormat, inRate,
                           logOffset, logContext);
}

TEST(AudioChannelDownmixerTest, RebuildsOnlyForANewShape) {
  win32::sim::ScopedSimRoot root;
  void* real = ::dlopen("libswresample.so.4", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(real, nullptr);
  gRealAllocSetOpts =
      reinterpret_cast<decltype(gRealAllocSetOpts)>(::dlsym(real, "swr_alloc_set_opts2"));
  std::map<std::string, win32::FARPROC> exports;
  for (const char* name : {"swr_init", "swr_convert", "swr_free"})
    exports[name] = reinterpret_cast<win32::FARPROC>(::dlsym(real, name));
  exports["swr_alloc_set_opts2"] = reinterpret_cast<win32::FARPROC>(&CountingAllocSetOpts);
  win32::sim::MapRealLibrary("swresample-4.dll", "");
  win32::sim::RegisterModule("swresample-4.dll", exports);
  gSetups = 0;

  AudioChannelDownmixer downmixer(2);
  const auto samples = Block<int16_t>(6, 480, 10000, 0);
  int32_t channels = 6;
  const void* out = downmixer.Convert(samples.data(), 16, 48000, 6, 480, &channels);
  ASSERT_NE(out, samples.data());
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(gSetups, 1);
  // 1,920 bytes of stereo: front left alone lands on the left at its scaled weight.
  const auto* stereo = static_cast<const int16_t*>(out);
  EXPECT_NEAR(stereo[2 * 479], 10000 / (1 + 2 * std::sqrt(0.5)), 2);
  EXPECT_EQ(stereo[2 * 479 + 1], 0);

  // The same shape again: the converter and the output buffer stay as they are.
  channels = 6;
  EXPECT_EQ(downmixer.Convert(samples.data(), 16, 48000, 6, 480, &channels), out);
  EXPECT_EQ(gSetups, 1);

  // The rate is part of the shape although the channel conversion does not use it.
  channels = 6;
  EXPECT_NE(downmixer.Convert(samples.data(), 16, 44100, 6, 441, &channels), samples.data());
  EXPECT_EQ(gSetups, 2);
  // Passing through makes nothing: 24 bits, and no more channels than the target.
  channels = 6;
  EXPECT_EQ(downmixer.Convert(samples.data(), 24, 44100, 6, 320, &channels), samples.data());
  EXPECT_EQ(channels, 6);
  channels = 2;
  EXPECT_EQ(downmixer.Convert(samples.data(), 16, 44100, 2, 441, &channels), samples.data());
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(gSetups, 2);
}

}  // namespace
}  // namespace zarn
