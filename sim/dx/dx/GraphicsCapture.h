#pragma once

// Windows.Graphics.Capture: capture items of monitors, the WinRT side of a Direct3D 11 device,
// free-threaded frame pools whose FrameArrived handlers run on a stand-in thread of each pool,
// and capture sessions with their optional settings. The runtime classes are reached through
// win32::RoGetActivationFactory by their names. Calls answer HRESULTs at this level; where the
// projection would raise, callers use dx::wgc::Check, which throws dx::HResultError.

#include <stdexcept>
#include <string>
#include <vector>

#include "dx/D3D11.h"

namespace dx {

// A failed runtime call as the projection raises it: the result and the system's text for it.
class HResultError : public std::runtime_error {
 public:
  explicit HResultError(HRESULT code);
  HRESULT code() const { return code_; }
  const std::u16string& message() const { return message_; }

 private:
  HRESULT code_;
  std::u16string message_;
};

namespace wgc {

constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);

inline void Check(HRESULT hr) {
  if (FAILED(hr)) throw HResultError(hr);
}

inline constexpr char16_t kGraphicsCaptureItemClass[] =
    u"Windows.Graphics.Capture.GraphicsCaptureItem";
inline constexpr char16_t kFramePoolClass[] =
    u"Windows.Graphics.Capture.Direct3D11CaptureFramePool";

struct SizeInt32 {
  int32_t Width;
  int32_t Height;
};
struct RectInt32 {
  int32_t X;
  int32_t Y;
  int32_t Width;
  int32_t Height;
};
enum class DirectXPixelFormat : int32_t { B8G8R8A8UIntNormalized = 87 };
struct EventRegistrationToken {
  int64_t value;
};

#define ZARN_WGC_IID(n)                                   \
  {                                                       \
    0x7a6e0003, 0x9c, 0x1, { 0xc, 0xa, 0, 0, 0, 0, 0, n } \
  }

// The WinRT device over a Direct3D 11 device.
struct IDirect3DDevice : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(1);
};
struct IDirect3DSurface : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(2);
};
// On devices and surfaces: the Direct3D object behind them.
struct IDirect3DDxgiInterfaceAccess : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(3);
  virtual HRESULT GetInterface(const IID& iid, void** object) = 0;
};
// Answers an object that offers IDirect3DDevice.
HRESULT CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice* device, IUnknown** inspectable);

struct IGraphicsCaptureItem : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(4);
  virtual HRESULT get_Size(SizeInt32* size) = 0;
};
// The capture item factory's interface: E_INVALIDARG for a handle of no monitor.
struct IGraphicsCaptureItemInterop : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(5);
  virtual HRESULT CreateForMonitor(HMONITOR monitor, const IID& iid, void** item) = 0;
};

struct IDirect3D11CaptureFrame : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(6);
  virtual HRESULT get_Surface(IDirect3DSurface** surface) = 0;
  virtual HRESULT get_ContentSize(SizeInt32* size) = 0;
};
struct IDirect3D11CaptureFrame2 : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(7);
  virtual HRESULT get_DirtyRegions(std::vector<RectInt32>* regions) = 0;
};

struct IDirect3D11CaptureFramePool;
struct IFrameArrivedHandler : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(8);
  virtual HRESULT Invoke(IDirect3D11CaptureFramePool* sender, IUnknown* args) = 0;
};

struct IGraphicsCaptureSession : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(9);
  virtual HRESULT StartCapture() = 0;
};
struct IGraphicsCaptureSession2 : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(10);
  virtual HRESULT put_IsCursorCaptureEnabled(bool enabled) = 0;
};
struct IGraphicsCaptureSession3 : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(11);
  virtual HRESULT put_IsBorderRequired(bool required) = 0;
};
struct IGraphicsCaptureSession5 : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(12);
  virtual HRESULT put_MinUpdateInterval(int64_t ticks) = 0;  // 100 ns units
};
// Sessions and pools: closed, they deliver nothing more.
struct IClosable : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(13);
  virtual HRESULT Close() = 0;
};

// A free-threaded pool: FrameArrived handlers run on the pool's own thread once its session
// started, one call per new frame. At most `buffers` frames are out (queued or held); the pool
// waits while all are.
struct IDirect3D11CaptureFramePool : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(14);
  // S_OK with a null frame when none is queued.
  virtual HRESULT TryGetNextFrame(IDirect3D11CaptureFrame** frame) = 0;
  virtual HRESULT add_FrameArrived(IFrameArrivedHandler* handler,
                                   EventRegistrationToken* token) = 0;
  virtual HRESULT remove_FrameArrived(EventRegistrationToken token) = 0;
  virtual HRESULT CreateCaptureSession(IGraphicsCaptureItem* item,
                                       IGraphicsCaptureSession** session) = 0;
};
// The frame pool factory's interface.
struct IDirect3D11CaptureFramePoolStatics2 : IUnknown {
  static constexpr IID kIid = ZARN_WGC_IID(15);
  virtual HRESULT CreateFreeThreaded(IDirect3DDevice* device, DirectXPixelFormat format,
                                     int32_t buffers, SizeInt32 size,
                                     IDirect3D11CaptureFramePool** pool) = 0;
};

#undef ZARN_WGC_IID

}  // namespace wgc
}  // namespace dx
