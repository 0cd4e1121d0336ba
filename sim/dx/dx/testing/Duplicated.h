#pragma once

// Tests' access to output duplication: a device of the first adapter with a duplication of one
// of its outputs, and the pixels of an acquired image read back through a staging copy.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dx/D3D11.h"
#include "dx/Dxgi.h"

namespace dx::test {

struct Duplicated {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IDXGIOutputDuplication> duplication;
};

inline Duplicated Duplicate(UINT output) {
  Duplicated d;
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                              D3D11_SDK_VERSION, d.device.GetAddressOf(), nullptr,
                              d.context.GetAddressOf()),
            win32::S_OK);
  ComPtr<IDXGIDevice> dxgi;
  d.device.As(&dxgi);
  ComPtr<IDXGIAdapter> adapter;
  dxgi->GetAdapter(adapter.GetAddressOf());
  ComPtr<IDXGIOutput> out;
  EXPECT_EQ(adapter->EnumOutputs(output, out.GetAddressOf()), win32::S_OK);
  ComPtr<IDXGIOutput1> out1;
  out.As(&out1);
  EXPECT_EQ(out1->DuplicateOutput(d.device.Get(), d.duplication.GetAddressOf()), win32::S_OK);
  return d;
}

// The acquired image's pixels (BGR, the fourth byte dropped) through a staging copy.
inline std::vector<uint32_t> Pixels(Duplicated& d, IDXGIResource* resource) {
  ComPtr<ID3D11Texture2D> texture;
  EXPECT_EQ(resource->QueryInterface(ID3D11Texture2D::kIid,
                                     reinterpret_cast<void**>(texture.GetAddressOf())),
            win32::S_OK);
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ComPtr<ID3D11Texture2D> staging;
  EXPECT_EQ(d.device->CreateTexture2D(&desc, nullptr, staging.GetAddressOf()), win32::S_OK);
  d.context->CopyResource(staging.Get(), texture.Get());
  D3D11_MAPPED_SUBRESOURCE map{};
  EXPECT_EQ(d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &map), win32::S_OK);
  std::vector<uint32_t> out;
  for (UINT y = 0; y < desc.Height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(map.pData) +
                                                        size_t(y) * map.RowPitch);
    for (UINT x = 0; x < desc.Width; ++x) out.push_back(row[x] & 0xFFFFFF);
  }
  d.context->Unmap(staging.Get(), 0);
  return out;
}

}  // namespace dx::test
