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
constexpr HRESULT DXGI_ERROR_MORE_DATA = static_cast<HRESULT>(0x887A0003);
constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001);
constexpr HRESULT DXGI_ERROR_ACCESS_LOST = static_cast<HRESULT>(0x887A0026);
constexpr HRESULT DXGI_ERROR_WAIT_TIMEOUT = static_cast<HRESULT>(0x887A0027);
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004);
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
enum DXGI_MODE_ROTATION : uint32_t {
  DXGI_MODE_ROTATION_UNSPECIFIED = 0,
  DXGI_MODE_ROTATION_IDENTITY = 1,
  DXGI_MODE_ROTATION_ROTATE90 = 2,
  DXGI_MODE_ROTATION_ROTATE180 = 3,
  DXGI_MODE_ROTATION_ROTATE270 = 4,
};
struct DXGI_RATIONAL {
  UINT Numerator;
  UINT Denominator;
};
struct DXGI_MODE_DESC {
  UINT Width;
  UINT Height;
  DXGI_RATIONAL RefreshRate;
  DXGI_FORMAT Format;
  UINT ScanlineOrdering;
  UINT Scaling;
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

// Duplication of one output's desktop image.
struct DXGI_OUTDUPL_DESC {
  DXGI_MODE_DESC ModeDesc;  // the desktop image's size, as the duplicated texture has it
  DXGI_MODE_ROTATION Rotation;
  BOOL DesktopImageInSystemMemory;
};
struct DXGI_OUTDUPL_POINTER_POSITION {
  win32::POINT Position;
  BOOL Visible;
};
struct DXGI_OUTDUPL_FRAME_INFO {
  win32::LARGE_INTEGER LastPresentTime;  // zero when only the pointer changed
  win32::LARGE_INTEGER LastMouseUpdateTime;
  UINT AccumulatedFrames;
  BOOL RectsCoalesced;
  BOOL ProtectedContentMaskedOut;
  DXGI_OUTDUPL_POINTER_POSITION PointerPosition;
  UINT TotalMetadataBufferSize;  // bytes of the frame's dirty RECTs
  UINT PointerShapeBufferSize;
};

struct IDXGIResource;

struct IDXGIOutputDuplication : IUnknown {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 12}};
  virtual void GetDesc(DXGI_OUTDUPL_DESC* desc) = 0;
  // The next desktop image after the one released last: the first call answers the current
  // image, later calls wait up to `timeoutMs` for a paint (DXGI_ERROR_WAIT_TIMEOUT), and
  // DXGI_ERROR_ACCESS_LOST once the mode or the input desktop changed. The previous frame must
  // have been released (DXGI_ERROR_INVALID_CALL).
  virtual HRESULT AcquireNextFrame(UINT timeoutMs, DXGI_OUTDUPL_FRAME_INFO* info,
                                   IDXGIResource** resource) = 0;
  // DXGI_ERROR_MORE_DATA with the size needed when `size` is too small.
  virtual HRESULT GetFrameDirtyRects(UINT size, win32::RECT* rects, UINT* required) = 0;
  virtual HRESULT ReleaseFrame() = 0;
};

struct IDXGIAdapter : IUnknown {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 2}};
  virtual HRESULT EnumOutputs(UINT index, IDXGIOutput** output) = 0;
  // A removed adapter answers vendor 0.
  virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
};
// The duplicating calls take the Direct3D 11 device the frames' textures are made on.
struct IDXGIOutput1 : IDXGIOutput {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 10}};
  // 8-bit images (B8G8R8A8_UNORM) of every desktop, HDR ones included.
  virtual HRESULT DuplicateOutput(IUnknown* device, IDXGIOutputDuplication** duplication) = 0;
};
struct IDXGIOutput5 : IDXGIOutput1 {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 11}};
  // Images in the first listed format the desktop has: HDR desktops give
  // R16G16B16A16_FLOAT when it is listed. E_INVALIDARG without B8G8R8A8_UNORM in the list.
  virtual HRESULT DuplicateOutput1(IUnknown* device, UINT flags, UINT formatCount,
                                   const DXGI_FORMAT* formats,
                                   IDXGIOutputDuplication** duplication) = 0;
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

// The adapter of a known LUID (DXGI_ERROR_NOT_FOUND when no present adapter has it).
struct IDXGIFactory4 : IDXGIFactory1 {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 13}};
  virtual HRESULT EnumAdapterByLuid(LUID luid, const IID& iid, void** adapter) = 0;
};
struct IDXGIFactory5 : IDXGIFactory4 {
  static constexpr IID kIid = {0x7a6e0001, 0xd0, 0x1, {0xd, 0x1, 0, 0, 0, 0, 0, 14}};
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
constexpr UINT DXGI_CREATE_FACTORY_DEBUG = 0x1;
// Flags 0 or DXGI_CREATE_FACTORY_DEBUG; others answer E_INVALIDARG.
HRESULT CreateDXGIFactory2(UINT flags, const IID& iid, void** factory);

}  // namespace dx
