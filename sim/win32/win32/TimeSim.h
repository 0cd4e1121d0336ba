#pragma once

#include <string>
#include <vector>

#include "win32/SimCore.h"
#include "win32/Time.h"

namespace win32::sim {

struct AppliedPriority {
  std::string what = {};  // "process"
  DWORD value = 0;
};
std::vector<AppliedPriority> AppliedPriorities();

}  // namespace win32::sim
