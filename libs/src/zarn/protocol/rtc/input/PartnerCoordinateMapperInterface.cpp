/*
 * Scales a mapped local point onto the virtual screen, whose left and top are negative when a
 * monitor lies left of or above the primary one.
 */
#include "zarn/protocol/rtc/input/PartnerCoordinateMapperInterface.h"

#include <algorithm>

#include "win32/DisplayMetrics.h"
#include "zarn/protocol/messages/SaturatingCast.h"

namespace zarn {

DoublePoint PartnerCoordinateMapperInterface::MapToAbsoluteInput(const DoublePoint& partner) {
  const DoublePoint local = MapToLocal(partner);
  const double left = win32::GetSystemMetrics(win32::SM_XVIRTUALSCREEN);
  const double top = win32::GetSystemMetrics(win32::SM_YVIRTUALSCREEN);
  const double width = win32::GetSystemMetrics(win32::SM_CXVIRTUALSCREEN);
  const double height = win32::GetSystemMetrics(win32::SM_CYVIRTUALSCREEN);
  // Width 1920 and left 0 take x 1919 to 65535; the minimum of 1 avoids dividing by zero.
  const double xDivisor = std::max(width - 1, 1.0);
  const double yDivisor = std::max(height - 1, 1.0);
  return {static_cast<double>(SaturatingInt32((local.x - left) * 65535 / xDivisor)),
          static_cast<double>(SaturatingInt32((local.y - top) * 65535 / yDivisor))};
}

}  // namespace zarn
