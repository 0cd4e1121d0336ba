#pragma once

#include <string>
#include <vector>

namespace zarn {

// The role options that start the two proxy processes; the code that builds those children's
// command lines uses the same names.
inline constexpr char kRtcProxyOption[] = "rtcproxy";
inline constexpr char kDesktopProxyOption[] = "desktopproxy";

// The argument list of a desktop proxy that connects to the endpoint `endpointName`: the role
// option with its two dashes, then the name. The RTC session proxy's launches and the service's
// elevated launches for an agent both use it.
std::vector<std::string> MakeDesktopProxyArguments(const std::string& endpointName);

}  // namespace zarn
