#pragma once

#include <functional>
#include <utility>

#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

namespace zrtc {

// A log sink of the zrtc library and its one callback registration. The callback runs on
// whichever library thread logs, under the library's log lock: it must not call the library.
// Destroying it drops the registration first (a call in flight is waited for), then the handle.
class Logging : public Object<ZRTC_LoggingOpaque> {
 public:
  Logging() = default;
  Logging(ZRTC_LoggingOpaque* handle, bool retain) : Object(handle, retain) {}
  // A sink for the library's log lines from the severity code up (0 none, 2 info, 3 warning,
  // 4 verbose); a null handle when the library refuses.
  static Logging Create(int32_t code) { return Logging(ZRTC_Logging_Create(code), false); }

  void OnLog(std::function<void(const char*)> fn) {
    onLog_.Register(handle(), &ZRTC_AddCallback_Logging_OnLog, std::move(fn));
  }

 private:
  ScopedCallback<const char*> onLog_;
};

}  // namespace zrtc
