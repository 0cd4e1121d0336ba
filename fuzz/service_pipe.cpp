// The service pipe server's reader (Consume, then the dispatch of each request) for one kind of
// peer: a command-line tool on the tools pipe (ZARN_FUZZ_TOOL_PEER) or an agent on its pipe.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

// Stands for the values of the secure settings: never seen by a pipe client.
constexpr std::string_view kSecret = "fuzz-secret-5d1c9a";

class FakeConnectServer : public IConnectServer {
 public:
  explicit FakeConnectServer(ThreadRunner* runner) : runner_(runner) {
    ActiveConnectionInfo own;
    own.connectionId = "own";
    own.captureSessionId = 2;
    ActiveConnectionInfo other;
    other.connectionId = "other";
    other.captureSessionId = 3;
    connections = {own, other};
  }
  State GetState() override { return SignedOn; }
  int GetLastCloseReason(int* detail) override {
    *detail = 0;
    return 0;
  }
  void* GetRtcThread() override { return nullptr; }
  ThreadRunner* GetRunner() override { return runner_; }
  void Connect() override { connects++; }
  void Disconnect() override { restricted_calls++; }
  void ResetAllSettings() override {}
  void AddAuthNonce(const std::string&) override {}
  void RemoveAuthNonce(const std::string&) override {}
  void LaunchElevatedDesktopProxyClient(const std::string&) override {}
  void AddPreConnectAuthCode(const std::string&) override {}
  void RemovePreConnectAuthCode(const std::string&) override {}
  std::vector<ActiveConnectionInfo> GetActiveConnections() override { return connections; }
  const ActiveConnectionInfo* FindActiveConnection(const std::string& id) override {
    for (const auto& c : connections)
      if (c.connectionId == id) return &c;
    return nullptr;
  }
  void CloseActiveConnection(const std::string&, int) override { restricted_calls++; }
  void SendControlPeerAndEvent(const std::string&, const rtcproto::ControlPeerAndEvent&) override {}
  void InteractiveAuthComplete(const std::string&, const ClientIdentity&, int, uint32_t) override {}
  void SessionUserIDChanged(const std::string&) override {}
  void RedeemConnectCode(const std::string& code, const std::string& state,
                         RedeemAnswered answered) override {
    redeems++;
    answered(code.size() % 2 ? 200 : 404, state);
  }

  std::vector<ActiveConnectionInfo> connections;
  int restricted_calls = 0;
  int connects = 0;
  int redeems = 0;

 private:
  ThreadRunner* runner_;
};

class FakeLauncher : public IDesktopProxyLauncher {
 public:
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters&) override { return true; }
};

class FakeRouter : public IInteractiveAuthRouter {
 public:
  void AddPreConnectCode(const std::string&, uint32_t) override {}
  void RemovePreConnectCode(const std::string&, uint32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  if (size < 1) return 0;
  // A client that names the secret could store it in an ordinary setting itself.
  if (std::string_view(reinterpret_cast<const char*>(data), size).find(kSecret) !=
      std::string_view::npos)
    return 0;

  InlineRunner runner;
  FakeConnectServer connect_server(&runner);
  test::InMemoryConnectConfig config;
  for (const auto& [name, key] : GetConfigKeyMap()) {
    // The host's certificate is protected but public: the service hands it to its clients.
    if (!key->secure || name == keys::ServerSelfSignedCertDer().name) continue;
    ConfigEntry entry = *key;
    entry.stringValue = std::string(kSecret);
    config.Store(entry);
  }
  FakeRouter router;
  FakeLauncher launcher;
  StringOutput out;
  auto log = Logger::Instance()->CreateComponent("fuzz.svc", {});

  ClientIdentity peer;
  peer.administrator = data[0] & 1;
  peer.uid = peer.administrator ? 0 : 1000;
  peer.sessionId = 2;
  peer.user = "User";
  {
    RemoteConnectServer_Server server(log, &connect_server, &config, &router, &launcher);
#ifdef ZARN_FUZZ_TOOL_PEER
    server.toolMode = true;
#else
    server.agentPipe = true;
    server.SetClientUser(peer, 2);
#endif
    server.SetPeer(peer);
    server.SetOutput(&out);
    ArrivedBytes in;
    for (const auto& piece : SplitPieces(data + 1, size - 1)) {
      in.Append(piece);
      server.Consume(&in);
      runner.RunUntilIdle();
    }
    server.SetOutput(nullptr);
  }
  runner.RunUntilIdle();

#ifdef ZARN_FUZZ_TOOL_PEER
  // A tool may not disconnect or close connections; only an administrator's may ask the service
  // to sign in or redeem a connect code.
  FUZZ_CHECK(connect_server.restricted_calls == 0);
  if (!peer.administrator) FUZZ_CHECK(connect_server.connects == 0 && connect_server.redeems == 0);
#endif
  // Everything sent back is whole frames of messages that parse, and no secret is among them.
  FUZZ_CHECK(out.bytes.find(kSecret) == std::string::npos);
  bool complete = false;
  for (const Frame& frame : ScanFrames(out.bytes, &complete)) {
    connect::RemoteConnectServerMesg message;
    FUZZ_CHECK(message.ParseFromArray(out.bytes.data() + frame.offset + frame.prefix,
                                      static_cast<int>(frame.length)));
  }
  FUZZ_CHECK(complete);
  return 0;
}
