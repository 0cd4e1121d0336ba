/*
 * Turns the wishes in blank_, block_ and lockOnDisconnect_ into calls on a ScreenBlankerWin that
 * is made anew for each attachment. ApplyRequest and EnforcePrivacyMode set the wishes; Apply
 * carries them out once the single-instance lock is held, and otherwise starts the poller, whose
 * TryAcquireLock comes back to Apply. EnforcePrivacyMode only sets flags, so it belongs before
 * SetControl, which then applies them. OnSessionEnd undoes the blanking and blocking but leaves
 * the wishes as they are.
 */
#include "zarn/protocol/rtc/input/RtcPhysicalScreenControl.h"

#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

RtcPhysicalScreenControl::RtcPhysicalScreenControl(const LogComponentPtr& log,
                                                   const std::string& lockName,
                                                   ScreenShieldSource shields)
    : log_(log->CreateChild("rtc_blanker")),
      shields_(std::move(shields)),
      lock_(lockName),
      connections_(nullptr, "unknown") {}

RtcPhysicalScreenControl::~RtcPhysicalScreenControl() {
  connections_.DisconnectAll(false);
  poller_.Stop();
}

void RtcPhysicalScreenControl::EnforcePrivacyMode() {
  lockOnDisconnect_ = blank_ = block_ = true;
  lockOnDisconnectFixed_ = blankFixed_ = blockFixed_ = true;
}

void RtcPhysicalScreenControl::SetControl(std::shared_ptr<RtcControl> control) {
  blanker_.reset();
  connections_.DisconnectAll(false);
  control_ = std::move(control);
  if (!control_) return;
  ThreadRunner* runner = control_->GetRunner();
  blanker_ = std::make_unique<ScreenBlankerWin>(log_, runner, shields_);
  connections_.SetRunner(runner);
  connections_.Add(
      control_->OnPhysicalScreenControl.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_,
          [this](const rtcproto::PhysicalScreenControlMesg& request) { ApplyRequest(request); })));
  // The poller needs its runner and callback before the Apply below, which may start it.
  poller_.Configure(runner, kLockRetry, [this] { TryAcquireLock(); });
  connections_.Add(control_->OnControlStateApplied.connect(
      SignalConnections::SameThreadWithLifetimeCheck(connections_, [this] {
        if (control_) ApplyRequest(control_->GetKeptState().physical_screen_control());
      })));
  // Wishes fixed before the attachment are carried out here. The ApplyRequest after it would not
  // do so, because with blankFixed_ and blockFixed_ set it finds no change.
  Apply();
  ApplyRequest(control_->GetKeptState().physical_screen_control());
}

void RtcPhysicalScreenControl::ApplyRequest(const rtcproto::PhysicalScreenControlMesg& request) {
  bool changed = false;
  if (!blankFixed_ && request.has_blank_screen() && request.blank_screen() != blank_) {
    blank_ = request.blank_screen();
    changed = true;
  }
  if (!blockFixed_ && request.has_block_input() && request.block_input() != block_) {
    block_ = request.block_input();
    changed = true;
  }
  // Not counted as a change, since the flag is read only in OnSessionEnd.
  if (!lockOnDisconnectFixed_ && request.has_lock_on_disconnect())
    lockOnDisconnect_ = request.lock_on_disconnect();
  if (changed) Apply();
}

void RtcPhysicalScreenControl::Apply() {
  if (!blanker_) return;
  if (!lockHeld_) {
    // With neither wish set the lock is left to other proxies. Once it is held this test is
    // skipped, so blank_ going from true to false still reaches the blanker and shows the screens
    // again.
    if (!blank_ && !block_) return;
    lockHeld_ = lock_.TryLock();
    if (!lockHeld_) {
      poller_.StartWithInitialDelay(kLockRetry);
      return;
    }
  }
  if (!blanker_->ShowBlankScreen(blank_)) log_->Log(Logger::Error, "Could not blank screen");
  if (!blanker_->BlockPhysicalInput(block_))
    log_->Log(Logger::Error, "Could not block mouse and keyboard");
}

void RtcPhysicalScreenControl::TryAcquireLock() {
  if (!lock_.TryLock()) {
    log_->Log(Logger::Debug, "Could not get single instance lock!");
    return;
  }
  lockHeld_ = true;
  log_->Log(Logger::Debug, "Single instance lock acquired");
  poller_.Stop();
  Apply();
}

void RtcPhysicalScreenControl::OnSessionEnd(TimeVal) {
  if (!blanker_) return;
  // Locked before the screen shows again, so nothing of the session is seen in between.
  if (lockOnDisconnect_ && !blanker_->LockWorkstation())
    log_->Log(Logger::Error, "Could not confirm screen lock on session disconnect!");
  // Without the lock, Apply never got as far as the blanker, so there is nothing to undo.
  if (!lockHeld_) return;
  if (!blanker_->ShowBlankScreen(false)) log_->Log(Logger::Error, "Could not un blank screen");
  if (!blanker_->BlockPhysicalInput(false))
    log_->Log(Logger::Error, "Could not unblock mouse and keyboard");
}

}  // namespace zarn
