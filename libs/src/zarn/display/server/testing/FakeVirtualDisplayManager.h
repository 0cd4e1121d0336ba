#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zarn/display/tools/VirtualDisplayManager.h"

namespace zarn::test {

// What a fake manager did, kept apart from it so that a test can read it after handing the
// manager to its owner.
struct FakeManagerJournal {
  bool dynamicModes = false;
  bool sessionState = true;
  // Refuse the lock with this reason (None: grant it).
  VirtualDisplayManager::LockFailedReason lockRefusal =
      VirtualDisplayManager::LockFailedReason::None;
  bool failCreate = false;
  bool lockHeld = false;
  int acquires = 0;
  int releases = 0;
  int removeAll = 0;
  // "create <name> vd.<wire>", "modes vd.<wire>", "destroy vd.<wire>", in order.
  std::vector<std::string> events;
  int live = 0;
  // Every display made, in order.
  std::vector<std::weak_ptr<VirtualDisplay>> made;
};

// A virtual display named "vd.<wire id>" that lives as long as its holders.
class FakeVirtualDisplay : public VirtualDisplay {
 public:
  FakeVirtualDisplay(std::shared_ptr<FakeManagerJournal> journal, uint32_t wireId,
                     SharedVirtualDisplayModes modes);
  ~FakeVirtualDisplay() override;
  bool SetModes(const std::vector<VirtualDisplayMode>& modes) override;
  std::vector<VirtualDisplayMode> GetModes() override { return *modes_; }
  std::string GetName() override;

 private:
  std::shared_ptr<FakeManagerJournal> journal_;
  uint32_t wireId_;
  SharedVirtualDisplayModes modes_;
};

// A manager without a driver: it makes fake displays and a lock that is granted unless refused.
class FakeVirtualDisplayManager : public VirtualDisplayManager {
 public:
  explicit FakeVirtualDisplayManager(std::shared_ptr<FakeManagerJournal> journal)
      : journal_(std::move(journal)) {}
  using VirtualDisplayManager::CreateDisplay;
  std::shared_ptr<VirtualDisplay> CreateDisplay(const std::string& name, uint32_t wireId,
                                                SharedVirtualDisplayModes modes) override;
  bool AcquireGlobalLock(LockFailedReason* reason) override;
  void ReleaseGlobalLock() override;
  bool SupportsDynamicModes() override { return journal_->dynamicModes; }
  void OnRemoveAllDisplays() override { ++journal_->removeAll; }
  bool QuerySessionState() override { return journal_->sessionState; }

 private:
  std::shared_ptr<FakeManagerJournal> journal_;
};

}  // namespace zarn::test
