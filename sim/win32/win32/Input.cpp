#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <vector>

#include "win32/Errors.h"
#include "win32/InputSim.h"
#include "win32/Processes.h"
#include "win32/internal/Call.h"
#include "win32/internal/Messages.h"

namespace win32 {
namespace {

struct Hook {
  uintptr_t value;
  int kind;
  HOOKPROC proc;
  DWORD threadId;
};

struct State {
  std::mutex mutex;
  std::vector<Hook> hooks;  // oldest first
  uintptr_t next = 0x30000;
  bool blocked = false;
  int blockedInputs = 0;
  std::vector<INPUT> injected;
};

State& GetState() {
  static auto* state = [] {
    auto* s = new State;  // outlives the static destructors of other objects
    detail::OnListResources([s](std::vector<detail::Resource>& out) {
      std::lock_guard lock(s->mutex);
      for (const Hook& h : s->hooks)
        out.push_back({h.value, "hook", "SetWindowsHookExW",
                       h.kind == WH_MOUSE_LL ? "WH_MOUSE_LL" : "WH_KEYBOARD_LL"});
    });
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->hooks.clear();
      s->blocked = false;
      s->blockedInputs = 0;
      s->injected.clear();
    });
    return s;
  }();
  return *state;
}

std::string HookText(HHOOK hook) {
  std::ostringstream s;
  s << "0x" << std::hex << reinterpret_cast<uintptr_t>(hook);
  return s.str();
}

DWORD Tick() {
  using namespace std::chrono;
  return static_cast<DWORD>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Calls the hooks of one kind, newest first, each on its own thread. Each call owns a copy of
// the event, so a hook that outlives the caller's wait still reads valid data.
template <class Event>
int CallHooks(int kind, WPARAM message, const Event& event, bool physical, DWORD timeoutMs) {
  State& s = GetState();
  std::vector<Hook> hooks;
  {
    std::lock_guard lock(s.mutex);
    if (physical && s.blocked) ++s.blockedInputs;
    for (const Hook& h : s.hooks)
      if (h.kind == kind) hooks.push_back(h);
  }
  std::reverse(hooks.begin(), hooks.end());
  int called = 0;
  for (const Hook& h : hooks) {
    {
      std::lock_guard lock(s.mutex);  // unhooked meanwhile: skipped
      if (std::none_of(s.hooks.begin(), s.hooks.end(),
                       [&](const Hook& live) { return live.value == h.value; }))
        continue;
    }
    auto data = std::make_shared<Event>(event);
    const HOOKPROC proc = h.proc;
    const auto result = detail::CallOnThread(
        h.threadId,
        [proc, message, data] {
          return proc(HC_ACTION, message, reinterpret_cast<LPARAM>(data.get()));
        },
        std::chrono::milliseconds(timeoutMs));
    if (!result) continue;
    ++called;
    if (*result != 0) break;  // swallowed
  }
  return called;
}

}  // namespace

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId) {
  detail::ApiCall call("SetWindowsHookExW", idHook == WH_MOUSE_LL      ? "WH_MOUSE_LL"
                                            : idHook == WH_KEYBOARD_LL ? "WH_KEYBOARD_LL"
                                                                       : std::to_string(idHook));
  if (auto code = call.Fault()) return call.FailNull<HHOOK>(*code);
  if ((idHook != WH_MOUSE_LL && idHook != WH_KEYBOARD_LL) || threadId != 0) {
    call.Unmodelled("hooks other than global low-level ones");
    return call.FailNull<HHOOK>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!proc) return call.FailNull<HHOOK>(ERROR_INVALID_FILTER_PROC);
  if (!module) return call.FailNull<HHOOK>(ERROR_HOOK_NEEDS_HMOD);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const uintptr_t value = s.next;
  s.next += 4;
  s.hooks.push_back({value, idHook, proc, GetCurrentThreadId()});
  return call.Return(reinterpret_cast<HHOOK>(value));
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM) {
  detail::ApiCall call("CallNextHookEx", HookText(hook),
                       std::to_string(code) + "," + std::to_string(wParam));
  return call.Return(LRESULT{0});
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  detail::ApiCall call("UnhookWindowsHookEx", HookText(hook));
  if (auto code = call.Fault()) return call.FailBool(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const auto it = std::find_if(s.hooks.begin(), s.hooks.end(), [&](const Hook& h) {
    return h.value == reinterpret_cast<uintptr_t>(hook);
  });
  if (it == s.hooks.end()) return call.FailBool(ERROR_INVALID_HOOK_HANDLE);
  s.hooks.erase(it);
  return call.Return(TRUE);
}

BOOL BlockInput(BOOL block) {
  detail::ApiCall call("BlockInput", {}, block ? "TRUE" : "FALSE");
  if (auto code = call.Fault()) return call.FailBool(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.blocked = block != FALSE;
  return call.Return(TRUE);
}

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
  {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    s.injected.insert(s.injected.end(), inputs, inputs + count);
  }
  // The mouse actions of one input, in the order the system reports them.
  static constexpr std::pair<DWORD, UINT> kMouseActions[] = {
      {MOUSEEVENTF_MOVE, WM_MOUSEMOVE},    {MOUSEEVENTF_LEFTDOWN, WM_LBUTTONDOWN},
      {MOUSEEVENTF_LEFTUP, WM_LBUTTONUP},  {MOUSEEVENTF_RIGHTDOWN, WM_RBUTTONDOWN},
      {MOUSEEVENTF_RIGHTUP, WM_RBUTTONUP}, {MOUSEEVENTF_WHEEL, WM_MOUSEWHEEL}};
  for (UINT i = 0; i < count; ++i) {
    const INPUT& input = inputs[i];
    if (input.type == INPUT_KEYBOARD) {
      sim::PhysicalKey({.vk = input.ki.wVk,
                        .scanCode = input.ki.wScan,
                        .up = (input.ki.dwFlags & KEYEVENTF_KEYUP) != 0,
                        .injected = true});
    } else if (input.type == INPUT_MOUSE) {
      for (const auto& [flag, message] : kMouseActions) {
        if (!(input.mi.dwFlags & flag)) continue;
        sim::PhysicalMouse({.message = message,
                            .pt = {input.mi.dx, input.mi.dy},
                            .mouseData = input.mi.mouseData,
                            .injected = true});
      }
    }
  }
  return call.Return(count);
}

namespace sim {

int PhysicalMouse(const MouseInput& input, DWORD timeoutMs) {
  MSLLHOOKSTRUCT data{input.pt, input.mouseData, 0, Tick(), 0};
  if (input.injected) data.flags |= LLMHF_INJECTED;
  if (input.injected && input.lowerIntegrity) data.flags |= LLMHF_LOWER_IL_INJECTED;
  return CallHooks(WH_MOUSE_LL, input.message, data, !input.injected, timeoutMs);
}

int PhysicalKey(const KeyInput& input, DWORD timeoutMs) {
  KBDLLHOOKSTRUCT data{input.vk, input.scanCode, 0, Tick(), 0};
  if (input.up) data.flags |= LLKHF_UP;
  if (input.injected) data.flags |= LLKHF_INJECTED;
  if (input.injected && input.lowerIntegrity) data.flags |= LLKHF_LOWER_IL_INJECTED;
  return CallHooks(WH_KEYBOARD_LL, input.up ? WM_KEYUP : WM_KEYDOWN, data, !input.injected,
                   timeoutMs);
}

int HookCount(int idHook) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(std::count_if(s.hooks.begin(), s.hooks.end(),
                                        [&](const Hook& h) { return h.kind == idHook; }));
}

bool InputBlocked() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.blocked;
}

int BlockedInputs() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.blockedInputs;
}

std::vector<INPUT> InjectedInputs() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.injected;
}

}  // namespace sim
}  // namespace win32
