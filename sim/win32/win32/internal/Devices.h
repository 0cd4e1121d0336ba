#pragma once

// The emulated pnputil, run by the process family in place of the program.

#include <string>
#include <vector>

#include "win32/Types.h"

namespace win32::detail {

DWORD RunPnputil(const std::vector<std::string>& arguments);

}  // namespace win32::detail
