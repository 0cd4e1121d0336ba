#pragma once

// The service's real end of the agent pipe for window tests.
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/app/LocalServerIOAdapter.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/ipc/testing/FakeConnectServer.h"
#include "zarn/ipc/testing/PipeTestSupport.h"

namespace zarn::test {

class NoRouter : public zarn::IInteractiveAuthRouter {
 public:
  void AddPreConnectCode(const std::string&, uint32_t) override {}
  void RemovePreConnectCode(const std::string&, uint32_t) override {}
};

// Records the desktop proxies the service lets an agent start, by their arguments.
class RecordingLauncher : public zarn::IDesktopProxyLauncher {
 public:
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override {
    launches.push_back(parameters.arguments);
    return true;
  }
  std::vector<std::vector<std::string>> launches;
};

// The service's real end of the agent pipe, with a recording connect server behind it: what the
// agent answers is what the connect server is told, after the service's own checks.
class ServiceEnd {
 public:
  explicit ServiceEnd(const std::string& name) {
    zarn::LocalEndpointQt endpoint(name, false);
    listener_ = endpoint.CreateServer(log_, zarn::ThreadRunnerQt::Current());
    listener_->NewConnection.connect([this](const std::shared_ptr<zarn::LocalPipe>& pipe) {
      zarn::ClientIdentity alice;
      alice.uid = 1000;
      alice.sessionId = 1;
      alice.user = "alice";
      auto server = std::make_unique<RemoteConnectServer_Server>(log_, &connectServer, &config,
                                                                 &router_, &launcher);
      // The agent the launcher registered for session 1.
      server->agentPipe = true;
      server->SetPeer(alice);
      server->SetClientUser(alice, 1);
      agents.push_back(std::make_unique<Adapter>(
          log_, std::move(server), std::make_shared<zarn::LocalPipeWithBuffer>(pipe)));
    });
    listener_->Listen(&endpoint);
  }

  void Ask(const std::string& id) {
    IConnectServer::InteractiveAuthRequest request;
    request.requestId = id;
    request.peer.set_first_name("Ada");
    request.peer.set_email("ada@example.com");
    agents.at(0)->server().SendInteractiveAuthRequest(request);
  }
  bool Told(const std::string& call) {
    return zarn::test::RunQtUntil([&] {
      for (const auto& c : connectServer.calls)
        if (c == call) return true;
      return false;
    });
  }

  // The decisions the connect server heard.
  std::vector<std::string> Answers() const {
    std::vector<std::string> answers;
    for (const auto& c : connectServer.calls)
      if (c.rfind("AuthComplete ", 0) == 0) answers.push_back(c);
    return answers;
  }

  using Adapter = zarn::LocalServerIOAdapter<RemoteConnectServer_Server>;
  zarn::LogComponentPtr log_ = zarn::Logger::Instance()->CreateComponent("svc", {});
  zarn::test::FakeConnectServer connectServer{zarn::ThreadRunnerQt::Current()};
  zarn::test::InMemoryConnectConfig config;
  NoRouter router_;
  RecordingLauncher launcher;
  std::unique_ptr<zarn::LocalServer> listener_;
  // Before the server objects go, the pipes do.
  std::vector<std::unique_ptr<Adapter>> agents;
};

}  // namespace zarn::test
