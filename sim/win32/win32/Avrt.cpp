/*
 * Records which threads have joined a multimedia scheduler task, without touching their priority.
 * Registering adds an entry to one mutex-guarded map under a made-up handle value, reverting
 * removes it, and the sim function returns a copy of what is left.
 */
#include <map>
#include <mutex>

#include "win32/AvrtSim.h"
#include "win32/Errors.h"
#include "win32/Processes.h"
#include "win32/internal/Call.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

struct AvrtState {
  std::mutex mutex;
  // Not set back by the reset hook, so a handle from before a reset cannot match a later
  // registration.
  uintptr_t next = 0;
  std::map<uintptr_t, sim::MmThreadTask> tasks;  // by handle value
};
AvrtState& Avrt() {
  // The initialiser runs once, so the reset hook is registered once as well.
  static auto* state = [] {
    auto* s = new AvrtState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->tasks.clear();
    });
    return s;
  }();
  return *state;
}

}  // namespace

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex) {
  const std::string task = detail::ToUtf8(detail::FromWide(taskName));
  detail::ApiCall call("AvSetMmThreadCharacteristicsW", task);
  if (auto code = call.Fault()) return call.FailNull<HANDLE>(*code);
  if (task.empty()) return call.FailNull<HANDLE>(ERROR_INVALID_PARAMETER);
  auto& s = Avrt();
  std::lock_guard lock(s.mutex);
  // Registration handles live apart from kernel handles: odd values from 0x7a0001 upward.
  const uintptr_t value = 0x7a0001 + 2 * s.next++;
  s.tasks[value] = {task, GetCurrentThreadId()};
  if (taskIndex) *taskIndex = 1;
  return call.Return(reinterpret_cast<HANDLE>(value));
}

BOOL AvRevertMmThreadCharacteristics(HANDLE avrtHandle) {
  detail::ApiCall call("AvRevertMmThreadCharacteristics");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto& s = Avrt();
  std::lock_guard lock(s.mutex);
  auto it = s.tasks.find(reinterpret_cast<uintptr_t>(avrtHandle));
  if (it == s.tasks.end()) return call.FailBool(ERROR_INVALID_HANDLE);
  // Has to come before the erase, which destroys the task name.
  call.SetSubject(it->second.task);
  s.tasks.erase(it);
  return call.Return(TRUE);
}

namespace sim {

// The map is ordered by handle value and the values only rise (0x7a0001, 0x7a0003, ...), which
// gives the order from oldest to newest.
std::vector<MmThreadTask> MmThreadTasks() {
  auto& s = Avrt();
  std::lock_guard lock(s.mutex);
  std::vector<MmThreadTask> out;
  for (const auto& [value, task] : s.tasks) out.push_back(task);
  return out;
}

}  // namespace sim
}  // namespace win32
