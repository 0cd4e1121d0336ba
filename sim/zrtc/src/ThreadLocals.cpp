// The engine's two per-thread pointers: the running task queue and the yield policy.
//
// The Debian archive compiles them with the local-exec TLS model, which a shared object cannot
// hold, so the library defines them here (general-dynamic model) and the linker takes these
// instead of the archive's members. The behaviour is the engine's: a scoped setter that
// restores the previous value.
#include "api/task_queue/task_queue_base.h"
#include "rtc_base/synchronization/yield_policy.h"

namespace webrtc {
namespace {
thread_local TaskQueueBase* currentQueue = nullptr;
}  // namespace

TaskQueueBase* TaskQueueBase::Current() { return currentQueue; }

TaskQueueBase::CurrentTaskQueueSetter::CurrentTaskQueueSetter(TaskQueueBase* task_queue)
    : previous_(currentQueue) {
  currentQueue = task_queue;
}

TaskQueueBase::CurrentTaskQueueSetter::~CurrentTaskQueueSetter() { currentQueue = previous_; }

}  // namespace webrtc

namespace rtc {
namespace {
thread_local YieldInterface* currentYieldPolicy = nullptr;
}  // namespace

ScopedYieldPolicy::ScopedYieldPolicy(YieldInterface* policy) : previous_(currentYieldPolicy) {
  currentYieldPolicy = policy;
}

ScopedYieldPolicy::~ScopedYieldPolicy() { currentYieldPolicy = previous_; }

void ScopedYieldPolicy::YieldExecution() {
  if (currentYieldPolicy != nullptr) {
    currentYieldPolicy->YieldExecution();
  }
}

}  // namespace rtc
