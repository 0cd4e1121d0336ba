#pragma once

// Control side of synthesised input.

#include <vector>

#include "win32/Input.h"
#include "win32/SimCore.h"

namespace win32::sim {

// Every input SendInput took in this process, oldest first.
std::vector<INPUT> InjectedInputs();

}  // namespace win32::sim
