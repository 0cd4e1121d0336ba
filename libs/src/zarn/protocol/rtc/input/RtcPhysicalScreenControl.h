#pragma once

#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/platform/win/ScreenBlanker.h"
#include "zarn/platform/win/SingleInstance.h"
#include "zarn/protocol/messages/desktop.pb.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// Privacy mode in the desktop proxy: blanks the local screens, blocks the local keyboard and
// mouse and locks the workstation at the session's end, as the partner asks. Only the holder of
// the single-instance lock blanks or blocks; another proxy with the same wish retries the lock
// every second until the holder ends. Everything runs on the control's runner.
class RtcPhysicalScreenControl : public RtcControlExtension {
 public:
  static constexpr TimeVal kLockRetry = TimeVal(1, 0);

  RtcPhysicalScreenControl(const LogComponentPtr& log, const std::string& lockName,
                           ScreenShieldSource shields = {});
  ~RtcPhysicalScreenControl() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  // Blanking, blocking and lock on disconnect on, none changeable by the partner.
  void EnforcePrivacyMode();

  void ApplyRequest(const rtcproto::PhysicalScreenControlMesg& request);
  void Apply();
  void TryAcquireLock();
  void OnSessionEnd(TimeVal lockConfirm);

 private:
  LogComponentPtr log_;
  ScreenShieldSource shields_;
  std::unique_ptr<ScreenBlankerWin> blanker_;
  SingleInstance lock_;
  bool lockHeld_ = false;
  RunnerPoller poller_;
  SignalConnections connections_;
  std::shared_ptr<RtcControl> control_;
  bool lockOnDisconnect_ = false;
  bool blank_ = false;
  bool block_ = false;
  bool lockOnDisconnectFixed_ = false;
  bool blankFixed_ = false;
  bool blockFixed_ = false;
};

}  // namespace zarn
