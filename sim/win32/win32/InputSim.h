#pragma once

// Control side of hooks and input: synthetic input for the low-level hooks, and what programs
// synthesised.

#include <map>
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
// The keyboard and mouse inputs of SendInput that reached the system: not swallowed by a hook.
// Keyboard ones changed the key state.
std::vector<INPUT> DeliveredInputs();

// Sets a key's state as the local keyboard left it (lock keys: `toggled`).
void SetKeyState(WORD vk, bool down, bool toggled = false);

// A keyboard layout: what VkKeyScanExW answers per character and the scan code of each
// virtual key (with the 0xE0 prefix in the high byte for extended keys).
struct KeyboardLayout {
  uintptr_t id = 0;  // the HKL value; must not be 0
  std::map<WCHAR, SHORT> keys;
  std::map<UINT, UINT> scanCodes;
};
// The built-in US layout (HKL 0x04090409).
KeyboardLayout UsLayout();
// Makes the layout the active one; Reset() brings the US layout back.
void SetLayout(const KeyboardLayout& layout);

struct PenInput {
  HSYNTHETICPOINTERDEVICE device = nullptr;
  POINTER_TYPE_INFO info = {};
};
// Every frame InjectSyntheticPointerInput took, oldest first.
std::vector<PenInput> PenInputs();
// The synthetic pointer devices created and not destroyed, oldest first.
std::vector<HSYNTHETICPOINTERDEVICE> SyntheticPointerDevices();

}  // namespace win32::sim
