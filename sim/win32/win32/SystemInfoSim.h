#pragma once

#include <string>

#include "win32/SimCore.h"
#include "win32/SystemInfo.h"

namespace win32::sim {

// The computer's NetBIOS and host name; local accounts show it as their domain.
void SetComputerName(const std::string& name);

}  // namespace win32::sim
