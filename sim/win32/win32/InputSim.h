#pragma once

// Control side of hooks and input: synthetic input for the low-level hooks, and what programs
// synthesised.

#include <vector>

#include "win32/Input.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct MouseInput {
  UINT message = WM_MOUSEMOVE;
  POINT pt = {};
  DWORD mouseData = 0;
  // Input a program made (SendInput): the hook sees LLMHF_INJECTED, and also
  // LLMHF_LOWER_IL_INJECTED when the program ran at a lower integrity level.
  bool injected = false;
  bool lowerIntegrity = false;
};

struct KeyInput {
  DWORD vk = 0;
  DWORD scanCode = 0;
  bool up = false;
  bool injected = false;  // LLKHF_INJECTED (and LLKHF_LOWER_IL_INJECTED with lowerIntegrity)
  bool lowerIntegrity = false;
};

// Hands the input to every low-level hook of its kind, newest first, each on its own thread's
// message pump, and returns once they ran; a hook returning non-zero swallows the input, so
// later hooks do not see it. A hook whose thread does not take the call within `timeoutMs` is
// skipped. Returns how many hook procedures ran.
int PhysicalMouse(const MouseInput& input, DWORD timeoutMs = 5000);
int PhysicalKey(const KeyInput& input, DWORD timeoutMs = 5000);

// How many low-level hooks of the kind are set.
int HookCount(int idHook);
// BlockInput is in force.
bool InputBlocked();
// Physical (not injected) input that arrived while BlockInput was in force.
int BlockedInputs();

// Every input SendInput took in this process, oldest first.
std::vector<INPUT> InjectedInputs();

}  // namespace win32::sim
