#pragma once

#include <string>
#include <vector>

#include "win32/Avrt.h"
#include "win32/SimCore.h"

namespace win32::sim {

// The registrations with the multimedia class scheduler now in force, oldest first.
struct MmThreadTask {
  std::string task = {};
  DWORD threadId = 0;
};
std::vector<MmThreadTask> MmThreadTasks();

}  // namespace win32::sim
