#include "zarn/ipc/RemoteConnectServer_AutoClient.h"

namespace zarn {

RemoteConnectServer_AutoClient::RemoteConnectServer_AutoClient(
    const LogComponentPtr& log, ThreadRunner* runner, std::unique_ptr<LocalEndpoint> endpoint)
    : log_(log->CreateChild("rcs_autoc")),
      runner_(runner),
      client_(std::make_unique<RemoteConnectServer_Client>(log_, runner)),
      adapter_(std::make_unique<Adapter>(log_, runner, client_.get(), std::move(endpoint))),
      connections_(runner, "rcsa") {
  using SC = SignalConnections;
  connections_.Add(adapter_->StateChanged.connect(SC::AsyncWithLifetimeCheck(
      connections_, [this](Adapter::State oldState, Adapter::State newState) {
        OnAdapterState(oldState, newState);
      })));
  connections_.Add(client_->GetConfig()->ValueChanged.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this](const std::string&) { OnConfigChanged(); })));
}

RemoteConnectServer_AutoClient::~RemoteConnectServer_AutoClient() {
  connections_.DisconnectAll(false);
  adapter_.reset();
  client_.reset();
}

void RemoteConnectServer_AutoClient::OnAdapterState(int oldState, int newState) {
  log_->Log(Logger::Debug, "Adapter state changed: {} -> {}", oldState, newState);
  if (newState != Adapter::Disconnected) return;
  ready_ = false;
  ++consecutiveLosses_;
  log_->Log(Logger::Info, "Disconnected (consecutive count: {})", consecutiveLosses_);
  ConnectionLost(consecutiveLosses_);
}

void RemoteConnectServer_AutoClient::OnConfigChanged() {
  if (ready_ || adapter_->GetState() != Adapter::Connected) return;
  log_->Log(Logger::Info, "Connected and config ready");
  ready_ = true;
  consecutiveLosses_ = 0;
  Ready();
}

AutoClientToolLink::AutoClientToolLink(RemoteConnectServer_AutoClient& autoClient)
    : autoClient_(autoClient),
      config_(autoClient.client()->GetConfig()),
      connections_(autoClient.client()->GetRunner(), "toollink") {
  connections_.Add(autoClient_.Ready.connect(
      SignalConnections::SameThreadWithLifetimeCheck(connections_, [this] { Ready(); })));
}

}  // namespace zarn
