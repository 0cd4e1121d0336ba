/*
 * Builds the two-element argument list that starts a desktop proxy process.
 */
#include "zarn/ipc/DesktopProxyArguments.h"

namespace zarn {

std::vector<std::string> MakeDesktopProxyArguments(const std::string& endpointName) {
  return {std::string("--") + kDesktopProxyOption, endpointName};
}

}  // namespace zarn
