#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zarn::DisplayTools {

// The driver's UID in a virtual monitor's device interface path: the decimal digits between the
// first "&UID" and the next "#". Empty when they are missing, not all digits or above
// 4294967295 (such a device is passed over).
std::optional<uint32_t> ParseVirtualMonitorUid(std::u16string_view interfacePath);

// The driver index of a UID: UID 257 is index 0; 256 and below give none.
std::optional<uint32_t> VirtualMonitorIndexFromUid(uint32_t uid);

// One virtual display number per entry: an entry keeps its driver index unless an earlier entry
// took it; the others get the smallest number, at or above the last one handed out, that no
// entry has as its index and that is not yet assigned. [3, none, 3, 0] gives [3, 1, 2, 0].
std::vector<uint32_t> AssignVirtualDisplayNumbers(
    const std::vector<std::optional<uint32_t>>& indices);

}  // namespace zarn::DisplayTools
