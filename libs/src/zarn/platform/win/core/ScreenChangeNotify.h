#pragma once

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"

namespace zarn {

// Tells when the local display configuration changes (a monitor added or removed, a resolution
// or arrangement changed). Each user makes its own notifier, connects and starts it.
class ScreenChangeNotify {
 public:
  virtual ~ScreenChangeNotify() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;

  // The display configuration is changing: capture pauses until it settles.
  signals::signal<void()> ScreenChanged;
  // Windows reported a display change.
  signals::signal<void()> DisplayChanged;
};

// Listens to WM_DISPLAYCHANGE on the process-wide broadcast window. Both signals are emitted on
// that window's thread, ScreenChanged first; subscribers move the work to their own runners.
// Start and Stop run on the owner's thread.
class ScreenChangeNotifyWin : public ScreenChangeNotify {
 public:
  explicit ScreenChangeNotifyWin(const LogComponentPtr& parent);
  ~ScreenChangeNotifyWin() override;

  void Start() override;
  // The subscribers stay connected and hear the next change after Start.
  void Stop() override;

 private:
  LogComponentPtr log_;
  bool started_ = false;
  SignalConnections connections_;
};

}  // namespace zarn
