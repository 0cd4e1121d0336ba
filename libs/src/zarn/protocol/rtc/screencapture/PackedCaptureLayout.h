#pragma once

#include <vector>

#include "zarn/display/screens/ScreenConfig.h"

namespace zarn {

// When 2 to 12 screens spread over more than 8192 x 8192, rewrites their capture positions
// into a compact arrangement (desktop order: local x, then y, then id; sizes rounded up to even
// for the packing, kept as they are in the records). True when it rewrote them; the list is
// left alone otherwise, also when even the packed arrangement does not fit.
bool ApplyPackedCaptureLayout(std::vector<ScreenConfig>& screens);

}  // namespace zarn
