#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/protocol/rtc/session/BulkTransferConsumerService.h"

namespace zarn {

// What the consume sessions of one remote session may write in all: a viewer that withdraws a
// batch and publishes another must not start afresh.
struct BulkTransferBudget {
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{256} << 20;
  uint64_t maxBytes = kDefaultMaxBytes;
  uint64_t started = 0;  // the sizes of every resource started, completed ones included
};

// Fetches the resources of one published batch into files of one output directory, one after
// the other in resource-id order, and fails when nothing moves for the stall timeout. Lives on
// the control's runner; held by shared pointer.
class BulkTransferConsumeSession {
 public:
  struct Config {
    TimeVal stallTimeout = TimeVal::FromSeconds(30);
    uint32_t pipelineDepth = 2;
    // What the session may write in all while it is registered with no manager; a resource
    // that would pass it is not fetched. A manager shares its own budget with the session.
    uint64_t maxBytes = BulkTransferBudget::kDefaultMaxBytes;
  };
  enum State { Running = 0, Completed = 1, Failed = 2 };
  enum ItemState { Pending = 0, Consuming = 1, Done = 2, ItemFailed = 3 };
  struct ItemInfo {
    std::string resourceId;
    int state = Pending;
    uint64_t received = 0;
    uint64_t size = 0;
  };

  // An empty `outputDirectory` makes a fresh owner-only one under the temporary directory (kept
  // after the session); when that fails OutputDirectory() stays empty.
  BulkTransferConsumeSession(const std::shared_ptr<Logger::LogComponent>& logger,
                             ThreadRunner* runner,
                             const rtcproto::BulkTransferMesg_ResourcePublisher_Publish& batch,
                             std::shared_ptr<BulkTransferConsumerService> service, Config config,
                             const std::string& outputDirectory);
  ~BulkTransferConsumeSession();
  BulkTransferConsumeSession(const BulkTransferConsumeSession&) = delete;
  BulkTransferConsumeSession& operator=(const BulkTransferConsumeSession&) = delete;

  // Adds (or puts back to Pending) the item of the resource. `fileName` must be a plain name;
  // any other fails the item when its turn comes, and nothing is written for it.
  void AddResource(const BulkResource& resource, const std::string& fileName);
  std::vector<ItemInfo> GetItems() const;
  void StartNext();
  void Finish(int state);
  // Counts what this session writes, and what it has started so far, against `budget`.
  void ShareBudget(std::shared_ptr<BulkTransferBudget> budget);

  uint64_t Id() const { return id_; }
  int GetState() const { return state_; }
  const std::string& OutputDirectory() const { return output_directory_; }

  signals::signal<void()> Changed;
  signals::signal<void(int state)> Finished;

 private:
  struct Item {
    std::string fileName;
    uint64_t size = 0;
    uint64_t received = 0;
    int state = Pending;
  };
  bool Terminal() const { return state_ != Running; }
  void ResetStallTimeout();
  void CheckProgress();
  void FailItem(const std::string& resourceId, Item& item);

  std::shared_ptr<Logger::LogComponent> logger_;
  std::shared_ptr<BulkTransferConsumerService> service_;
  SignalConnections connections_;
  TrackedRunner stall_timer_;
  Config config_;
  rtcproto::BulkTransferMesg_ResourcePublisher_Publish batch_;
  std::shared_ptr<BulkTransferBudget> budget_;
  uint64_t id_;
  std::string output_directory_;
  int state_ = Running;
  std::map<std::string, Item> items_;
};

// The consume sessions of one remote session by id; relays their changes and fails them all
// when the remote session closes.
class BulkTransferSessionManager {
 public:
  // `maxBytes`: what all the registered sessions together may write.
  explicit BulkTransferSessionManager(const std::shared_ptr<Logger::LogComponent>& logger,
                                      uint64_t maxBytes = BulkTransferBudget::kDefaultMaxBytes);
  ~BulkTransferSessionManager();

  void RegisterSession(std::shared_ptr<BulkTransferConsumeSession> session);
  void UnregisterSession(uint64_t sessionId);
  void AbortAllSessions();
  // What every registered session writes against; other writers into the sessions' directories
  // count their bytes here too.
  const std::shared_ptr<BulkTransferBudget>& Budget() const { return budget_; }

  signals::signal<void(uint64_t)> SessionRegistered;
  signals::signal<void(uint64_t)> SessionUpdated;
  signals::signal<void(uint64_t)> SessionUnregistered;

 private:
  struct Entry {
    std::shared_ptr<BulkTransferConsumeSession> session;
    std::unique_ptr<SignalConnections> connections;
  };
  std::shared_ptr<Logger::LogComponent> logger_;
  std::shared_ptr<BulkTransferBudget> budget_;
  std::map<uint64_t, Entry> sessions_;
};

}  // namespace zarn
