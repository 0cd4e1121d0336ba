/*
 * Fills in the Direct3D descriptors for a sampler and an event query, and uses such a query as a
 * fence: it is ended behind the caller's commands and then polled until the GPU reaches it.
 */
#include "zarn/graphics/dx/ConverterCommon.h"

#include "win32/Time.h"

namespace zarn {

dx::HRESULT CreateBorderSampler(dx::ID3D11Device* device, dx::D3D11_FILTER filter,
                                dx::ID3D11SamplerState** sampler) {
  const dx::D3D11_SAMPLER_DESC desc{filter,
                                    dx::D3D11_TEXTURE_ADDRESS_BORDER,
                                    dx::D3D11_TEXTURE_ADDRESS_BORDER,
                                    dx::D3D11_TEXTURE_ADDRESS_BORDER,
                                    0.0f,
                                    0,
                                    dx::D3D11_COMPARISON_NEVER,
                                    {0, 0, 0, 0},
                                    0.0f,
                                    dx::D3D11_FLOAT32_MAX};
  return device->CreateSamplerState(&desc, sampler);
}

dx::HRESULT CreateEventQuery(dx::ID3D11Device* device, dx::ID3D11Query** query) {
  const dx::D3D11_QUERY_DESC desc{dx::D3D11_QUERY_EVENT, 0};
  return device->CreateQuery(&desc, query);
}

void WaitForGpu(dx::ID3D11DeviceContext* context, dx::ID3D11Query* query,
                Logger::LogComponent& log) {
  if (!context || !query) return;
  context->End(query);
  for (int polls = 0; polls < kMaxGpuWaitPolls; ++polls) {
    dx::BOOL done = dx::FALSE;
    const dx::HRESULT hr = context->GetData(query, &done, sizeof(done), 0);
    // `done` is not looked at: for an event query S_OK already means that the GPU has passed it.
    if (hr == win32::S_OK) return;
    if (dx::FAILED(hr)) {
      log.Log(Logger::Error, "Failed to query GPU completion status. HR={}", hr);
      return;
    }
    // Yields the rest of the time slice without a minimum pause, so other ready threads can run
    // between polls.
    win32::Sleep(0);
    // S_FALSE is "not yet"; another success code ends the wait.
    if (hr != win32::S_FALSE) return;
  }
  log.Log(Logger::Error, "GPU flush timed out after {} iterations", kMaxGpuWaitPolls);
}

}  // namespace zarn
