/*
 * Converts a block in up to three stages: Convert filters out what needs no work, Setup builds a
 * resampler context for the block's shape, and the library call writes into buffer_. A failure at
 * any stage returns the caller's pointer with the original channel count. The context is kept
 * together with the shape it was built for, and the loaded library outlives each context.
 */
#include "zarn/protocol/rtc/peer/AudioChannelConverter.h"
#include "win32/Loader.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace zarn {
namespace {

// The leading u"" makes the whole joined literal UTF-16. The major version comes from the headers,
// so the DLL matches the prototypes used below: major 4 gives "swresample-4.dll".
#define ZARN_MODULE_NAME(name, major) u"" #name "-" AV_STRINGIFY(major) ".dll"
constexpr win32::WCHAR kSwresample[] = ZARN_MODULE_NAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR);
constexpr win32::WCHAR kAvutil[] = ZARN_MODULE_NAME(avutil, LIBAVUTIL_VERSION_MAJOR);
#undef ZARN_MODULE_NAME

}  // namespace

// The resampling library's functions, taken from the system directory only.
struct AudioChannelConverter::Library {
  win32::HMODULE swresample = nullptr;
  win32::HMODULE avutil = nullptr;
  // decltype takes just the type from the header, so the program needs no import of these
  // functions.
  decltype(&::swr_alloc_set_opts2) allocSetOpts = nullptr;
  decltype(&::swr_init) init = nullptr;
  decltype(&::swr_convert) convert = nullptr;
  decltype(&::swr_free) free = nullptr;
  decltype(&::av_channel_layout_default) layoutDefault = nullptr;
  decltype(&::av_channel_layout_uninit) layoutUninit = nullptr;

  Library() {
    swresample = win32::LoadLibraryExW(kSwresample, nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
    avutil = win32::LoadLibraryExW(kAvutil, nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
    // With either module absent all pointers stay null and Complete reports false.
    if (!swresample || !avutil) return;
    Take(allocSetOpts, swresample, "swr_alloc_set_opts2");
    Take(init, swresample, "swr_init");
    Take(convert, swresample, "swr_convert");
    Take(free, swresample, "swr_free");
    Take(layoutDefault, avutil, "av_channel_layout_default");
    Take(layoutUninit, avutil, "av_channel_layout_uninit");
  }

  ~Library() {
    if (swresample) win32::FreeLibrary(swresample);
    if (avutil) win32::FreeLibrary(avutil);
  }

  bool Complete() const {
    return allocSetOpts && init && convert && free && layoutDefault && layoutUninit;
  }

  template <class F>
  static void Take(F& function, win32::HMODULE module, const char* name) {
    function = reinterpret_cast<F>(win32::GetProcAddress(module, name));
  }
};

AudioChannelConverter::AudioChannelConverter(int32_t targetChannels) : target_(targetChannels) {}

// The body runs before library_ is destroyed, so the context is freed while its DLL is still
// loaded.
AudioChannelConverter::~AudioChannelConverter() { Free(); }

void AudioChannelConverter::Free() {
  // A context exists only after a successful load, so library_ is set here. swr_free also nulls
  // context_, which makes a repeated Free harmless.
  if (context_) library_->free(&context_);
  shape_ = {};
}

bool AudioChannelConverter::Setup(const Shape& shape) {
  Free();
  // Loading is tried once per converter: an incomplete Library is kept, and later blocks fail at
  // the next check without another load.
  if (!library_) library_ = std::make_unique<Library>();
  if (!library_->Complete()) return false;
  const Library& lib = *library_;
  // Convert lets only 16 and 32 bits through, so anything but 16 means 32.
  const AVSampleFormat format = shape.bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
  AVChannelLayout in{};
  AVChannelLayout out{};
  lib.layoutDefault(&in, shape.channels);
  lib.layoutDefault(&out, shape.target);
  SwrContext* context = nullptr;
  const int made =
      lib.allocSetOpts(&context, &out, format, shape.rate, &in, format, shape.rate, 0, nullptr);
  // The context has its own copies of the layouts, so these are released whether or not the
  // allocation worked.
  lib.layoutUninit(&in);
  lib.layoutUninit(&out);
  if (made < 0 || context == nullptr || lib.init(context) < 0) {
    lib.free(&context);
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
  // The channel count is already reported as unchanged for the early returns. A target of zero or
  // less turns conversion off.
  if (channels <= target || target <= 0) return samples;
  if (bitsPerSample != 16 && bitsPerSample != 32) return samples;
  if (samples == nullptr || frames <= 0 || sampleRate <= 0) return samples;

  const Shape shape{bitsPerSample, sampleRate, channels, target};
  if (context_ == nullptr || !(shape == shape_)) {
    if (!Setup(shape)) return samples;
  }
  // 480 stereo frames of 16 bits need 2 * 2 * 480 = 1920 bytes; the casts keep the product out of
  // 32-bit int arithmetic.
  const size_t bytes = size_t(bitsPerSample / 8) * size_t(target) * size_t(frames);
  if (buffer_.size() < bytes) buffer_.resize(bytes);

  // Interleaved formats have a single plane, so the address of one pointer serves as the plane
  // array.
  uint8_t* out = buffer_.data();
  const auto* in = static_cast<const uint8_t*>(samples);
  // Same rate both sides: nothing is held back, every frame comes out at once.
  if (library_->convert(context_, &out, frames, &in, frames) != frames) return samples;
  *outChannels = target;
  return out;
}

}  // namespace zarn
