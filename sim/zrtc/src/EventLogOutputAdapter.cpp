/*
 * Delivers a connection's event log to callbacks of the host. ZRTC_StartRtcEventLog offers the
 * output to the engine first, through OutputAdapter, and falls back to the library's own
 * ConnectionEventLog if the engine declines. That log gathers text lines under a mutex in Record,
 * and Write hands them to the host on a task queue, either after each record or once per period.
 * Both routes hold a reference to the output for as long as they may call it.
 */
#include "EventLogOutputAdapter.h"

#include "Engine.h"
#include "Export.h"
#include "Journal.h"
#include "PeerConnectionObject.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/event.h"
#include "rtc_base/time_utils.h"

namespace zrtcimpl {
namespace {

class OutputAdapter final : public webrtc::RtcEventLogOutput {
 public:
  explicit OutputAdapter(EventLogOutputObject* output) : output_(output) { output_->AddRef(); }
  ~OutputAdapter() override { output_->Release(); }
  bool IsActive() const override { return output_->IsActive(); }
  // Reports success whatever the host did with the bytes; IsActive is the way for the host to end
  // the log.
  bool Write(absl::string_view bytes) override {
    output_->write->Invoke(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
  }
  void Flush() override { output_->flush->Invoke(); }

 private:
  EventLogOutputObject* const output_;
};

}  // namespace

std::unique_ptr<webrtc::RtcEventLogOutput> MakeEventLogOutput(EventLogOutputObject* output) {
  return std::make_unique<OutputAdapter>(output);
}

ConnectionEventLog::ConnectionEventLog(EventLogOutputObject* output, int64_t periodMs)
    : output_(output), periodMs_(periodMs) {
  output_->AddRef();
  static auto* factory = webrtc::CreateDefaultTaskQueueFactory().release();  // process lifetime
  queue_ = factory->CreateTaskQueue("zrtc-eventlog", webrtc::TaskQueueFactory::Priority::NORMAL);
  // Needs the queue to exist already: with period 0, Record posts the write of this line at once.
  Record("log", "start");
  if (periodMs_ > 0) Schedule();
}

// The order matters: the end line is recorded, the queue writes and flushes it, the queue is
// destroyed, and only then is the output released, since queued tasks still use it.
ConnectionEventLog::~ConnectionEventLog() {
  Record("log", "end");
  rtc::Event done;
  queue_->PostTask([this, &done] {
    Write();
    output_->flush->Invoke();
    done.Set();
  });
  // The task refers to the local event, so this frame must not end before the task has set it.
  done.Wait(rtc::Event::kForever);
  queue_ = nullptr;  // waits for a running task; drops the pending period
  output_->Release();
}

void ConnectionEventLog::Record(const std::string& event, const std::string& value) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // At 1500000 microseconds, Record("log", "start") adds the line "1500000 log start".
    pending_ += std::to_string(rtc::TimeMicros()) + " " + event + " " + value + "\n";
  }
  // Several records may be pending when the first of these tasks runs; it takes them all, and the
  // later tasks find nothing and return.
  if (periodMs_ == 0 && queue_) {
    queue_->PostTask([this] { Write(); });
  }
}

void ConnectionEventLog::Schedule() {
  queue_->PostDelayedTask(
      [this] {
        Write();
        // Posted again only after the write, so a slow host callback delays the next period
        // instead of letting writes pile up.
        Schedule();
      },
      webrtc::TimeDelta::Millis(periodMs_));
}

void ConnectionEventLog::Write() {
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || pending_.empty()) return;
    // Takes the text under the lock but calls the host without it, so a callback that leads to
    // Record doesn't deadlock.
    bytes.swap(pending_);
  }
  if (!output_->IsActive()) {
    std::lock_guard lock(mutex_);
    // Final for this log: the bytes just taken are dropped, and later records are ignored even if
    // the host turns active again.
    stopped_ = true;
    return;
  }
  output_->write->Invoke(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT ZRTC_EventLogOutputOpaque* ZRTC_EventLogOutput_Create(void) {
  if (ShouldFail("ZRTC_EventLogOutput_Create")) {
    return nullptr;
  }
  return Give<ZRTC_EventLogOutputOpaque>(new EventLogOutputObject);
}

// Defines one exported registration function per event; each returns null for an unusable output
// handle or a null function.
#define ZRTC_EVENTLOG_CALLBACK(Event, member, Fn)                                              \
  ZRTC_EXPORT void* ZRTC_AddCallback_EventLogOutput_##Event(ZRTC_EventLogOutputOpaque* output, \
                                                            void* context, Fn fn) {            \
    auto* o = As<EventLogOutputObject>(output, "ZRTC_AddCallback_EventLogOutput_" #Event);     \
    return o == nullptr || fn == nullptr ? nullptr : o->member->Register(context, fn);         \
  }
ZRTC_EVENTLOG_CALLBACK(OnWrite, write, ZRTC_EventLogOutput_OnWrite)
ZRTC_EVENTLOG_CALLBACK(IsActive, isActive, ZRTC_EventLogOutput_IsActive)
ZRTC_EVENTLOG_CALLBACK(OnFlush, flush, ZRTC_EventLogOutput_OnFlush)
#undef ZRTC_EVENTLOG_CALLBACK

ZRTC_EXPORT bool ZRTC_StartRtcEventLog(ZRTC_PeerConnectionOpaque* pc,
                                       ZRTC_EventLogOutputOpaque* output, int64_t outputPeriodMs) {
  static constexpr const char* kFn = "ZRTC_StartRtcEventLog";
  auto* p = As<PeerConnectionObject>(pc, kFn);
  auto* o = As<EventLogOutputObject>(output, kFn);
  if (p == nullptr || o == nullptr || !p->pc) {
    return false;
  }
  if (outputPeriodMs < 0) {
    JournalLine(std::string(kFn) + " refused: period " + std::to_string(outputPeriodMs));
    return false;
  }
  if (ShouldFail(kFn)) {
    JournalLine(std::string(kFn) + " failed: injected");
    return false;
  }
  // If the engine declines, the adapter passed to it goes away with its reference, and the
  // fallback log below takes its own.
  if (p->pc->StartRtcEventLog(MakeEventLogOutput(o), outputPeriodMs)) {
    JournalLine(std::string(kFn) + " period=" + std::to_string(outputPeriodMs) + " engine");
    return true;
  }
  JournalLine(std::string(kFn) + " period=" + std::to_string(outputPeriodMs) + " library");
  p->StartEventLog(std::make_unique<ConnectionEventLog>(o, outputPeriodMs));
  return true;
}
