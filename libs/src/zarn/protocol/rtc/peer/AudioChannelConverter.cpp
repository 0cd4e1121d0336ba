#include "zarn/protocol/rtc/peer/AudioChannelConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace zarn {

AudioChannelConverter::AudioChannelConverter(int32_t targetChannels) : target_(targetChannels) {}

AudioChannelConverter::~AudioChannelConverter() { Free(); }

void AudioChannelConverter::Free() {
  swr_free(&context_);
  shape_ = {};
}

bool AudioChannelConverter::Setup(const Shape& shape) {
  Free();
  const AVSampleFormat format = shape.bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
  AVChannelLayout in{};
  AVChannelLayout out{};
  av_channel_layout_default(&in, shape.channels);
  av_channel_layout_default(&out, shape.target);
  SwrContext* context = nullptr;
  const int made =
      swr_alloc_set_opts2(&context, &out, format, shape.rate, &in, format, shape.rate, 0, nullptr);
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
  if (made < 0 || context == nullptr || swr_init(context) < 0) {
    swr_free(&context);
    return false;
  }
  context_ = context;
  shape_ = shape;
  return true;
}

const void* AudioChannelConverter::Convert(const void* samples, int32_t bitsPerSample,
                                           int32_t sampleRate, int32_t channels, int32_t frames,
                                           int32_t* outChannels) {
  // Read once: the whole block uses one target even when it changes meanwhile.
  const int32_t target = TargetChannels();
  *outChannels = channels;
  if (channels <= target || target <= 0) return samples;
  if (bitsPerSample != 16 && bitsPerSample != 32) return samples;
  if (samples == nullptr || frames <= 0 || sampleRate <= 0) return samples;

  const Shape shape{bitsPerSample, sampleRate, channels, target};
  if (context_ == nullptr || !(shape == shape_)) {
    if (!Setup(shape)) return samples;
  }
  const size_t bytes = size_t(bitsPerSample / 8) * size_t(target) * size_t(frames);
  if (buffer_.size() < bytes) buffer_.resize(bytes);

  uint8_t* out = buffer_.data();
  const auto* in = static_cast<const uint8_t*>(samples);
  // Same rate both sides: nothing is held back, every frame comes out at once.
  if (swr_convert(context_, &out, frames, &in, frames) != frames) return samples;
  *outChannels = target;
  return out;
}

}  // namespace zarn
