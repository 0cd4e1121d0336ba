#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/Uuid.h"
#include "zarn/config/SharedValues.h"
#include "zarn/connect/cloud/ConnectServer.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"

// How setting changes reach the connect server: the keys it reacts to at once, the machine-wide
// shared values it republishes after every change, and the choice of the cloud environment.

namespace zarn {
namespace {

constexpr char kEnvironmentVariable[] = "ZARN_ENV";

bool IsOneOf(const std::string& key, std::initializer_list<const ConfigEntry*> entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const ConfigEntry* entry) { return entry->name == key; });
}

const char* BoolText(bool value) { return value ? "1" : "0"; }

}  // namespace

void ConnectServer::OnConfigChanged(const std::string& key) {
  // Runs on the thread that wrote the setting. What the signalling thread owns (the LAN server,
  // the keep-awake policy and its poller) is handed over to it instead of being touched here.
  if (IsOneOf(key, {&keys::ServerAuthTokensEncoded(), &keys::AllowAddRemoteAccessUsers()})) {
    client_->SetAuthTokens(PresentedAuthTokens());
  } else if (IsOneOf(key, {&keys::RDPEnabled(), &keys::VNCEnabled(), &keys::RTCEnabled(),
                           &keys::RDPPort(), &keys::VNCPort(), &keys::InitialUserAccount(),
                           &keys::ComputerName(), &keys::CloudComputerName()})) {
    scheduleLocalServers_();
  } else if (IsOneOf(key, {&keys::RtcLocalServer(), &keys::RtcLocalServerPort()})) {
    RunOnServerRunner([this] { UpdateLanServer(); });
  } else if (key == keys::ConnectToQuelm().name) {
    if (config_->GetConnectToQuelm()) {
      if (client_->IsDisconnected()) client_->Reconnect();
    } else {
      client_->Disconnect();
    }
  } else if (key == keys::WakePolicy().name) {
    RunOnServerRunner([this] { forceWake_->SetPolicy(config_->GetWakePolicy()); });
  } else if (key == keys::CloudEnvironment().name) {
    Disconnect();
    ApplyCloudEnvironment();
    Connect();
  } else if (key == keys::AnnounceActiveSessions().name) {
    // Turned off, the sessions already announced leave the presence now.
    RunOnServerRunner([this] { AnnounceActiveSessions(); });
  }
}

void ConnectServer::RunOnServerRunner(std::function<void()> task) {
  SignalConnections::AsyncWithLifetimeCheck(*cs_, std::move(task))();
}

void ConnectServer::UpdateSharedValues() {
  WriteSharedValue(shared_values::kQuelmId, config_->GetServerAuthTokensEncoded().GetDeviceId());
  WriteSharedValue(shared_values::kSilentUpdateInstall,
                   BoolText(config_->GetSilentUpdateInstall()));
  WriteSharedValue(shared_values::kSendFeedback, BoolText(config_->GetSendFeedback()));
  WriteSharedValue(shared_values::kUpdateType, std::to_string(config_->GetUpdateType()));
  WriteSharedValue(shared_values::kUpdateRolloutGroup,
                   std::to_string(config_->GetUpdateRolloutGroup()));
  WriteSharedValue(shared_values::kAutoStart, BoolText(config_->GetAutoStart()));
  WriteSharedValue(shared_values::kConnectPath, GetModuleFilePath());
  // Made once per installation (and again after a clone preparation emptied it). An id that
  // could not be made is written empty, and the next run tries again.
  if (!ReadSharedValue(shared_values::kCrashReportingId).empty()) return;
  WriteSharedValue(shared_values::kCrashReportingId, CreateUuidString());
}

void ConnectServer::ApplyCloudEnvironment() {
  CloudEnvironmentConfig& environment = CloudEnvironmentConfig::Instance();
  if (std::getenv(kEnvironmentVariable) != nullptr) {
    // The environment the process chose from the variable at start stays.
    log_->Log(Logger::Info, "ZARN_ENV set \u2014 overriding saved cloud environment");
  } else {
    environment.SetEnvironment(config_->GetCloudEnvironment());
  }
  config_->SetSecureValueSuffix(environment.Get().name);
}

}  // namespace zarn
