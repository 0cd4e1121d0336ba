/*
 * Places the filter between a recording client, which plays both the signalling client and its
 * bridge, and a configuration held in memory. Deliver raises a peer message on the client's
 * signal, and passed_ collects the peer ids that come out of the filter. Calls in the other
 * direction end up in the client's own lists. All of it runs on the test thread, and results are
 * checked right after each call without waiting.
 */
#include "zarn/connect/cloud/CloudPeerPolicyFilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"

namespace zarn {
namespace {

// A signalling client that records what reaches it and answers peer look-ups with kind 1.
class RecordingClient : public ConnectInterface, public ConnectPeerBridge {
 public:
  // One forwarded call with all five arguments. The defaulted comparison lets a test compare whole
  // lists, so a missing, extra or reordered call fails as well as a changed argument.
  struct Sent {
    std::string peerId, connectionId, data, code;
    bool flag;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> sent;
  std::vector<std::string> lookups;

  // The filter calls only SendMessageToPeer and the GetPeerInfo that returns a BridgeInfo; the
  // other overrides do nothing or return fixed values.
  void SetTunnelServers(std::vector<ConnectServerInfo>, std::vector<MacAddress>, bool) override {}
  void SetConnectedSessions(std::vector<connect::ConnectZarnMesgConnectedSession>) override {}
  void SetRtcProxy(const rtc::ProxyInfo&) override {}
  void SetProxy(const ProxyInfo&) override {}
  void SetAuthTokens(const ConnectTokens&) override {}
  void SetAggressiveReconnectMode() override {}
  void Reconnect() override {}
  void Disconnect() override {}
  bool IsDisconnected() override { return true; }
  bool IsConnected() override { return false; }
  std::vector<IceServer> GetIceServers() override { return {}; }
  const ConnectTokens& GetAuthTokens() override { return tokens_; }
  rtc::Thread* GetThread() override { return nullptr; }
  ThreadRunner* GetThreadRunner() override { return nullptr; }
  void SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                         const std::string& data, const std::string& code, bool flag) override {
    sent.push_back({peerId, connectionId, data, code, flag});
  }
  void BroadcastWOLRequest(std::vector<MacAddress>) override {}
  void AllowUnauthorizedMessagesWithPreConnectAuthCode(const std::string&) override {}
  void DisallowUnauthorizedMessagesWithPreConnectAuthCode(const std::string&) override {}
  void AllowUnauthorizedMessagesForConnection(const std::string&, const std::string&) override {}
  void DisallowUnauthorizedMessagesForConnection(const std::string&, const std::string&) override {}
  std::string GetPreConnectAuthCodeSentByPeerForConnection(const std::string&,
                                                           const std::string&) override {
    return {};
  }
  void SetClientInfo(const connect::ClientInfo&) override {}
  void RevokeToken(std::vector<ConnectToken>) override {}
  void SendRevokeMyAccess(const std::string&) override {}
  bool GetPeerInfo(const std::string&, connect::ConnectServerMesgPeerInfo*) override {
    return false;
  }
  // Notes the look-up as "peer/connection", for example "v-1/c1", and returns a fixed kind and
  // email by which a test can tell that the answer came from here.
  BridgeInfo GetPeerInfo(const std::string& peerId, const std::string& connectionId) override {
    lookups.push_back(peerId + "/" + connectionId);
    BridgeInfo info;
    info.kind = BridgeInfo::kCloud;
    info.peerInfo.set_email("viewer@zarn.test");
    return info;
  }

 private:
  // A member because GetAuthTokens returns a reference, which has to stay valid after the call.
  ConnectTokens tokens_;
};

class CloudPeerPolicyFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filter_.PeerMesgReceived.connect(
        [this](const ConnectInterface::PeerMesg& m) { passed_.push_back(m.peerId); });
  }
  void Deliver(const std::string& peerId) {
    ConnectInterface::PeerMesg message;
    message.peerId = peerId;
    // The connection id is the same for each message; the tests tell messages apart by peer id.
    message.connectionId = "c1";
    client_.PeerMesgReceived(message);
  }

  test::ScopedLogCapture capture_;
  test::InMemoryConnectConfig config_;
  RecordingClient client_;
  // Declared after config_ and client_, because the filter keeps references to both and
  // disconnects from the client in its destructor, so it has to be destroyed first.
  CloudPeerPolicyFilter filter_{client_, client_, config_,
                                Logger::Instance()->CreateComponent("connect_server", {})};
  std::vector<std::string> passed_;
};

// One filter sees all three messages while the setting changes between them, so a value cached at
// construction would let v-2 through. The first message passes on the configuration's default,
// which no line here sets.
TEST_F(CloudPeerPolicyFilterTest, CloudMessagesFollowTheSettingAtEveryMessage) {
  Deliver("v-1");
  ASSERT_TRUE(config_.SetValueFromString("AllowCloudConnectionRequests", "false"));
  Deliver("v-2");
  ASSERT_TRUE(config_.SetValueFromString("AllowCloudConnectionRequests", "true"));
  Deliver("v-3");

  EXPECT_EQ(passed_, (std::vector<std::string>{"v-1", "v-3"}));
  EXPECT_TRUE(capture_->Contains("Dropping cloud incomming peer messages due to policy from: v-2",
                                 "connect_server"));
  EXPECT_FALSE(capture_->Contains("from: v-1"));
  EXPECT_FALSE(capture_->Contains("from: v-3"));
}

TEST_F(CloudPeerPolicyFilterTest, AnswersAndLookupsPassUnchangedWhateverThePolicy) {
  // Switched off first, so that a policy check on either forwarded path would show up as a missing
  // call.
  ASSERT_TRUE(config_.SetValueFromString("AllowCloudConnectionRequests", "false"));
  filter_.SendMessageToPeer("v-1", "c1", "answer", "", false);
  // Differs from the first call in each of the five arguments, so a swapped or hard-coded one
  // cannot go unnoticed.
  filter_.SendMessageToPeer("v-2", "c2", "bye", "code", true);
  const ConnectPeerBridge::BridgeInfo info = filter_.GetPeerInfo("v-1", "c1");

  EXPECT_EQ(client_.sent, (std::vector<RecordingClient::Sent>{{"v-1", "c1", "answer", "", false},
                                                              {"v-2", "c2", "bye", "code", true}}));
  EXPECT_EQ(client_.lookups, std::vector<std::string>{"v-1/c1"});
  EXPECT_EQ(info.kind, ConnectPeerBridge::BridgeInfo::kCloud);
  EXPECT_EQ(info.peerInfo.email(), "viewer@zarn.test");
}

TEST_F(CloudPeerPolicyFilterTest, NothingReachesTheFilterOnceItIsGone) {
  // A second filter on the same client, as the test has to destroy it halfway; the fixture's
  // filter_ stays connected and also receives both messages.
  auto filter = std::make_unique<CloudPeerPolicyFilter>(
      client_, client_, config_, Logger::Instance()->CreateComponent("connect_server", {}));
  int seen = 0;
  filter->PeerMesgReceived.connect([&](const ConnectInterface::PeerMesg&) { ++seen; });
  Deliver("v-1");
  // The client lives on and raises v-2 after this. A subscription left behind would call into the
  // destroyed filter; the count staying at 1 shows that v-2 did not reach the listener.
  filter.reset();
  Deliver("v-2");
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace zarn
