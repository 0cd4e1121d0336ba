/*
 * Turns a numeric policy and the current power source into one on/off keep-awake state. SetPolicy
 * stores the number and evaluates at once, the poller evaluates again later, and both paths end in
 * SetForceWake, which passes on only a change. policy_ and applied_ are shared without a lock, so
 * the calls must stay on the one runner.
 */
#include "zarn/connect/cloud/ForceWake.h"

#include <cassert>

#include "zarn/platform/win/PowerNotifications.h"

namespace zarn {
namespace {

enum class KeepAwake { kNever, kAlways, kOnAcPower };

struct WakePolicy {
  const char* name;
  KeepAwake keepAwake;
  const char* reason;  // the reason when the policy decides by itself
};

// Indexed by the "WakePolicy" value.
constexpr WakePolicy kPolicies[] = {
    {"No override", KeepAwake::kNever, "No override"},
    {"Always Awake", KeepAwake::kAlways, "Always keep awake policy"},
    {"Awake On AC power", KeepAwake::kOnAcPower, nullptr},
};
constexpr char kUnknownPolicyName[] = "Unknown";
constexpr char kUnknownPolicyReason[] = "Unknown power policy";
constexpr char kOnBatteryReason[] = "System is on battery";
constexpr char kOnAcPowerReason[] = "System is on AC power";

const WakePolicy* FindPolicy(int32_t policy) {
  constexpr int32_t kCount = static_cast<int32_t>(std::size(kPolicies));
  // With three rows, 0 to 2 give a row, while -1 or 3 gives null, which callers must check.
  return policy >= 0 && policy < kCount ? &kPolicies[policy] : nullptr;
}

}  // namespace

ForceWake::ForceWake(const LogComponentPtr& log, ThreadRunner* runner)
    : log_(log->CreateChild("forcewake")),
      runner_(runner),
      systemWake_(SystemWake::Create(log_, runner)) {
  poller_.Configure(runner_, kPollInterval, [this] { Evaluate(); });
}

ForceWake::~ForceWake() {
  // The poll callback captures this and reaches systemWake_, so polling stops before that object
  // goes.
  poller_.Stop();
  // Ends the renewals of the system-wake object.
  systemWake_.reset();
}

const char* ForceWake::PolicyName(int32_t policy) {
  const WakePolicy* known = FindPolicy(policy);
  return known ? known->name : kUnknownPolicyName;
}

void ForceWake::SetPolicy(int32_t policy) {
  assert(runner_->IsCurrent());
  policy_ = policy;
  log_->Log(Logger::Info, "Wake policy is: {}", PolicyName(policy));
  Evaluate();
  // A running poller keeps its schedule when the policy changes. The initial delay avoids
  // repeating the evaluation just made.
  if (!poller_.IsRunning()) poller_.StartWithInitialDelay(kPollInterval);
}

void ForceWake::Evaluate() {
  assert(runner_->IsCurrent());
  const WakePolicy* known = FindPolicy(policy_);
  if (!known) {
    SetForceWake(false, kUnknownPolicyReason);
    return;
  }
  switch (known->keepAwake) {
    case KeepAwake::kNever:
      SetForceWake(false, known->reason);
      break;
    case KeepAwake::kAlways:
      SetForceWake(true, known->reason);
      break;
    case KeepAwake::kOnAcPower:
      if (IsOnBatteryPower()) {
        SetForceWake(false, kOnBatteryReason);
      } else {
        SetForceWake(true, kOnAcPowerReason);
      }
      break;
  }
}

void ForceWake::SetForceWake(bool on, const std::string& reason) {
  // An empty applied_ equals neither true nor false, so the first call passes even with false. The
  // reason is not compared: going from policy 0 to 7 stays off and logs no new reason.
  if (applied_ == on) return;
  applied_ = on;
  log_->Log(Logger::Info, "Setting force system wake to:{} reason:{}", on, reason);
  systemWake_->SetKeepAwake(on);
}

}  // namespace zarn
