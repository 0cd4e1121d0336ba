/*
 * Keeps the session and picture journals of the encoder runtimes behind one mutex. A runtime adds
 * a session, keeps the returned index and passes it to later updates, while readers get copies of
 * the lists. A win32 reset empties both, and an index past the end of the list is then ignored.
 */
#include "gpu/internal/Journal.h"

#include <mutex>

#include "win32/internal/Call.h"

namespace gpu::detail {
namespace {

struct State {
  std::mutex mutex;
  std::vector<sim::SessionRecord> sessions;
  std::vector<sim::EncodeRecord> encodes;
};

State& S() {
  static State* state = [] {
    auto* s = new State;
    win32::detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->sessions.clear();
      s->encodes.clear();
    });
    return s;
  }();
  return *state;
}

}  // namespace

size_t AddSession(sim::SessionRecord record) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  s.sessions.push_back(std::move(record));
  return s.sessions.size() - 1;
}

void UpdateSession(size_t index, const std::function<void(sim::SessionRecord&)>& change) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  if (index < s.sessions.size()) change(s.sessions[index]);
}

void RecordEncode(sim::EncodeRecord record) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  s.encodes.push_back(std::move(record));
}

// S() runs first so that the journal's own reset hook is registered before the caller's.
void OnGpuReset(std::function<void()> hook) {
  S();
  win32::detail::OnReset(std::move(hook));
}

}  // namespace gpu::detail

namespace gpu::sim {

std::vector<SessionRecord> Sessions() {
  auto& s = detail::S();
  std::lock_guard lock(s.mutex);
  return s.sessions;
}

std::vector<EncodeRecord> Encodes() {
  auto& s = detail::S();
  std::lock_guard lock(s.mutex);
  return s.encodes;
}

}  // namespace gpu::sim
