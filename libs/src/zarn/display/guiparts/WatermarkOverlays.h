#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/RunnerPoller.h"
#include "zarn/base/TimeVal.h"
#include "zarn/display/WatermarkStrategy.h"

namespace zarn {

// The watermark windows over every screen, as their owner drives them without knowing the widgets
// (these live in the Qt GUI module, loaded only by the processes that show them).
//
// Threading: used, and destroyed, on the Qt main thread only. The owner writes the public
// settings below directly, on that thread, and starts the periodic update itself.
class WatermarkOverlays {
 public:
  using Placeholders = std::vector<std::pair<std::string, std::string>>;
  // The calendar time whose local form "{time}" stands for; a seam for tests.
  using WallClock = std::function<TimeVal()>;

  virtual ~WatermarkOverlays() = default;

  // Re-renders and re-places every window; with an empty text removes them all and stops the
  // poller. Windows whose text, size and place did not change are only raised again.
  virtual void Refresh() = 0;
  // Once started: hands the current screens to the strategy, which makes new entities.
  virtual void RebuildEntities() = 0;
  virtual WatermarkStrategy& Strategy() = 0;

  // Written by the owner on the Qt main thread.
  std::string text;  // before placeholders; empty: no watermark
  double opacity = 1.0;
  Placeholders placeholders;
  bool started = false;
  // Calls Refresh once per period on the Qt main thread; configured (1 s), not started.
  RunnerPoller updatePoller;
  WallClock wallClock = &TimeVal::WallClockNow;
};

}  // namespace zarn
