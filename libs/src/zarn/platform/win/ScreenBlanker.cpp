/*
 * Covers the local screens, blocks local input and locks the workstation. BlockPhysicalInput and
 * the poller both lead to TryBlock, and they share three flags: whether a block is wanted, whether
 * one is believed in force, and whether the current run of failures was logged. Show and Hide are
 * posted to the UI runner, so a true result from ShowBlankScreen means the request was queued, not
 * that it has been carried out.
 */
#include "zarn/platform/win/ScreenBlanker.h"

#include "win32/Errors.h"
#include "win32/Input.h"
#include "zarn/platform/win/SessionChangeNotify.h"

namespace zarn {

ScreenBlankerWin::ScreenBlankerWin(const LogComponentPtr& parent, ThreadRunner* runner,
                                   ScreenShieldSource shields)
    : log_(parent->CreateChild("blanker")), shieldSource_(std::move(shields)), runner_(runner) {
  blockPoller_.Configure(runner_, kBlockInterval, [this] { TryBlock(); });
}

ScreenBlankerWin::~ScreenBlankerWin() {
  blockPoller_.Stop();
  blockWanted_ = false;
  if (inputBlocked_) {
    // Calls the API directly, because a virtual call made in a destructor cannot reach an override
    // in a derived class.
    win32::SetLastError(0);
    if (win32::BlockInput(win32::FALSE)) {
      inputBlocked_ = false;
    } else {
      log_->Log(Logger::Error, "Could not unblock input: {:x}", win32::GetLastError());
    }
  }
  if (shields_) {
    // The windows must be destroyed on their own thread: the last reference goes there.
    shieldSource_.uiRunner->RunAsync(
        [shields = std::move(shields_)]() mutable { shields.reset(); });
  }
}

bool ScreenBlankerWin::ShowBlankScreen(bool show) {
  if (show && !shields_ && shieldSource_.create) shields_ = shieldSource_.create(log_);
  // Without shields nothing covers the screens: never report them blanked.
  if (show && !shields_) return false;
  if (shields_) {
    // The task holds its own reference, so the shields stay alive until it has run.
    shieldSource_.uiRunner->RunAsync([shields = shields_, show] {
      if (show) {
        shields->Show();
      } else {
        shields->Hide();
      }
    });
  }
  return true;
}

bool ScreenBlankerWin::BlockPhysicalInput(bool block) {
  if (block) {
    if (blockWanted_) return true;
    blockWanted_ = true;
    TryBlock();
    // The first attempt was made just above, so the poller waits a full interval before the next.
    blockPoller_.StartWithInitialDelay(kBlockInterval);
    return true;
  }
  // A failed release leaves inputBlocked_ set with nothing wanted; testing both flags lets a later
  // call try the release again.
  if (!blockWanted_ && !inputBlocked_) return true;
  blockWanted_ = false;
  blockPoller_.Stop();
  retryLogged_ = false;
  if (inputBlocked_) {
    win32::DWORD error = 0;
    if (CallBlockInput(false, error)) {
      inputBlocked_ = false;
    } else {
      log_->Log(Logger::Error, "Could not unblock input: {:x}", error);
    }
  }
  return true;
}

bool ScreenBlankerWin::LockWorkstation() { return LockWorkStationAndVerify(*log_); }

bool ScreenBlankerWin::CallBlockInput(bool block, win32::DWORD& error) {
  win32::SetLastError(0);
  const bool ok = win32::BlockInput(block ? win32::TRUE : win32::FALSE) != win32::FALSE;
  error = win32::GetLastError();
  return ok;
}

void ScreenBlankerWin::TryBlock() {
  if (!blockWanted_) return;
  win32::DWORD error = 0;
  if (CallBlockInput(true, error)) {
    // A successful re-apply stays silent; only the change from unblocked to blocked is logged.
    if (inputBlocked_) return;
    inputBlocked_ = true;
    retryLogged_ = false;
    log_->Log(Logger::Info, "Blocking physical input");
    return;
  }
  if (error == 0) {
    // A refusal without an error code counts as the block being in force already.
    inputBlocked_ = true;
    retryLogged_ = false;
    return;
  }
  inputBlocked_ = false;
  if (retryLogged_) return;
  retryLogged_ = true;
  log_->Log(Logger::Error, "Could not block input, retrying: {:x}", error);
}

}  // namespace zarn
