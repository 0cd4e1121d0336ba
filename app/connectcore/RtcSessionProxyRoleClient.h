#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/connect/app/RtcInProcessProxyLauncher.h"

namespace zarn {

// The RTC session proxy client as the main object of the "rtcproxy" role (and of the in-process
// launcher): Done follows the client's own Done. Made on the rtc thread that is to run it.
std::unique_ptr<InProcessProxyClient> MakeRtcSessionProxyRoleClient(const LogComponentPtr& log);

}  // namespace zarn
