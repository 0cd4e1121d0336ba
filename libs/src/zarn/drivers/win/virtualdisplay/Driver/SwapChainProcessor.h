#pragma once

// Consumes one monitor's swap chain on a thread of its own: binds the render adapter's device
// to the swap chain, then hands each new frame straight back unread. When the loop ends for
// any reason the swap chain is deleted, so that the system offers a new one if it needs one.

#include <cstdint>
#include <memory>
#include <thread>

#include "wdk/IddCx.h"
#include "zarn/drivers/win/virtualdisplay/Driver/Direct3DDevice.h"

class SwapChainProcessor {
 public:
  SwapChainProcessor(wdk::IDDCX_SWAPCHAIN swapChain, std::shared_ptr<Direct3DDevice> device,
                     win32::HANDLE newFrameEvent, uint32_t uid);
  // Ends the thread (at its next wait) and waits for it.
  ~SwapChainProcessor();
  SwapChainProcessor(const SwapChainProcessor&) = delete;
  SwapChainProcessor& operator=(const SwapChainProcessor&) = delete;

 private:
  static void RunThread(SwapChainProcessor* self);
  void Run();
  void RunCore();

  wdk::IDDCX_SWAPCHAIN swapChain_;
  std::shared_ptr<Direct3DDevice> device_;
  win32::HANDLE newFrameEvent_;  // not owned
  uint32_t uid_;
  std::thread thread_;
  win32::HANDLE terminateEvent_;  // owned, auto-reset
};
