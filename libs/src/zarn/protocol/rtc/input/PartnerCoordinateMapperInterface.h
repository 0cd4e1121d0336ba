#pragma once

namespace zarn {

// A point of the partner's picture or of the local desktop, in pixels, fractions kept.
struct DoublePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const DoublePoint&, const DoublePoint&) = default;
};

// Converts points between the partner's picture of the host's displays and the local desktop.
// Implementations follow the display configuration the capture side publishes; until they have
// one, points pass through unchanged.
class PartnerCoordinateMapperInterface {
 public:
  virtual ~PartnerCoordinateMapperInterface() = default;
  virtual DoublePoint MapToLocal(const DoublePoint& partner) = 0;
  virtual DoublePoint MapToPartner(const DoublePoint& local) = 0;

  // The partner point on the scale of SendInput's absolute coordinates over the whole virtual
  // screen (0 to 65535 from its left or top edge to its last pixel), whole numbers held as
  // doubles. The virtual screen is read from the system metrics at each call; a value too large
  // for an integer is pinned to the int32 range.
  DoublePoint MapToAbsoluteInput(const DoublePoint& partner);
};

}  // namespace zarn
