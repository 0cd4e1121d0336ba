/*
 * Ends a proxy role at once: Start logs an error naming the role's option and goes through
 * Shutdown, which signals completion.
 */
#include "zarn/connect/app/UnavailableProxyRoleClient.h"

#include "zarn/connect/app/ConnectApp.h"

namespace zarn {

void LogUnavailableRole(Logger::LogComponent& log, const std::string& option) {
  log.Log(Logger::Error, "The role \"{}\" is not available in this build", option);
}

void UnavailableProxyRoleClient::Start(const std::string&) {
  LogUnavailableRole(*log_, kind_ == Kind::DesktopProxy ? kDesktopProxyOption : kRtcProxyOption);
  Shutdown();
}

void UnavailableProxyRoleClient::Shutdown() {
  // Start has already come through here, so a later Shutdown must not signal Done again.
  if (done_) return;
  done_ = true;
  Done();
}

}  // namespace zarn
