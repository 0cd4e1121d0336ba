#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "win32/WinEventNotifier.h"
#include "zarn/base/Signal.h"

// A lock that one process of a Windows session holds at a time: the named event "Local\" +
// the lock's name, created by the holder. A later process that finds the event taken sets it to
// wake the holder, which then emits OtherInstanceStarted on its own thread. The lock is let go
// when the holder is destroyed (or its process ends).
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  using HANDLE = win32::HANDLE;

  explicit SingleInstance(const std::string& lockName);
  ~SingleInstance() override;

  // True when this object holds the lock, now or from an earlier call. A lock held elsewhere
  // and a failure to create the event both answer false, unlogged: the caller decides.
  bool TryLock();

  signals::signal<void()> OtherInstanceStarted;

 public Q_SLOTS:
  void otherInstanceEvent(HANDLE hEvent);

 private:
  HANDLE event_ = nullptr;
  std::unique_ptr<win32::WinEventNotifier> notifier_;
  std::u16string eventName_;
};
