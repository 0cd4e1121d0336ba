#include "zarn/protocol/rtc/proxy/desktop/local/RtcLocalDesktop.h"

#include "rtc/Thread.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/protocol/rtc/input/RtcClipboardWin.h"
#include "zarn/protocol/rtc/input/RtcInputInjectorWin.h"
#include "zarn/protocol/rtc/screencapture/desktop/DesktopVideoCapturerAdapter.h"

namespace zarn {

std::unique_ptr<RtcControlExtension> RtcLocalDesktop::CreateClipboardExtension() {
  // The clipboard's results are handed back on this runner: without one they would have
  // nowhere to run.
  if (!rtc::Thread::Current()) {
    log_->Log(Logger::Error, "No rtc thread to run the clipboard on; clipboard not available");
    return nullptr;
  }
  return std::make_unique<RtcClipboardWin>(log_, ThreadRunnerRtc::Current());
}

std::unique_ptr<RtcDesktopVideoCapturer> RtcLocalDesktop::CreateVideoCapturer() {
  return std::make_unique<DesktopVideoCapturerAdapter>(log_);
}

std::unique_ptr<RtcInputInjector> RtcLocalDesktop::CreateInputInjector() {
  return std::make_unique<RtcInputInjectorWin>(log_);
}

}  // namespace zarn
