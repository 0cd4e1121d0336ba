#pragma once

// Shared by the capturer tests: a manual runner that tells when a worker posted to it, and the
// buffers a capturer emitted.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/base/Event.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/rtc/screencapture/ScreenCapture.h"

namespace zarn {

using Buffer = std::shared_ptr<ScreenCapture::ScreenCaptureBuffer>;

namespace test {

// Tells the test when another thread (a worker) posted something to the capturer's runner.
class SignallingRunner : public ManualRunner {
 public:
  using ManualRunner::ManualRunner;
  using ThreadRunner::RunAsync;
  void RunAsync(Task task, const TimeVal& delay) override {
    const bool fromWorker = !IsCurrent();
    ManualRunner::RunAsync(std::move(task), delay);
    if (fromWorker) posted.Set();
  }
  Event posted;
};

// Buffers as the workers emit them.
class Received {
 public:
  void Watch(ScreenCapture& capture) {
    capture.frame.connect([this](const Buffer& b) {
      std::lock_guard lock(mutex_);
      buffers_.push_back(b);
      changed_.notify_all();
    });
  }
  // Waits (up to 20 s) until `done` holds for the buffers received so far.
  bool WaitFor(const std::function<bool(const std::vector<Buffer>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(buffers_); });
  }
  std::vector<Buffer> All() {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  std::vector<Buffer> Of(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::vector<Buffer> out;
    for (const auto& b : buffers_)
      if (b->GetScreenId() == id) out.push_back(b);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Buffer> buffers_;
};

inline size_t CountOf(const std::vector<Buffer>& buffers, const std::string& id) {
  return size_t(std::count_if(buffers.begin(), buffers.end(),
                              [&](const Buffer& b) { return b->GetScreenId() == id; }));
}

}  // namespace test
}  // namespace zarn
