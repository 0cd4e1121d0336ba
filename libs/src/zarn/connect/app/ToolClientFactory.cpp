#include "zarn/connect/app/ToolClientFactory.h"

#include <QCoreApplication>

#include "zarn/base/SignalConnections.h"
#include "zarn/connect/app/QtConnectService_Server.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"

namespace zarn {
namespace {

// A tool's link to a service that runs in the tool's own process.
class InProcessServiceToolLink : public ToolServiceLink {
 public:
  InProcessServiceToolLink(std::unique_ptr<QtConnectService_Server> service,
                           std::unique_ptr<AutoClientToolLink> link, ThreadRunner* runner)
      : service_(std::move(service)), link_(std::move(link)), connections_(runner, "localtool") {
    using SC = SignalConnections;
    connections_.Add(
        link_->Ready.connect(SC::SameThreadWithLifetimeCheck(connections_, [this] { Ready(); })));
    connections_.Add(link_->Refused.connect(SC::SameThreadWithLifetimeCheck(
        connections_, [this](const std::string& request) { Refused(request); })));
    connections_.Add(link_->SettingRefused.connect(SC::SameThreadWithLifetimeCheck(
        connections_, [this](const std::string& setting, const std::string& reason) {
          SettingRefused(setting, reason);
        })));
  }
  ~InProcessServiceToolLink() override {
    connections_.DisconnectAll(false);
    // The client goes first, so the service sees it leave before it stops.
    link_.reset();
    service_.reset();
  }

  void Connect() override { link_->Connect(); }
  ConnectConfig& Config() override { return link_->Config(); }
  void ResetAllSettings() override { link_->ResetAllSettings(); }
  IConnectServer& Server() override { return link_->Server(); }
  ConnectConfig* InProcessServiceConfig() override { return &service_->Config(); }

 private:
  std::unique_ptr<QtConnectService_Server> service_;
  std::unique_ptr<AutoClientToolLink> link_;
  SignalConnections connections_;
};

}  // namespace

std::unique_ptr<ConnectToolClient> CreateToolClient(const LogComponentPtr& log,
                                                    ThreadRunner* runner, bool localOnly,
                                                    ConnectToolClient::ExitFunction exit) {
  if (!localOnly) return CreateServiceToolClient(log, runner, std::move(exit));
  if (!exit) exit = [](int code) { QCoreApplication::exit(code); };

  auto local = QtConnectService_Server::StartInProcess(log);
  // The tools pipe, not the agent pipe: the in-process service then judges the tool's requests
  // as it judges every tool's, by the account that runs it.
  auto autoClient = std::make_unique<RemoteConnectServer_AutoClient>(
      log->CreateChild("tool"), runner, std::make_unique<LocalEndpointQt>(local.toolsPipe, false));
  auto link = std::make_unique<AutoClientToolLink>(std::move(autoClient));
  return std::make_unique<ConnectToolClient>(
      log, runner,
      std::make_unique<InProcessServiceToolLink>(std::move(local.server), std::move(link), runner),
      std::move(exit));
}

}  // namespace zarn
