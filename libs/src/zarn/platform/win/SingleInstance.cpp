/*
 * Uses a named event as a single-instance lock within one Windows session: the process that
 * creates the event holds the lock. Once TryLock succeeds, a Qt notifier watches the event and
 * each activation is passed on as OtherInstanceStarted.
 */
#include "zarn/platform/win/SingleInstance.h"

#include "win32/Windows.h"
#include "zarn/base/StringUtils.h"

SingleInstance::SingleInstance(const std::string& lockName)
    : notifier_(std::make_unique<win32::WinEventNotifier>()),
      eventName_(u"Local\\" + zarn::Utf8ToWide(lockName)) {}

SingleInstance::~SingleInstance() {
  // Watching has to end before the handle is closed below.
  if (notifier_->isEnabled()) notifier_->setEnabled(false);
  OtherInstanceStarted.disconnect_all();
  eventName_.clear();
  notifier_.reset();
  if (event_) win32::CloseHandle(event_);  // lets go of the lock unless others hold the event
}

bool SingleInstance::TryLock() {
  if (event_) return true;
  const HANDLE event = win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, eventName_.c_str());
  // CreateEventW also returns a handle when the event already exists; only the last error tells
  // the two cases apart.
  if (event && win32::GetLastError() != win32::ERROR_ALREADY_EXISTS) {
    event_ = event;
    notifier_->setHandle(event_);
    connect(notifier_.get(), SIGNAL(activated(HANDLE)), this, SLOT(otherInstanceEvent(HANDLE)));
    notifier_->setEnabled(true);
    return true;
  }
  // Another process created the event first and holds the lock.
  if (event) win32::CloseHandle(event);
  return false;
}

void SingleInstance::otherInstanceEvent(HANDLE) { OtherInstanceStarted(); }
