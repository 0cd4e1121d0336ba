#pragma once

#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/protocol/messages/display.pb.h"
#include "zarn/protocol/rtc/input/PartnerCoordinateMapperInterface.h"

namespace zarn {

// Maps points between the partner's picture and the local desktop through one display
// configuration: each display has a capture rectangle (where it lies in the picture) and a local
// rectangle (where it lies on the desktop). Local points are relative to the primary display's
// top-left corner, as the input calls take them. When the configuration names the display the
// partner is shown, partner points are relative to that display's picture alone.
//
// Until the first accepted configuration points pass through unchanged; each accepted one
// replaces the whole state. Not thread-safe: its owner uses it on one thread. The mapping calls
// neither allocate nor log.
class CoordinateMapper {
 public:
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };
  struct DisplayRectangle {
    Rect capture;
    Rect local;
  };
  enum class Side { Capture, Local };

  // Logs on a child "coordmapper" of `owner`.
  explicit CoordinateMapper(const LogComponentPtr& owner);

  // False, with an ERROR line and nothing changed, for a configuration without displays.
  bool SetDisplayConfig(const rtcproto::DisplayConfigMesg& config);
  // The first display flagged primary (flags bit 0), or null.
  static const rtcproto::DisplayInfo* FindPrimaryDisplay(const rtcproto::DisplayConfigMesg& config);

  DoublePoint MapToLocal(const DoublePoint& partner) const;
  DoublePoint MapToPartner(const DoublePoint& local) const;

  // The entry whose rectangle of `side` lies nearest the point (the earliest of equals), among
  // those whose width and height are not 0; null when none qualifies.
  const DisplayRectangle* FindNearestDisplay(const DoublePoint& point, Side side) const;

  bool IsIdentity() const { return identity_; }

 private:
  LogComponentPtr log_;
  std::vector<DisplayRectangle> table_;
  DisplayRectangle selected_;
  bool selectedValid_ = false;
  DoublePoint primaryOrigin_;
  double captureWidth_ = 0;
  double captureHeight_ = 0;
  double localWidth_ = 0;
  double localHeight_ = 0;
  bool identity_ = true;
  // No two capture rectangles share a point, so at most one holds any point and the display the
  // last point fell in can be tried first: pointer moves mostly stay on one display.
  bool capturesDisjoint_ = false;
  mutable size_t lastCaptureHit_ = 0;
};

}  // namespace zarn
