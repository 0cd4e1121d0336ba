#pragma once

#include <cstddef>
#include <vector>

#include "zarn/net/MacAddress.h"

namespace zarn {

// The most MAC addresses the host remembers and announces.
inline constexpr size_t kMaxRememberedMacAddresses = 32;

// The remembered list after the adapters reported `detected`: the detected addresses first, in
// their order and without repeats, then the remembered ones not detected now, at most
// kMaxRememberedMacAddresses in all. Addresses of adapters that are gone stay announced this way.
// An empty detection leaves the list as it is.
std::vector<MacAddress> MergeRememberedMacAddresses(const std::vector<MacAddress>& remembered,
                                                    const std::vector<MacAddress>& detected);

}  // namespace zarn
