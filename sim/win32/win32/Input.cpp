#include <mutex>

#include "win32/Errors.h"
#include "win32/InputSim.h"
#include "win32/internal/Call.h"

namespace win32 {
namespace {

struct InputState {
  std::mutex mutex;
  std::vector<INPUT> injected;
};
InputState& Inputs() {
  static auto* state = [] {
    auto* s = new InputState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->injected.clear();
    });
    return s;
  }();
  return *state;
}

}  // namespace

UINT SendInput(UINT count, INPUT* inputs, int size) {
  detail::ApiCall call("SendInput", {}, std::to_string(count));
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(UINT{0});
  }
  if (size != static_cast<int>(sizeof(INPUT)) || (count && !inputs)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return call.Return(UINT{0});
  }
  auto& s = Inputs();
  std::lock_guard lock(s.mutex);
  s.injected.insert(s.injected.end(), inputs, inputs + count);
  return call.Return(count);
}

namespace sim {

std::vector<INPUT> InjectedInputs() {
  auto& s = Inputs();
  std::lock_guard lock(s.mutex);
  return s.injected;
}

}  // namespace sim
}  // namespace win32
