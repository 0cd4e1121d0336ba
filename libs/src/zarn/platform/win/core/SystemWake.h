#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/ThreadRunner.h"

namespace zarn {

// Keeps the machine (and, when asked, the display) from falling asleep while remote work goes
// on, and can turn the display on once.
class SystemWake {
 public:
  virtual ~SystemWake() = default;
  // Starts or stops keeping the system awake.
  virtual void SetKeepAwake(bool enable) = 0;
  // Turns the display on now.
  virtual void WakeDisplay() = 0;

  // Keeps only the system awake, on `runner`.
  static std::unique_ptr<SystemWake> Create(const LogComponentPtr& parent, ThreadRunner* runner);
};

// Renews the power request every 15 s on the given runner while keeping awake, without
// ES_CONTINUOUS, so that a process that dies leaves no request behind. Use it on that runner.
class SystemWakeWin : public SystemWake {
 public:
  static constexpr TimeVal kRenewInterval = TimeVal(15, 0);

  SystemWakeWin(const LogComponentPtr& log, ThreadRunner* runner, bool keepDisplay);
  ~SystemWakeWin() override;

  void SetKeepAwake(bool enable) override;
  void WakeDisplay() override;
  // Whether the power request is being renewed now.
  bool KeepsAwake() const { return poller_.IsRunning(); }

 private:
  RunnerPoller poller_;
};

}  // namespace zarn
