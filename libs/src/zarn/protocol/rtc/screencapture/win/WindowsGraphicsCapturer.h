#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dx/GraphicsCapture.h"
#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/rtc/screencapture/ScreenCapture.h"

namespace zarn {

// One frame of Windows.Graphics.Capture, passed on without a copy: the frame's own texture,
// held (with one of its pool's buffers) for the buffer's life, and the frame's dirty regions.
class WindowsGraphicsCapturerBuffer : public ScreenCapture::ScreenCaptureBuffer {
 public:
  // Throws dx::HResultError when the frame's texture or regions cannot be read.
  WindowsGraphicsCapturerBuffer(dx::ComPtr<dx::wgc::IDirect3D11CaptureFrame> frame,
                                std::string screenId, Size extent, int32_t originX, int32_t originY,
                                TimeVal captureTime);

  Size GetSize() const override { return frame_.GetSize(); }
  Size GetExtent() const override { return extent_; }
  std::string GetScreenId() const override { return screenId_; }
  std::pair<int32_t, int32_t> GetOrigin() const override { return {originX_, originY_}; }
  std::vector<Rect> GetDirtyRects() const override { return dirtyRects_; }
  std::optional<BitmapBuffer> GetFrame() const override { return frame_; }
  TimeVal GetCaptureTime() const override { return captureTime_; }

 private:
  std::string screenId_;
  Size extent_;
  int32_t originX_;
  int32_t originY_;
  TimeVal captureTime_;
  dx::ComPtr<dx::wgc::IDirect3D11CaptureFrame> captureFrame_;
  std::vector<Rect> dirtyRects_;
  BitmapBuffer frame_;
};

// Captures screens through Windows.Graphics.Capture: one free-threaded frame pool and session
// per screen on the device of the monitor's adapter; frames are emitted on `frame` on the
// pools' threads. It has no restart of its own. Start, Stop, GetScreens and SetPackedLayout run
// on the owner's thread, never at the same time.
class WindowsGraphicsCapturer : public ScreenCapture {
 public:
  // Joins the calling thread to the multithreaded apartment; throws dx::HResultError when the
  // thread is in another apartment.
  explicit WindowsGraphicsCapturer(const LogComponentPtr& parent);
  ~WindowsGraphicsCapturer() override;

  bool Start(const std::string& screenId, bool retina, PixelFormat format,
             const colorspace::ColorSpaceInfo& colorSpace) override;
  void Stop() override;
  std::vector<ScreenConfig> GetScreens(bool retina) override;
  bool IsRunning() override { return !framePools_.empty(); }
  void SetMaxFrameRate(float) override {}
  void SetPackedLayout(bool packed) override { packedLayout_ = packed; }

  // The WinRT device over a Direct3D 11 device; null (logged) when it cannot be made.
  static dx::ComPtr<dx::wgc::IDirect3DDevice> CreateWinRTDevice(dx::ID3D11Device* device);
  // Null (logged) for a handle of no monitor; throws when the factory cannot be had.
  static dx::ComPtr<dx::wgc::IGraphicsCaptureItem> CreateCaptureItemForMonitor(
      win32::HMONITOR monitor);
  // Throws when the frame has no texture.
  static dx::ComPtr<dx::ID3D11Texture2D> GetFrameTexture(dx::wgc::IDirect3D11CaptureFrame* frame);
  // The activation factory of a runtime class, asked for `iid`; throws dx::HResultError.
  // Factories that may be used from any apartment are kept for the process.
  static dx::ComPtr<win32::IUnknown> GetActivationFactory(const std::u16string& className,
                                                          const win32::IID& iid);
  static LogComponentPtr GetStaticLogComponent();

  class FrameHandler;

 private:
  struct Registration {
    dx::ComPtr<dx::wgc::IDirect3D11CaptureFramePool> pool;
    dx::wgc::EventRegistrationToken token;
    dx::ComPtr<FrameHandler> handler;
  };
  void Revoke();

  std::vector<dx::ComPtr<dx::wgc::IDirect3D11CaptureFramePool>> framePools_;
  std::vector<dx::ComPtr<dx::wgc::IGraphicsCaptureSession>> sessions_;
  std::vector<Registration> registrations_;
  dx::LUID preferredLuid_{};
  LogComponentPtr log_;
  bool packedLayout_ = true;
};

}  // namespace zarn
