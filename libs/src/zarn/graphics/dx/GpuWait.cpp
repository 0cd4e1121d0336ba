/*
 * Blocks the calling thread until an event query is answered, by polling it a bounded number of
 * times.
 */
#include "zarn/graphics/dx/GpuWait.h"

#include "win32/Time.h"

namespace zarn {

void WaitForGpu(dx::ID3D11DeviceContext* context, dx::ID3D11Query* query,
                Logger::LogComponent& log) {
  if (!context || !query) return;
  context->End(query);
  for (int polls = 0; polls < kMaxGpuWaitPolls; ++polls) {
    dx::BOOL done = dx::FALSE;
    const dx::HRESULT hr = context->GetData(query, &done, sizeof(done), 0);
    if (hr == win32::S_OK) return;
    if (dx::FAILED(hr)) {
      log.Log(Logger::Error, "Failed to query GPU completion status. HR={}", hr);
      return;
    }
    // Gives up the rest of the time slice between polls. After that, S_FALSE alone means "not
    // yet"; another success code ends the wait silently.
    win32::Sleep(0);
    if (hr != win32::S_FALSE) return;
  }
  log.Log(Logger::Error, "GPU flush timed out after {} iterations", kMaxGpuWaitPolls);
}

}  // namespace zarn
