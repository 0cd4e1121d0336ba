#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct SwrContext;

namespace zarn {

// Reduces interleaved PCM blocks to a target channel count (libswresample's rematrixing, same
// sample format and rate) and passes everything else through unchanged: blocks with no more
// channels than the target, samples that are not 16- or 32-bit signed integers, and any block
// the library cannot convert, or all of them when the library cannot be loaded. Nothing is
// logged. The library is loaded by the first block that needs converting, not with the program:
// most processes never convert a block.
//
// The weights are libswresample's default matrix for the two default layouts: a source channel
// that the target also has goes to it whole; the centre goes to both sides and the side and back
// channels to their side, each at 0.7071 (-3 dB); the low-frequency channel is dropped. The
// matrix is then scaled so that no output channel can clip: 5.1 to stereo gives front left 0.414,
// centre 0.293 and side left 0.293 into the left output (and the same on the right).
//
// Convert is called from one thread at a time (the track's capture thread). The target may be
// changed from any thread; a change applies from the next block that reads it. The converter
// is rebuilt only when the bits, rate, input channels or target change, and its output buffer
// only grows, so blocks of one shape allocate nothing after the first.
class AudioChannelConverter {
 public:
  explicit AudioChannelConverter(int32_t targetChannels = 2);
  ~AudioChannelConverter();
  AudioChannelConverter(const AudioChannelConverter&) = delete;
  AudioChannelConverter& operator=(const AudioChannelConverter&) = delete;

  void SetTargetChannels(int32_t channels) { target_.store(channels, std::memory_order_relaxed); }
  int32_t TargetChannels() const { return target_.load(std::memory_order_relaxed); }

  // The samples to send: `samples` itself or this converter's buffer, which stays valid until
  // the next call. `outChannels` gets their channel count.
  const void* Convert(const void* samples, int32_t bitsPerSample, int32_t sampleRate,
                      int32_t channels, int32_t frames, int32_t* outChannels);

 private:
  struct Shape {
    int32_t bits = 0;
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t target = 0;
    friend bool operator==(const Shape&, const Shape&) = default;
  };

  struct Library;

  bool Setup(const Shape& shape);
  void Free();

  std::atomic<int32_t> target_;
  std::unique_ptr<Library> library_;  // loaded by the first set-up
  SwrContext* context_ = nullptr;     // set up for `shape_`
  Shape shape_;
  std::vector<uint8_t> buffer_;
};

// The downmixer of the desktop audio bridge: the same object by its role.
using AudioChannelDownmixer = AudioChannelConverter;

}  // namespace zarn
