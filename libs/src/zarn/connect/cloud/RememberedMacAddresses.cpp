/*
 * Merges two address lists with the detected ones in front, so that cutting at the limit drops
 * remembered addresses first.
 */
#include "zarn/connect/cloud/RememberedMacAddresses.h"

#include <algorithm>

namespace zarn {

std::vector<MacAddress> MergeRememberedMacAddresses(const std::vector<MacAddress>& remembered,
                                                    const std::vector<MacAddress>& detected) {
  const std::vector<MacAddress> seen = UniqueMacAddresses(detected);
  std::vector<MacAddress> merged = seen;
  for (const MacAddress& address : remembered) {
    if (std::find(seen.begin(), seen.end(), address) == seen.end()) merged.push_back(address);
  }
  // With 30 detected and 5 other remembered addresses, 35 become 32 and the last 3 remembered ones
  // go.
  if (merged.size() > kMaxRememberedMacAddresses) merged.resize(kMaxRememberedMacAddresses);
  return merged;
}

}  // namespace zarn
