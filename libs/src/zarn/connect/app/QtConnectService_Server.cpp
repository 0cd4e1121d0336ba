/*
 * Owns a ConnectService for the length of its run and carries two of its signals outward. The
 * constructor prepares three named endpoints, the setters may swap them, and Start moves them into
 * the service together with the seams, so both must be in place by then. Suppression changes go to
 * the update checker on this object's thread. A diagnostics request is matched to a device token,
 * and the upload then runs on a pool thread with copies, independent of this object.
 */
#include "zarn/connect/app/QtConnectService_Server.h"

#include <QDir>
#include <QString>

#include "zarn/base/InitLogging.h"
#include "zarn/base/ThreadPool.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/connect/app/DiagnosticArchive.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"

using zarn::Logger;

namespace {

// Built on first use, not during static initialisation, and kept for the life of the process.
const zarn::LogComponentPtr& UnknownLog() {
  static const zarn::LogComponentPtr log = Logger::Instance()->CreateComponent("unknown", {});
  return log;
}

}  // namespace

// The runner of the constructing thread becomes the one the slots are tied to, so construct this
// on the thread that is to handle the service's events.
QtConnectService_Server::QtConnectService_Server()
    : QObject(nullptr),
      connections_(zarn::ThreadRunnerQt::Current(), "qtcss"),
      agentEndpoint_(std::make_unique<zarn::LocalEndpointQt>(zarn::kAgentServiceEndpoint, true)),
      sessionEndpoint_(
          std::make_unique<zarn::LocalEndpointQt>(zarn::kSessionServiceEndpoint, true)),
      toolsEndpoint_(std::make_unique<zarn::LocalEndpointQt>(zarn::kToolsServiceEndpoint, true)) {}

QtConnectService_Server::~QtConnectService_Server() {
  // The service goes first because it was given the address of config_ and the runner of
  // connections_. After a Start the endpoint pointers below are already empty, so their resets
  // matter for an object that was never started.
  if (service_) {
    service_->Stop();
    service_.reset();
  }
  toolsEndpoint_.reset();
  sessionEndpoint_.reset();
  agentEndpoint_.reset();
  connections_.DisconnectAll(true);
}

// Takes effect at the next Start, which moves the pointer out; a service already running keeps the
// endpoint it was given.
void QtConnectService_Server::SetAgentEndpoint(std::unique_ptr<zarn::LocalEndpoint> endpoint) {
  agentEndpoint_ = std::move(endpoint);
}

void QtConnectService_Server::SetSessionServicesEndpoint(
    std::unique_ptr<zarn::LocalEndpoint> endpoint) {
  sessionEndpoint_ = std::move(endpoint);
}

void QtConnectService_Server::SetToolsEndpoint(std::unique_ptr<zarn::LocalEndpoint> endpoint) {
  toolsEndpoint_ = std::move(endpoint);
}

// Returns the server object even when the start failed, so callers must look at `started` before
// using the pipe names.
QtConnectService_Server::InProcess QtConnectService_Server::StartInProcess(
    const zarn::LogComponentPtr& log, zarn::InProcessProxyClientFactory makeProxyClient) {
  log->Log(Logger::Info, "Starting local server");
  InProcess local;
  local.server = std::make_unique<QtConnectService_Server>();
  local.server->serviceSeams.makeProxyClient = std::move(makeProxyClient);
  // Reads the random name while the endpoint is still held here; afterwards the setter and then
  // Start take it away.
  auto take = [](std::string& name) {
    auto endpoint = zarn::LocalEndpointQt::CreateRandom();
    name = static_cast<const zarn::LocalEndpointQt&>(*endpoint).Name();
    return endpoint;
  };
  local.server->SetAgentEndpoint(take(local.agentPipe));
  local.server->SetSessionServicesEndpoint(take(local.sessionServicesPipe));
  local.server->SetToolsEndpoint(take(local.toolsPipe));
  local.started = local.server->Start();
  if (!local.started) log->Log(Logger::Error, "Could not start the local server");
  return local;
}

bool QtConnectService_Server::Start() {
  const std::string logDirectory =
      QDir::toNativeSeparators(QString::fromStdString(zarn::GetCurrentLogDirectory()))
          .toStdString();
  auto log = Logger::Instance()->CreateComponent("qtcs", {});
  // An earlier service is destroyed before its successor is built, so the two never exist side by
  // side.
  service_.reset();
  service_ = std::make_unique<zarn::ConnectService>(
      log, std::move(agentEndpoint_), std::move(sessionEndpoint_), std::move(toolsEndpoint_),
      &config_, connections_.Runner(), logDirectory, std::move(serviceSeams));

  // Connected before the service starts, so a suppression change raised during Start reaches the
  // checker.
  connections_.Add(service_->SuppressUpdateCheckingChanged.connect(
      zarn::SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this](bool suppress) { OnSuppressUpdateChecking(suppress); })));

  const bool started = service_->Start();

  connections_.Add(service_->Server().Client().DiagnosticsRequested.connect(
      zarn::SignalConnections::AsyncWithLifetimeCheck(
          connections_, [this](const zarn::connect::ConnectServerMesgRequestDiagnostics& request) {
            OnDiagnosticLogRequested(request);
          })));
  return started;
}

void QtConnectService_Server::OnSuppressUpdateChecking(bool suppress) {
  if (!updateChecker) return;
  // Repeated signals stop here. Starting from false, the sequence true, true, false sets the flag
  // twice and triggers one check.
  if (updateChecker->SuppressSilentUpdates() == suppress) return;
  updateChecker->SetSuppressSilentUpdates(suppress);
  // Lifting the suppression checks for updates right away, with the flag already cleared.
  if (!suppress) updateChecker->CheckAndInstallSilentUpdate();
}

void QtConnectService_Server::OnDiagnosticLogRequested(
    const zarn::connect::ConnectServerMesgRequestDiagnostics& request) {
  const std::string nonce = request.nonce();
  // Stays empty when there is neither a token source nor a service; the loop then finds nothing
  // and the request ends in the log line at the bottom.
  ConnectTokens current;
  if (tokens) {
    current = tokens();
  } else if (service_) {
    // A copy taken on the signalling thread, which may change the list at any time.
    ConnectInterface& client = service_->Server().Client();
    // RunSync blocks until the copy is complete, which is why capturing the local by reference is
    // sound.
    client.GetThreadRunner()->RunSync([&] { current = client.GetAuthTokens(); });
  }
  const std::string deviceId = current.GetDeviceId();
  for (const ConnectToken& token : current.tokens) {
    // An empty email marks the device's own token; user tokens are passed over. The first device
    // token wins, and the return below keeps a second one from causing another upload.
    if (!token.email.empty()) continue;
    auto log = Logger::Instance()->CreateComponent("diagupload", {});
    Upload run = upload
                     ? upload
                     : Upload([](const zarn::LogComponentPtr& uploadLog, const std::string& id,
                                 const ConnectToken& deviceToken, const std::string& uploadNonce) {
                         zarn::UploadDiagnosticArchive(uploadLog, id, deviceToken, uploadNonce);
                       });
    // Everything is captured by value, including the chosen upload function, so the task needs
    // neither this object nor the request once it is queued.
    zarn::ThreadPool::Get(zarn::ThreadPriority::Normal)
        ->RunAsync([run, log, deviceId, token, nonce] { run(log, deviceId, token, nonce); });
    return;
  }
  UnknownLog()->InfoPrintf("Ignoring diagnostic request (nonce=%s) — no identity token",
                           nonce.c_str());
}
