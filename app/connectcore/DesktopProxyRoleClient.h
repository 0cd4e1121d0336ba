#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/connect/app/RtcInProcessProxyLauncher.h"

namespace zarn {

// The proxy clients this library has, for the roles of ConnectApp and the in-process launcher:
// the RTC session proxy client and the desktop proxy client.
std::unique_ptr<InProcessProxyClient> MakeProxyRoleClient(InProcessProxyClient::Kind kind,
                                                          const LogComponentPtr& log);

}  // namespace zarn
