/*
 * Tells whether the desktop is composited. A scripted answer, shared under a mutex and cleared on
 * reset, wins; otherwise the X11 side is asked, and where that gives no answer either, the result
 * is TRUE.
 */
#include <mutex>
#include <optional>

#include "win32/DwmSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/X11Desktop.h"

namespace win32 {
namespace {

struct DwmState {
  std::mutex mutex;
  std::optional<bool> scripted;  // guarded by mutex
};
DwmState& Dwm() {
  static auto* state = [] {
    auto* s = new DwmState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->scripted.reset();
    });
    return s;
  }();
  return *state;
}

}  // namespace

HRESULT DwmIsCompositionEnabled(BOOL* enabled) {
  detail::ApiCall call("DwmIsCompositionEnabled");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!enabled) return call.Return(E_INVALIDARG);
  std::optional<bool> answer;
  {
    // The scripted value is copied out so that the X11 query below runs without the lock held.
    auto& s = Dwm();
    std::lock_guard lock(s.mutex);
    answer = s.scripted;
  }
  if (!answer) answer = detail::x11::CompositingManagerRuns();
  *enabled = answer.value_or(true) ? TRUE : FALSE;
  return call.Return(S_OK);
}

namespace sim {

void SetCompositionEnabled(std::optional<bool> enabled) {
  auto& s = Dwm();
  std::lock_guard lock(s.mutex);
  s.scripted = enabled;
}

}  // namespace sim
}  // namespace win32
