/*
 * Adds proxy settings and a checked port range to the base factory's allocator.
 */
#include "zarn/protocol/rtc/peer/ProxyEnabledPortAllocatorFactory.h"

namespace zarn {

cricket::PortAllocator* ProxyEnabledPortAllocatorFactory::CreatePortAllocator(
    const std::vector<StunConfiguration>& stun, const std::vector<TurnConfiguration>& turn) {
  cricket::PortAllocator* allocator = webrtc::PortAllocatorFactory::CreatePortAllocator(stun, turn);
  allocator->set_proxy(kUserAgent, proxy_);
  // Equal bounds pass and give a single port: 5000..5000 is applied, 45385..35385 is not.
  if (minPort_ != -1 && maxPort_ != -1 && maxPort_ >= minPort_) {
    allocator->SetPortRange(minPort_, maxPort_);
  }
  return allocator;
}

}  // namespace zarn
