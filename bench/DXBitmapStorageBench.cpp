// Texture frames read by the CPU and opened on a second device.
//
// A 1080p B8G8R8A8 texture frame copied for the CPU through its warm staging cache, every row
// then copied out into the caller's memory, beside the same work done straight on the device: a
// copy into one staging texture made up front, its map, the same row copies and its unmap
// (target: within 1.2x). After warm-up no texture is made: the device's texture creations are
// counted and one during the measured loop fails the run. Opening a 4K frame on another device
// beside opening a 1080p one (target: within 1.1x): no pixel moves.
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

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr size_t kRow = size_t{kWidth} * 4;

// Every row of a mapped frame into the caller's packed memory, as a reader of the pixels does.
void CopyRowsOut(const uint8_t* data, size_t stride, std::vector<uint8_t>& out) {
  for (int32_t y = 0; y < kHeight; ++y)
    std::memcpy(out.data() + size_t(y) * kRow, data + size_t(y) * stride, kRow);
  benchmark::DoNotOptimize(out.data());
  benchmark::ClobberMemory();
}

void BM_CopyToCPUStorage1080p(benchmark::State& state) {
  auto device = Device();
  auto storage = zarn::DXBitmapStorage::Create(zarn::PixelFormat::BGRA, kWidth, kHeight,
                                               device->device.Get(), dx::D3D11_USAGE_DEFAULT, 0,
                                               dx::D3D11_BIND_SHADER_RESOURCE, 0, false);
  storage->CopyToCPUStorage();  // warm-up: the staging copy joins the cache
  win32::sim::ClearCalls();
  std::vector<uint8_t> out(kRow * kHeight);
  for (auto _ : state) {
    auto copy = storage->CopyToCPUStorage();
    const zarn::ARGB8Access* access = copy->GetARGB8Access();
    CopyRowsOut(access->Data(), size_t(access->Stride()), out);
    copy->Unmap();
  }
  const auto made = win32::sim::Calls("ID3D11Device::CreateTexture2D").size();
  state.counters["textures_made"] = double(made);
  if (made != 0) state.SkipWithError("textures were made after warm-up");
  state.SetBytesProcessed(state.iterations() * int64_t(out.size()));
}
BENCHMARK(BM_CopyToCPUStorage1080p);

// The same read done by hand on the device: the staging texture is made once, before the loop.
void BM_DeviceStagingRead1080p(benchmark::State& state) {
  auto device = Device();
  dx::D3D11_TEXTURE2D_DESC desc{};
  desc.Width = kWidth;
  desc.Height = kHeight;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = dx::DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = dx::D3D11_USAGE_DEFAULT;
  desc.BindFlags = dx::D3D11_BIND_SHADER_RESOURCE;
  dx::ComPtr<dx::ID3D11Texture2D> texture, staging;
  device->device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf());
  desc.Usage = dx::D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = dx::D3D11_CPU_ACCESS_READ;
  device->device->CreateTexture2D(&desc, nullptr, staging.GetAddressOf());
  if (!texture || !staging) {
    state.SkipWithError("could not make the textures");
    return;
  }
  std::vector<uint8_t> out(kRow * kHeight);
  for (auto _ : state) {
    device->context->CopyResource(staging.Get(), texture.Get());
    dx::D3D11_MAPPED_SUBRESOURCE mapped{};
    device->context->Map(staging.Get(), 0, dx::D3D11_MAP_READ, 0, &mapped);
    CopyRowsOut(static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, out);
    device->context->Unmap(staging.Get(), 0);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(out.size()));
}
BENCHMARK(BM_DeviceStagingRead1080p);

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
      {{"BM_CopyToCPUStorage1080p", "BM_DeviceStagingRead1080p", "time", 1.2},
       {"BM_OpenOnDevice/3840", "BM_OpenOnDevice/1920", "time", 1.1}},
      {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
       "--benchmark_min_time=0.2"});
}
