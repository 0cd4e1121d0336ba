#pragma once

#include "dx/D3D11.h"
#include "zarn/base/Logger.h"

namespace zarn {

// What both GPU converters make at Init: a sampler that reads (0, 0, 0, 0) outside the texture,
// with the given filter, and an event query.
dx::HRESULT CreateBorderSampler(dx::ID3D11Device* device, dx::D3D11_FILTER filter,
                                dx::ID3D11SamplerState** sampler);
dx::HRESULT CreateEventQuery(dx::ID3D11Device* device, dx::ID3D11Query** query);

// Ends the event query and polls it (each poll flushes) until the GPU has run the work
// submitted before, giving up after kMaxGpuWaitPolls answers of "not yet" so that a wedged
// device cannot hold its caller forever.
inline constexpr int kMaxGpuWaitPolls = 500000;
void WaitForGpu(dx::ID3D11DeviceContext* context, dx::ID3D11Query* query,
                Logger::LogComponent& log);

}  // namespace zarn
