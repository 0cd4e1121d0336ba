/*
 * Builds the Direct3D 11 objects for one adapter LUID. The constructor only stores the LUID; Init
 * then makes a factory, asks it for that adapter and creates a device with its context there. Each
 * step needs the object from the step before, so the first failure is logged and returned at once.
 */
#include "zarn/drivers/win/virtualdisplay/Driver/Direct3DDevice.h"

#include "zarn/drivers/win/virtualdisplay/Driver/Logger.h"

Direct3DDevice::Direct3DDevice(win32::LUID adapterLuid) : AdapterLuid(adapterLuid) {}

win32::HRESULT Direct3DDevice::Init() {
  constexpr const char* kFunction = "Direct3DDevice::Init";
  win32::HRESULT hr = dx::CreateDXGIFactory2(
      0, dx::IDXGIFactory5::kIid, reinterpret_cast<void**>(DxgiFactory.ReleaseAndGetAddressOf()));
  if (dx::FAILED(hr)) {
    ZVD_ERROR(kFunction, "Could not create DXGI factory {}", hr);
    return hr;
  }
  hr = DxgiFactory->EnumAdapterByLuid(AdapterLuid, dx::IDXGIAdapter1::kIid,
                                      reinterpret_cast<void**>(Adapter.ReleaseAndGetAddressOf()));
  if (dx::FAILED(hr)) {
    ZVD_ERROR(kFunction, "Could not find adapter {}", hr);
    return hr;
  }
  // An adapter passed in explicitly must go with the UNKNOWN driver type; HARDWARE beside it fails
  // with E_INVALIDARG.
  hr = dx::D3D11CreateDevice(Adapter.Get(), dx::D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                             dx::D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                             dx::D3D11_SDK_VERSION, Device.ReleaseAndGetAddressOf(), nullptr,
                             DeviceContext.ReleaseAndGetAddressOf());
  if (dx::FAILED(hr)) {
    ZVD_ERROR(kFunction, "Could not create D3D device {}", hr);
    return hr;
  }
  ZVD_TRACE(kFunction, "Done initializing D3D device");
  return win32::S_OK;
}
