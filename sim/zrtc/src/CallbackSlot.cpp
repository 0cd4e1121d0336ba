/*
 * Empties a callback slot when its registration goes away, then waits out calls still running.
 */
#include "CallbackSlot.h"

namespace zrtcimpl {

void Registration::LastReleased() { slot_->Disarm(this); }

void CallbackSlotBase::Disarm(const Registration* registration) {
  std::unique_lock lock(mutex_);
  if (current_ == registration) {
    current_ = nullptr;
    context_ = nullptr;
    fn_ = nullptr;
  }
  const auto self = std::this_thread::get_id();
  done_.wait(lock, [&] {
    for (const auto& call : calls_) {
      // Calls on this thread are skipped, or a callback releasing itself would wait forever.
      if (call.registration == registration && call.thread != self) {
        return false;
      }
    }
    return true;
  });
}

}  // namespace zrtcimpl
