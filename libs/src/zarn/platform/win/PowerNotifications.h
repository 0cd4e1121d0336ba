#pragma once

#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"

namespace zarn {

class PowerNotificationsTest;

// Tells the process when Windows is about to suspend and when it has resumed. A process that
// runs as a service gets these events from the service control handler (the host passes them to
// ServiceControlCallback, which emits the signals); any other process takes them from the power
// broadcasts that reach the process-wide broadcast window. The choice is made once, when the
// object is made. Signals are emitted on the thread of their source.
class PowerNotifications {
 public:
  // The process's object, made on the first call.
  static PowerNotifications& Instance();
  ~PowerNotifications();

  signals::signal<void()> SystemSuspending;
  signals::signal<void()> SystemResumed;

 private:
  friend class PowerNotificationsTest;
  PowerNotifications();

  // Last member: gone before the signals, so no broadcast reaches a destroyed signal.
  SignalConnections connections_{nullptr, "unknown"};
};

// True when the machine runs on battery (the AC line is offline); false on mains power, with an
// unknown AC status and when the status cannot be read (logged).
bool IsOnBatteryPower();

}  // namespace zarn
