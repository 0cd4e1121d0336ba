/*
 * Drives an RtcSessionsServer without real processes, sockets or time. The fixture's constructor
 * wires the fakes into the server; a test then delivers peer messages on a bridge, connects a
 * FakePipe in the role of the launched child, feeds it frames and reads what was recorded. Work
 * posted to `runner_` waits until the test runs it: Connect and FromChild do that themselves,
 * FakeBridge::Deliver does not.
 */
#pragma once

// Test seams of the session proxy server's tests: bridges, a launcher and pipes that record what
// they are asked, a listening end the test connects pipes to, and a server on the manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/DelimitedFrames.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/cloud/ConnectPeerBridge.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/protocol/messages/PeerSignalling.h"
#include "zarn/protocol/messages/rtc_proxy.pb.h"
#include "zarn/protocol/rtc/proxy/RtcSessionProxy_Server.h"
#include "zarn/protocol/rtc/proxy/RtcSessionsServer.h"

namespace zarn::test {

inline std::string OfferPayload(RtcStack stack = RtcStack::V1) {
  return Delimited(MakeSdpMesg("offer", "v=0", stack));
}
inline std::string AnswerPayload() { return Delimited(MakeSdpMesg("answer", "v=0", RtcStack::V1)); }

class FakeBridge : public ConnectPeerBridge {
 public:
  struct Sent {
    std::string peerId;
    std::string connectionId;
    std::string data;
  };
  // The last two arguments are not recorded, so a test cannot check them here.
  void SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                         const std::string& data, const std::string&, bool) override {
    sent.push_back({peerId, connectionId, data});
  }
  // The answer is the same for whichever peer is asked about; a test changes `info` to change it.
  BridgeInfo GetPeerInfo(const std::string&, const std::string&) override { return info; }
  void EndPeerConnection(const std::string&, const std::string& connectionId) override {
    ended.push_back(connectionId);
  }
  // The close reasons sent to the viewers, by connection, in order.
  std::vector<std::pair<std::string, int>> Closes() const {
    std::vector<std::pair<std::string, int>> closes;
    // One sent message can carry several frames, so each is unpacked and signals other than a
    // close are skipped. A message to connection c1 holding an offer and a close with reason 3
    // gives the single pair c1 and 3.
    for (const Sent& message : sent) {
      for (const auto& signal : Undelimit<connect::PeerConnectionMesg>(message.data))
        if (signal.has_close()) closes.emplace_back(message.connectionId, signal.close().reason());
    }
    return closes;
  }
  void Deliver(const std::string& peerId, const std::string& connectionId, const std::string& data,
               const std::string& preConnectCode = "") {
    ConnectInterface::PeerMesg message;
    message.peerId = peerId;
    message.connectionId = connectionId;
    message.data = data;
    message.preConnectAuthCode = preConnectCode;
    PeerMesgReceived(message);
  }

  BridgeInfo info;
  std::vector<Sent> sent;
  std::vector<std::string> ended;  // EndPeerConnection's connection ids
};

class FakeLauncher : public IDesktopProxyLauncher {
 public:
  // Succeeds regardless of `failLaunch`, which affects only the session proxy launch below.
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override {
    desktopLaunches.push_back(parameters);
    return true;
  }
  void EndDesktopProxyLaunches(const std::string& endpoint, uint32_t connectedProcessId) override {
    desktopEnds.emplace_back(endpoint, connectedProcessId);
  }
  bool LaunchRtcSessionProxyClient(const LaunchParameters& parameters,
                                   uint32_t* processId) override {
    // Recorded before the failure check, so a refused launch is listed too. On failure the
    // caller's process id is left untouched.
    rtcLaunches.push_back(parameters);
    if (failLaunch) return false;
    if (processId) *processId = childPid;
    return true;
  }
  bool CountDesktopSessions(size_t& count) override {
    // On failure `count` keeps the value the caller gave it.
    if (!sessionsReadable) return false;
    count = desktopSessions;
    return true;
  }

  std::vector<LaunchParameters> rtcLaunches;
  std::vector<LaunchParameters> desktopLaunches;
  std::vector<std::pair<std::string, uint32_t>> desktopEnds;
  bool failLaunch = false;
  // ConnectChild uses this as the pid of its pipe, so the connection appears to come from the
  // launched process. Changing it between the launch and ConnectChild makes the two differ.
  uint32_t childPid = 4242;
  bool sessionsReadable = true;
  size_t desktopSessions = 0;
};

// A pipe from a process of the test's choosing: records what is written and delivers what the
// test feeds in.
class FakePipe : public LocalPipe {
 public:
  explicit FakePipe(pid_t pid) : pid_(pid) {}
  // Nothing is held back for a late reader: Feed delivers its bytes at once, whether or not
  // reading was started.
  void StartReading() override {}
  void Write(const void* data, size_t length) override {
    written.append(static_cast<const char*>(data), length);
  }
  void Close() override {
    // The flag is set before Closed is reported, so a handler that closes the pipe again returns
    // here and the close is reported once.
    if (closed) return;
    closed = true;
    Closed();
  }
  std::optional<ClientIdentity> GetPeerIdentity() override {
    ClientIdentity identity;
    identity.pid = pid_;
    return identity;
  }
  void Feed(const std::string& bytes) { DataReceived(bytes.data(), bytes.size()); }
  // Decodes everything written since the pipe was made, so each call returns the earlier messages
  // again along with the new ones.
  std::vector<rtcproto::RtcProxyServerMesg> Messages() const {
    return Undelimit<rtcproto::RtcProxyServerMesg>(written);
  }

  std::string written;
  bool closed = false;

 private:
  pid_t pid_;
};

class FakeLocalServer : public LocalServer {
 public:
  // Listed in `live` while it exists.
  explicit FakeLocalServer(std::vector<FakeLocalServer*>& live) : live_(live) {
    // The list is held by reference and edited again in the destructor, so it has to outlive this
    // server.
    live_.push_back(this);
  }
  ~FakeLocalServer() override { std::erase(live_, this); }
  // Marks the server as listening but leaves `world` alone; only StartListening records the access
  // asked for.
  void Listen(LocalEndpoint*) override { listening = true; }
  void StartListening(bool worldAccess) override {
    listening = true;
    world = worldAccess;
  }
  void StopListening() override { listening = false; }
  bool listening = false;
  bool world = false;

 private:
  std::vector<FakeLocalServer*>& live_;
};

class SessionsServerTest : public ::testing::Test {
 protected:
  SessionsServerTest() {
    // Lets messages down to Trace through, so that Logged and Count can find them. The rules
    // belong to the shared logger, which is why the destructor clears them for later tests.
    Logger::Instance()->ApplyRegexRules({{std::regex(".*"), Logger::Trace}});
    RtcSessionsServer::Parts parts;
    // Runs whenever the server asks for a listening end; the new fake enters itself in
    // `listeners_`, where ListenerOf finds it.
    parts.makeLocalServer = [this](const LogComponentPtr&, ThreadRunner*) {
      return std::make_unique<FakeLocalServer>(listeners_);
    };
    server_ = std::make_unique<RtcSessionsServer>(
        Logger::Instance()->CreateComponent("test", {}), &runner_, &config_,
        std::vector<ConnectPeerBridge*>{&cloud_, &lan_}, std::move(parts));
    server_->SetLauncher(&launcher_);
    lan_.info.kind = ConnectPeerBridge::BridgeInfo::kLan;
    lan_.info.address = "127.0.0.2";
    cloud_.info.kind = ConnectPeerBridge::BridgeInfo::kCloud;
    recorded_.Add(server_->NewSessionProxy.connect(
        [this](const IncommingPeerConnectionInfo& info) { created_.push_back(info); }));
    recorded_.Add(server_->ConnectionEnded.connect(
        [this](const std::string&, const std::string& connectionId,
               const IncommingPeerConnectionInfo&) { ended_.push_back(connectionId); }));
    recorded_.Add(server_->ActiveConnectionsChanged.connect([this] { ++changed_; }));
  }
  ~SessionsServerTest() override {
    // Ended explicitly while the members are still alive, as signals raised during the server's
    // teardown write to `ended_` and `changed_`.
    server_.reset();
    Logger::Instance()->ApplyRegexRules({});
  }

  // The listening end of a live session.
  FakeLocalServer* ListenerOf(const std::string& connectionId) {
    auto session = server_->FindSession(connectionId);
    if (!session) return nullptr;
    // Matched by endpoint name, since several sessions can be listening at the same time; null
    // means no such session or no listener for it.
    for (FakeLocalServer* listener : listeners_)
      if (listener->Name() == session->EndpointName()) return listener;
    return nullptr;
  }

  // A pipe from process `pid` to the session's endpoint, once the runner got to it.
  std::shared_ptr<FakePipe> Connect(const std::string& connectionId, pid_t pid) {
    auto pipe = std::make_shared<FakePipe>(pid);
    FakeLocalServer* listener = ListenerOf(connectionId);
    EXPECT_NE(listener, nullptr);
    // EXPECT_NE does not stop the function, so a missing listener needs its own check. The caller
    // then still gets a pipe, but one that is connected to nothing.
    if (listener) listener->NewConnection(pipe);
    runner_.RunUntilIdle();
    return pipe;
  }
  std::shared_ptr<FakePipe> ConnectChild(const std::string& connectionId) {
    return Connect(connectionId, static_cast<pid_t>(launcher_.childPid));
  }

  // The child sends a message (one frame).
  void FromChild(FakePipe& pipe, const rtcproto::RtcProxyClientMesg& message) {
    pipe.Feed(Delimited(message));
    runner_.RunUntilIdle();
  }

  // The whole text and the level must match; Count also compares the whole text but ignores the
  // level.
  bool Logged(const std::string& text, int32_t level) {
    for (const auto& line : log_->Lines())
      if (line.message == text && line.level == level) return true;
    return false;
  }
  int Count(const std::string& text) {
    int count = 0;
    for (const auto& line : log_->Lines())
      if (line.message == text) ++count;
    return count;
  }

  ManualClock clock_;
  // Built on `clock_`, which therefore has to be declared before it.
  ManualRunner runner_{clock_};
  ScopedLogCapture log_;
  InMemoryConnectConfig config_;
  FakeBridge cloud_;
  FakeBridge lan_;
  FakeLauncher launcher_;
  // Declared before `server_`, so that it is still there when the server's listeners remove
  // themselves from it.
  std::vector<FakeLocalServer*> listeners_;
  std::unique_ptr<RtcSessionsServer> server_;
  std::vector<IncommingPeerConnectionInfo> created_;
  std::vector<std::string> ended_;
  int changed_ = 0;
  SignalConnections recorded_;
};

}  // namespace zarn::test
