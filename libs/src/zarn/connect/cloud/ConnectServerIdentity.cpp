#include "zarn/connect/cloud/ConnectServer.h"

// The host identity at start-up. Only the build number is recorded so far; the device id check,
// the first-run settings, the clone set-up and the host's certificate are still to come.

namespace zarn {

void ConnectServer::CheckUniqueDeviceId() {}

void ConnectServer::ApplyFirstRunConfig() {}

void ConnectServer::SetupCloneIfRequested() {}

void ConnectServer::LoadOrGenerateIdentity() {}

void ConnectServer::RecordBuildNumber() { config_->SetLastConnectBuildNumber(); }

}  // namespace zarn
