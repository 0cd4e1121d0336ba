#pragma once

#include <cstdint>

#include "zarn/base/Logger.h"
#include "zarn/base/ThreadRunner.h"

namespace zarn {

// The keep-awake policy ("WakePolicy") of the signalling thread. For now it only keeps the
// policy it is given; keeping the machine awake under it is not built yet.
class ForceWake {
 public:
  ForceWake(LogComponentPtr log, ThreadRunner* runner) : log_(std::move(log)), runner_(runner) {}

  void SetPolicy(int32_t policy) { policy_ = policy; }
  int32_t Policy() const { return policy_; }

 private:
  LogComponentPtr log_;
  [[maybe_unused]] ThreadRunner* runner_;  // the poller's runner, once the policy is applied
  int32_t policy_ = 0;
};

}  // namespace zarn
