#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/config/QtConnectConfig.h"
#include "zarn/connect/app/ConnectService.h"
#include "zarn/connect/app/UpdateCheckerInterface.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/net/core/ConnectTokens.h"
#include "zarn/protocol/messages/cloud_server.pb.h"

// The top object of the service role (and of an in-process "localonly" service): builds the
// service's settings store and its three pipes, runs the connect service on them, and bridges
// two of its events: update-check suppression to the update checker, and the cloud's request
// for diagnostic logs to an upload of the log archive. Lives on the Qt main thread.
class QtConnectService_Server : public QObject {
 public:
  // Uploads one archive; runs on a pool thread with copies of everything it needs.
  using Upload = std::function<void(const zarn::LogComponentPtr& log, const std::string& deviceId,
                                    const ConnectToken& token, const std::string& nonce)>;

  QtConnectService_Server();
  ~QtConnectService_Server() override;

  void SetAgentEndpoint(std::unique_ptr<zarn::LocalEndpoint> endpoint);
  void SetSessionServicesEndpoint(std::unique_ptr<zarn::LocalEndpoint> endpoint);
  void SetToolsEndpoint(std::unique_ptr<zarn::LocalEndpoint> endpoint);

  // False when the connect service could not take its pipes (another service runs).
  bool Start();

  // Answers the cloud's request for the device's diagnostic logs.
  void OnDiagnosticLogRequested(const zarn::connect::ConnectServerMesgRequestDiagnostics& request);
  // The update-suppression bridge.
  void OnSuppressUpdateChecking(bool suppress);

  // An in-process ("localonly") service on three fresh pipes, started; logs "Starting local
  // server", and an ERROR when the service could not take its pipes. Names the pipes for the
  // clients in the same process.
  struct InProcess {
    std::unique_ptr<QtConnectService_Server> server;
    std::string agentPipe;
    std::string sessionServicesPipe;
    std::string toolsPipe;
    bool started = false;
  };
  static InProcess StartInProcess(const zarn::LogComponentPtr& log,
                                  zarn::InProcessProxyClientFactory makeProxyClient = {});

  zarn::ConnectService* Service() { return service_.get(); }
  zarn::QtConnectConfig& Config() { return config_; }

  // Not owned; set by the owner before Start. The in-process variants leave it empty.
  zarn::UpdateCheckerInterface* updateChecker = nullptr;
  // Tests: replace the upload, the token source and the connect service's seams.
  Upload upload;
  std::function<ConnectTokens()> tokens;
  zarn::ConnectService::Seams serviceSeams;

 private:
  zarn::QtConnectConfig config_;
  std::unique_ptr<zarn::ConnectService> service_;
  zarn::SignalConnections connections_;
  std::unique_ptr<zarn::LocalEndpoint> agentEndpoint_;
  std::unique_ptr<zarn::LocalEndpoint> sessionEndpoint_;
  std::unique_ptr<zarn::LocalEndpoint> toolsEndpoint_;
};
