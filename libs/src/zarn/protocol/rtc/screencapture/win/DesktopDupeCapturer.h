#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dx/D3D11.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/rtc/screencapture/ScreenCapture.h"

namespace zarn {

class ThreadRunnerStdThread;
class D3D11PixelConverter;
class D3D11RenderTargetConverter;
template <class F>
class PooledStorageFactory;
class DXBitmapFactory;

// The monitor's SDR white level in multiples of 80 nits; 1.0 when it cannot be read.
float GetSdrWhiteLevelForMonitor(win32::HMONITOR monitor);
// Windows 8 or later, and the process's DirectX set-up (run once, by the first caller) found
// both entry points.
bool IsDesktopDuplicationAvailable();

// One desktop image taken by desktop duplication: a pooled 8-bit texture in the orientation the
// desktop is shown, with the changed rectangles of that image.
class DesktopDupeCaptureBuffer : public ScreenCapture::ScreenCaptureBuffer {
 public:
  DesktopDupeCaptureBuffer(LogComponentPtr log, LogComponentPtr perfLog);

  Size GetSize() const override { return size_; }
  Size GetExtent() const override { return extent_; }
  std::string GetScreenId() const override { return screenId_; }
  std::pair<int32_t, int32_t> GetOrigin() const override { return {originX_, originY_}; }
  std::vector<Rect> GetDirtyRects() const override { return dirtyRects_; }
  std::optional<BitmapBuffer> GetFrame() const override { return frame_; }
  TimeVal GetCaptureTime() const override { return captureTime_; }

  // Fills the buffer from one acquired desktop image; false when the image is to be dropped
  // (no output texture, a failed rotation or conversion, HDR on the render-target path), so that
  // no buffer carries a texture that does not hold this image.
  bool Process(dx::ID3D11Texture2D* desktop, D3D11PixelConverter* converter,
               D3D11RenderTargetConverter* rtConverter,
               PooledStorageFactory<DXBitmapFactory>& outputFactory,
               const dx::DXGI_OUTDUPL_DESC& duplicationDesc,
               const dx::DXGI_OUTDUPL_FRAME_INFO& frameInfo,
               dx::IDXGIOutputDuplication* duplication, TimeVal captureTime, Size extent, Rect rect,
               const std::string& screenId);

  std::vector<Rect> ReadDirtyRects(dx::IDXGIOutputDuplication* duplication,
                                   const dx::DXGI_OUTDUPL_DESC& duplicationDesc,
                                   const dx::DXGI_OUTDUPL_FRAME_INFO& frameInfo);

 private:
  LogComponentPtr log_;
  LogComponentPtr perfLog_;
  Size extent_{};
  int32_t originX_ = 0;
  int32_t originY_ = 0;
  std::string screenId_;
  TimeVal captureTime_;
  Size size_{};
  BitmapBuffer frame_;
  std::vector<Rect> dirtyRects_;
};

// The main capturer: one worker thread per screen ("com.tevlo.deskdupeworker", above normal)
// duplicates the screen's output and hands out every new desktop image as a pooled texture,
// rotated to the desktop's orientation and tone-mapped to SDR. A worker that ends without being
// told to (access lost, a failed set-up) reports on `failed` and the capturer restarts itself
// on the runner after 100 ms, or 1 s when the restart before was less than 2 s ago. A screen
// whose set-up keeps failing (no graphics device drives its monitor) logs the failure's lines
// at ERROR the first time only, and at DEBUG on every restart after, until a set-up of that
// screen succeeds.
//
// Start, Stop, GetScreens, SetPackedLayout and the restart run on the runner given to the
// constructor. Buffers are emitted on `frame` on the worker threads.
class DesktopDupeCapturer : public ScreenCapture {
 public:
  DesktopDupeCapturer(const LogComponentPtr& parent, ThreadRunner* runner);
  ~DesktopDupeCapturer() override;

  bool Start(const std::string& screenId, bool retina, PixelFormat format,
             const colorspace::ColorSpaceInfo& colorSpace) override;
  void Stop() override;
  std::vector<ScreenConfig> GetScreens(bool retina) override;
  // Also while the workers have failed and a restart is pending.
  bool IsRunning() override { return !workers_.empty(); }
  // Images come as fast as the desktop changes; the pacing is done downstream.
  void SetMaxFrameRate(float) override {}
  void SetPackedLayout(bool packed) override { packedLayout_ = packed; }

  // The id the last start settled on; empty: every display.
  const std::string& GetScreenId() const { return screenId_; }

  class DuplicationWorker;
  struct WorkerContext;

  // Emitted on the runner each time a worker ended without being told to.
  signals::signal<void()> failed;

 private:
  void ScheduleRestart();
  // Whether the last set-up of the screen failed; called from the worker threads.
  bool SetUpFailing(const std::string& screenId);
  void NoteSetUp(const std::string& screenId, bool succeeded);

  LogComponentPtr log_;
  LogComponentPtr perfLog_;
  ThreadRunner* runner_;
  RunnerPoller restartPoller_;
  TimeVal lastRestart_;
  std::string screenId_;
  PixelFormat pixelFormat_ = PixelFormat::RGBA;
  colorspace::ColorSpaceInfo colorSpace_;
  std::vector<std::unique_ptr<DuplicationWorker>> workers_;
  SignalConnections connections_;
  bool packedLayout_ = true;
  std::mutex setUpMutex_;
  std::set<std::string> failingSetUps_;  // screen ids, guarded by setUpMutex_
};

}  // namespace zarn
