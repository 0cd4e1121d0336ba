#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "win32/Cursors.h"
#include "zarn/base/Logger.h"
#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// The pointer's screen position and whether it shows.
struct PointerPosition {
  double x = 0;
  double y = 0;
  bool visible = false;
};

// The source of mouse pointer pictures and of the pointer's position. Not thread-safe: each
// owner calls it from one thread.
class MousePointerCapturerInterface {
 public:
  // One pointer picture: premultiplied 32-bit pixels (PixelFormat 10) with the hotspot and the
  // system cursor size relative to 32 pixels. Rows are packed: the stride is width x 4.
  struct PointerImage {
    int32_t hotspotX = 0;
    int32_t hotspotY = 0;
    BitmapBuffer image;
    float scale = 1.0f;
  };
  // Kinds of GetPointerImage.
  static constexpr int kCurrentCursor = 0;
  static constexpr int kArrow = 1;
  static constexpr int kNotAllowed = 2;

  virtual ~MousePointerCapturerInterface() = default;
  // Fills `out` and answers whether a picture was produced; other kinds give none.
  virtual bool GetPointerImage(int kind, PointerImage* out) = 0;
  // No caller in this subsystem asks; always false here.
  virtual bool IsPointerCaptureSupported() { return false; }
  virtual std::optional<PointerPosition> GetPosition() = 0;
};

// The capturer over the Windows cursor functions. Kind 0 is the current system cursor, kind 1
// the standard arrow, kind 2 the arrow with the not-allowed badge at its lower right (built on
// the first request that succeeds and kept). Pictures of Windows cursors hold blue, green, red,
// alpha; the badge keeps Qt's red, green, blue, alpha order.
class MousePointerCapturerWin : public MousePointerCapturerInterface {
 public:
  // Logs on a child "mousec" of `log`.
  explicit MousePointerCapturerWin(const LogComponentPtr& log);

  bool GetPointerImage(int kind, PointerImage* out) override;
  std::optional<PointerPosition> GetPosition() override;

 private:
  bool ConvertCursor(win32::HCURSOR cursor, PointerImage* out);
  bool BuildNotAllowedPointer();
  // A packed picture of `size` for a conversion to fill: the last one handed out when every
  // receiver has let it go, else a new one.
  BitmapBuffer TakePicture(Size size);

  LogComponentPtr log_;
  PointerImage notAllowed_;
  // Scratch room for the mask values of one conversion, kept between conversions so that a
  // large cursor does not grow and shrink the heap on every capture; nothing in it outlives
  // the conversion that wrote it.
  std::vector<uint32_t> maskScratch_;
  // The last picture handed out, shared with its receivers. The poller captures every 200 ms
  // and its receivers drop each picture once handled, so the next capture usually refills it
  // instead of allocating; while anyone still holds it, it is never written.
  BitmapBuffer lastPicture_;
};

// A new MousePointerCapturerWin logging under `log`.
std::unique_ptr<MousePointerCapturerInterface> CreateMousePointerCapturer(
    const LogComponentPtr& log);

// A heap picture of `size` in PixelFormat 10 whose rows are exactly width x 4 bytes apart, so
// that the whole picture is one packed run of bytes; empty for a size no heap frame can have.
BitmapBuffer MakePackedPointerFrame(Size size);

}  // namespace zarn
