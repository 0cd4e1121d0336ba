// A viewer's display requests: virtual displays to create, the display layout to match, and the
// frame rates of a capture request.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "zarn/protocol/messages/DisplayRequests.h"

using namespace zarn;
using namespace zarn::fuzz;

// The first byte picks one of three request kinds and the second is a parameter whose meaning
// depends on the kind; the rest is the serialised message. Shorter inputs are dropped first, so
// size - 2 cannot wrap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t kind = data[0] % 3;
  const uint8_t detail = data[1];
  const uint8_t* body = data + 2;
  const int length = static_cast<int>(size - 2);

  if (kind == 0) {
    rtcproto::VirtualDisplayControlMesg_CreateDisplays request;
    if (!request.ParseFromArray(body, length)) return 0;
    // The modulus is one above the constant, so limits from 0 up to and including
    // kMaxVirtualDisplaysWithDriver are tried.
    const size_t max = detail % (kMaxVirtualDisplaysWithDriver + 1);
    const CreateDisplaysCheck check = CheckCreateDisplays(request, max);
    if (!check.accepted) {
      FUZZ_CHECK(!check.error.empty());
      return 0;
    }
    // An accepted request holds only what the virtual-display server can make.
    FUZZ_CHECK(static_cast<size_t>(request.displays_size()) <= max);
    std::set<uint32_t> ids;
    for (const auto& display : request.displays()) {
      FUZZ_CHECK(display.modes_size() >= 1 && display.modes_size() <= kMaxVirtualDisplayModes);
      for (const auto& mode : display.modes()) {
        FUZZ_CHECK(mode.size().width() >= 1 && mode.size().width() <= kMaxVirtualDisplaySide);
        FUZZ_CHECK(mode.size().height() >= 1 && mode.size().height() <= kMaxVirtualDisplaySide);
      }
      // Ids are given for all displays or for none; a mixed request must have been refused.
      // Uniqueness matters only when they are given.
      FUZZ_CHECK(display.has_virtual_monitor_id() == check.keyedById);
      if (check.keyedById) {
        FUZZ_CHECK(display.virtual_monitor_id() != kInvalidVirtualMonitorId);
        FUZZ_CHECK(ids.insert(display.virtual_monitor_id()).second);
      }
    }
    return 0;
  }

  if (kind == 1) {
    rtcproto::SetDisplayMesg request;
    if (!request.ParseFromArray(body, length)) return 0;
    const rtcproto::DisplayInfo* entry = MatchDisplayEntry(request, "\\\\.\\DISPLAY1", detail);
    // Null is returned for an empty list only: with any entry present, one is chosen even if no
    // name matches.
    FUZZ_CHECK((entry == nullptr) == (request.displays_size() == 0));
    if (entry) {
      bool found = false;
      // Compared by address, so the result must point into the request itself; an equal copy would
      // fail.
      for (const auto& display : request.displays()) found = found || &display == entry;
      FUZZ_CHECK(found);
    }
    return 0;
  }

  rtcproto::SetDesktopCaptureDisplayMesg request;
  if (!request.ParseFromArray(body, length)) return 0;
  if (std::optional<int> fps = EncoderFpsLimit(request)) FUZZ_CHECK(*fps >= 1 && *fps <= 500);
  const double configured = 1 + detail;
  if (std::optional<double> fps = CapturePacingFps(request, configured)) {
    FUZZ_CHECK(std::isfinite(*fps));
    // The ceiling is the configured rate, but at least 60: a detail of 29 configures 30 and allows
    // up to 60, while 143 configures 144 and allows 144.
    FUZZ_CHECK(*fps >= 0.01 && *fps <= std::max(configured, 60.0));
  }
  return 0;
}
