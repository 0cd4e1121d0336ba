#pragma once

#include <cstdint>

#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/peer/ZrtcLogging.h"

namespace zarn {

// The bridge of the zrtc library's log lines into the log component "wrtc2": each text becomes
// one INFO entry while "wrtc2" is at 40 or lower. The severity the library is asked for follows
// the threshold "wrtc2" has when the bridge is made. One per process, made by StartOnce and
// never destroyed.
class PeerConnection2Logger {
 public:
  PeerConnection2Logger();

  // The process-wide start-up of the library's logging that every zrtc peer connection runs
  // before it builds anything: the first call makes the bridge, then turns the library's own
  // debug output off and its thread ids on; calls that arrive meanwhile wait for it, later calls
  // return at once.
  static void StartOnce();

  // The library's severity code for a threshold of "wrtc2".
  static int32_t SeverityCodeFor(int32_t threshold);

 private:
  zrtc::Logging logging_;
  LogComponentPtr log_;
};

}  // namespace zarn
