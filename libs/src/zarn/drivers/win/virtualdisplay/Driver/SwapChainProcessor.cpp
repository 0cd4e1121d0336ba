#include "zarn/drivers/win/virtualdisplay/Driver/SwapChainProcessor.h"

#include "win32/Avrt.h"
#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/Sync.h"
#include "zarn/drivers/win/virtualdisplay/Driver/Logger.h"

namespace {
// An idle swap chain is asked again after at most this long.
constexpr win32::DWORD kIdleWaitMs = 16;
}  // namespace

SwapChainProcessor::SwapChainProcessor(wdk::IDDCX_SWAPCHAIN swapChain,
                                       std::shared_ptr<Direct3DDevice> device,
                                       win32::HANDLE newFrameEvent, uint32_t uid)
    : swapChain_(swapChain),
      device_(std::move(device)),
      newFrameEvent_(newFrameEvent),
      uid_(uid),
      terminateEvent_(win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, nullptr)) {
  thread_ = std::thread(&SwapChainProcessor::RunThread, this);
  ZVD_TRACE("SwapChainProcessor::SwapChainProcessor",
            "Swap chain processor created for monitor id:{}", uid_);
}

SwapChainProcessor::~SwapChainProcessor() {
  if (terminateEvent_) win32::SetEvent(terminateEvent_);
  if (thread_.joinable()) thread_.join();
  ZVD_TRACE("SwapChainProcessor::~SwapChainProcessor",
            "Swap chain processor destroyed for monitor id: {}", uid_);
  if (terminateEvent_) win32::CloseHandle(terminateEvent_);
  device_.reset();
}

void SwapChainProcessor::RunThread(SwapChainProcessor* self) { self->Run(); }

void SwapChainProcessor::Run() {
  win32::DWORD taskIndex = 0;
  const win32::HANDLE task = win32::AvSetMmThreadCharacteristicsW(u"Distribution", &taskIndex);
  RunCore();
  ZVD_TRACE("SwapChainProcessor::Run", "Swap chain processor thread finished for monitor id:{}",
            uid_);
  // Whatever ended the loop, the swap chain goes, so the system can offer a new one.
  wdk::WdfObjectDelete(swapChain_);
  swapChain_ = nullptr;
  if (task) win32::AvRevertMmThreadCharacteristics(task);
  ZVD_TRACE("SwapChainProcessor::Run", "Swap chain processor finished processing");
}

void SwapChainProcessor::RunCore() {
  constexpr const char* kFunction = "SwapChainProcessor::RunCore";
  dx::ComPtr<dx::IDXGIDevice> dxgiDevice;
  win32::HRESULT hr = device_->Device.As(&dxgiDevice);
  if (dx::FAILED(hr)) {
    ZVD_ERROR(kFunction, "Failed to get Dx device interface {} for monitor id:{}", hr, uid_);
    return;
  }
  const wdk::IDARG_IN_SWAPCHAINSETDEVICE setDevice{dxgiDevice.Get()};
  hr = wdk::IddCxSwapChainSetDevice(swapChain_, &setDevice);
  if (dx::FAILED(hr)) {
    ZVD_ERROR(kFunction, "Failed to set swapchain for monitor id:{}, error:0x{:0x}", uid_,
              static_cast<uint32_t>(hr));
    return;
  }
  ZVD_TRACE(kFunction, "Swap chain processor sucessfully started for monitor id:{}", uid_);
  const win32::HANDLE waitHandles[] = {newFrameEvent_, terminateEvent_};
  while (true) {
    wdk::IDARG_OUT_RELEASEANDACQUIREBUFFER buffer{};
    hr = wdk::IddCxSwapChainReleaseAndAcquireBuffer(swapChain_, &buffer);
    if (hr == wdk::E_PENDING) {
      const win32::DWORD wait =
          win32::WaitForMultipleObjects(2, waitHandles, win32::FALSE, kIdleWaitMs);
      if (wait == win32::WAIT_OBJECT_0 || wait == win32::WAIT_TIMEOUT) continue;
      break;  // terminate, or the wait failed
    }
    if (dx::FAILED(hr)) {
      ZVD_TRACE(kFunction, "Stopping swap chain processor thread for monitor id:{}, error:0x{:0x}",
                uid_, static_cast<uint32_t>(hr));
      break;
    }
    // The frame is not read: hand it back at once.
    if (buffer.MetaData.pSurface) buffer.MetaData.pSurface->Release();
    hr = wdk::IddCxSwapChainFinishedProcessingFrame(swapChain_);
    if (dx::FAILED(hr)) break;
  }
}
