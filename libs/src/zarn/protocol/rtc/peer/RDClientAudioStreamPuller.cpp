/*
 * Passes audio pulls to a replaceable function and tracks a presence flag, under separate mutexes
 * so that a long pull does not hold up IsPresent.
 */
#include "zarn/protocol/rtc/peer/RDClientAudioStreamPuller.h"

#include <utility>

bool RDClientAudioStreamPuller::Pull(const StreamDescription& description, uint32_t frames,
                                     void* out) {
  std::lock_guard lock(pullMutex_);
  // The function runs with pullMutex_ held, so it must not call Pull or SetPullFunction itself.
  return pull_ && out != nullptr && pull_(description, frames, out);
}

void RDClientAudioStreamPuller::SetPullFunction(PullFunction pull) {
  PullFunction old;
  {
    std::lock_guard lock(pullMutex_);
    old = std::exchange(pull_, std::move(pull));
  }
  // `old` and what it holds go outside the lock.
}

bool RDClientAudioStreamPuller::IsPresent() const {
  std::lock_guard lock(mutex_);
  return present_;
}

void RDClientAudioStreamPuller::SetPresent(bool present) {
  {
    std::lock_guard lock(mutex_);
    if (present_ == present) return;
    present_ = present;
  }
  presentChanged(present);
}
