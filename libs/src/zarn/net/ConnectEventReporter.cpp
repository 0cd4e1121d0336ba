/*
 * Stamps connection events, writes them as text to a system logger, and queues them on disk until
 * the cloud acknowledges them. AddEvent emits EventRecorded on the caller's thread; the connected
 * slot moves the work to the reporter runner, where QueueEvent uploads the event at once if signed
 * on and stores it. Hourly passes and sign-ons resend entries that are due, and acknowledgements
 * remove them by event id. The queue has no lock: its users run on that runner, and several assert
 * it. Queue changes are saved through a staging file that then takes the queue file's place.
 */
#include "zarn/net/ConnectEventReporter.h"

// open/fchmod/unlink: the queue file holds viewers' e-mails and addresses, so it is created
// owner-only, which the C library's fopen cannot ask for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>

#include <fmt/format.h>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/HostName.h"
#include "zarn/base/RandomBytes.h"
#include "zarn/net/FileInputStream.h"
#include "zarn/net/FileOutputStream.h"

namespace zarn {
namespace {

using Incoming = connect::ConnectClientMesgEvent_IncommingConnectionEvent;

// Three 64-bit times precede each event: expiry at offset 0, next attempt at 8, back-off at 16.
constexpr size_t kTimesBytes = 24;

// Shifting rather than copying memory fixes the byte order whatever the host uses: 0x0102 is
// stored as 02 01 followed by six zero bytes.
void PutLe64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

// Splits milliseconds into whole seconds and microseconds: 1234567 becomes 1234 s and 567000 us.
// Anything finer than a millisecond is lost when an entry goes through the file.
TimeVal FromStoredMilliseconds(uint64_t ms) {
  return TimeVal(static_cast<int64_t>(ms / 1000), static_cast<uint32_t>((ms % 1000) * 1000));
}

// The bytes one entry takes in the queue file.
uint64_t EntryFileBytes(const ConnectEventReporter::QueuedEvent& entry) {
  const size_t body = entry.event.ByteSizeLong();
  // Times, length prefix and body. A 300-byte event needs a 2-byte varint, so it counts as 24 + 2
  // + 300 = 326 bytes. This must stay in step with what WriteQueueFile writes, because
  // TrimToFileSize relies on it.
  return kTimesBytes +
         google::protobuf::io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(body)) + body;
}

// A view of a stream that ends once one frame has been taken from it, so that a broken frame
// is skipped without the bytes behind it (the next entry's times) being read as a frame.
class OneFrameView : public ByteInputStream {
 public:
  explicit OneFrameView(ByteInputStream& inner) : inner_(inner) {}
  const uint8_t* Data() override { return inner_.Data(); }
  uint64_t Available() override { return taken_ ? 0 : inner_.Available(); }
  // The first Skip closes the view, whatever its count, so a reader has to take its whole frame in
  // one call. The inner stream still advances and stands at the next entry afterwards.
  void Skip(uint64_t count) override {
    inner_.Skip(count);
    taken_ = true;
  }

 private:
  ByteInputStream& inner_;
  bool taken_ = false;
};

// Truncates or creates the file for writing and reading, owner-only even when an earlier file
// of that name was not.
FILE* OpenOwnerOnly(const std::string& path) {
  // The mode argument counts only when the file is created, so the fchmod below covers a file that
  // already exists. O_CLOEXEC keeps the descriptor out of programs this process starts.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  // fdopen does not truncate, even with "w"; O_TRUNC above has done that. On success the FILE owns
  // the descriptor, and only on failure is it closed here.
  FILE* file = ::fdopen(fd, "w+b");
  if (!file) ::close(fd);
  return file;
}

const char* AuthTypeName(int type) {
  switch (type) {
    case 1:
      return "Local";
    case 2:
      return "Interactive";
    case 3:
      return "Anonymous";
    default:
      return "Unknown";
  }
}

// Cloud requests take the address from the peer info, direct ones from the direct connection info.
// Other connection types give an empty text, which SystemLogEvent treats as having nothing to say.
std::string RequestText(const Incoming& c) {
  switch (c.connection_type()) {
    case Incoming::Cloud:
      return fmt::format(
          "Incomming Connection Request: Type:Cloud, ConnectionID:{}, PeerID:{}, Email:{}, IP:{}",
          c.connection_id(), c.peer_id(), c.peer_info().email(), c.peer_info().ip_address());
    case Incoming::DirectIP:
      return fmt::format("Incomming Connection Request: Type:DirectIP, ConnectionID:{}, IP:{}",
                         c.connection_id(), c.direct_connection_info().ip_address());
    default:
      return {};
  }
}

std::string EstablishedText(const Incoming& c) {
  switch (c.connection_type()) {
    case Incoming::Cloud:
      return fmt::format(
          "Incomming Connection Established: Type:Cloud, ConnectionID:{}, TunnelID:{}, PeerID:{}, "
          "Email:{}, IP:{}",
          c.connection_id(), c.tunnel_id(), c.peer_id(), c.peer_info().email(),
          c.peer_info().ip_address());
    case Incoming::DirectIP:
      return fmt::format(
          "Incomming Connection Established: Type:DirectIP, ConnectionID:{}, TunnelID:{}, IP:{}",
          c.connection_id(), c.tunnel_id(), c.direct_connection_info().ip_address());
    default:
      return {};
  }
}

// Joins four random bytes, first byte highest: 12 34 56 78 (hex) becomes 0x12345678. The casts
// come before the shifts because a byte would otherwise be promoted to int, and a high first byte
// would shift into its sign bit. OnEventsAcknowledged later finds the entry by this id.
std::string NewEventId() {
  const std::vector<uint8_t> bytes = RandomBytes(4);
  return EventIdText(static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                     static_cast<uint32_t>(bytes[2]) << 8 | bytes[3]);
}

}  // namespace

// Members are initialised in the order the class declares them, not the order listed here.
// stagingPath_ needs queuePath_, and connections_ needs reporterRunner_, so those declarations
// must keep their order.
ConnectEventReporter::ConnectEventReporter(const LogComponentPtr& log, std::string queuePath,
                                           Signalling* signalling, WallClock wallClock)
    : log_(log->CreateChild("events")),
      queuePath_(std::move(queuePath)),
      stagingPath_(queuePath_ + ".stage"),
      wallClock_(std::move(wallClock)),
      reporterRunner_(
          ThreadRunnerStdThread::Create("eventreporter.reporter", ThreadPriority::Normal)),
      systemLogRunner_(
          ThreadRunnerStdThread::Create("eventreporter.syslogger", ThreadPriority::Normal)),
      restClient_(std::make_unique<RestApiClient>(log_)),
      signalling_(signalling),
      connections_(std::make_unique<SignalConnections>(reporterRunner_.get(), "cerp")) {
  poller_.Configure(
      reporterRunner_.get(), kPollInterval,
      [this] {
        // Idle while signed off: the next sign-on starts the poller again.
        if (!IsSignedOn()) {
          poller_.Stop();
          return;
        }
        RetryUndeliveredEvents();
      },
      kPollJitter);
  // Loading is posted before the slot is connected, so it comes ahead of any QueueEvent. LoadQueue
  // replaces the whole queue and would otherwise discard events recorded before it.
  reporterRunner_->RunAsync([this] { LoadQueue(); });
  connections_->Add(EventRecorded.connect(SignalConnections::AsyncWithLifetimeCheck(
      *connections_, [this](const Event& event) { QueueEvent(event); })));
}

ConnectEventReporter::~ConnectEventReporter() {
  // No new events may reach the runner from here on. The poller and the connections are then taken
  // down on the runner itself, so neither goes away in the middle of a task that uses it.
  EventRecorded.disconnect_all();
  reporterRunner_->RunSync([this] {
    poller_.Stop();
    connections_.reset();
  });
  // Tasks already due still run against a whole reporter; then the threads end.
  reporterRunner_.reset();
  systemLogRunner_.reset();
}

void ConnectEventReporter::AddEvent(const Event& event) {
  Event copy = event;
  auto* header = copy.mutable_header();
  // Whatever header the caller filled in is discarded, so the time, id and host name come from
  // here alone.
  header->Clear();
  header->set_time_ms(wallClock_().ToMilliseconds());
  header->set_event_id(NewEventId());
  header->set_host_name(GetHostNameNoBlockCached());

  // The slot set up in the constructor only posts to the reporter runner, so the caller does not
  // wait for the upload or the file.
  if (deliverCloudReports_.load()) EventRecorded(copy);

  // The pointer is read once and the task captures that value, so a later SetSystemLogger does not
  // redirect a text already posted. The text is built on the calling thread; only the write to the
  // log is deferred.
  if (SystemLoggerInterface* logger = systemLogger_.load()) {
    std::string text = SystemLogEvent(copy);
    if (!text.empty())
      systemLogRunner_->RunAsync([logger, text = std::move(text)] { logger->LogEvent(text); });
  }
}

void ConnectEventReporter::SetDeliverCloudReports(bool deliver) {
  reporterRunner_->RunAsync([this, deliver] { ApplyDeliverCloudReports(deliver); });
}

void ConnectEventReporter::OnSignedOn() {
  reporterRunner_->RunAsync([this] {
    // The hourly passes count from the latest sign-on.
    poller_.Stop();
    // The delay keeps the poller from repeating at once the pass run directly below; its own first
    // pass follows about an hour later.
    poller_.StartWithInitialDelay(kPollInterval);
    RetryUndeliveredEvents();
  });
}

// This and the Add...Event methods below work alike: a builder makes the event from the details,
// the ids are filled in here, and AddEvent stamps and distributes it.
void ConnectEventReporter::AddConnectionClosedEvent(const std::string& peerId,
                                                    const std::string& connectionId,
                                                    const ConnectionEventSource& details) {
  Event event = MakeConnectionClosedEvent(details);
  event.mutable_connection_closed()->set_connection_id(connectionId);
  event.mutable_connection_closed()->set_peer_id(peerId);
  AddEvent(event);
}

void ConnectEventReporter::AddLocalAuthSucceededEvent(const std::string& connectionId,
                                                      const std::string& localUser,
                                                      const ConnectionEventSource& details) {
  Event event = MakeAuthSucceededEvent(details, Event::LocalAuth, localUser);
  event.mutable_auth_succeeded()->set_connection_id(connectionId);
  AddEvent(event);
}

void ConnectEventReporter::AddInteractiveAuthSucceededEvent(const std::string& connectionId,
                                                            const std::string& localUser,
                                                            const ConnectionEventSource& details) {
  Event event = MakeAuthSucceededEvent(details, Event::InteractiveAuth, localUser);
  event.mutable_auth_succeeded()->set_connection_id(connectionId);
  AddEvent(event);
}

void ConnectEventReporter::AddAnonymousAuthSucceededEvent(const std::string& connectionId,
                                                          const ConnectionEventSource& details) {
  // An anonymous login has no local user, so the name is empty and the system log line ends with a
  // blank LocalUser.
  Event event = MakeAuthSucceededEvent(details, Event::Anonymous, {});
  event.mutable_auth_succeeded()->set_connection_id(connectionId);
  AddEvent(event);
}

void ConnectEventReporter::AddLocalAuthFailedEvent(const std::string& connectionId,
                                                   const std::string& reason,
                                                   const std::string& detail,
                                                   const std::string& userName,
                                                   const ConnectionEventSource& details) {
  Event event = MakeAuthFailedEvent(details, Event::LocalAuth, reason, detail, userName);
  event.mutable_auth_failed()->set_connection_id(connectionId);
  AddEvent(event);
}

void ConnectEventReporter::AddInteractiveAuthFailedEvent(const std::string& connectionId,
                                                         const std::string& reason,
                                                         const ConnectionEventSource& details) {
  // Interactive failures carry only a reason; the detail and the user name are passed empty.
  Event event = MakeAuthFailedEvent(details, Event::InteractiveAuth, reason, {}, {});
  event.mutable_auth_failed()->set_connection_id(connectionId);
  AddEvent(event);
}

std::string ConnectEventReporter::SystemLogEvent(const Event& event) {
  // An event carries one kind; should it carry several, the last of this order wins.
  std::string text;
  if (event.has_auth_failed()) {
    const auto& e = event.auth_failed();
    text = fmt::format("Authentication Failed: ConnectionID:{}, Type:{}, Reason:{}",
                       e.connection_id(), AuthTypeName(e.auth_type()), e.reason());
  }
  if (event.has_auth_succeeded()) {
    const auto& e = event.auth_succeeded();
    text = fmt::format("Authentication Succeeded: ConnectionID:{}, Type:{}, LocalUser:{}",
                       e.connection_id(), AuthTypeName(e.auth_type()), e.local_user());
  }
  if (event.has_connection_closed()) {
    const auto& e = event.connection_closed();
    text = fmt::format("Connection closed: ConnectionID:{}, PeerID:{}", e.connection_id(),
                       e.peer_id());
  }
  if (event.has_connection_request()) {
    // An empty text for an unlisted connection type must not overwrite one set by an earlier
    // block.
    if (std::string own = RequestText(event.connection_request()); !own.empty())
      text = std::move(own);
  }
  if (event.has_connection_established()) {
    if (std::string own = EstablishedText(event.connection_established()); !own.empty())
      text = std::move(own);
  }
  return text;
}

bool ConnectEventReporter::IsSignedOn() { return signalling_ && signalling_->IsConnected(); }

void ConnectEventReporter::QueueEvent(const Event& event) {
  assert(reporterRunner_->IsCurrent());
  const TimeVal now = wallClock_();
  QueuedEvent entry;
  entry.expiry = now + kExpiry;
  // Signed on, the event is sent below, so its first retry waits 15 minutes. Signed off, a zero
  // back-off makes it due immediately, and the pass at the next sign-on picks it up.
  entry.backoff = IsSignedOn() ? kFirstBackoff : TimeVal();
  entry.nextAttempt = now + entry.backoff;
  entry.event = event;
  // The answer is handled as a later task on this runner, so the entry is already in the queue
  // when its acknowledgement is looked up.
  UploadEvents({event});
  queue_.push_back(std::move(entry));
  SaveQueue();
}

void ConnectEventReporter::RetryUndeliveredEvents() {
  assert(reporterRunner_->IsCurrent());
  log_->Log(Logger::Trace, "Retrying undelivered events");
  if (!IsSignedOn()) {
    log_->Log(Logger::Trace, "Not connected, will retry later");
    return;
  }
  if (queue_.empty()) {
    log_->Log(Logger::Trace, "No undelivered events");
    return;
  }
  const TimeVal now = wallClock_();
  std::vector<Event> batch;
  // Walks from the oldest entry and takes at most eight that are due; entries still waiting do not
  // use up the batch. With 20 due, 8 go now and 12 are left for later passes.
  for (QueuedEvent& entry : queue_) {
    if (batch.size() >= kBatchSize) break;
    if (now < entry.nextAttempt) continue;
    batch.push_back(entry.event);
    // A zero back-off becomes 900 s, then doubles to 1800, 3600 and so on up to kMaxBackoff. It
    // grows when the entry is picked, whether or not the upload then succeeds, since only an
    // acknowledgement removes the entry.
    entry.backoff = entry.backoff.IsZero() ? kFirstBackoff
                                           : std::min(entry.backoff + entry.backoff, kMaxBackoff);
    entry.nextAttempt = now + entry.backoff;
  }
  UploadEvents(batch);
  // Trimming follows the upload, so an entry that is due but past its expiry is offered one last
  // time before it is dropped.
  TrimQueue();
  SaveQueue();
}

// Leaves the queue alone. Without a sign-on, a device token or a promise it just returns, and the
// queued entries wait for a later pass.
void ConnectEventReporter::UploadEvents(const std::vector<Event>& events) {
  if (events.empty() || !IsSignedOn()) return;
  // A copy of the list, so the signalling thread may replace it meanwhile.
  const ConnectTokens tokens = signalling_->GetAuthTokens();
  const auto device = std::find_if(tokens.tokens.begin(), tokens.tokens.end(),
                                   [](const ConnectToken& t) { return t.IsDeviceToken(); });
  if (device == tokens.tokens.end()) return;

  connect::ConnectClientMesg message;
  for (const Event& event : events) *message.add_events() = event;
  auto promise = restClient_->AddDeviceEvents(*device, message);
  if (!promise) {
    log_->Log(Logger::Error, "Could not add device events");
    return;
  }
  {
    // Counted before Then is attached, so OnUploaded cannot lower the count before it was raised.
    std::lock_guard lock(deliveriesMutex_);
    ++deliveriesInFlight_;
  }
  promise->Then(*connections_,
                SignalConnections::AsyncWithLifetimeCheck(
                    *connections_, [this](const RestApiClient::DeviceEventReportResult& result) {
                      OnUploaded(result);
                    }));
}

void ConnectEventReporter::OnUploaded(const RestApiClient::DeviceEventReportResult& result) {
  if (result.status < 200 || result.status > 299)
    log_->Log(Logger::Error, "Failed to upload events: {}", result.ToString());
  // Acknowledgements are applied even when the status is an error, so events the answer names are
  // not sent again.
  OnEventsAcknowledged(result.acks);
  // The count drops only after the queue is updated, so a test woken by
  // WaitForDeliveriesForTesting finds the acknowledged entries gone.
  std::lock_guard lock(deliveriesMutex_);
  --deliveriesInFlight_;
  deliveriesDone_.notify_all();
}

void ConnectEventReporter::OnEventsAcknowledged(const std::vector<std::string>& ids) {
  assert(reporterRunner_->IsCurrent());
  for (const std::string& id : ids) log_->Log(Logger::Debug, "Got ack for event: {}", id);
  const size_t before = queue_.size();
  // Ids that match nothing, such as a repeated acknowledgement, remove nothing, and the file is
  // rewritten only if the queue shrank.
  for (const std::string& id : ids) {
    std::erase_if(queue_,
                  [&id](const QueuedEvent& e) { return e.event.header().event_id() == id; });
  }
  if (queue_.size() != before) SaveQueue();
}

void ConnectEventReporter::TrimQueue() {
  if (queue_.size() > kMaxQueued) {
    log_->Log(Logger::Warn, "Too many queued events events. Removing old events");
    // New entries join at the back, so the oldest go first: of 2050 entries the first two are
    // erased. This limit is applied on retry passes, while the byte limit holds at every save.
    queue_.erase(queue_.begin(), queue_.end() - kMaxQueued);
  }
  const TimeVal now = wallClock_();
  // The comparison is strict: an entry whose expiry equals the current time stays until a later
  // pass.
  std::erase_if(queue_, [&now](const QueuedEvent& e) { return e.expiry < now; });
}

void ConnectEventReporter::TrimToFileSize() {
  // A queue file larger than what loading reads would be lost whole at the next start, so the
  // oldest entries give way before it gets there.
  uint64_t total = 0;
  for (const QueuedEvent& entry : queue_) total += EntryFileBytes(entry);
  size_t removed = 0;
  // Sizes come off from the front until the rest fits. With 805 entries of 326 bytes the total is
  // 262430; dropping one leaves 262104, below 262144. Entries averaging over 128 bytes reach this
  // limit before the count limit of 2048.
  while (total > kMaxQueueFileBytes && removed < queue_.size()) {
    total -= EntryFileBytes(queue_[removed]);
    ++removed;
  }
  if (removed == 0) return;
  log_->Log(Logger::Warn, "Queued events exceed {} bytes. Removing {} old events",
            kMaxQueueFileBytes, removed);
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(removed));
}

void ConnectEventReporter::SaveQueue() {
  assert(reporterRunner_->IsCurrent());
  TrimToFileSize();
  // The old queue file is touched only once the staging file is completely written, so a failed
  // write leaves the last saved queue in place.
  if (!WriteQueueFile(*log_, stagingPath_, queue_)) {
    log_->Log(Logger::Error, "Could not write stating queued events");
    return;
  }
  // If the process ends between the unlink and the rename, only the staging file remains, and
  // LoadQueue falls back to it. A failed unlink is logged and the rename is tried all the same.
  if (::unlink(queuePath_.c_str()) != 0) {
    const int error = errno;
    log_->Log(Logger::Error, "Unklink failed: {} - {}", error, queuePath_);
  }
  if (std::rename(stagingPath_.c_str(), queuePath_.c_str()) != 0) {
    const int error = errno;
    log_->Log(Logger::Error, "Rename failed: {} - {},{}", error, stagingPath_, queuePath_);
  }
}

bool ConnectEventReporter::WriteQueueFile(Logger::LogComponent& log, const std::string& path,
                                          const std::deque<QueuedEvent>& queue) {
  FileOutputStream stream(OpenOwnerOnly(path));
  if (!stream.file) {
    log.Log(Logger::Error, "Could not open queued events staging path: {}", path);
    return false;
  }
  for (const QueuedEvent& entry : queue) {
    uint8_t times[kTimesBytes];
    PutLe64(times, entry.expiry.ToMilliseconds());
    PutLe64(times + 8, entry.nextAttempt.ToMilliseconds());
    PutLe64(times + 16, entry.backoff.ToMilliseconds());
    if (!stream.Write(times, sizeof times)) {
      log.Log(Logger::Error, "Could not write times to file: {}", path);
      return false;
    }
    if (!WriteDelimitedMessage(stream, entry.event)) {
      log.Log(Logger::Error, "Could not write to queue file");
      return false;
    }
  }
  // Buffered bytes that never reach the disk must not pass for a saved queue: the caller
  // replaces the queue file with this one.
  const bool flushed = std::fflush(stream.file) == 0;
  // A separate statement so that the file is closed even when the flush failed. Closing can report
  // a write error of its own, so both results count.
  const bool closed = std::fclose(stream.file) == 0;
  stream.file = nullptr;
  if (!flushed || !closed) {
    log.Log(Logger::Error, "Could not write to queue file");
    return false;
  }
  return true;
}

bool ConnectEventReporter::ReadQueueFile(Logger::LogComponent& log, const std::string& path,
                                         std::deque<QueuedEvent>& queue) {
  auto stream = ReadWholeFile(path);
  if (!stream) return false;
  ReadQueueEntries(log, *stream, queue);
  return true;
}

void ConnectEventReporter::ReadQueueEntries(Logger::LogComponent& log, ByteInputStream& stream,
                                            std::deque<QueuedEvent>& queue) {
  // Fewer than 24 remaining bytes cannot hold an entry's times, so a cut-off tail ends the loop
  // quietly.
  while (stream.Available() >= kTimesBytes) {
    const uint8_t* times = stream.Data();
    QueuedEvent entry;
    entry.expiry = FromStoredMilliseconds(GetLe64(times));
    entry.nextAttempt = FromStoredMilliseconds(GetLe64(times + 8));
    entry.backoff = FromStoredMilliseconds(GetLe64(times + 16));
    // The times are decoded before this Skip because the pointer from Data refers to the stream's
    // current position.
    stream.Skip(kTimesBytes);
    OneFrameView frame(stream);
    // Entries read before a broken one stay in the queue; the rest of the file is given up.
    if (!ReadDelimitedMessage(log, frame, entry.event)) break;
    queue.push_back(std::move(entry));
  }
}

void ConnectEventReporter::LoadQueue() {
  assert(reporterRunner_->IsCurrent());
  std::deque<QueuedEvent> loaded;
  // The staging file is consulted only when the queue file cannot be read at all. A queue file
  // with a damaged entry still counts as read, and its leading entries are used.
  if (!ReadQueueFile(*log_, queuePath_, loaded)) {
    loaded.clear();
    ReadQueueFile(*log_, stagingPath_, loaded);
  }
  queue_ = std::move(loaded);
}

void ConnectEventReporter::ApplyDeliverCloudReports(bool deliver) {
  // Repeating the current setting does nothing, and turning reporting on only sets the flag. Only
  // a change from on to off clears the queue and saves it empty.
  if (deliverCloudReports_.load() == deliver) return;
  deliverCloudReports_.store(deliver);
  if (deliver) return;
  log_->Log(Logger::Info, "Removing undelivered events: {} events", queue_.size());
  queue_.clear();
  SaveQueue();
}

// An empty task waits its turn behind those already posted. The reporter runner is drained first,
// then the event-log runner.
void ConnectEventReporter::FlushForTesting() {
  reporterRunner_->RunSync([] {});
  systemLogRunner_->RunSync([] {});
}

bool ConnectEventReporter::WaitForDeliveriesForTesting(const TimeVal& timeout) {
  std::unique_lock lock(deliveriesMutex_);
  // The condition is tested before waiting, so with nothing in flight this returns true at once,
  // and a spurious wake-up does not end the wait early.
  return deliveriesDone_.wait_for(lock, std::chrono::microseconds(timeout.TotalMicroseconds()),
                                  [this] { return deliveriesInFlight_ == 0; });
}

std::deque<ConnectEventReporter::QueuedEvent> ConnectEventReporter::QueueForTesting() {
  std::deque<QueuedEvent> copy;
  // Copied on the reporter runner because queue_ has no lock; RunSync keeps the local alive until
  // the copy is done.
  reporterRunner_->RunSync([&] { copy = queue_; });
  return copy;
}

}  // namespace zarn
