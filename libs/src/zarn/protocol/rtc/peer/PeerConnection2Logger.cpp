#include "zarn/protocol/rtc/peer/PeerConnection2Logger.h"

#include <mutex>

namespace zarn {

int32_t PeerConnection2Logger::SeverityCodeFor(int32_t threshold) {
  switch (threshold) {
    case Logger::Sensitive:
    case Logger::Trace:
      return 4;  // verbose
    case Logger::Debug:
    case Logger::Info:
      return 2;  // info
    case Logger::Off:
      return 0;  // none
    default:
      return 3;  // warning
  }
}

PeerConnection2Logger::PeerConnection2Logger()
    : log_(Logger::Instance()->CreateComponent("wrtc2", {})) {
  logging_ = zrtc::Logging::Create(SeverityCodeFor(log_->Threshold()));
  // The component outlives the registration: both live as long as this object, which the
  // process keeps until it ends.
  Logger::LogComponent* log = log_.get();
  logging_.OnLog([log](const char* text) { log->Log(Logger::Info, "{}", text ? text : ""); });
}

void PeerConnection2Logger::StartOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    static PeerConnection2Logger* const logger = new PeerConnection2Logger();  // never destroyed
    (void)logger;
    ZRTC_Logging_SetLogToDebugSeverity(0);
    ZRTC_Logging_SetLogThreadID(true);
  });
}

}  // namespace zarn
