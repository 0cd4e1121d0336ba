// The service's reader of the RTC proxy pipe: what an RTC session proxy process sends to its
// session proxy, read frame by frame as the pipe delivers it. The first byte: bit 0 lets the
// viewer authenticate first (as an account, bit 1 as an administrator), bit 2 makes the session
// interactive-only. Properties: a desktop proxy is launched only for an authenticated viewer, with
// the service's own command line, integrity level and account; no control record goes back to
// the child once it has been there, and every one the child gets lists "rsc" last and once.
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/base/Uuid.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/PeerSignalling.h"
#include "zarn/protocol/rtc/proxy/RtcSessionProxy_Server.h"
#include "zarn/protocol/rtc/proxy/RtcSessionsServer.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

constexpr uint32_t kChildPid = 4242;
constexpr char kUserSid[] = "S-1-5-21-1-2-3-1001";

class Bridge : public ConnectPeerBridge {
 public:
  void SendMessageToPeer(const std::string&, const std::string&, const std::string&,
                         const std::string&, bool) override {
    ++sent;
  }
  BridgeInfo GetPeerInfo(const std::string&, const std::string&) override { return {}; }
  int sent = 0;
};

class Launcher : public IDesktopProxyLauncher {
 public:
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override {
    launches.push_back(parameters);
    return true;
  }
  bool LaunchRtcSessionProxyClient(const LaunchParameters&, uint32_t* processId) override {
    *processId = kChildPid;
    return true;
  }
  bool CountDesktopSessions(size_t& count) override {
    count = 0;
    return true;
  }
  std::vector<LaunchParameters> launches;
};

class Pipe : public LocalPipe {
 public:
  void StartReading() override {}
  void Write(const void* data, size_t length) override {
    written.append(static_cast<const char*>(data), length);
  }
  void Close() override {
    if (closed) return;
    closed = true;
    Closed();
  }
  std::optional<ClientIdentity> GetPeerIdentity() override {
    ClientIdentity identity;
    identity.pid = kChildPid;
    return identity;
  }
  std::string written;
  bool closed = false;
};

class Listener : public LocalServer {
 public:
  void Listen(LocalEndpoint*) override {}
  void StartListening(bool) override {}
  void StopListening() override {}
};

std::string Delimited(const google::protobuf::MessageLite& message) {
  StringOutput out;
  WriteDelimitedMessage(out, message);
  return out.bytes;
}

void CheckWrittenToChild(const std::string& bytes) {
  for (const Frame& frame : ScanFrames(bytes)) {
    rtcproto::RtcProxyServerMesg message;
    FUZZ_CHECK(message.ParseFromString(bytes.substr(frame.offset + frame.prefix, frame.length)));
    if (!message.has_control_peer_and_event()) continue;
    const auto& hops = message.control_peer_and_event().event().processed_by();
    int rsc = 0;
    for (const auto& hop : hops) rsc += hop == kPipeRsc ? 1 : 0;
    FUZZ_CHECK(rsc == 1);
    FUZZ_CHECK(!hops.empty() && hops[hops.size() - 1] == kPipeRsc);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  if (size < 1) return 0;
  const uint8_t flags = data[0];

  InlineRunner runner;
  test::InMemoryConnectConfig config;
  Bridge bridge;
  Launcher launcher;
  std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
  std::vector<Listener*> listeners;
  RtcSessionsServer::Parts parts;
  parts.makeLocalServer = [&](const LogComponentPtr&, ThreadRunner*) {
    auto listener = std::make_unique<Listener>();
    listeners.push_back(listener.get());
    return listener;
  };
  auto log = Logger::Instance()->CreateComponent("fuzz.rtcproxy", {});
  auto server = std::make_unique<RtcSessionsServer>(
      log, &runner, &config, std::vector<ConnectPeerBridge*>{&bridge}, std::move(parts));
  server->SetLauncher(&launcher);
  ConnectInterface::PeerMesg offer;
  offer.peerId = "p1";
  offer.connectionId = "c1";
  offer.data = Delimited(MakeSdpMesg("offer", "v=0", RtcStack::V1));
  if (flags & 4) offer.preConnectAuthCode = "code";
  bridge.PeerMesgReceived(offer);
  auto session = server->FindSession("c1");
  FUZZ_CHECK(session && listeners.size() == 1);
  listeners[0]->NewConnection(pipe);
  FUZZ_CHECK(session->IsClientConnected());

  const bool authenticated = flags & 1;
  if (authenticated) {
    RtcControl::AuthInfo info;
    info.kind = 1;
    info.user = LocalUser(kUserSid);
    info.canConnectToAnySession = flags & 2;
    session->Control()->SendAuthSucceeded(info);
  }
  session.reset();

  for (const auto& piece : SplitPieces(data + 1, size - 1)) {
    pipe->DataReceived(piece.data(), piece.size());
    runner.RunUntilIdle();
  }
  runner.RunUntilIdle();

  for (const auto& launch : launcher.launches) {
    FUZZ_CHECK(authenticated);
    FUZZ_CHECK(launch.arguments.size() == 2 && launch.arguments[0] == "--desktopproxy" &&
               IsUuidString(launch.arguments[1]));
    FUZZ_CHECK(launch.user.user == kUserSid);
    FUZZ_CHECK(launch.integrityLevel == 0 && launch.uiAccess);
  }
  CheckWrittenToChild(pipe->written);
  server.reset();
  runner.RunUntilIdle();
  return 0;
}
