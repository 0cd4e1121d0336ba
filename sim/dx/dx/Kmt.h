/*
 * Declares a priority scale for process scheduling, numbered 0 to 5 from idle to realtime so that
 * a larger value ranks higher, and the call that takes one such value for a process handle.
 */
#pragma once

// The graphics kernel's process scheduling class. Only recorded.

#include "win32/Types.h"

namespace dx {

using NTSTATUS = int32_t;
enum D3DKMT_SCHEDULINGPRIORITYCLASS : int32_t {
  D3DKMT_SCHEDULINGPRIORITYCLASS_IDLE = 0,
  D3DKMT_SCHEDULINGPRIORITYCLASS_BELOW_NORMAL = 1,
  D3DKMT_SCHEDULINGPRIORITYCLASS_NORMAL = 2,
  D3DKMT_SCHEDULINGPRIORITYCLASS_ABOVE_NORMAL = 3,
  D3DKMT_SCHEDULINGPRIORITYCLASS_HIGH = 4,
  D3DKMT_SCHEDULINGPRIORITYCLASS_REALTIME = 5,
};

NTSTATUS D3DKMTSetProcessSchedulingPriorityClass(win32::HANDLE process,
                                                 D3DKMT_SCHEDULINGPRIORITYCLASS priority);

}  // namespace dx
