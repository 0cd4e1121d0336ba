// Texture frames read by the CPU and opened on a second device.
//
// A 1080p B8G8R8A8 texture frame copied for the CPU through its warm staging cache, with a read
// of every row, beside one memcpy of the frame's bytes (target: within 2x). After warm-up no
// texture is made: the device's texture creations are counted and one during the measured loop
// fails the run. Opening a 4K frame on another device beside opening a 1080p one (target:
// within 1.1x): no pixel moves.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "BenchRatio.h"
#include "win32/SimCore.h"
#include "zarn/graphics/dx/DXBitmapStorage.h"
#include "zarn/graphics/dx/DirectX.h"

namespace {

constexpr dx::LUID kLuid{0x2b, 0};

std::optional<zarn::DxgiAdapterManager::AdapterDevice> Device() {
  zarn::DxgiAdapterManager manager(zarn::Logger::Instance()->CreateComponent("bench", {}));
  return manager.GetAdapterDevice(kLuid);
}

void BM_CopyToCPUStorage1080p(benchmark::State& state) {
  auto device = Device();
  auto storage = zarn::DXBitmapStorage::Create(zarn::PixelFormat::BGRA, 1920, 1080,
                                               device->device.Get(), dx::D3D11_USAGE_DEFAULT, 0,
                                               dx::D3D11_BIND_SHADER_RESOURCE, 0, false);
  storage->CopyToCPUStorage();  // warm-up: the staging copy joins the cache
  win32::sim::ClearCalls();
  uint64_t sum = 0;
  for (auto _ : state) {
    auto copy = storage->CopyToCPUStorage();
    const zarn::ARGB8Access* access = copy->GetARGB8Access();
    for (int y = 0; y < 1080; ++y) {
      uint64_t first;
      std::memcpy(&first, access->Data() + y * access->Stride(), sizeof first);
      sum += first;
    }
    copy->Unmap();
  }
  benchmark::DoNotOptimize(sum);
  const auto made = win32::sim::Calls("ID3D11Device::CreateTexture2D").size();
  state.counters["textures_made"] = double(made);
  if (made != 0) state.SkipWithError("textures were made after warm-up");
  state.SetBytesProcessed(state.iterations() * int64_t{1920} * 1080 * 4);
}
BENCHMARK(BM_CopyToCPUStorage1080p);

void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<uint8_t> from(size_t{1920} * 1080 * 4, 1), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(from.size()));
}
BENCHMARK(BM_Memcpy1080p);

void BM_OpenOnDevice(benchmark::State& state) {
  auto first = Device();
  auto second = Device();
  const auto width = static_cast<int32_t>(state.range(0));
  const int32_t height = width * 9 / 16;
  auto storage = zarn::DXBitmapStorage::Create(
      zarn::PixelFormat::BGRA, width, height, first->device.Get(), dx::D3D11_USAGE_DEFAULT, 0,
      dx::D3D11_BIND_SHADER_RESOURCE, dx::D3D11_RESOURCE_MISC_SHARED_NTHANDLE, false);
  for (auto _ : state) {
    auto opened = zarn::DXBitmapStorage::OpenOnDevice(storage, second->device.Get());
    benchmark::DoNotOptimize(opened.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenOnDevice)->Arg(1920)->Arg(3840);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_CopyToCPUStorage1080p", "BM_Memcpy1080p", "time", 2.0},
       {"BM_OpenOnDevice/3840", "BM_OpenOnDevice/1920", "time", 1.1}},
      {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
       "--benchmark_min_time=0.2"});
}
