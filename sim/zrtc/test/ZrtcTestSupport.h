/*
 * Gives the tests a flag to wait on across threads and a text search in the journal.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zrtc/ZrtcSim.h"
#include "zrtc/zrtc.h"

namespace zrtctest {

// A flag one thread raises and another waits for.
class Event {
 public:
  // Nothing lowers the flag again, so a Set that comes before the Wait is not lost.
  void Set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // True at once if the flag is already up, false on timeout. On an Event that is never set it
  // serves as a plain delay.
  bool Wait(int ms = 5000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

inline bool JournalHas(const std::string& text) {
  return zrtc::sim::Journal().find(text) != std::string::npos;
}

}  // namespace zrtctest
