#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/protocol/messages/clipboard.pb.h"
#include "zarn/protocol/rtc/input/ClipboardThreadWin.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

class RtcControl;

// The clipboard of one session in the desktop proxy, both ways and lazily: only the list of
// types travels at once, content travels when the other side asks. Viewer types become promised
// Windows formats, and a local paste asks the viewer; a local change is announced to the viewer,
// which then asks for one type. All Windows clipboard work happens on the owned clipboard
// thread; its results come back on `runner`. The control passes the viewer's clipboard messages
// only to connections with the clipboard right.
class RtcClipboardWin : public RtcControlExtension,
                        public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Logs on a child "rtc_clip" of `log`; `runner` is where the local side's results are
  // handled (the desktop proxy's rtc thread) and must outlive the extension's use of it.
  RtcClipboardWin(const LogComponentPtr& log, ThreadRunner* runner);
  ~RtcClipboardWin() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  void OnClipboardMesg(RtcControl* control, const rtcproto::ClipboardMesg& message);

  ClipboardThreadWin& Thread() { return *thread_; }

 private:
  void OnPeerContentAvailable(const rtcproto::ClipboardAvailableMesg& message);
  void OnPeerRequestedContent(const rtcproto::ClipboardRequestContentMesg& message);
  void OnPeerContent(const rtcproto::ClipboardContentMesg& message);
  void OnLocalClipboardChanged(const std::vector<int>& formats);
  void OnLocalContentRetrieved(int format, const std::vector<uint8_t>& bytes);
  void OnRenderFormatRequested(int format);
  void SendClipboardMesg(const rtcproto::ClipboardMesg& message);
  // 0 when the type has no format (or registration failed); -1 for a format without a type.
  int FormatForType(int type) const;
  int TypeForFormat(int format) const;

  LogComponentPtr log_;
  ThreadRunner* runner_;
  SignalConnections connections_;
  std::unique_ptr<ClipboardThreadWin> thread_;
  std::shared_ptr<RtcControl> control_;
};

}  // namespace zarn
