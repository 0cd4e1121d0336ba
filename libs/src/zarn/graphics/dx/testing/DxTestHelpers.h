#pragma once

// Shared by the tests of this folder: a fresh stand-in, a device from the adapter manager, and
// pixel upload and read-back through the Direct3D calls.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "dx/DxSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/graphics/dx/DXBitmapStorage.h"
#include "zarn/graphics/dx/DirectX.h"

namespace zarn::test {

inline constexpr dx::LUID kSimLuid{0x2b, 0};

class DxTest : public ::testing::Test {
 protected:
  DxTest() {
    owner_ = Logger::Instance()->CreateComponent("dxtest", {});
    DxgiAdapterManager manager(owner_);
    auto entry = manager.GetAdapterDevice(kSimLuid);
    EXPECT_TRUE(entry);
    if (entry) {
      device_ = entry->device;
      context_ = entry->context;
    }
  }

  // Every object the test made has been freed: nothing holds a device or a texture in a cycle.
  ~DxTest() override {
    context_.Reset();
    device_.Reset();
    EXPECT_EQ(dx::sim::LiveObjects(), 0);
  }

  dx::ID3D11Device1* device() { return device_.Get(); }

  // A storage on the test's device with the given flags.
  std::shared_ptr<DXBitmapStorage> Make(PixelFormat format, int32_t width, int32_t height,
                                        dx::UINT bind = dx::D3D11_BIND_SHADER_RESOURCE,
                                        dx::UINT misc = 0, bool separatePlanes = false,
                                        dx::ID3D11Device* on = nullptr) {
    return DXBitmapStorage::Create(format, width, height, on ? on : device_.Get(),
                                   dx::D3D11_USAGE_DEFAULT, 0, bind, misc, separatePlanes);
  }

  // Writes the texture's memory through a staging texture: `fill` gets the mapped bytes and
  // the row pitch.
  void Upload(dx::ID3D11Texture2D* texture, const std::function<void(uint8_t*, uint32_t)>& fill) {
    dx::D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    desc.Usage = dx::D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = dx::D3D11_CPU_ACCESS_WRITE;
    desc.MiscFlags = 0;
    dx::ComPtr<dx::ID3D11Device> owner;
    texture->GetDevice(owner.GetAddressOf());
    dx::ComPtr<dx::ID3D11DeviceContext> context;
    owner->GetImmediateContext(context.GetAddressOf());
    dx::ComPtr<dx::ID3D11Texture2D> staging;
    ASSERT_EQ(owner->CreateTexture2D(&desc, nullptr, staging.GetAddressOf()), win32::S_OK);
    dx::D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(context->Map(staging.Get(), 0, dx::D3D11_MAP_WRITE, 0, &mapped), win32::S_OK);
    fill(static_cast<uint8_t*>(mapped.pData), mapped.RowPitch);
    context->Unmap(staging.Get(), 0);
    context->CopyResource(texture, staging.Get());
  }

  // Fills a B8G8R8A8 storage pixel by pixel: `pixel(x, y)` gives blue, green, red, alpha.
  void FillBgra(const DXBitmapStorage& storage, const std::function<uint32_t(int, int)>& pixel) {
    const Size size = storage.GetSize();
    Upload(storage.GetTextures()[0].Get(), [&](uint8_t* data, uint32_t pitch) {
      for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
          const uint32_t v = pixel(x, y);
          std::memcpy(data + static_cast<size_t>(y) * pitch + 4 * x, &v, 4);
        }
    });
  }

  // The pixel at (x, y) of a B8G8R8A8 storage, through its CPU copy.
  static uint32_t BgraAt(DXBitmapStorage& storage, int x, int y) {
    auto copy = storage.CopyToCPUStorage();
    const ARGB8Access* access = copy ? copy->GetARGB8Access() : nullptr;
    if (!access) return 0xdeadbeef;
    uint32_t v;
    std::memcpy(&v, access->Data() + y * access->Stride() + 4 * x, 4);
    copy->Unmap();
    return v;
  }

  win32::sim::ScopedSimRoot root_;
  ScopedLogCapture log_;
  LogComponentPtr owner_;
  dx::ComPtr<dx::ID3D11Device1> device_;
  dx::ComPtr<dx::ID3D11DeviceContext> context_;
};

}  // namespace zarn::test
