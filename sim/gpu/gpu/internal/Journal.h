#pragma once

// The sessions and encodes journal the runtimes share. Internal.

#include <functional>

#include "gpu/GpuSim.h"

namespace gpu::detail {

// A new session; returns its index for UpdateSession.
size_t AddSession(sim::SessionRecord record);
void UpdateSession(size_t index, const std::function<void(sim::SessionRecord&)>& change);
void RecordEncode(sim::EncodeRecord record);
// Runs at every win32::sim::Reset(), after the journal is cleared.
void OnGpuReset(std::function<void()> hook);

}  // namespace gpu::detail
