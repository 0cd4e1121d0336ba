// The hardware encoders' input and the NVIDIA path, on the GPU runtime stand-in.
//
// A 1080p B8G8R8A8 screen on the encoder's device passed through the hardware compositor,
// beside one memcpy of its bytes (target: under 5 %, as the passthrough moves no pixel). A 1080p
// frame through the NVIDIA encoder's whole path (composition into a pooled texture, cached
// registration, map, encode, lock, copy) beside the stand-in's codec encoding the same composed
// pictures directly, with the settings the path's session gave it (target: within 1.1x). The
// screens are handed over as the desktop duplication hands them: shared textures of the capture's
// own device on the encoder's adapter, opened on the encoder's device, with no copy through system
// memory. Each path also shows its allocations, textures made and key frames per run. The same
// frame through the AMD encoder's path (composition, surface over the texture, submit, output poll,
// copy) beside the same reference. The same for the Intel path (composition, import, VPP to NV12,
// encode into the growing bitstream, copy out), and at 4K: after the first key frame of a noisy
// desktop the Intel encoder's bitstream buffer is never reallocated ("bitstream_growths" 0), with
// the path's allocations per frame beside the direct codec's.
//
// The encoders meter their output on the monotonic clock and drop frames that come faster than
// their frame rate or over their bitrate; frames fed as fast as they encode would be dropped and
// flatter a path. The clock is therefore a manual one that moves a frame's time (60 fps) per
// frame, the unit of work is a frame that came out encoded, and each path prints its drops and
// its bytes per frame beside the direct codec's (target: within 1.1x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "AllocationCount.h"
#include "BenchRatio.h"
#include "dx/DxSim.h"
#include "gpu/GpuSim.h"
#include "gpu/internal/CodecCore.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/graphics/dx/DirectX.h"
#include "zarn/protocol/rtc/encoder/HwEncoderCompositor.h"
#include "zarn/protocol/rtc/encoder/RtcAMDEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcIntelEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcNVEncoder.h"
#include "zarn/protocol/rtc/encoder/testing/GpuDesktop.h"

namespace {

constexpr dx::LUID kLuid{0x2b, 0};
constexpr int kWidth = 1920, kHeight = 1080;
constexpr uint64_t kFrameUs = 1'000'000 / 60;

zarn::LogComponentPtr Log() { return zarn::Logger::Instance()->CreateComponent("bench", {}); }

dx::ComPtr<dx::ID3D11Device1> Device() {
  zarn::DxgiAdapterManager manager(Log());
  return manager.GetAdapterDevice(kLuid)->device;
}

// Frame `n` of a desktop: a light page with a block that moves.
std::vector<uint8_t> Desktop(int n) {
  std::vector<uint8_t> p(size_t{kWidth} * kHeight * 4, 0xe0);
  for (int y = 200; y < 300; ++y)
    std::memset(&p[(size_t(y) * kWidth + (n * 16) % 1600) * 4], 0x20, 200 * 4);
  return p;
}

void BM_Passthrough1080p(benchmark::State& state) {
  auto device = Device();
  zarn::HwEncoderCompositor compositor(Log());
  compositor.Init(device.Get(), nullptr);
  zarn::test::GpuDesktop desktop;
  desktop.Put("0", {kWidth, kHeight},
              zarn::test::BgraTexture(device.Get(), kWidth, kHeight, Desktop(0)));
  auto storage = desktop.Storage({kWidth, kHeight});
  for (auto _ : state) {
    std::optional<zarn::HwEncoderCompositor::ComposedFrame> out;
    zarn::CaptureTimingRecord stats;
    bool passthrough = false;
    compositor.Compose(out, storage, stats, passthrough);
    if (!passthrough) state.SkipWithError("not passed through");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 4);
}
BENCHMARK(BM_Passthrough1080p);

void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<uint8_t> from = Desktop(0), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 4);
}
BENCHMARK(BM_Memcpy1080p);

constexpr int kFrames = 8;

// What one timed loop costs per frame beyond time: heap allocations of the encoding thread and
// textures made on any device of the stand-in.
class PerFrameCounts {
 public:
  PerFrameCounts() : allocations_(zarn::bench::ThreadAllocations()) { win32::sim::ClearCalls(); }
  void Report(benchmark::State& state) const {
    const double frames = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["allocs_per_frame"] =
        double(zarn::bench::ThreadAllocations() - allocations_) / frames;
    state.counters["textures_per_frame"] =
        double(win32::sim::Calls("ID3D11Device::CreateTexture2D").size()) / frames;
  }

 private:
  int64_t allocations_;
};

// The frames an encoder put out during the timed loop (its caller moves a manual clock, made
// before the encoder, by a frame's time per frame fed). The unit of work is a frame that came out
// encoded.
struct EncodedCounts {
  explicit EncodedCounts(zarn::RtcVideoEncoderInterface& encoder)
      : connection(encoder.OnEncodedFrame.connect([this](const auto& frame) {
          ++frames;
          bytes += int64_t(frame.data.size());
          keyFrames += frame.keyFrame ? 1 : 0;
        })) {}
  void Restart() { frames = bytes = keyFrames = 0; }
  void Report(benchmark::State& state) const {
    state.counters["dropped"] = double(int64_t(state.iterations()) - frames);
    state.counters["bytes_per_frame"] = double(bytes) / double(std::max<int64_t>(frames, 1));
    state.counters["key_frames"] = double(keyFrames);
    state.SetItemsProcessed(frames);
  }

  int64_t frames = 0, bytes = 0, keyFrames = 0;
  signals::connection connection;
};

// The direct codec's bytes per frame of the timed loop, beside the paths'.
struct CodecBytes {
  void Add(const gpu::detail::EncodedPicture& out) { bytes += int64_t(out.bytes.size()); }
  void Report(benchmark::State& state) const {
    state.counters["bytes_per_frame"] =
        double(bytes) / double(std::max<int64_t>(state.iterations(), 1));
  }
  int64_t bytes = 0;
};

// A screen as the desktop duplication hands it over: a shared texture of the capture's own
// device, which is on the encoder's adapter but is not the encoder's device.
std::shared_ptr<zarn::DXBitmapStorage> CapturedScreen(dx::ID3D11Device* captureDevice, int width,
                                                      int height,
                                                      const std::vector<uint8_t>& bgra) {
  return zarn::test::BgraTexture(captureDevice, width, height, bgra,
                                 dx::D3D11_RESOURCE_MISC_SHARED);
}

std::vector<std::vector<uint8_t>> HalfDesktops() {
  std::vector<std::vector<uint8_t>> pictures;
  for (int n = 0; n < kFrames; ++n) {
    // The left half of the desktop frame.
    const auto full = Desktop(n);
    std::vector<uint8_t> half(size_t{kWidth / 2} * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(&half[size_t(y) * kWidth / 2 * 4], &full[size_t(y) * kWidth * 4], kWidth / 2 * 4);
    pictures.push_back(std::move(half));
  }
  return pictures;
}

// Whole desktops as the paths compose them: each of `lefts` (half-width screens) beside the first
// of them on the right.
std::vector<std::vector<uint8_t>> ComposedDesktops(const std::vector<std::vector<uint8_t>>& lefts,
                                                   int width, int height) {
  std::vector<std::vector<uint8_t>> pictures;
  const size_t half = size_t(width / 2) * 4;
  for (const auto& left : lefts) {
    std::vector<uint8_t> p(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
      std::memcpy(&p[size_t(y) * size_t(width) * 4], &left[size_t(y) * half], half);
      std::memcpy(&p[size_t(y) * size_t(width) * 4 + half], &lefts[0][size_t(y) * half], half);
    }
    pictures.push_back(std::move(p));
  }
  return pictures;
}

// A 1080p desktop of two screens captured on `device` through a hardware encoder's whole path:
// opened on the encoder's device and composed into its pooled texture every frame.
void EncodePath(benchmark::State& state, zarn::test::ManualClock& clock, dx::ID3D11Device* device,
                zarn::RtcVideoEncoderInterface& encoder) {
  const auto halves = HalfDesktops();
  std::vector<std::shared_ptr<zarn::DXBitmapStorage>> screens;
  for (int n = 0; n < kFrames; ++n)
    screens.push_back(CapturedScreen(device, kWidth / 2, kHeight, halves[size_t(n)]));
  auto right = CapturedScreen(device, kWidth / 2, kHeight, halves[0]);
  ZRTC_VideoEncoderInitInfo info{};
  info.startBitrateKbps = 8000;
  encoder.InitEncode(info);
  encoder.SetMaxFPS(60);
  zarn::test::GpuDesktop desktop;
  EncodedCounts encoded(encoder);
  int n = 0;
  const auto encode = [&] {
    desktop.Put("0", {kWidth, kHeight}, screens[n++ % kFrames], {0, 0}, {{0, 0, 16, 16}});
    desktop.Put("1", {kWidth, kHeight}, right, {kWidth / 2, 0});
    zarn::RtcVideoEncoderInterface::RtcEncodeInfo request;
    request.bitmap = desktop.Frame({kWidth, kHeight});
    request.keyFrameRequested = false;
    return encoder.Encode(request) == ZRTC_OK;
  };
  encode();  // warm-up: the session opens and the key frame is made
  encoded.Restart();
  const PerFrameCounts counts;
  for (auto _ : state) {
    if (!encode()) state.SkipWithError("encode failed");
    clock.AdvanceUs(kFrameUs);
  }
  counts.Report(state);
  encoded.Report(state);
}

// What the last NVENC and AMF sessions gave the codec: the direct codec encodes with the same.
std::optional<gpu::detail::CodecSettings> gNvencSettings, gAmfSettings;

std::optional<gpu::detail::CodecSettings> LastSessionSettings() {
  const auto sessions = gpu::sim::Sessions();
  if (sessions.empty()) return std::nullopt;
  return sessions.back().settings;
}

void BM_NvencPath1080p(benchmark::State& state) {
  zarn::test::ManualClock clock;
  gpu::sim::InstallNvenc();
  auto device = Device();
  zarn::RtcNVEncoder encoder(Log(), zarn::VideoCodec::H264);
  EncodePath(state, clock, device.Get(), encoder);
  gNvencSettings = LastSessionSettings();
}
BENCHMARK(BM_NvencPath1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AmfPath1080p(benchmark::State& state) {
  zarn::test::ManualClock clock;
  constexpr dx::LUID kAmdLuid{0x3c, 0};
  dx::sim::SetAdapters({{kLuid, 0x10de, u"Sim GPU", {}}, {kAmdLuid, 0x1002, u"Sim AMD GPU", {}}});
  gpu::sim::InstallAmf();
  zarn::DxgiAdapterManager manager(Log());
  auto device = manager.GetAdapterDevice(kAmdLuid)->device;
  auto encoder = zarn::RtcAMDEncoderFactory(Log()).Create("amd.enc.1");
  EncodePath(state, clock, device.Get(), *encoder);
  gAmfSettings = LastSessionSettings();
}
BENCHMARK(BM_AmfPath1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 0: with the settings the NVENC path's session gave its codec; 1: the AMF path's (the
// paths run first; alone, the settings they start with).
void BM_CodecDirect1080p(benchmark::State& state) {
  gpu::detail::CodecSettings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.bitrate = 8000 * 1024;
  settings.frameRate = 60;
  settings.minQp = 34;
  if (const auto& given = state.range(0) == 0 ? gNvencSettings : gAmfSettings) settings = *given;
  state.counters["min_qp"] = settings.minQp;
  state.counters["bitrate"] = settings.bitrate;
  std::string error;
  auto core = gpu::detail::CodecCore::Create(settings, &error);
  const auto pictures = ComposedDesktops(HalfDesktops(), kWidth, kHeight);
  gpu::detail::EncodedPicture out;
  int n = 0;
  core->Encode(pictures[n++].data(), kWidth * 4, true, &out);  // warm-up: the key frame
  const PerFrameCounts counts;
  CodecBytes bytes;
  for (auto _ : state) {
    if (!core->Encode(pictures[n++ % kFrames].data(), kWidth * 4, false, &out))
      state.SkipWithError("encode failed");
    bytes.Add(out);
  }
  counts.Report(state);
  bytes.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodecDirect1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr dx::LUID kIntelLuid{0x3c, 0};

dx::ComPtr<dx::ID3D11Device1> IntelDevice() {
  zarn::DxgiAdapterManager manager(Log());
  return manager.GetAdapterDevice(kIntelLuid)->device;
}

// The Intel encoder on two screens of `width` x `height` composed every frame; `pictures` gives
// the left screen's frames.
struct IntelPath {
  IntelPath(int width, int height, const std::vector<std::vector<uint8_t>>& pictures,
            int32_t startKbps)
      : extent{width, height} {
    dx::sim::SetAdapters(
        {{kLuid, 0x10de, u"Sim GPU", {}}, {kIntelLuid, 0x8086, u"Sim Intel GPU", {}}});
    gpu::sim::InstallVpl();
    auto device = IntelDevice();
    for (const auto& p : pictures)
      screens.push_back(CapturedScreen(device.Get(), width / 2, height, p));
    right = CapturedScreen(device.Get(), width / 2, height, pictures[0]);
    zarn::RtcIntelEncoderFactory factory(Log());
    encoder = factory.Create("intel.enc.1");
    ZRTC_VideoEncoderInitInfo info{};
    info.startBitrateKbps = startKbps;
    encoder->InitEncode(info);
    encoded = std::make_unique<EncodedCounts>(*encoder);
  }
  bool Encode() {
    desktop.Put("0", extent, screens[n++ % screens.size()], {0, 0}, {{0, 0, 16, 16}});
    desktop.Put("1", extent, right, {extent.width / 2, 0});
    zarn::RtcVideoEncoderInterface::RtcEncodeInfo request;
    request.bitmap = desktop.Frame(extent);
    request.keyFrameRequested = false;  // as the reference: one key frame, then P pictures
    const bool ok = encoder->Encode(request) == ZRTC_OK;
    clock.AdvanceUs(kFrameUs);
    return ok;
  }

  zarn::test::ManualClock clock;  // first: the encoder is made on it
  zarn::Size extent;
  std::vector<std::shared_ptr<zarn::DXBitmapStorage>> screens;
  std::shared_ptr<zarn::DXBitmapStorage> right;
  std::unique_ptr<zarn::RtcVideoEncoderInterface> encoder;
  zarn::test::GpuDesktop desktop;
  size_t n = 0;
  std::unique_ptr<EncodedCounts> encoded;
};

void BM_IntelPath1080p(benchmark::State& state) {
  IntelPath path(kWidth, kHeight, HalfDesktops(), 8000);
  path.Encode();  // warm-up: the session opens and the key frame is made
  path.encoded->Restart();
  const PerFrameCounts counts;
  for (auto _ : state)
    if (!path.Encode()) state.SkipWithError("encode failed");
  counts.Report(state);
  path.encoded->Report(state);
}
BENCHMARK(BM_IntelPath1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Intel session's codec on the pictures the Intel path composes (no quantizer floor, as
// the session sets none), encoded directly.
void BM_CodecDirectIntel1080p(benchmark::State& state) {
  gpu::detail::CodecSettings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.bitrate = 8000 * 1024 / 1000 * 1000;
  settings.frameRate = 60;
  settings.colour.present = true;
  std::string error;
  auto core = gpu::detail::CodecCore::Create(settings, &error);
  const auto pictures = ComposedDesktops(HalfDesktops(), kWidth, kHeight);
  gpu::detail::EncodedPicture out;
  int n = 0;
  core->Encode(pictures[n++].data(), kWidth * 4, true, &out);  // warm-up: the key frame
  CodecBytes bytes;
  for (auto _ : state) {
    if (!core->Encode(pictures[n++ % kFrames].data(), kWidth * 4, false, &out))
      state.SkipWithError("encode failed");
    bytes.Add(out);
  }
  bytes.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodecDirectIntel1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int k4kWidth = 3840, k4kHeight = 2160;

// Noise: a key frame far above the bitstream's first 1 MiB.
std::vector<std::vector<uint8_t>> NoisyHalves4k() {
  std::vector<std::vector<uint8_t>> pictures;
  uint32_t seed = 12345;
  for (int n = 0; n < 2; ++n) {
    std::vector<uint8_t> p(size_t{k4kWidth / 2} * k4kHeight * 4);
    for (auto& b : p) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(seed >> 24);
    }
    pictures.push_back(std::move(p));
  }
  return pictures;
}

void BM_IntelPath4kAfterKeyFrame(benchmark::State& state) {
  IntelPath path(k4kWidth, k4kHeight, NoisyHalves4k(), 60000);
  path.Encode();  // the first key frame grows the buffer
  path.encoded->Restart();
  // The runtime sees every new buffer the encoder hands it.
  const auto growths = [] { return int64_t{gpu::sim::VplSessions().back().bitstreamChanges}; };
  const int64_t grownForKey = growths();
  const int64_t before = zarn::bench::ThreadAllocations();
  for (auto _ : state)
    if (!path.Encode()) state.SkipWithError("encode failed");
  state.counters["allocs_per_frame"] =
      double(zarn::bench::ThreadAllocations() - before) / double(state.iterations());
  state.counters["key_frame_growths"] = double(grownForKey);
  state.counters["bitstream_growths"] = double(growths() - grownForKey);
  if (growths() != grownForKey) state.SkipWithError("the bitstream buffer was reallocated");
  path.encoded->Report(state);
}
BENCHMARK(BM_IntelPath4kAfterKeyFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_CodecDirect4k(benchmark::State& state) {
  gpu::detail::CodecSettings settings;
  settings.width = k4kWidth;
  settings.height = k4kHeight;
  settings.bitrate = 60'000'000;
  settings.frameRate = 60;
  std::string error;
  auto core = gpu::detail::CodecCore::Create(settings, &error);
  // The pictures the Intel path composes: each noisy left half in turn beside the first.
  const auto pictures = ComposedDesktops(NoisyHalves4k(), k4kWidth, k4kHeight);
  gpu::detail::EncodedPicture out;
  size_t n = 0;
  core->Encode(pictures[n++].data(), k4kWidth * 4, true, &out);
  const int64_t before = zarn::bench::ThreadAllocations();
  CodecBytes bytes;
  for (auto _ : state) {
    if (!core->Encode(pictures[n++ % pictures.size()].data(), k4kWidth * 4, false, &out))
      state.SkipWithError("failed");
    bytes.Add(out);
  }
  state.counters["allocs_per_frame"] =
      double(zarn::bench::ThreadAllocations() - before) / double(state.iterations());
  bytes.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodecDirect4k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_Passthrough1080p", "BM_Memcpy1080p", "time", 0.05},
       {"BM_NvencPath1080p", "BM_CodecDirect1080p/0", "time", 1.1},
       {"BM_AmfPath1080p", "BM_CodecDirect1080p/1", "time", 1.1},
       {"BM_IntelPath1080p", "BM_CodecDirectIntel1080p", "time", 1.1},
       {"BM_IntelPath4kAfterKeyFrame", "BM_CodecDirect4k", "time", 0},
       {"BM_NvencPath1080p", "BM_CodecDirect1080p/0", "bytes_per_frame", 1.1},
       {"BM_AmfPath1080p", "BM_CodecDirect1080p/1", "bytes_per_frame", 1.1},
       {"BM_IntelPath1080p", "BM_CodecDirectIntel1080p", "bytes_per_frame", 1.1},
       {"BM_IntelPath4kAfterKeyFrame", "BM_CodecDirect4k", "bytes_per_frame", 1.1}});
}
