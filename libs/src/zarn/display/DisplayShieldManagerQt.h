#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/display/DisplayShieldQt.h"
#include "zarn/platform/win/ScreenBlanker.h"
#include "zarn/platform/win/core/ScreenChangeNotify.h"

namespace zarn {

// Keeps one black shield per screen while the screens are blanked: shield i covers the whole of
// screen i, and the shields follow the screens, 150 ms after a display change and at a check
// every 0.5 s. Hidden, it keeps no shield and a display change makes none.
//
// Threading: may be constructed on any thread once the Qt application exists; from then on it
// is used, and destroyed, on the thread of its runner (the Qt main thread's unless a test gives
// another on that thread). Destroying it schedules its shields for deferred deletion.
class DisplayShieldManagerQt : public ScreenShields {
 public:
  static constexpr TimeVal kCheckInterval = TimeVal(0, 500000);
  static constexpr TimeVal kDisplayChangeDelay = TimeVal(0, 150000);

  explicit DisplayShieldManagerQt(const LogComponentPtr& logger, ThreadRunner* runner = nullptr);
  ~DisplayShieldManagerQt() override;
  DisplayShieldManagerQt(const DisplayShieldManagerQt&) = delete;
  DisplayShieldManagerQt& operator=(const DisplayShieldManagerQt&) = delete;

  // Shields on, then checked every 0.5 s.
  void Show() override;
  // Every shield gone, the checks stopped.
  void Hide() override;

  // One shield per screen, placed over it and raised.
  void ShowShields();
  // Keeps the first `count` shields; the others are deleted later.
  void TrimShields(uint32_t count);
  // Shows the shields again when they no longer match the screens (only while there are any).
  void CheckScreens();
  // Creates and starts the screen-change notifier, once.
  void LazyInitScreenChangeNotifier();

  const std::vector<DisplayShieldQt*>& Shields() const { return shields_; }
  bool Checking() const { return checkPoller_.IsRunning(); }

 private:
  void Follow();

  LogComponentPtr log_;  // "dshield_man"
  ThreadRunner* runner_;
  std::vector<DisplayShieldQt*> shields_;
  std::unique_ptr<ScreenChangeNotify> screenChangeNotify_;
  SignalConnections connections_;  // "dsmqt"
  RunnerPoller checkPoller_;
  bool exclusionFailureLogged_ = false;
};

}  // namespace zarn
