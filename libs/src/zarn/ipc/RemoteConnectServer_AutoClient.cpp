/*
 * Turns the adapter's connection states and the client's configuration changes into two signals,
 * Ready and ConnectionLost. Going down clears the ready flag and counts a loss; the first
 * configuration change handled while connected sets the flag, zeroes the count and fires Ready.
 * The tool link passes Ready and the client's refusals on, and the factory at the end puts the
 * whole chain together over the tools endpoint.
 */
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"

#include <QCoreApplication>
// Qt's "signals" keyword would hide the signals namespace of the code below.
#undef signals

#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"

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
  // The slots are cut first so that nothing raised during teardown reaches this object. The
  // adapter was built with a raw pointer to the client, so it must go before the client does.
  connections_.DisconnectAll(false);
  adapter_.reset();
  client_.reset();
}

void RemoteConnectServer_AutoClient::OnAdapterState(int oldState, int newState) {
  log_->Log(Logger::Debug, "Adapter state changed: {} -> {}", oldState, newState);
  // Failed attempts end in Disconnected too, so the count grows without a Ready in between: a lost
  // connection gives 1, the failed retry after it 2.
  if (newState != Adapter::Disconnected) return;
  ready_ = false;
  ++consecutiveLosses_;
  log_->Log(Logger::Info, "Disconnected (consecutive count: {})", consecutiveLosses_);
  ConnectionLost(consecutiveLosses_);
}

void RemoteConnectServer_AutoClient::OnConfigChanged() {
  // Only the first change after a connection passes; later ones find ready_ set. A change handled
  // while the adapter is not connected is ignored.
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
  // Must be set before Connect(): the client's SetOutput would otherwise request the active
  // connections as soon as a pipe is attached.
  autoClient_.client()->SetAsksForActiveConnections(false);
  connections_.Add(autoClient_.Ready.connect(
      SignalConnections::SameThreadWithLifetimeCheck(connections_, [this] { Ready(); })));
  connections_.Add(
      autoClient_.client()->RequestRefused.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this](const std::string& request) { Refused(request); })));
  connections_.Add(
      autoClient_.client()->SettingRefused.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this](const std::string& setting, const std::string& reason) {
            SettingRefused(setting, reason);
          })));
}

AutoClientToolLink::AutoClientToolLink(std::unique_ptr<RemoteConnectServer_AutoClient> autoClient)
    : AutoClientToolLink(*autoClient) {
  // Moving the pointer leaves the object where it is, so the reference bound by the delegated
  // constructor stays valid. owned_ is declared first and so destroyed last, after connections_.
  owned_ = std::move(autoClient);
}

std::unique_ptr<ConnectToolClient> CreateServiceToolClient(const LogComponentPtr& log,
                                                           ThreadRunner* runner,
                                                           ConnectToolClient::ExitFunction exit) {
  if (!exit) exit = [](int code) { QCoreApplication::exit(code); };
  // Every account may run the tools; the service decides what each caller may change.
  auto autoClient = std::make_unique<RemoteConnectServer_AutoClient>(
      log->CreateChild("tool"), runner,
      std::make_unique<LocalEndpointQt>(kToolsServiceEndpoint, true));
  return std::make_unique<ConnectToolClient>(
      log, runner, std::make_unique<AutoClientToolLink>(std::move(autoClient)), std::move(exit));
}

}  // namespace zarn
