#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/Signal.h"
#include "zarn/base/TimeVal.h"
#include "zarn/display/screens/ScreenConfig.h"
#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// A screen capturer: captures one screen (or all of them) and hands every captured image of a
// screen out on `frame`, on the capturer's own worker threads; receivers move the work to their
// own runners. The owner constructs it, sets the hardware-conversion and packed-layout switches,
// connects to the signals, then calls Start and Stop for every capture; GetScreens and IsRunning
// at any time.
class ScreenCapture {
 public:
  // One captured image of one screen with its place in the captured desktop.
  class ScreenCaptureBuffer {
   public:
    virtual ~ScreenCaptureBuffer() = default;
    // Pixel size of the image, in the orientation the desktop is shown.
    virtual Size GetSize() const = 0;
    // The union of all screens captured by the same start; the same for every buffer of it.
    virtual Size GetExtent() const = 0;
    virtual std::string GetScreenId() const = 0;
    // The top-left of this screen inside the extent.
    virtual std::pair<int32_t, int32_t> GetOrigin() const = 0;
    // What changed since the previous image of this screen, in image pixels.
    virtual std::vector<Rect> GetDirtyRects() const = 0;
    virtual std::optional<BitmapBuffer> GetFrame() const = 0;
    // Monotonic time the image was taken; zero when the capturer gives none.
    virtual TimeVal GetCaptureTime() const { return TimeVal(); }
    virtual TimeVal GetCaptureDuration() const { return TimeVal(); }
  };

  virtual ~ScreenCapture() = default;

  // An empty id captures every screen.
  virtual bool Start(const std::string& screenId, bool retina, PixelFormat format,
                     const colorspace::ColorSpaceInfo& colorSpace) = 0;
  virtual void Stop() = 0;
  virtual std::vector<ScreenConfig> GetScreens(bool retina) = 0;
  virtual bool IsRunning() = 0;
  virtual void SetMaxFrameRate(float fps) = 0;
  virtual void SetUseHardwareYUVConversion(bool) {}
  virtual void SetPackedLayout(bool) {}
  virtual void SetColorPassthrough(bool) {}

  // Strict selection: a start whose id names no current screen captures nothing and answers
  // false, instead of falling back to every screen, so that a viewer restricted to one display
  // never receives the others when that display goes away. Restarts keep the requested id.
  // Off by default. Capturers that own others pass it on.
  virtual void SetStrictSelection(bool strict) { strictSelection_ = strict; }
  bool IsStrictSelection() const { return strictSelection_; }

  // Emitted by a capturer front when it switches the capturer it runs.
  signals::signal<void()> capturerChanged;
  signals::signal<void(std::shared_ptr<ScreenCaptureBuffer>)> frame;

 private:
  bool strictSelection_ = false;
};

}  // namespace zarn
