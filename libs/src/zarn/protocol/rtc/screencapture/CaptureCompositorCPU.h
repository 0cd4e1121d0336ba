#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"

namespace zarn {

// Composes the held screens of a composited frame into one frame in CPU memory. The caller
// keeps the output frame between calls: it is reused while its size, format and colour space
// stay, so only each screen's changed regions are converted into it. One caller at a time.
// Screens are converted side by side on the above-normal pool, except those whose areas meet
// (overlapping screens, or in a 4:2:0 output screens sharing a chroma sample across an odd
// column or row): these are converted one after the other in id order by one worker.
class CaptureCompositorCPU {
 public:
  explicit CaptureCompositorCPU(const LogComponentPtr& logger);

  // Takes every screen held by the storage's compositor (each is composed once) and converts
  // it into `output` at its origin, reallocating `output` from `factory` when the extent,
  // format or colour space changed. Fills `stats` on every path. A returned frame without
  // storage means nothing can be encoded.
  CompositorFrame Compose(const std::shared_ptr<CompositedScreenCaptureStorage>& storage,
                          BitmapBuffer& output, BitmapStorageFactory& factory, ComposeStats& stats);

 private:
  LogComponentPtr log_;
};

}  // namespace zarn
