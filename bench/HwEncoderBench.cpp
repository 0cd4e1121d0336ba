// The hardware encoders' input and the NVIDIA path, on the GPU runtime stand-in.
//
// A 1080p B8G8R8A8 screen on the encoder's device passed through the hardware compositor,
// beside one memcpy of its bytes (target: under 5 %, as the passthrough moves no pixel). A 1080p
// frame through the NVIDIA encoder's whole path (composition into a pooled texture, cached
// registration, map, encode, lock, copy) beside the stand-in's codec encoding the same pictures
// directly (target: within 1.1x). The same frame through the AMD encoder's path (composition,
// surface over the texture, submit, output poll, copy) beside the same reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "BenchRatio.h"
#include "dx/DxSim.h"
#include "gpu/GpuSim.h"
#include "gpu/internal/CodecCore.h"
#include "win32/SimCore.h"
#include "zarn/graphics/dx/DirectX.h"
#include "zarn/protocol/rtc/encoder/HwEncoderCompositor.h"
#include "zarn/protocol/rtc/encoder/RtcAMDEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcNVEncoder.h"
#include "zarn/protocol/rtc/encoder/testing/GpuDesktop.h"

namespace {

constexpr dx::LUID kLuid{0x2b, 0};
constexpr int kWidth = 1920, kHeight = 1080;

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

// A 1080p desktop of two screens on `device` through a hardware encoder's whole path: composed
// into the encoder's pooled texture every frame.
void EncodePath(benchmark::State& state, dx::ID3D11Device* device,
                zarn::RtcVideoEncoderInterface& encoder) {
  std::vector<std::shared_ptr<zarn::DXBitmapStorage>> screens;
  for (int n = 0; n < kFrames; ++n)
    screens.push_back(zarn::test::BgraTexture(device, kWidth / 2, kHeight, Desktop(n)));
  auto right = zarn::test::BgraTexture(device, kWidth / 2, kHeight, Desktop(0));
  ZRTC_VideoEncoderInitInfo info{};
  info.startBitrateKbps = 8000;
  encoder.InitEncode(info);
  encoder.SetMaxFPS(60);
  zarn::test::GpuDesktop desktop;
  int64_t bytes = 0;
  encoder.OnEncodedFrame.connect([&](const auto& frame) { bytes += int64_t(frame.data.size()); });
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
  for (auto _ : state)
    if (!encode()) state.SkipWithError("encode failed");
  state.counters["bytes"] = double(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_NvencPath1080p(benchmark::State& state) {
  gpu::sim::InstallNvenc();
  auto device = Device();
  zarn::RtcNVEncoder encoder(Log(), zarn::VideoCodec::H264);
  EncodePath(state, device.Get(), encoder);
}
BENCHMARK(BM_NvencPath1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AmfPath1080p(benchmark::State& state) {
  constexpr dx::LUID kAmdLuid{0x3c, 0};
  dx::sim::SetAdapters({{kLuid, 0x10de, u"Sim GPU", {}}, {kAmdLuid, 0x1002, u"Sim AMD GPU", {}}});
  gpu::sim::InstallAmf();
  zarn::DxgiAdapterManager manager(Log());
  auto device = manager.GetAdapterDevice(kAmdLuid)->device;
  auto encoder = zarn::RtcAMDEncoderFactory(Log()).Create("amd.enc.1");
  EncodePath(state, device.Get(), *encoder);
}
BENCHMARK(BM_AmfPath1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodecDirect1080p(benchmark::State& state) {
  gpu::detail::CodecSettings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.bitrate = 8000 * 1024;
  settings.frameRate = 60;
  settings.minQp = 34;
  std::string error;
  auto core = gpu::detail::CodecCore::Create(settings, &error);
  std::vector<std::vector<uint8_t>> pictures;
  for (int n = 0; n < kFrames; ++n) pictures.push_back(Desktop(n));
  gpu::detail::EncodedPicture out;
  int n = 0;
  core->Encode(pictures[n++].data(), kWidth * 4, true, &out);  // warm-up: the key frame
  for (auto _ : state)
    if (!core->Encode(pictures[n++ % kFrames].data(), kWidth * 4, false, &out))
      state.SkipWithError("encode failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodecDirect1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(argc, argv,
                                    {{"BM_Passthrough1080p", "BM_Memcpy1080p", "time", 0.05},
                                     {"BM_NvencPath1080p", "BM_CodecDirect1080p", "time", 1.1},
                                     {"BM_AmfPath1080p", "BM_CodecDirect1080p", "time", 1.1}});
}
