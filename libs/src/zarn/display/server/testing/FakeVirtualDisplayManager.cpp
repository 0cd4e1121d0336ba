/*
 * Stands in for a virtual display driver in tests by writing what it is asked to do into a journal
 * shared by the manager, its displays and the test. The manager passes the journal on to each
 * display it makes, so a display can still record its destruction after the manager is gone.
 * Settings in the same journal make a create or a lock fail.
 */
#include "zarn/display/server/testing/FakeVirtualDisplayManager.h"

#include <fmt/format.h>

namespace zarn::test {

FakeVirtualDisplay::FakeVirtualDisplay(std::shared_ptr<FakeManagerJournal> journal, uint32_t wireId,
                                       SharedVirtualDisplayModes modes)
    : journal_(std::move(journal)), wireId_(wireId), modes_(std::move(modes)) {
  ++journal_->live;
}

FakeVirtualDisplay::~FakeVirtualDisplay() {
  --journal_->live;
  journal_->events.push_back("destroy " + GetName());
}

bool FakeVirtualDisplay::SetModes(const std::vector<VirtualDisplayMode>& modes) {
  if (modes.empty()) return false;
  modes_ = std::make_shared<const std::vector<VirtualDisplayMode>>(modes);
  journal_->events.push_back("modes " + GetName());
  return true;
}

std::string FakeVirtualDisplay::GetName() { return fmt::format("vd.{}", wireId_); }

std::shared_ptr<VirtualDisplay> FakeVirtualDisplayManager::CreateDisplay(
    const std::string& name, uint32_t wireId, SharedVirtualDisplayModes modes) {
  if (journal_->failCreate) return nullptr;
  journal_->events.push_back(fmt::format("create {} vd.{}", name, wireId));
  auto display = std::make_shared<FakeVirtualDisplay>(journal_, wireId, std::move(modes));
  // Held weakly, so the journal keeps no display alive and the destroy event comes when the last
  // holder lets go.
  journal_->made.push_back(display);
  return display;
}

bool FakeVirtualDisplayManager::AcquireGlobalLock(LockFailedReason* reason) {
  // Counted before the refusal check, so acquires includes refused attempts.
  ++journal_->acquires;
  if (journal_->lockRefusal != LockFailedReason::None) {
    *reason = journal_->lockRefusal;
    return false;
  }
  journal_->lockHeld = true;
  *reason = LockFailedReason::None;
  return true;
}

void FakeVirtualDisplayManager::ReleaseGlobalLock() {
  if (journal_->lockHeld) ++journal_->releases;
  journal_->lockHeld = false;
}

}  // namespace zarn::test
