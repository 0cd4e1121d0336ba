#include "zarn/config/RemoteDesktopPort.h"

namespace zarn {

// The registry is not reachable from this library yet: answer as Windows does when the
// Remote Desktop key does not exist, which leaves the "RDPPort" default as it is.
std::optional<int32_t> ReadRemoteDesktopPort() { return std::nullopt; }

}  // namespace zarn
