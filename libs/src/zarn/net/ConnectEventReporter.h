#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/base/ByteStream.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/TimeVal.h"
#include "zarn/net/RestApiClient.h"
#include "zarn/net/SystemLoggerInterface.h"
#include "zarn/net/core/ConnectTokens.h"
#include "zarn/protocol/messages/CloudMessages.h"
#include "zarn/protocol/messages/cloud_client.pb.h"

namespace zarn {

// Records what happens to the host's remote connections. Every event is stamped (wall-clock
// time, a random id, the host name) and written as one line of text to the system's event log;
// while cloud reporting is on it is also queued in a file that survives restarts and delivered
// to the cloud with the device token, retried with a doubling back-off until the cloud
// acknowledges it or it expires after 90 days.
//
// Threads: AddEvent and the Add...Event builders may be called from any thread and never block
// on disk, network or the event log. Everything else runs on the reporter's own runner
// ("eventreporter.reporter"), which alone touches the queue and its file; event-log texts are
// written one at a time, in recording order, on a second runner ("eventreporter.syslogger").
//
// Delivery needs the host signed on to the signalling service. The owner forwards each sign-on
// to OnSignedOn: it starts a retry pass and, while the host stays signed on, one more pass about
// every hour, so unacknowledged events do not wait for the next sign-on.
//
// The owner keeps the signalling state and the system logger alive for the reporter's life.
// Destroying the reporter stops both runners; deliveries still in flight are never answered.
class ConnectEventReporter {
 public:
  // What the reporter needs of the signalling client. Called on the reporter's runner while the
  // signalling thread may change the state at the same time.
  class Signalling {
   public:
    virtual ~Signalling() = default;
    virtual bool IsConnected() = 0;
    // A copy of the token list, taken under the client's own guard or on its runner: never a
    // view of the live list.
    virtual ConnectTokens GetAuthTokens() = 0;
  };

  using WallClock = std::function<TimeVal()>;
  using Event = connect::ConnectClientMesgEvent;

  struct QueuedEvent {
    TimeVal expiry;       // wall clock; dropped by the first trim after it
    TimeVal nextAttempt;  // wall clock; due for a retry pass from then on
    TimeVal backoff;      // the current retry interval
    Event event;
  };

  static constexpr TimeVal kExpiry = TimeVal::FromSeconds(7776000);       // 90 days
  static constexpr TimeVal kFirstBackoff = TimeVal::FromSeconds(900);     // 15 minutes
  static constexpr TimeVal kMaxBackoff = TimeVal::FromSeconds(15552000);  // 180 days
  static constexpr size_t kBatchSize = 8;
  static constexpr size_t kMaxQueued = 2048;
  // The queue file is kept no larger than what ReadWholeFile reads back.
  static constexpr uint64_t kMaxQueueFileBytes = 262144;
  static constexpr TimeVal kPollInterval = TimeVal::FromSeconds(3600);
  static constexpr TimeVal kPollJitter = TimeVal::FromSeconds(900);

  // `queuePath` is the queue file ("events.log" in the service's log folder); its staging file
  // is the same path with ".stage" appended. `wallClock` reads calendar time since 1970.
  ConnectEventReporter(const LogComponentPtr& log, std::string queuePath, Signalling* signalling,
                       WallClock wallClock = &TimeVal::WallClockNow);
  ~ConnectEventReporter();
  ConnectEventReporter(const ConnectEventReporter&) = delete;
  ConnectEventReporter& operator=(const ConnectEventReporter&) = delete;

  // Null stops event-log texts. The logger must outlive the reporter.
  void SetSystemLogger(SystemLoggerInterface* logger) { systemLogger_.store(logger); }

  // Stamps a copy of the event, queues it when cloud reporting is on and writes its event-log
  // text when a system logger is set.
  void AddEvent(const Event& event);
  // Turning reporting off empties the queue and its file.
  void SetDeliverCloudReports(bool deliver);
  // The host signed on to the signalling service.
  void OnSignedOn();

  void AddConnectionClosedEvent(const std::string& peerId, const std::string& connectionId,
                                const ConnectionEventSource& details);
  void AddLocalAuthSucceededEvent(const std::string& connectionId, const std::string& localUser,
                                  const ConnectionEventSource& details);
  void AddInteractiveAuthSucceededEvent(const std::string& connectionId,
                                        const std::string& localUser,
                                        const ConnectionEventSource& details);
  void AddAnonymousAuthSucceededEvent(const std::string& connectionId,
                                      const ConnectionEventSource& details);
  void AddLocalAuthFailedEvent(const std::string& connectionId, const std::string& reason,
                               const std::string& detail, const std::string& userName,
                               const ConnectionEventSource& details);
  void AddInteractiveAuthFailedEvent(const std::string& connectionId, const std::string& reason,
                                     const ConnectionEventSource& details);

  // The event-log text of an event; empty when it has none.
  static std::string SystemLogEvent(const Event& event);

  // The queue file: per entry the three times in milliseconds (64-bit little-endian), then the
  // event as a delimited message. Failures are logged on `log`.
  static bool WriteQueueFile(Logger::LogComponent& log, const std::string& path,
                             const std::deque<QueuedEvent>& queue);
  // Appends the complete entries before the first cut-short or broken one. False only when the
  // file itself cannot be read (missing, unreadable, over kMaxQueueFileBytes).
  static bool ReadQueueFile(Logger::LogComponent& log, const std::string& path,
                            std::deque<QueuedEvent>& queue);
  // The entries of a queue file's bytes, read as ReadQueueFile does.
  static void ReadQueueEntries(Logger::LogComponent& log, ByteInputStream& stream,
                               std::deque<QueuedEvent>& queue);

  // Emitted on the recording thread with the stamped copy, only while cloud reporting is on.
  signals::signal<void(const Event&)> EventRecorded;

  // Tests: returns once every task posted to the two runners before the call has run.
  void FlushForTesting();
  // Tests: waits up to `timeout` until every delivery sent so far has been answered and its
  // answer handled; false on time-out.
  bool WaitForDeliveriesForTesting(const TimeVal& timeout);
  std::deque<QueuedEvent> QueueForTesting();

 private:
  void QueueEvent(const Event& event);
  void RetryUndeliveredEvents();
  void UploadEvents(const std::vector<Event>& events);
  void OnUploaded(const RestApiClient::DeviceEventReportResult& result);
  void OnEventsAcknowledged(const std::vector<std::string>& ids);
  void TrimQueue();
  void TrimToFileSize();
  void SaveQueue();
  void LoadQueue();
  void ApplyDeliverCloudReports(bool deliver);
  bool IsSignedOn();

  const LogComponentPtr log_;
  const std::string queuePath_;
  const std::string stagingPath_;
  const WallClock wallClock_;
  std::unique_ptr<ThreadRunnerStdThread> reporterRunner_;
  std::unique_ptr<ThreadRunnerStdThread> systemLogRunner_;
  std::deque<QueuedEvent> queue_;  // reporter runner only
  std::unique_ptr<RestApiClient> restClient_;
  Signalling* const signalling_;
  std::atomic<SystemLoggerInterface*> systemLogger_{nullptr};
  std::atomic<bool> deliverCloudReports_{false};
  RunnerPoller poller_;  // reporter runner only
  // Reset on the reporter runner first at destruction, so no wrapped slot runs after it.
  std::unique_ptr<SignalConnections> connections_;

  std::mutex deliveriesMutex_;
  std::condition_variable deliveriesDone_;
  size_t deliveriesInFlight_ = 0;  // guarded by deliveriesMutex_
};

}  // namespace zarn
