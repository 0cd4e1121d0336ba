/*
 * Fetches a published batch into files, one resource at a time, and keeps the sessions that do so
 * under one byte budget. StartNext checks the first pending item and hands a file writer to the
 * service; the service's signals return to the slots made in the constructor, which update the
 * item, restart the stall timer and let CheckProgress start the next item or finish. Finish cuts
 * the timer and the connections before it tells listeners. The manager keeps sessions by id, gives
 * them its shared budget and relays their changes. Adding items starts nothing: the caller must
 * call StartNext once.
 */
#include "zarn/protocol/rtc/session/BulkTransferConsumeSession.h"

#include <atomic>
#include <vector>

#include "zarn/base/FileSystem.h"

namespace zarn {

namespace {
// Counts across the whole process, so ids differ between sessions and can key the manager's map.
std::atomic<uint64_t> g_next_session_id{1};

// A fresh directory only the owner can enter, kept after the session; empty when none could be
// made.
std::string MakeOutputDirectory() {
  TempDirectory directory;
  if (!directory.CreateWithPrefix("bt")) return {};
  // Release hands the path out, so the directory outlives this local object.
  return directory.Release();
}
}  // namespace

BulkTransferConsumeSession::BulkTransferConsumeSession(
    const std::shared_ptr<Logger::LogComponent>& logger, ThreadRunner* runner,
    const rtcproto::BulkTransferMesg_ResourcePublisher_Publish& batch,
    std::shared_ptr<BulkTransferConsumerService> service, Config config,
    const std::string& outputDirectory)
    : logger_(logger->CreateChild("bt_session")),
      service_(std::move(service)),
      connections_(runner, "bt_session"),
      stall_timer_(runner),
      config_(config),
      batch_(batch),
      budget_(std::make_shared<BulkTransferBudget>(BulkTransferBudget{config.maxBytes, 0})),
      id_(g_next_session_id.fetch_add(1)) {
  using Check = SignalConnections;
  // The service can carry transfers of other sessions too, so each of the four slots looks the id
  // up and ignores one that is not in items_.
  connections_.Add(service_->ResourceProgress.connect(Check::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string& id, uint64_t received, uint64_t) {
        if (Terminal()) return;
        auto it = items_.find(id);
        if (it == items_.end() || it->second.state != Consuming) return;
        it->second.received = received;
        ResetStallTimeout();
        Changed();
      })));
  connections_.Add(service_->ResourceCompleted.connect(Check::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string& id, uint64_t received) {
        if (Terminal()) return;
        auto it = items_.find(id);
        if (it == items_.end()) return;
        // The item has to leave Consuming before CheckProgress runs, which would otherwise take it
        // for a running transfer and start nothing.
        it->second.state = Done;
        it->second.received = received;
        ResetStallTimeout();
        Changed();
        CheckProgress();
      })));
  connections_.Add(service_->ResourceFailed.connect(Check::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string& id, const std::string& message) {
        if (Terminal()) return;
        auto it = items_.find(id);
        if (it == items_.end()) return;
        logger_->Log(Logger::Warn, "Transfer error for '{}': {}", id, message);
        it->second.state = ItemFailed;
        ResetStallTimeout();
        Changed();
        CheckProgress();
      })));
  connections_.Add(service_->ResourceWithdrawn.connect(Check::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string& id, const std::string& reason) {
        if (Terminal()) return;
        auto it = items_.find(id);
        if (it == items_.end() || it->second.state != Consuming) return;
        logger_->Log(Logger::Warn, "Resource '{}' withdrawn: {}", id, reason);
        it->second.state = ItemFailed;
        ResetStallTimeout();
        Changed();
        CheckProgress();
      })));
  // A failure is not reported here: the path stays empty and StartNext fails the session.
  output_directory_ = outputDirectory.empty() ? MakeOutputDirectory() : outputDirectory;
}

// The timer task and the slots capture this, so both are cut here. A session still running is only
// logged: nothing is released and no signal fires.
BulkTransferConsumeSession::~BulkTransferConsumeSession() {
  if (!Terminal()) {
    logger_->Log(Logger::Warn, "Session '{}' destroyed in non-terminal state {}", id_, state_);
  }
  stall_timer_.Cancel();
  connections_.DisconnectAll(false);
}

void BulkTransferConsumeSession::AddResource(const BulkResource& resource,
                                             const std::string& fileName) {
  // A second call for an id replaces the whole item, name and size included, and sets its received
  // count back to 0.
  items_[resource.resource_id()] = Item{fileName, resource.size(), 0, Pending};
}

std::vector<BulkTransferConsumeSession::ItemInfo> BulkTransferConsumeSession::GetItems() const {
  std::vector<ItemInfo> infos;
  for (const auto& [id, item] : items_) infos.push_back({id, item.state, item.received, item.size});
  return infos;
}

// Takes the first pending item in id order; with none left it does nothing, since finishing is up
// to CheckProgress. A refused item goes through FailItem and CheckProgress back into this method,
// so the next item has already been tried when FailItem returns, and each refusal in a row nests
// deeper.
void BulkTransferConsumeSession::StartNext() {
  // Joined with an empty directory a file name would land at the root of the file system.
  if (output_directory_.empty()) {
    if (Terminal()) return;
    logger_->Log(Logger::Error, "No output directory for session");
    Finish(Failed);
    return;
  }
  auto it = items_.begin();
  while (it != items_.end() && it->second.state != Pending) ++it;
  if (it == items_.end()) return;
  const std::string& id = it->first;
  Item& item = it->second;
  item.state = Consuming;
  // The name and the size come from the viewer: the file stays inside the output directory and
  // the session's files stay within their budget.
  if (!IsPlainBulkFileName(item.fileName)) {
    logger_->Log(Logger::Error, "Refusing file name '{}' for resource '{}'", item.fileName, id);
    FailItem(id, item);
    return;
  }
  // Compares with what is left instead of adding, so a huge size cannot overflow the sum. With
  // maxBytes 100 and started 95, 5 are left and a size of 10 is refused. The min keeps the rest at
  // 0 when started is already past the limit.
  if (item.size > budget_->maxBytes - std::min(budget_->started, budget_->maxBytes)) {
    logger_->Log(Logger::Error, "Resource '{}' size={} exceeds the session's limit of {} bytes", id,
                 item.size, budget_->maxBytes);
    FailItem(id, item);
    return;
  }
  // Charged in full before the first byte arrives and not given back when the transfer fails or is
  // withdrawn.
  budget_->started += item.size;
  const std::string path = PathJoin(output_directory_, item.fileName);
  service_->StartConsuming(id, BulkTransferFileDataWriter::Create(logger_, path, item.size),
                           config_.pipelineDepth);
  logger_->Log(Logger::Info, "Consuming resource '{}' size={} -> {}", id, item.size, path);
  ResetStallTimeout();
  Changed();
}

// Carries over what was charged so far: a session that started 60 bytes and joins a budget at 30
// leaves it at 90. Sharing the same budget again must do nothing, or its count would be added to
// itself.
void BulkTransferConsumeSession::ShareBudget(std::shared_ptr<BulkTransferBudget> budget) {
  if (!budget || budget == budget_) return;
  budget->started += budget_->started;
  budget_ = std::move(budget);
}

void BulkTransferConsumeSession::FailItem(const std::string& resourceId, Item& item) {
  // Nothing was requested: the viewer learns that the host is finished with the resource.
  service_->ReleaseResource(resourceId);
  item.state = ItemFailed;
  Changed();
  CheckProgress();
}

void BulkTransferConsumeSession::ResetStallTimeout() {
  // Cancelling first leaves one pending timer, so the full timeout counts from the latest
  // progress.
  stall_timer_.Cancel();
  stall_timer_.RunAsync(
      [this] {
        if (Terminal()) return;
        logger_->Log(Logger::Warn, "Stall timeout: trackedItems={}", items_.size());
        Finish(Failed);
      },
      config_.stallTimeout);
}

// The first item that is not settled decides: a running one means wait, a pending one is started.
// When all are done or failed the session is Completed, even if no item succeeded.
void BulkTransferConsumeSession::CheckProgress() {
  if (Terminal()) return;
  for (const auto& [id, item] : items_) {
    if (item.state == Consuming) return;
    if (item.state == Pending) {
      StartNext();
      return;
    }
  }
  Finish(Completed);
}

// The timer and the slots go first, so nothing that happens during the releases can come back into
// the session. Only a failed session releases its running item, and that item keeps the state
// Consuming.
void BulkTransferConsumeSession::Finish(int state) {
  stall_timer_.Cancel();
  connections_.DisconnectAll(false);
  if (state == Failed) {
    for (const auto& [id, item] : items_) {
      if (item.state == Consuming) service_->ReleaseResource(id);
    }
  }
  // Set before the signals, so a slot that calls GetState sees the final state.
  state_ = state;
  Changed();
  Finished(state);
}

BulkTransferSessionManager::BulkTransferSessionManager(
    const std::shared_ptr<Logger::LogComponent>& logger, uint64_t maxBytes)
    : logger_(logger->CreateChild("bt_mgr")),
      budget_(std::make_shared<BulkTransferBudget>(BulkTransferBudget{maxBytes, 0})) {}

BulkTransferSessionManager::~BulkTransferSessionManager() {
  // Sessions are shared and may outlive the manager; their Changed signal must not reach it
  // afterwards.
  for (auto& [id, entry] : sessions_) entry.connections->DisconnectAll(false);
}

void BulkTransferSessionManager::RegisterSession(
    std::shared_ptr<BulkTransferConsumeSession> session) {
  const uint64_t id = session->Id();
  if (sessions_.count(id)) {
    logger_->Log(Logger::Warn, "Duplicate session registration: '{}'", id);
    return;
  }
  // Every session of this remote session writes against the one budget.
  session->ShareBudget(budget_);
  // The connections sit behind a pointer, so the object the slot was tied to keeps its address
  // when the entry moves into the map.
  Entry entry{std::move(session), std::make_unique<SignalConnections>(nullptr, "bt_mgr")};
  entry.connections->Add(
      entry.session->Changed.connect(SignalConnections::SameThreadWithLifetimeCheck(
          *entry.connections, [this, id] { SessionUpdated(id); })));
  sessions_.emplace(id, std::move(entry));
  logger_->Log(Logger::Info, "Session registered: '{}'", id);
  // The session is in the map by now, and listeners hear of the id before its first update.
  SessionRegistered(id);
  SessionUpdated(id);
}

// Forgets the session without finishing it. The entry is gone before the signal fires, and an
// unknown id is ignored silently.
void BulkTransferSessionManager::UnregisterSession(uint64_t sessionId) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  it->second.connections->DisconnectAll(false);
  sessions_.erase(it);
  logger_->Log(Logger::Info, "Session unregistered: '{}'", sessionId);
  SessionUnregistered(sessionId);
}

void BulkTransferSessionManager::AbortAllSessions() {
  // Works on a copy of the ids, because slots run by Finish may change the map. Sessions already
  // ended keep their state and are just unregistered.
  std::vector<uint64_t> ids;
  for (const auto& [id, entry] : sessions_) ids.push_back(id);
  for (uint64_t id : ids) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) continue;
    // Held: a slot of its signals may unregister it meanwhile.
    std::shared_ptr<BulkTransferConsumeSession> session = it->second.session;
    if (session->GetState() == BulkTransferConsumeSession::Running) {
      session->Finish(BulkTransferConsumeSession::Failed);
    }
  }
  for (uint64_t id : ids) UnregisterSession(id);
}

}  // namespace zarn
