#include "zarn/base/Base64.h"
#include "zarn/config/SharedValues.h"
#include "zarn/connect/cloud/ConnectServer.h"
#include "zarn/net/SelfSignedCertificate.h"
#include "zarn/platform/win/DeviceId.h"

// Who this host is, settled at start-up before it signs in anywhere: the machine id it last ran
// on, the first-run settings, a pending clone preparation, the build number and the host's
// self-signed TLS identity, which the LAN connection server presents to viewers.

namespace zarn {

void ConnectServer::CheckUniqueDeviceId() {
  const std::string current = GetMachineUniqueId();
  if (current.empty()) {
    log_->Log(Logger::Error, "Could not get unique id");
    return;
  }
  const std::string stored = config_->GetUniqueDeviceID();
  if (stored == current) return;
  // A first start has nothing to compare with.
  if (!stored.empty()) log_->Log(Logger::Info, "Unique id has changed: {} -> {}", stored, current);
  config_->SetUniqueDeviceID(current);
}

void ConnectServer::ApplyFirstRunConfig() {
  if (config_->GetFirstRunConfigDone()) return;
  log_->Log(Logger::Info, "Doing first run config");
  // A host that offers nothing at all offers the system's own RTC server.
  const bool vnc = config_->GetVNCEnabled();
  const bool rdp = config_->GetRDPEnabled();
  const bool rtc = config_->GetRTCEnabled();
  if (!vnc && !rdp && !rtc) config_->SetRTCEnabled(true);
  config_->SetFirstRunConfigDone();
}

void ConnectServer::SetupCloneIfRequested() {
  if (!config_->GetDoCloneSetupOnNextRun()) return;
  log_->Log(Logger::Info, "Setting up clone now...");
  // The device tokens (no e-mail) belong to the original machine; the users' tokens stay.
  ConnectTokens tokens = config_->GetServerAuthTokensEncoded();
  std::erase_if(tokens.tokens, [](const ConnectToken& token) { return token.email.empty(); });
  config_->SetServerAuthTokens(tokens);
  // A new identity is generated later in this start.
  config_->ResetValue(keys::ServerSelfSignedCertDer().name);
  config_->ResetValue(keys::ServerSelfSignedPrivateDer().name);
  WriteSharedValue(shared_values::kCrashReportingId, "");
  config_->ResetValue(keys::UpdateRolloutGroup().name);
  log_->Log(Logger::Info, "Done setting up clone!");
  config_->SetDoCloneSetupOnNextRun(false);
}

void ConnectServer::RecordBuildNumber() { config_->SetLastConnectBuildNumber(); }

void ConnectServer::LoadOrGenerateIdentity() {
  std::string keyDer = Base64DecodeToString(config_->GetServerSelfSignedPrivateDer());
  std::string certificateDer = Base64DecodeToString(config_->GetServerSelfSignedCertDer());
  // A pair whose key does not belong to its certificate could never complete a TLS handshake:
  // it is replaced like a missing one.
  if (!IsMatchingHostIdentity(certificateDer, keyDer)) {
    log_->Log(Logger::Info, "Generating identity...");
    std::string newCertificateDer;
    std::string newKeyDer;
    if (GenerateHostIdentity(*log_, newCertificateDer, newKeyDer)) {
      log_->Log(Logger::Info, "Identity generated");
      config_->SetServerSelfSignedCertDer(Base64Encode(newCertificateDer));
      config_->SetServerSelfSignedPrivateDer(Base64Encode(newKeyDer));
      certificateDer = std::move(newCertificateDer);
      keyDer = std::move(newKeyDer);
    }
  }
  hostCertificateDer_ = certificateDer;
  hostPrivateKeyDer_ = keyDer;
  lanServer_->SetCertificate(certificateDer, keyDer);
  sessions_->SetHostIdentity(certificateDer, keyDer);
}

}  // namespace zarn
