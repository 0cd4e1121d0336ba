#pragma once

// DXGI: the factory, adapters with their outputs (an output is a monitor), the DXGI side of a
// device, and shared handles of textures (NT handles are closed with win32::CloseHandle).

#include "dx/Formats.h"
#include "dx/Unknown.h"
#include "win32/Security.h"

namespace dx {

constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002);
constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005);
constexpr HRESULT DXGI_ERROR_SDK_COMPONENT_MISSING = static_cast<HRESULT>(0x887A002D);
constexpr DWORD DXGI_SHARED_RESOURCE_READ = 0x80000000;
constexpr DWORD DXGI_SHARED_RESOURCE_WRITE = 1;

struct DXGI_ADAPTER_DESC {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
};
struct DXGI_ADAPTER_DESC1 : DXGI_ADAPTER_DESC {
  UINT Flags;
};
struct DXGI_OUTPUT_DESC {
  WCHAR DeviceName[32];
  win32::RECT DesktopCoordinates;
  BOOL AttachedToDesktop;
  UINT Rotation;
  HMONITOR Monitor;
};

struct IDXGIOutput : IUnknown {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 1}};
  virtual HRESULT GetDesc(DXGI_OUTPUT_DESC* desc) = 0;
};

struct IDXGIAdapter : IUnknown {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 2}};
  virtual HRESULT EnumOutputs(UINT index, IDXGIOutput** output) = 0;
  // A removed adapter answers vendor 0.
  virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
};
struct IDXGIAdapter1 : IDXGIAdapter {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 3}};
  virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};

struct IDXGIFactory : IUnknown {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 4}};
  // DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) = 0;
};
struct IDXGIFactory1 : IDXGIFactory {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 5}};
  virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
};

struct IDXGIDevice : IUnknown {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 6}};
  virtual HRESULT GetAdapter(IDXGIAdapter** adapter) = 0;
  virtual HRESULT SetGPUThreadPriority(INT priority) = 0;  // -7..7, recorded
};
struct IDXGIDevice1 : IDXGIDevice {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 7}};
  virtual HRESULT SetMaximumFrameLatency(UINT frames) = 0;  // recorded
};

struct IDXGIResource : IUnknown {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 8}};
  // For textures made with D3D11_RESOURCE_MISC_SHARED; E_INVALIDARG otherwise. The handle
  // is not closed.
  virtual HRESULT GetSharedHandle(HANDLE* handle) = 0;
};
struct IDXGIResource1 : IDXGIResource {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 9}};
  // For textures made with D3D11_RESOURCE_MISC_SHARED_NTHANDLE; E_INVALIDARG otherwise.
  virtual HRESULT CreateSharedHandle(const win32::SECURITY_ATTRIBUTES* attributes, DWORD access,
                                     const WCHAR* name, HANDLE* handle) = 0;
};

HRESULT CreateDXGIFactory1(const IID& iid, void** factory);

}  // namespace dx
