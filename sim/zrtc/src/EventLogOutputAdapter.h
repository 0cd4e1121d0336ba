#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "CallbackSlot.h"
#include "Object.h"
#include "api/rtc_event_log_output.h"
#include "api/task_queue/task_queue_base.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {

class EventLogOutputObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::EventLogOutput;
  EventLogOutputObject() : Object(kKind) {}

  const std::shared_ptr<CallbackSlot<const uint8_t*, uint64_t>> write =
      CallbackSlot<const uint8_t*, uint64_t>::Make();
  const std::shared_ptr<CallbackSlot<bool*>> isActive = CallbackSlot<bool*>::Make();
  const std::shared_ptr<CallbackSlot<>> flush = CallbackSlot<>::Make();

  bool IsActive() {
    bool active = false;
    isActive->Invoke(&active);
    return active;
  }

 private:
  ~EventLogOutputObject() override = default;
};

// The engine's output over the host's; takes its own reference.
std::unique_ptr<webrtc::RtcEventLogOutput> MakeEventLogOutput(EventLogOutputObject* output);

// The library's own log of a connection's events, for an engine built without one: text lines
// collected from any thread and written on the event-log task queue every period.
class ConnectionEventLog {
 public:
  ConnectionEventLog(EventLogOutputObject* output, int64_t periodMs);
  ~ConnectionEventLog();  // writes what is left, flushes and lets the output go
  void Record(const std::string& event, const std::string& value);

 private:
  void Write();  // on the queue
  void Schedule();

  EventLogOutputObject* const output_;
  const int64_t periodMs_;
  std::mutex mutex_;
  std::string pending_;
  bool stopped_ = false;  // the output said it no longer takes bytes
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue_;
};

}  // namespace zrtcimpl
