#pragma once

// The DXGI and Direct3D 11 objects of one render adapter, shared between a monitor's
// assignment step and its swap-chain processor.

#include "dx/D3D11.h"
#include "dx/Dxgi.h"

class Direct3DDevice {
 public:
  explicit Direct3DDevice(win32::LUID adapterLuid);

  // Factory, the adapter of the LUID, then a BGRA-capable device on it; S_OK or the failure.
  win32::HRESULT Init();

  win32::LUID AdapterLuid;
  dx::ComPtr<dx::IDXGIFactory5> DxgiFactory;
  dx::ComPtr<dx::IDXGIAdapter1> Adapter;
  dx::ComPtr<dx::ID3D11Device> Device;
  dx::ComPtr<dx::ID3D11DeviceContext> DeviceContext;
};
