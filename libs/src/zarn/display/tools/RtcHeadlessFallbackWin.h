#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/display/tools/VirtualDisplayMode.h"

namespace zarn {

// Gives a host without a real monitor one virtual monitor while viewers are connected: 500 ms
// after the first connection arrives it asks whether the host is headless and, when it is,
// engages the virtual display server's fallback display; when the last connection has closed it
// disengages it again. The decision is made once per first connection.
//
// Threading: everything runs on the server's runner; the slots are called there by the server's
// signals and the check is posted there. Destroying it drops a check not yet run.
class RtcHeadlessFallbackWin {
 public:
  static constexpr int32_t kGracePeriodMs = 500;

  // What it needs of the virtual display server that owns it.
  struct Server {
    // Emitted when a connection's session is added while the server had none.
    signals::signal<void()>& firstConnectionArrived;
    // Emitted when the last session has been removed.
    signals::signal<void()>& allConnectionsClosed;
    std::function<void(std::vector<VirtualDisplayMode>)> setFallbackConfig;
    std::function<void(bool)> setFallbackEnabled;
  };

  // Installs the fallback configuration (1920 x 1080 at 60 Hz) and follows the server's
  // connections. An empty `isHeadless` uses IsHeadlessHost.
  RtcHeadlessFallbackWin(const LogComponentPtr& logger, ThreadRunner* runner, Server server,
                         std::function<bool()> isHeadless = {});
  ~RtcHeadlessFallbackWin();
  RtcHeadlessFallbackWin(const RtcHeadlessFallbackWin&) = delete;
  RtcHeadlessFallbackWin& operator=(const RtcHeadlessFallbackWin&) = delete;

  void OnFirstConnectionArrived();
  void OnAllConnectionsClosed();

  // True when no present monitor is a real one: none at all, or only the virtual monitor
  // driver's. A monitor that cannot be told apart counts as real, and a device list that cannot
  // be read to its end means not headless.
  static bool IsHeadlessHost();

  static std::vector<VirtualDisplayMode> FallbackConfig() { return {{1920, 1080, false, 60.0}}; }

 private:
  void Check();

  LogComponentPtr logger_;  // "vdsrv-fallback"
  Server server_;
  std::function<bool()> isHeadless_;
  int32_t gracePeriodMs_ = kGracePeriodMs;
  SignalConnections connections_;
  TrackedRunner checkRunner_;
};

}  // namespace zarn
