#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/platform/win/core/SystemWake.h"

namespace zarn {

// The keep-awake policy ("WakePolicy"): whether the service keeps the system from sleeping
// never (0, the power plan rules), always (1) or while on AC power (2); any other value keeps
// nothing awake. A policy is applied at once and then re-evaluated every kPollInterval, so that a
// change of the power source takes effect within a minute. Only a change of the keep-awake state
// reaches the system-wake object and the log, except the first evaluation, which always does.
//
// Threads: every call, and the poller's runs, happen on the runner given at construction; the
// owner keeps that runner alive longer than this object and destroys it on that runner.
class ForceWake {
 public:
  static constexpr TimeVal kPollInterval = TimeVal(60, 0);

  // `log` is the owner's component; this object logs on its child "forcewake". Applies nothing.
  ForceWake(const LogComponentPtr& log, ThreadRunner* runner);
  ~ForceWake();
  ForceWake(const ForceWake&) = delete;
  ForceWake& operator=(const ForceWake&) = delete;

  // Stores and applies a policy; the first call starts the poller.
  void SetPolicy(int32_t policy);
  // Maps the policy and the power source to a keep-awake state.
  void Evaluate();
  // Hands a changed state to the system-wake object.
  void SetForceWake(bool on, const std::string& reason);

  int32_t Policy() const { return policy_; }
  // The state last handed to the system-wake object; none before the first evaluation.
  std::optional<bool> AppliedState() const { return applied_; }
  // The policy's name as logged: "Unknown" for a value outside the table.
  static const char* PolicyName(int32_t policy);

 private:
  LogComponentPtr log_;
  ThreadRunner* runner_;
  int32_t policy_ = 0;
  std::optional<bool> applied_;
  std::unique_ptr<SystemWake> systemWake_;
  RunnerPoller poller_;
};

}  // namespace zarn
