#pragma once

#include "dx/D3D11.h"
#include "zarn/base/Logger.h"

namespace zarn {

// Ends the event query and polls it (each poll flushes) until the GPU has run the work
// submitted before, giving up after kMaxGpuWaitPolls answers of "not yet" so that a wedged
// device cannot hold its caller forever.
inline constexpr int kMaxGpuWaitPolls = 500000;
void WaitForGpu(dx::ID3D11DeviceContext* context, dx::ID3D11Query* query,
                Logger::LogComponent& log);

}  // namespace zarn
