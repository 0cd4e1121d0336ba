#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/testing/ArrivedBytes.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/ConfigValue.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/ipc/RemoteConfig.h"
#include "zarn/ipc/RemoteConnectServer_Client.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/ipc/testing/FakeConnectServer.h"

namespace zarn {
namespace {

using connect::RemoteConnectClientMesg;
using connect::RemoteConnectServerMesg;

class StringOutput : public ByteOutputStream {
 public:
  bool Write(const void* bytes, uint64_t count) override {
    bytes_.append(static_cast<const char*>(bytes), count);
    return true;
  }
  std::string Take() { return std::exchange(bytes_, {}); }

 private:
  std::string bytes_;
};

template <typename Message>
std::vector<Message> Parse(const std::string& bytes) {
  test::ArrivedBytes input;
  input.Append(bytes);
  std::vector<Message> messages;
  Message message;
  auto log = Logger::Instance()->CreateComponent("test", {});
  while (ReadDelimitedMessage(*log, input, message)) messages.push_back(std::move(message));
  return messages;
}

template <typename Message>
std::string Frame(const Message& message) {
  StringOutput out;
  WriteDelimitedMessage(out, message);
  return out.Take();
}

using test::FakeConnectServer;

class FakeLauncher : public IDesktopProxyLauncher {
 public:
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& p) override {
    launches.push_back(p);
    return true;
  }
  std::vector<LaunchParameters> launches;
};

class FakeRouter : public IInteractiveAuthRouter {
 public:
  void AddPreConnectCode(const std::string& code, uint32_t session) override {
    codes.emplace(code, session);
  }
  void RemovePreConnectCode(const std::string& code, uint32_t session) override {
    if (auto it = codes.find(code); it != codes.end() && it->second == session) codes.erase(it);
  }
  std::map<std::string, uint32_t> codes;
};

ClientIdentity Peer(bool administrator, uint32_t session, std::string user = "User") {
  ClientIdentity identity;
  identity.uid = administrator ? 0 : 1000;
  identity.administrator = administrator;
  identity.sessionId = session;
  identity.user = std::move(user);
  return identity;
}

ConfigEntry Value(const ConfigEntry& key, std::string text) {
  ConfigEntry entry = key;
  entry.stringValue = std::move(text);
  return entry;
}

ConfigEntry Value(const ConfigEntry& key, bool value) {
  ConfigEntry entry = key;
  entry.boolValue = value;
  return entry;
}

ConfigEntry Value(const ConfigEntry& key, int32_t value) {
  ConfigEntry entry = key;
  entry.intValue = value;
  return entry;
}

// Every secure key gets a value that must never leave the service, except the host's
// certificate, which is public and goes to the pipe clients.
void StoreSecrets(test::InMemoryConnectConfig& config) {
  for (const auto& [name, key] : GetConfigKeyMap()) {
    if (!key->secure || name == "ServerAuthTokensEncoded") continue;
    ConfigEntry entry = *key;
    entry.stringValue = (name == "ServerSelfSignedCertDer" ? "public-" : "secret-") + name;
    config.Store(entry);
  }
}

class ServiceServerTest : public ::testing::Test {
 protected:
  ServiceServerTest() {
    config.Store(Value(keys::ProxyPassword(), std::string("secret-ProxyPassword")));
    StoreSecrets(config);
  }

  std::unique_ptr<RemoteConnectServer_Server> MakeServer(const ClientIdentity& peer) {
    auto server = std::make_unique<RemoteConnectServer_Server>(log, &connectServer, &config,
                                                               &router, &launcher);
    server->SetPeer(peer);
    server->SetOutput(&out);
    out.Take();
    return server;
  }

  void Deliver(RemoteConnectServer_Server& server, const RemoteConnectClientMesg& message) {
    test::ArrivedBytes input;
    input.Append(Frame(message));
    server.Consume(&input);
    runner.RunUntilIdle();
  }

  // One clock for the suite: other threads may read the process clock at any moment, so it is
  // replaced as seldom as possible.
  static void SetUpTestSuite() { clock = new test::ManualClock(); }
  static void TearDownTestSuite() {
    delete clock;
    clock = nullptr;
  }

  static test::ManualClock* clock;
  test::ManualRunner runner{*clock};
  LogComponentPtr log = Logger::Instance()->CreateComponent("svc", {});
  FakeConnectServer connectServer{&runner};
  test::InMemoryConnectConfig config;
  FakeRouter router;
  FakeLauncher launcher;
  StringOutput out;
  test::ScopedLogCapture logCapture;
};

test::ManualClock* ServiceServerTest::clock = nullptr;

TEST_F(ServiceServerTest, NewClientGetsStateThenWholeConfigWithoutSecrets) {
  RemoteConnectServer_Server server(log, &connectServer, &config, &router, &launcher);
  server.SetOutput(&out);
  const auto messages = Parse<RemoteConnectServerMesg>(out.Take());
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_TRUE(messages[0].has_server_state_change());
  EXPECT_EQ(messages[0].server_state_change().old_state(), 1);
  EXPECT_EQ(messages[0].server_state_change().new_state(), 1);
  EXPECT_EQ(messages[0].server_state_change().close_code(), 3);
  EXPECT_EQ(messages[0].server_state_change().close_detail(), 7);
  ASSERT_TRUE(messages[1].has_server_config());
  EXPECT_EQ(messages[1].server_config().values_size(), static_cast<int>(GetConfigKeyMap().size()));
  EXPECT_EQ(messages[1].SerializeAsString().find("secret-"), std::string::npos);
  // The certificate goes, so a tool can print the direct-connection link.
  EXPECT_NE(messages[1].SerializeAsString().find("public-ServerSelfSignedCertDer"),
            std::string::npos);
}

TEST_F(ServiceServerTest, SettingsChangesWithinTheWindowGiveOnePush) {
  auto server = MakeServer(Peer(true, 1));
  for (int i = 0; i < 10; ++i) {
    config.SetValue(Value(keys::ComputerName(), "pc" + std::to_string(i)), keys::ComputerName());
    runner.AdvanceMs(2);
  }
  EXPECT_TRUE(out.Take().empty());
  runner.AdvanceMs(10);
  const auto messages = Parse<RemoteConnectServerMesg>(out.Take());
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_TRUE(messages[0].has_server_config());
  EXPECT_EQ(messages[0].SerializeAsString().find("secret-"), std::string::npos);
  EXPECT_NE(messages[0].SerializeAsString().find("pc9"), std::string::npos);
}

RemoteConnectClientMesg SetSetting(const ConfigEntry& entry) {
  RemoteConnectClientMesg message;
  *message.mutable_set_server_config()->mutable_value() = ConfigEntryToValue(entry);
  return message;
}

TEST_F(ServiceServerTest, SettingsWritesFollowRightsAndKeyRules) {
  struct Case {
    const char* what;
    bool administrator;
    bool allowChangeConfig;
    ConfigEntry entry;
    bool applied;
  } cases[] = {
      {"non-administrator", false, true, Value(keys::ComputerName(), std::string("x")), false},
      {"administrator", true, true, Value(keys::ComputerName(), std::string("x")), true},
      {"changes not allowed", true, false, Value(keys::ComputerName(), std::string("x")), false},
      {"cloud device config", true, true, Value(keys::CloudDeviceConfig(), std::string("x")),
       false},
      {"permission flag", true, false, Value(keys::MacScreenRecordingPermissionsRequested(), true),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedLogCapture capture;
    test::InMemoryConnectConfig fresh;
    fresh.Store(Value(keys::AllowChangeConfig(), c.allowChangeConfig));
    RemoteConnectServer_Server server(log, &connectServer, &fresh, &router, &launcher);
    server.SetPeer(Peer(c.administrator, 1));
    Deliver(server, SetSetting(c.entry));
    EXPECT_EQ(fresh.Stored().count(c.entry.name), c.applied ? 1u : 0u);
    // A key the policy locks is refused with a line that names it.
    const std::string locked =
        "Not allowed to change config: " + c.entry.name + " is locked by AllowChangeConfig";
    EXPECT_EQ(capture->Contains(locked), c.administrator && !c.allowChangeConfig && !c.applied);
  }

  // Deleting a locked key is refused alike.
  test::ScopedLogCapture capture;
  test::InMemoryConnectConfig locked;
  locked.Store(Value(keys::AllowChangeConfig(), false));
  locked.Store(Value(keys::ComputerName(), std::string("kept")));
  RemoteConnectServer_Server server(log, &connectServer, &locked, &router, &launcher);
  server.SetPeer(Peer(true, 1));
  RemoteConnectClientMesg remove;
  remove.mutable_delete_server_config()->set_name("ComputerName");
  Deliver(server, remove);
  EXPECT_EQ(locked.Stored().at("ComputerName").stringValue, "kept");
  EXPECT_TRUE(capture->Contains(
      "Not allowed to change config: ComputerName is locked by AllowChangeConfig"));
}

TEST_F(ServiceServerTest, TokensWrittenBackKeepTheirSignatures) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJqdGkiOiJ0b2sxIiwic3ViIjoiYSJ9.c2lnbmF0dXJl";  // jti "tok1"
  ConnectTokens stored;
  stored.tokens.push_back(ConnectToken("a@example.com", jwt, "", "", "", "", TimeVal()));
  stored.tokens.push_back(ConnectToken("b@example.com", jwt + "x", "", "", "", "", TimeVal()));
  config.Store(Value(keys::ServerAuthTokensEncoded(), stored.ToJson()));
  auto server = MakeServer(Peer(true, 1));

  server->SetOutput(&out);
  const auto pushed = Parse<RemoteConnectServerMesg>(out.Take());
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[1].SerializeAsString().find("c2lnbmF0dXJl"), std::string::npos);

  // The client removes the second user and sends back what it holds.
  ConnectTokens redacted = stored;
  redacted.tokens.pop_back();
  redacted.StripSignatures();
  Deliver(*server, SetSetting(Value(keys::ServerAuthTokensEncoded(), redacted.ToJson())));
  ConnectTokens after;
  ASSERT_TRUE(after.FromJson(config.Stored().at("ServerAuthTokensEncoded").stringValue));
  ASSERT_EQ(after.tokens.size(), 1u);
  EXPECT_EQ(after.tokens[0].token, jwt);
}

TEST_F(ServiceServerTest, RemovingAUserTakesOnlyThatTokenAndOnlyForAnAllowedAdministrator) {
  test::ScopedLogCapture capture;
  ConnectTokens stored;
  // Ids come from the tokens' "jti" claims ("t1" to "t3").
  auto token = [](const char* email, const char* payload) {
    return ConnectToken(email, std::string("eyJhbGciOiJIUzI1NiJ9.") + payload + ".c2ln", "", "", "",
                        "", TimeVal());
  };
  stored.tokens.push_back(token("a@example.com", "eyJqdGkiOiJ0MSJ9"));
  stored.tokens.push_back(token("b@example.com", "eyJqdGkiOiJ0MiJ9"));
  config.Store(Value(keys::ServerAuthTokensEncoded(), stored.ToJson()));
  RemoteConnectClientMesg remove;
  remove.mutable_remove_remote_access_user()->set_token_id(stored.tokens[0].id);
  auto storedTokens = [&] {
    ConnectTokens tokens;
    tokens.FromJson(config.Stored().at("ServerAuthTokensEncoded").stringValue);
    return tokens;
  };

  // Refused for a user who is not an administrator, and for everyone under the policy.
  auto stranger = MakeServer(Peer(false, 1));
  Deliver(*stranger, remove);
  config.Store(Value(keys::AllowAddRemoteAccessUsers(), false));
  auto admin = MakeServer(Peer(true, 1));
  Deliver(*admin, remove);
  EXPECT_EQ(storedTokens(), stored);
  EXPECT_TRUE(capture->Contains("Disallowing removing remote access user"));

  // Allowed: a token the service stored after the client's last snapshot survives.
  config.Store(Value(keys::AllowAddRemoteAccessUsers(), true));
  ConnectTokens grown = stored;
  grown.tokens.push_back(token("c@example.com", "eyJqdGkiOiJ0MyJ9"));
  config.Store(Value(keys::ServerAuthTokensEncoded(), grown.ToJson()));
  Deliver(*admin, remove);
  const ConnectTokens after = storedTokens();
  ASSERT_EQ(after.tokens.size(), 2u);
  EXPECT_EQ(after.tokens[0].email, "b@example.com");
  EXPECT_EQ(after.tokens[1].email, "c@example.com");
}

TEST_F(ServiceServerTest, ToolsPipeTakesOnlyWhatAToolNeeds) {
  test::ScopedLogCapture capture;
  auto server = MakeServer(Peer(true, ClientIdentity::kNoSession, ""));
  server->toolMode = true;

  RemoteConnectClientMesg mixed = SetSetting(Value(keys::ComputerName(), std::string("x")));
  mixed.mutable_get_active_connection_infos();
  Deliver(*server, mixed);
  EXPECT_EQ(config.Stored().count("ComputerName"), 0u);

  RemoteConnectClientMesg proxy;
  proxy.mutable_launch_elevated_desktop_proxy_client()->set_pipe_name(
      "0f8fad5b-d9cb-469f-a165-70867728950e");
  Deliver(*server, proxy);
  EXPECT_TRUE(launcher.launches.empty());
  EXPECT_TRUE(capture->Contains("Tool-mode connection sent a restricted message; ignoring"));

  RemoteConnectClientMesg reset;
  reset.mutable_delete_server_config()->set_name("ComputerName");
  reset.mutable_add_auth_nonce()->set_nonce("n1");
  Deliver(*server, reset);
  EXPECT_EQ(config.Removes(), 1);
  EXPECT_EQ(connectServer.calls.back(), "AddAuthNonce n1");

  // A request kind this build does not know (field 20) is refused with the rest of its message.
  RemoteConnectClientMesg unknown;
  ASSERT_TRUE(unknown.ParseFromString(std::string("\xa0\x01\x01", 3)));
  unknown.mutable_add_auth_nonce()->set_nonce("n2");
  Deliver(*server, unknown);
  EXPECT_EQ(connectServer.calls.back(), "AddAuthNonce n1");
}

TEST_F(ServiceServerTest, AuthNoncesAreAddedAndRemovedOnlyByAdministrators) {
  test::ScopedLogCapture capture;
  RemoteConnectClientMesg add;
  add.mutable_add_auth_nonce()->set_nonce("n1");
  RemoteConnectClientMesg remove;
  remove.mutable_remove_auth_nonce()->set_nonce("n1");
  auto nonceCalls = [&] {
    std::vector<std::string> calls;
    for (const std::string& call : connectServer.calls)
      if (call.find("AuthNonce") != std::string::npos) calls.push_back(call);
    return calls;
  };
  for (const bool tool : {true, false}) {
    SCOPED_TRACE(tool ? "tools pipe" : "client pipe");
    auto stranger = MakeServer(Peer(false, tool ? ClientIdentity::kNoSession : 1, ""));
    stranger->toolMode = tool;
    Deliver(*stranger, add);
    Deliver(*stranger, remove);
    EXPECT_TRUE(nonceCalls().empty());
    EXPECT_TRUE(capture->Contains("Disallowing adding auth nonce"));
    EXPECT_TRUE(capture->Contains("Disallowing removing auth nonce"));
  }
  auto admin = MakeServer(Peer(true, ClientIdentity::kNoSession, ""));
  admin->toolMode = true;
  Deliver(*admin, remove);
  EXPECT_EQ(nonceCalls(), (std::vector<std::string>{"RemoveAuthNonce n1"}));
}

TEST_F(ServiceServerTest, ToolRedemptionAndSignInAreForAdministratorsAndAnswerTheAskingClient) {
  test::ScopedLogCapture capture;
  RemoteConnectClientMesg request;
  request.mutable_connect();
  request.mutable_redeem_connect_code()->set_code("QX7K2P");
  request.mutable_redeem_connect_code()->set_state("5a5a");

  // Not an administrator: neither sign-in nor redemption, and the tool hears of the refusal.
  auto stranger = MakeServer(Peer(false, ClientIdentity::kNoSession, ""));
  stranger->toolMode = true;
  Deliver(*stranger, request);
  EXPECT_TRUE(connectServer.calls.empty());
  auto answers = Parse<RemoteConnectServerMesg>(out.Take());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].redeem_connect_code_result().state(), "5a5a");
  EXPECT_EQ(answers[0].redeem_connect_code_result().status(), 0);
  EXPECT_EQ(answers[0].redeem_connect_code_result().text(),
            "Not allowed to add remote access users");
  stranger.reset();
  connectServer.calls.clear();

  auto tool = MakeServer(Peer(true, ClientIdentity::kNoSession, ""));
  tool->toolMode = true;
  Deliver(*tool, request);
  EXPECT_EQ(connectServer.calls, (std::vector<std::string>{"Connect", "Redeem QX7K2P 5a5a"}));
  EXPECT_TRUE(out.Take().empty());
  connectServer.redeemAnswers.back()(204, "HttpStatus: 204");
  answers = Parse<RemoteConnectServerMesg>(out.Take());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].redeem_connect_code_result().status(), 204);
  EXPECT_EQ(answers[0].redeem_connect_code_result().text(), "HttpStatus: 204");

  // Malformed requests never reach the connect server.
  for (const auto& [code, state] : std::vector<std::pair<std::string, std::string>>{
           {"", "s"}, {"c", ""}, {std::string(257, 'c'), "s"}, {"c", std::string(129, 'a')}}) {
    RemoteConnectClientMesg bad;
    bad.mutable_redeem_connect_code()->set_code(code);
    bad.mutable_redeem_connect_code()->set_state(state);
    Deliver(*tool, bad);
  }
  EXPECT_EQ(connectServer.calls.size(), 2u);
  EXPECT_EQ(Parse<RemoteConnectServerMesg>(out.Take()).size(), 4u);

  // An answer arriving after the client went is dropped.
  Deliver(*tool, request);
  auto late = connectServer.redeemAnswers.back();
  tool.reset();
  out.Take();
  late(200, "ok");
  EXPECT_TRUE(out.Take().empty());
  for (const auto& line : capture->Lines())
    EXPECT_EQ(line.message.find("QX7K2P"), std::string::npos) << line.message;
}

TEST_F(ServiceServerTest, ARefusedResetIsReportedToATool) {
  config.Store(Value(keys::AllowChangeConfig(), false));
  auto tool = MakeServer(Peer(true, ClientIdentity::kNoSession, ""));
  tool->toolMode = true;
  RemoteConnectClientMesg reset;
  reset.mutable_reset_all_settings();
  Deliver(*tool, reset);
  EXPECT_TRUE(connectServer.calls.empty());
  auto answers = Parse<RemoteConnectServerMesg>(out.Take());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].request_refused().request(), "ResetAllSettings");

  // The client turns it into its signal.
  RemoteConnectServer_Client client(log, &runner);
  std::vector<std::string> refused;
  client.RequestRefused.connect([&](const std::string& request) { refused.push_back(request); });
  test::ArrivedBytes input;
  input.Append(Frame(answers[0]));
  client.Consume(&input);
  EXPECT_EQ(refused, std::vector<std::string>{"ResetAllSettings"});
}

// A tool waits for its change to show up; one the service refuses, or stores but keeps out of
// force under an override, is answered with the setting and the reason. An agent hears only of
// a change that was not stored (its own test below).
TEST_F(ServiceServerTest, ARefusedSettingChangeIsExplainedToATool) {
  ConnectConfig::OverrideMap overrides;
  overrides["MaxConcurrentConnections"] = Value(keys::MaxConcurrentConnections(), 3);
  config.SetOverrideValues(overrides);
  const struct {
    bool administrator;
    bool allowChange;
    ConfigEntry value;
    const char* reason;  // nullptr: taken
  } cases[] = {
      {true, true, Value(keys::MaxConcurrentConnections(), 20), "the device policy sets it"},
      {false, true, Value(keys::ComputerName(), std::string("x")),
       "only an administrator may change the service's settings"},
      {true, false, Value(keys::ComputerName(), std::string("x")),
       "changing settings is turned off (AllowChangeConfig)"},
      {true, true, Value(keys::UpdateRolloutGroup(), 4), "the service sets it itself"},
      {true, true, Value(keys::ComputerName(), std::string("y")), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.name + (c.administrator ? " admin" : " user"));
    config.Store(Value(keys::AllowChangeConfig(), c.allowChange));
    for (const bool tool : {true, false}) {
      auto server = MakeServer(Peer(c.administrator, ClientIdentity::kNoSession, ""));
      server->toolMode = tool;
      Deliver(*server, SetSetting(c.value));
      std::vector<connect::RequestRefusedMesg> refusals;
      for (const auto& answer : Parse<RemoteConnectServerMesg>(out.Take()))
        if (answer.has_request_refused()) refusals.push_back(answer.request_refused());
      if (!tool) {
        const bool stored = !c.reason || std::string(c.reason) == "the device policy sets it";
        EXPECT_EQ(refusals.size(), stored ? 0u : 1u);
        for (const auto& refusal : refusals) EXPECT_FALSE(refusal.has_reason());
        continue;
      }
      if (!c.reason) {
        EXPECT_TRUE(refusals.empty());
        continue;
      }
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_EQ(refusals[0].request(), "SetServerConfig");
      EXPECT_EQ(refusals[0].setting(), c.value.name);
      EXPECT_EQ(refusals[0].reason(), c.reason);

      // The client turns it into its signal.
      RemoteConnectServer_Client client(log, &runner);
      std::vector<std::string> said;
      client.SettingRefused.connect([&](const std::string& setting, const std::string& reason) {
        said.push_back(setting + ": " + reason);
      });
      RemoteConnectServerMesg answer;
      *answer.mutable_request_refused() = refusals[0];
      test::ArrivedBytes input;
      input.Append(Frame(answer));
      client.Consume(&input);
      EXPECT_EQ(said, std::vector<std::string>{c.value.name + ": " + c.reason});
    }
  }
}

// An agent whose change was refused gets the stored settings back (its copy had taken the change
// already) and the refusal; so does its sign-in nonce, which no sign-in could use.
TEST_F(ServiceServerTest, AgentsAreToldOfRefusedChangesAndNonces) {
  config.Store(Value(keys::ComputerName(), std::string("kept")));
  auto agent = MakeServer(Peer(false, 1));
  RemoteConnectClientMesg remove;
  remove.mutable_delete_server_config()->set_name("ComputerName");
  RemoteConnectClientMesg nonce;
  nonce.mutable_add_auth_nonce()->set_nonce("n1");
  RemoteConnectClientMesg reset;
  reset.mutable_reset_all_settings();
  const struct {
    RemoteConnectClientMesg message;
    const char* refused;
    bool settingsBack;
  } cases[] = {
      {SetSetting(Value(keys::ComputerName(), std::string("x"))), "SetServerConfig", true},
      {remove, "DeleteServerConfig", true},
      {nonce, "AddAuthNonce", false},
      {reset, "ResetAllSettings", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    Deliver(*agent, c.message);
    const auto answers = Parse<RemoteConnectServerMesg>(out.Take());
    ASSERT_EQ(answers.size(), c.settingsBack ? 2u : 1u);
    if (c.settingsBack) {
      ASSERT_TRUE(answers[0].has_server_config());
      EXPECT_NE(answers[0].SerializeAsString().find("kept"), std::string::npos);
    }
    EXPECT_EQ(answers.back().request_refused().request(), c.refused);
  }
  EXPECT_EQ(config.Stored().at("ComputerName").stringValue, "kept");
  EXPECT_TRUE(connectServer.calls.empty());

  // An administrator's change is stored and answered only by the settings that follow it.
  auto admin = MakeServer(Peer(true, 1));
  Deliver(*admin, SetSetting(Value(keys::ComputerName(), std::string("new"))));
  EXPECT_EQ(config.Stored().at("ComputerName").stringValue, "new");
  for (const auto& answer : Parse<RemoteConnectServerMesg>(out.Take()))
    EXPECT_FALSE(answer.has_request_refused());
}

TEST_F(ServiceServerTest, ClientRedemptionIsAnsweredByStateAndNeverLeftOpen) {
  RemoteConnectServer_Client client(log, &runner);
  std::vector<std::string> answers;
  auto record = [&](int status, const std::string& text) {
    answers.push_back(std::to_string(status) + " " + text);
  };
  client.RedeemConnectCode("c", "s0", record);  // no pipe yet
  client.SetOutput(&out);
  out.Take();
  client.RedeemConnectCode("c", "s1", record);
  client.RedeemConnectCode("c", "s2", record);
  auto sent = Parse<RemoteConnectClientMesg>(out.Take());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].redeem_connect_code().code(), "c");
  EXPECT_EQ(sent[1].redeem_connect_code().state(), "s2");

  RemoteConnectServerMesg result;
  result.mutable_redeem_connect_code_result()->set_state("s2");
  result.mutable_redeem_connect_code_result()->set_status(200);
  result.mutable_redeem_connect_code_result()->set_text("ok");
  test::ArrivedBytes input;
  input.Append(Frame(result) + Frame(result));  // a repeat finds nothing open
  client.Consume(&input);
  client.SetOutput(nullptr);
  EXPECT_EQ(answers, (std::vector<std::string>{"0 Not connected to the service", "200 ok",
                                               "0 The connection to the service was lost"}));
}

TEST_F(ServiceServerTest, DesktopProxyOnlyForTheRegisteredAgentOfItsSession) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* what;
    bool agentPipe;
    uint32_t peerSession;
    std::string name;
    uint32_t partnerSession;  // 0: no partner connection
    bool launched;
  } cases[] = {
      {"agent", true, 1, uuid, 1, true},
      {"session services", false, 1, uuid, 1, false},
      {"other session", true, 2, uuid, 1, false},
      {"not a uuid", true, 1, "../../evil", 1, false},
      {"no partner", true, 1, uuid, 0, false},
      {"partner of another session", true, 1, uuid, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    launcher.launches.clear();
    ActiveConnectionInfo logon;  // this session's own logon is no partner
    logon.connectionId = "logon";
    logon.captureSessionId = 1;
    logon.authType = 1;
    connectServer.connections = {logon};
    if (c.partnerSession) {
      ActiveConnectionInfo partner;
      partner.connectionId = "partner";
      partner.captureSessionId = c.partnerSession;
      partner.authType = ActiveConnectionInfo::kPartnerConnection;
      connectServer.connections.push_back(partner);
    }
    auto server = MakeServer(Peer(false, c.peerSession));
    server->agentPipe = c.agentPipe;
    server->SetClientUser(Peer(false, 1), 1);
    RemoteConnectClientMesg message;
    message.mutable_launch_elevated_desktop_proxy_client()->set_pipe_name(c.name);
    Deliver(*server, message);
    ASSERT_EQ(launcher.launches.size(), c.launched ? 1u : 0u);
    if (c.launched) {
      EXPECT_EQ(launcher.launches[0].arguments, (std::vector<std::string>{"--desktopproxy", uuid}));
      EXPECT_EQ(launcher.launches[0].integrityLevel, IDesktopProxyLauncher::kKeepTokenIntegrity);
    }
  }
}

TEST_F(ServiceServerTest, InteractiveAnswerOnlyFromTheAskedClientWhilePending) {
  auto asked = MakeServer(Peer(false, 1, "alice"));
  asked->SetClientUser(Peer(false, 1, "alice"), 1);
  auto other = MakeServer(Peer(false, 2, "bob"));
  other->SetClientUser(Peer(false, 2, "bob"), 2);

  IConnectServer::InteractiveAuthRequest request;
  request.requestId = "r1";
  asked->SendInteractiveAuthRequest(request);

  RemoteConnectClientMesg answer;
  answer.mutable_interactive_auth_complete()->set_request_id("r1");
  answer.mutable_interactive_auth_complete()->set_access_mask(7);
  Deliver(*other, answer);
  EXPECT_TRUE(connectServer.calls.empty());
  Deliver(*asked, answer);
  Deliver(*asked, answer);  // no longer pending
  EXPECT_EQ(connectServer.calls, (std::vector<std::string>{"AuthComplete r1 alice 1 7"}));

  asked->SendInteractiveAuthRequest(request);
  connectServer.InteractiveAuthRequestCancelled(&connectServer, "r1");
  Deliver(*asked, answer);
  EXPECT_EQ(connectServer.calls.size(), 1u);
}

TEST_F(ServiceServerTest, InteractiveAnswerPassesTheGrantedRightsOnAndViewOnlyWhenMissing) {
  auto asked = MakeServer(Peer(false, 1, "alice"));
  asked->SetClientUser(Peer(false, 1, "alice"), 1);
  IConnectServer::InteractiveAuthRequest request;
  struct Case {
    const char* id;
    std::optional<uint32_t> mask;
    const char* call;
  };
  const Case cases[] = {
      {"view", 1u, "AuthComplete view alice 1 1"},
      {"none", 0u, "AuthComplete none alice 1 0"},
      {"all", 0xFFFFFFFFu, "AuthComplete all alice 1 4294967295"},
      {"missing", std::nullopt, "AuthComplete missing alice 1 1"},
  };
  for (const Case& c : cases) {
    request.requestId = c.id;
    asked->SendInteractiveAuthRequest(request);
    RemoteConnectClientMesg answer;
    answer.mutable_interactive_auth_complete()->set_request_id(c.id);
    if (c.mask) answer.mutable_interactive_auth_complete()->set_access_mask(*c.mask);
    connectServer.calls.clear();
    Deliver(*asked, answer);
    EXPECT_EQ(connectServer.calls, std::vector<std::string>{c.call}) << c.id;
  }
  EXPECT_TRUE(logCapture->Contains(
      "Interactive auth answer for missing carries no access mask; granting view only"));

  // The agent's side sends what the person chose.
  RemoteConnectServer_Client client(log, &runner);
  client.SetOutput(&out);
  out.Take();
  client.InteractiveAuthComplete("r9", Peer(false, 1), 1, IConnectServer::kAccessViewOnly);
  const auto sent = Parse<RemoteConnectClientMesg>(out.Take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].interactive_auth_complete().has_access_mask());
  EXPECT_EQ(sent[0].interactive_auth_complete().access_mask(), 1u);
}

TEST_F(ServiceServerTest, PreConnectCodesNeedAnAdministratorAndReplaceEachOther) {
  auto user = MakeServer(Peer(false, 1));
  RemoteConnectClientMesg add;
  add.mutable_add_pre_connect_auth_code()->set_auth_code("c1");
  Deliver(*user, add);
  EXPECT_TRUE(router.codes.empty());

  auto admin = MakeServer(Peer(true, 1));
  admin->SetClientUser(Peer(true, 1), 1);
  Deliver(*admin, add);
  add.mutable_add_pre_connect_auth_code()->set_auth_code("c2");
  Deliver(*admin, add);
  EXPECT_EQ(router.codes, (std::map<std::string, uint32_t>{{"c2", 1}}));
  admin.reset();
  EXPECT_TRUE(router.codes.empty());
  EXPECT_EQ(connectServer.calls.back(), "RemoveCode c2");
}

TEST_F(ServiceServerTest, ControlEventsReachOnlyTheirSessionAndNeverLoop) {
  ActiveConnectionInfo mine;
  mine.connectionId = "c1";
  mine.captureSessionId = 1;
  mine.authType = ActiveConnectionInfo::kPartnerConnection;
  ActiveConnectionInfo theirs;
  theirs.connectionId = "c2";
  theirs.captureSessionId = 2;
  theirs.authType = ActiveConnectionInfo::kPartnerConnection;
  connectServer.connections = {mine, theirs};
  auto server = MakeServer(Peer(false, 1));
  server->SetClientUser(Peer(false, 1), 1);

  rtcproto::ControlPeerAndEvent event;
  connectServer.ControlPeerAndEventReceived(&connectServer, theirs, event);
  EXPECT_TRUE(out.Take().empty());
  connectServer.ControlPeerAndEventReceived(&connectServer, mine, event);
  auto messages = Parse<RemoteConnectServerMesg>(out.Take());
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(
      messages[0].send_rtc_control_peer_and_event().control_peer_and_event().processed_by_size(),
      1);
  EXPECT_EQ(messages[0].send_rtc_control_peer_and_event().control_peer_and_event().processed_by(0),
            "rsrv");
  event.add_processed_by("rsrv");
  connectServer.ControlPeerAndEventReceived(&connectServer, mine, event);
  EXPECT_TRUE(out.Take().empty());

  for (const char* id : {"c1", "c2"}) {
    RemoteConnectClientMesg send;
    send.mutable_send_rtc_control_peer_and_event()->set_connection_id(id);
    Deliver(*server, send);
  }
  EXPECT_EQ(connectServer.calls, (std::vector<std::string>{"Event c1"}));

  server->CloseConnectionsOfAgent();
  EXPECT_EQ(connectServer.calls.back(), "Close c1 9");
}

// The pipe client against the service's server, each writing into the other's input.
TEST_F(ServiceServerTest, ClientMirrorsStateConfigurationAndConnections) {
  RemoteConnectServer_Client client(log, &runner);
  StringOutput clientOut;
  auto server = MakeServer(Peer(true, 1));
  ActiveConnectionInfo info;
  info.connectionId = "c1";
  info.captureSessionId = 1;
  connectServer.connections = {info};

  std::vector<std::pair<int, int>> states;
  client.StateChanged.connect([&](IConnectServer*, IConnectServer::State o,
                                  IConnectServer::State n) { states.emplace_back(o, n); });
  int listChanges = 0;
  client.ActiveConnectionsChanged.connect([&] { ++listChanges; });

  client.SetOutput(&clientOut);
  server->SetOutput(&out);
  const auto pump = [&] {
    test::ArrivedBytes toServer;
    toServer.Append(clientOut.Take());
    server->Consume(&toServer);
    runner.RunUntilIdle();
    test::ArrivedBytes toClient;
    toClient.Append(out.Take());
    client.Consume(&toClient);
  };
  pump();
  EXPECT_EQ(states, (std::vector<std::pair<int, int>>{{1, 1}}));
  EXPECT_EQ(listChanges, 1);
  ASSERT_NE(client.FindActiveConnection("c1"), nullptr);
  EXPECT_EQ(client.FindActiveConnection("C1"), nullptr);
  EXPECT_EQ(client.GetConfig()->GetProxyPassword(), "");

  // The client's write goes through the service's rules and comes back in the next push.
  client.GetConfig()->SetValue(Value(keys::ComputerName(), std::string("desk")),
                               keys::ComputerName());
  pump();
  runner.AdvanceMs(25);
  pump();
  EXPECT_EQ(config.GetComputerName(), "desk");
  EXPECT_EQ(client.GetConfig()->GetComputerName(), "desk");
  EXPECT_EQ(config.GetProxyPassword(), "secret-ProxyPassword");

  RemoteConnectServerMesg change;
  auto* state = change.mutable_server_state_change();
  state->set_old_state(0);
  state->set_new_state(2);
  state->set_close_code(0);
  state->set_close_detail(0);
  test::ArrivedBytes input;
  input.Append(Frame(change) + Frame(change));
  const std::string third = Frame(change);
  input.Append(third.substr(0, third.size() - 1));
  states.clear();
  client.Consume(&input);
  EXPECT_EQ(states, (std::vector<std::pair<int, int>>{{0, 2}, {0, 2}}));
  EXPECT_EQ(client.GetState(), IConnectServer::SignedOn);
  EXPECT_EQ(input.Available(), third.size() - 1);
}

TEST_F(ServiceServerTest, ClientRequestsCarryTheHopOnceAndNothingGoesOutWhileDisconnected) {
  RemoteConnectServer_Client client(log, &runner);
  rtcproto::ControlPeerAndEvent event;
  client.SendControlPeerAndEvent("c1", event);
  client.GetConfig()->SetValue(Value(keys::ComputerName(), std::string("x")), keys::ComputerName());
  EXPECT_TRUE(out.Take().empty());

  client.SetOutput(&out);
  auto sent = Parse<RemoteConnectClientMesg>(out.Take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].has_get_active_connection_infos());

  client.SendControlPeerAndEvent("c1", event);
  EXPECT_EQ(event.processed_by_size(), 0);
  event.add_processed_by("rsrv");
  client.SendControlPeerAndEvent("c1", event);
  client.RemovePreConnectAuthCode("ignored");
  client.InteractiveAuthComplete("r1", Peer(true, 1), 1, IConnectServer::kAccessViewOnly);
  sent = Parse<RemoteConnectClientMesg>(out.Take());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].send_rtc_control_peer_and_event().control_peer_and_event().processed_by(0),
            "rsrv");
  EXPECT_TRUE(sent[1].has_remove_pre_connect_auth_code());
  EXPECT_EQ(sent[2].interactive_auth_complete().request_id(), "r1");
}

TEST(ConfigSnapshotTest, SnapshotLeavesOutSecretsAndLoadsBack) {
  test::InMemoryConnectConfig config;
  StoreSecrets(config);
  config.Store(Value(keys::CloudDeviceConfig(), std::string("device")));
  config.Store(Value(keys::ComputerName(), std::string("desk")));
  const auto bytes = SerializeConfigForProxy(config);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find("secret-"), std::string::npos);
  EXPECT_EQ(bytes->find("device"), std::string::npos);

  auto log = Logger::Instance()->CreateComponent("snap", {});
  RemoteReadonlyConfig snapshot;
  EXPECT_FALSE(snapshot.LoadFromBytes(*log, bytes->substr(0, bytes->size() - 1)));
  ASSERT_TRUE(snapshot.LoadFromBytes(*log, *bytes));
  EXPECT_EQ(snapshot.GetComputerName(), "desk");
  snapshot.SetValue(Value(keys::ComputerName(), std::string("other")), keys::ComputerName());
  EXPECT_EQ(snapshot.GetComputerName(), "desk");
}

// The tokens reach a child process as the pipe clients see them: the device id can be read
// from the claims, the signatures stay in the service; a setting that does not parse is left out.
TEST(ConfigSnapshotTest, SnapshotCarriesTheTokensWithoutSignatures) {
  const std::string signature = "c2lnbmF0dXJlLXNlY3JldA";
  const std::string jwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJkZXYtMSJ9." + signature;
  auto log = Logger::Instance()->CreateComponent("snap", {});
  struct Case {
    std::string stored;
    std::string deviceId;
  };
  const Case cases[] = {
      {"[{\"email\":\"\",\"token\":\"" + jwt + "\"}]", "dev-1"},
      {"not json " + jwt, ""},
  };
  for (const Case& c : cases) {
    test::InMemoryConnectConfig config;
    config.Store(Value(keys::ServerAuthTokensEncoded(), c.stored));
    const auto bytes = SerializeConfigForProxy(config);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->find(signature), std::string::npos) << c.stored;
    RemoteReadonlyConfig snapshot;
    ASSERT_TRUE(snapshot.LoadFromBytes(*log, *bytes));
    EXPECT_EQ(snapshot.GetServerAuthTokensEncoded().GetDeviceId(), c.deviceId) << c.stored;
  }
}

}  // namespace
}  // namespace zarn
