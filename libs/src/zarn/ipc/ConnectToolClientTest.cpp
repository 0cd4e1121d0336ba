/*
 * Tests the tool side of a connection to a running service, with that service played in memory.
 * The fixture gives the client a ScriptedService, whose ready signal, refusals and pushes are
 * triggered by hand, and a ManualRunner, on which time passes through AdvanceMs. Exit codes are
 * collected in `exits_` instead of ending the process, and std::cerr and std::cout are caught in
 * strings. A typical test queues a job with RunWhenReady, makes the service ready, lets it answer,
 * moves the clock and compares exit code and text.
 */
#include "zarn/ipc/ConnectToolClient.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "zarn/base/Base64.h"
#include "zarn/base/HostName.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/ipc/testing/FakeConnectServer.h"
#include "zarn/net/core/Url.h"
#include "zarn/protocol/messages/device_config.pb.h"

namespace zarn {
namespace {

// Compared with the whole text of std::cerr, so the tests also notice a second hint or any other
// output beside it.
constexpr char kUnreachable[] =
    "Could not reach the running Connect service within 15s. The service may not be running or "
    "may be too old; try restarting or updating the service. If you explicitly want to run "
    "without contacting the system service, retry with --localonly.\n";

// Sends what is written to a standard stream to a string while it lives.
class CapturedStream {
 public:
  // The old buffer is read in the initialiser list, before the body puts the new one in its place.
  explicit CapturedStream(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf()) {
    stream_.rdbuf(text_.rdbuf());
  }
  // The stream would otherwise keep pointing at a buffer that dies with this object. Captures of
  // the same stream may nest, but have to end in reverse order.
  ~CapturedStream() { stream_.rdbuf(saved_); }
  std::string Text() const { return text_.str(); }

 private:
  std::ostream& stream_;
  std::streambuf* saved_;
  std::ostringstream text_;
};

// A service the test plays: it becomes ready and pushes its configuration when the test says so.
// Writes land in the mirror as they would in the tool's mirror of the service's settings.
class ScriptedService : public ToolServiceLink {
 public:
  // Just counts: readiness does not follow from it, so a test can let the time-out run.
  void Connect() override { ++connects; }
  ConnectConfig& Config() override { return mirror; }
  void ResetAllSettings() override { ++resets; }
  IConnectServer& Server() override { return server; }
  // A push of the whole configuration, holding what the mirror's store holds now.
  void Push() { mirror.ValueChanged(""); }
  // The service's own value of a setting, as its next push will carry it.
  void ServiceHolds(const std::string& name, int32_t value) {
    // Starting from the registered entry keeps the name and kind right, so only the number
    // differs. The name has to be a registered one, as the result is dereferenced unchecked.
    ConfigEntry entry = *FindConfigKey(name);
    entry.intValue = value;
    mirror.Store(entry);
  }

  test::InMemoryConnectConfig mirror;
  test::FakeConnectServer server{nullptr};
  int connects = 0;
  int resets = 0;
};

class ConnectToolClientTest : public ::testing::Test {
 protected:
  // The raw pointer is taken before ownership moves into the client. It is valid only as long as
  // that client lives.
  ConnectToolClientTest() {
    auto service = std::make_unique<ScriptedService>();
    service_ = service.get();
    client_ = std::make_unique<ConnectToolClient>(log_, &runner_, std::move(service),
                                                  [this](int code) { exits_.push_back(code); });
  }

  // The ready signal reaches the client through the runner, so the queue has to be run before the
  // job has happened.
  void Ready() {
    service_->Ready();
    runner_.RunUntilIdle();
  }

  // Runs the serverconfig job with `texts` once the service is ready.
  void SetWhenReady(const std::vector<std::string>& texts) {
    // The job holds its own copy of the texts, so it does not depend on how long the caller's
    // vector lives.
    client_->RunWhenReady([this, texts] { client_->SetConfigValues(texts); });
    Ready();
  }

  // The order of the members matters: the runner refers to the clock, and the client comes last so
  // that it is destroyed first, while the runner, the log and `exits_` its callback writes to
  // still exist.
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  CapturedStream errors_{std::cerr};
  CapturedStream output_{std::cout};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("app", {});
  // Owned by `client_`. A test that replaces the client has to set this again.
  ScriptedService* service_;
  std::vector<int> exits_;
  int jobs_ = 0;
  std::unique_ptr<ConnectToolClient> client_;
};

TEST_F(ConnectToolClientTest, UnreachableServiceGivesOneHintAndExitCodeOne) {
  client_->RunWhenReady([this] { ++jobs_; });
  EXPECT_EQ(service_->connects, 1);
  // 14999 + 1 = 15000 ms: nothing may happen one millisecond early, and the exit comes exactly on
  // the limit.
  runner_.AdvanceMs(14999);
  EXPECT_TRUE(exits_.empty());
  runner_.AdvanceMs(1);
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(errors_.Text(), kUnreachable);

  Ready();  // too late: nothing runs
  runner_.AdvanceMs(60000);
  EXPECT_EQ(jobs_, 0);
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(errors_.Text(), kUnreachable);
}

TEST_F(ConnectToolClientTest, ReadyJustBeforeTheTimeOutRunsTheJobOnceAndExitsWithZero) {
  client_->RunWhenReady([this] { ++jobs_; });
  runner_.AdvanceMs(14000);
  Ready();
  EXPECT_EQ(jobs_, 1);
  runner_.AdvanceMs(1000);  // the 15 s timer fires and finds the job done
  Ready();                  // a reconnect does not run the job again
  EXPECT_TRUE(exits_.empty());
  // The job ran at 14000 and the clock stands at 15000. It now goes to 15999 and then to 16000, so
  // the exit is due 2000 ms after the job, counted neither from the time-out nor from the
  // reconnect.
  runner_.AdvanceMs(999);
  EXPECT_TRUE(exits_.empty());
  runner_.AdvanceMs(1);
  EXPECT_EQ(exits_, std::vector<int>{0});
  runner_.AdvanceMs(60000);
  EXPECT_EQ(jobs_, 1);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(errors_.Text(), "");
}

TEST_F(ConnectToolClientTest, NothingFiresAfterTheClientIsGone) {
  client_->RunWhenReady([this] { ++jobs_; });
  service_->Ready();  // delivery posted, not run yet
  // This also destroys the service, so `service_` may not be used from here on. The posted
  // delivery and the time-out are still queued when the clock moves, and must find nothing to
  // call.
  client_.reset();
  runner_.AdvanceMs(60000);
  EXPECT_EQ(jobs_, 0);
  EXPECT_TRUE(exits_.empty());
}

TEST_F(ConnectToolClientTest, ServerconfigSendsOneChangePerKeyedTextAndExitsZeroOncePushed) {
  // "b" has no equals sign and "=c" has no key. Both are passed over without a write or a message
  // and do not spoil the exit code.
  SetWhenReady({"RtcLocalServerPort=35385", "b", "=c"});
  EXPECT_EQ(service_->mirror.Writes(), 1);
  const ConfigEntry& sent = service_->mirror.Stored().at("RtcLocalServerPort");
  EXPECT_EQ(sent.kind, kConfigInt);
  EXPECT_EQ(sent.intValue, 35385);

  // The mirror's store still holds the 35385 the tool wrote, so this push confirms it. Without a
  // push the exit code would be 2, as the first case of the next test shows.
  service_->Push();  // the service took it
  runner_.AdvanceMs(2000);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(errors_.Text(), "");
}

TEST_F(ConnectToolClientTest, ServerconfigChangeTheServiceDidNotTakeExitsTwo) {
  const std::string refused =
      "The service did not apply the change of \"RtcLocalServerPort\": it refused it or never "
      "received it.\n";
  // `service` is what the service does between the tool's write and the moment the exit code is
  // decided.
  struct Case {
    const char* name;
    std::function<void(ScriptedService&)> service;
    std::string said;
  };
  const Case cases[] = {
      {"no push", [](ScriptedService&) {}, refused},
      {"push of the old value",
       [](ScriptedService& s) {
         // Replaces the 35385 that the tool's own write left in the mirror, so the push shows a
         // different number.
         s.ServiceHolds("RtcLocalServerPort", 35384);
         s.Push();
       },
       refused},
      // The service says why, once, whatever its push shows; a refusal of a setting the tool
      // did not change says nothing.
      {"refused with its reason",
       [](ScriptedService& s) {
         s.SettingRefused("ComputerName", "the service sets it itself");
         s.SettingRefused("RtcLocalServerPort", "the device policy sets it");
         s.ServiceHolds("RtcLocalServerPort", 35384);
         s.Push();
       },
       "The service did not apply the change of \"RtcLocalServerPort\": the device policy sets "
       "it.\n"},
  };
  for (const Case& c : cases) {
    exits_.clear();
    auto service = std::make_unique<ScriptedService>();
    service_ = service.get();
    // The assignment destroys the previous client together with its service, so no write or
    // refusal of one case can affect the next.
    client_ = std::make_unique<ConnectToolClient>(log_, &runner_, std::move(service),
                                                  [this](int code) { exits_.push_back(code); });
    // Nested inside the fixture's capture, it holds the text of this case alone and hands
    // std::cerr back to the outer one at the end of the pass.
    CapturedStream errors(std::cerr);
    SetWhenReady({"RtcLocalServerPort=35385"});
    // Has to come after the write and before the clock moves, since the outcome is settled within
    // the next 2000 ms.
    c.service(*service_);
    runner_.AdvanceMs(2000);
    EXPECT_EQ(exits_, std::vector<int>{2}) << c.name;
    EXPECT_EQ(errors.Text(), c.said) << c.name;
  }
}

TEST_F(ConnectToolClientTest, ServerconfigValueRules) {
  // Everything after the first "=" is the value; a value the service already holds is not sent
  // and needs no confirmation; a secret comes back blank in the push.
  SetWhenReady({"ComputerName=a=b", "RtcLocalServerPort=35384", "ProxyPassword=pw"});
  EXPECT_EQ(service_->mirror.Stored().at("ComputerName").stringValue, "a=b");
  EXPECT_EQ(service_->mirror.Stored().count("RtcLocalServerPort"), 0u);
  // Three texts but two writes: the port text names the value already in force.
  EXPECT_EQ(service_->mirror.Writes(), 2);
  // The registered entry does not hold "pw". For a plain setting a push with a different value
  // means the change was not applied, but for a secret it has to count as confirmation.
  ConfigEntry blank = *FindConfigKey("ProxyPassword");
  service_->mirror.Store(blank);
  service_->Push();
  runner_.AdvanceMs(2000);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(errors_.Text(), "");
}

TEST_F(ConnectToolClientTest, ServerconfigUnknownKeyOrBadValueIsReportedAndExitsTwo) {
  // The first text fails on its key and the second on its value, as the setting is an integer.
  // Both are reported, so one bad text does not stop the check of the next.
  SetWhenReady({"NoSuchSetting=1", "RtcLocalServerPort=port"});
  EXPECT_EQ(service_->mirror.Writes(), 0);
  runner_.AdvanceMs(2000);
  EXPECT_EQ(exits_, std::vector<int>{2});
  EXPECT_EQ(errors_.Text(),
            "Unknown setting \"NoSuchSetting\": nothing was changed.\n"
            "Could not set \"RtcLocalServerPort\" to \"port\": not a valid value for this "
            "setting.\n");
}

TEST_F(ConnectToolClientTest, ResetAllSettingsExitsTwoWhenTheServiceRefuses) {
  client_->RunWhenReady([this] { client_->ResetAllSettings(); });
  Ready();
  EXPECT_EQ(service_->resets, 1);
  // A refusal of some other request must add no message, which the comparison of the whole error
  // text below would show.
  service_->Refused("SomethingElse");
  service_->Refused("ResetAllSettings");
  runner_.AdvanceMs(2000);
  EXPECT_EQ(exits_, std::vector<int>{2});
  EXPECT_EQ(errors_.Text(), "The service refused to reset the configuration.\n");
}

TEST_F(ConnectToolClientTest, ResetAllSettingsTakenExitsZero) {
  client_->RunWhenReady([this] { client_->ResetAllSettings(); });
  Ready();
  // No push is needed here: unlike a changed setting, a reset that meets no refusal within the
  // 2000 ms counts as done.
  runner_.AdvanceMs(2000);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(errors_.Text(), "");
}

TEST_F(ConnectToolClientTest, RemoveAllConfigResetsEveryRegisteredSetting) {
  // Called directly, without waiting for the service to be ready. One removal is expected for each
  // value the mirror lists, so a newly registered setting needs no change here.
  client_->RemoveAllConfig();
  EXPECT_EQ(static_cast<size_t>(service_->mirror.Removes()),
            service_->mirror.GetAllValues().size());
}

// A token text whose payload carries the claims; header and signature are placeholders.
std::string Jwt(const std::string& claims) {
  std::string payload = Base64Encode(claims);
  // Tokens use the URL form of base64, which has "-" and "_" in place of "+" and "/" and no
  // padding.
  for (char& c : payload) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // When nothing but padding or nothing at all is there, the search gives npos, and npos + 1 is 0,
  // so the text becomes empty.
  payload.erase(payload.find_last_not_of('=') + 1);
  return "eyJhbGciOiJub25lIn0." + payload + ".sig";
}

TEST_F(ConnectToolClientTest, InstallationInfo) {
  // With an empty mirror both keys are still printed, so a reader of the JSON can rely on them.
  client_->PrintInstallationInfo();
  EXPECT_EQ(output_.Text(), "{\n  \"deviceId\": \"\",\n  \"users\": []\n}\n");

  ConnectTokens tokens;
  tokens.tokens.push_back(
      ConnectToken("ann@example.com", Jwt(R"({"sub":"u1"})"), "", "", "", "", TimeVal()));
  // The token without an account name is the device's: its "sub" claim becomes the device id. The
  // two named ones supply the users, in the order of the tokens.
  tokens.tokens.push_back(
      ConnectToken("", Jwt(R"({"sub":"device-7"})"), "", "", "", "", TimeVal()));
  tokens.tokens.push_back(
      ConnectToken("bo@example.com", Jwt(R"({"sub":"u2"})"), "", "", "", "", TimeVal()));
  ASSERT_TRUE(service_->mirror.SetServerAuthTokens(tokens));

  // A second store beside the mirror, from which the device configuration is read. While it holds
  // none, the result has no "connectSettings" key at all, as the exact comparison shows.
  test::InMemoryConnectConfig service_settings;
  EXPECT_EQ(BuildInstallationInfo(service_->mirror, &service_settings),
            nlohmann::json::parse(R"({"deviceId": "device-7",
                                      "users": ["ann@example.com", "bo@example.com"]})"));
  connect::ConnectDeviceConfig device;
  device.set_config_name("Kiosk fleet");
  ASSERT_TRUE(service_settings.SetCloudDeviceConfig(device));
  const nlohmann::json info = BuildInstallationInfo(service_->mirror, &service_settings);
  EXPECT_EQ(info["connectSettings"], nlohmann::json::parse(R"([{"configName": "Kiosk fleet"}])"));
  EXPECT_EQ(info.begin().key(), "connectSettings");  // keys in ascending order
  // A null store is allowed and leaves the key out, just as a store without a device configuration
  // does.
  EXPECT_FALSE(BuildInstallationInfo(service_->mirror, nullptr).contains("connectSettings"));
}

// A self-signed P-256 certificate in DER form, base64.
constexpr char kCertificate[] =
    "MIIBcjCCARmgAwIBAgIUKwVxLlBwe0AQQtjyncE5LdbdwyUwCgYIKoZIzj0EAwIwDzENMAsGA1UEAwwEaG9zdDAeFw0y"
    "NjEyMTMxNDQ1MjJaFw0zNjEyMTAxNDQ1MjJaMA8xDTALBgNVBAMMBGhvc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC"
    "AAQWl62qiPLX8gNWy9kCtKaM+RD/q7QAZiFneYZxNvRBTmSouV6Wrehg4CIc+/yXg5ePLZ4CNTkd/0Katr7FwsKFo1Mw"
    "UTAdBgNVHQ4EFgQUcnzNqL/b7j8/fwKDX+Em5ctYfMQwHwYDVR0jBBgwFoAUcnzNqL/b7j8/fwKDX+Em5ctYfMQwDwYD"
    "VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiAikV6E0psLf2r/tzXkysYSPwpsO8/xFfdzRs/9hnBqLQIgWlW4"
    "2nO4Rn6DGhCMmhrMk3hG6bOpYJSC8aY2oa49toA=";

// The link is printed and the tool exits 0; without one it says so and exits 4, never 0.
TEST_F(ConnectToolClientTest, CloudlessUrl) {
  test::ScopedLogCapture capture;
  client_->RunWhenReady([this] { client_->PrintCloudlessUrl(*log_); });
  Ready();
  // Standard output stays empty, so a script that reads the link from there gets nothing instead
  // of an error text.
  EXPECT_EQ(output_.Text(), "");
  EXPECT_EQ(capture->Messages("app"),
            std::vector<std::string>{"Unable to parse host self-signed cert"});
  EXPECT_EQ(errors_.Text(),
            "No direct-connection link: the service holds no readable host certificate.\n");
  runner_.AdvanceMs(2000);
  EXPECT_EQ(exits_, std::vector<int>{ConnectToolClient::kExitNoLink});

  service_->mirror.SetValueFromString("ServerSelfSignedCertDer", kCertificate);
  service_->mirror.SetValueFromString("RtcLocalServerPort", "35390");
  // The expected link comes from BuildConnectionUrl itself, so the test pins down which name, port
  // and certificate are used, not the format of the link.
  const auto link = BuildConnectionUrl(GetComputerNetBiosName(), 35390, kCertificate);
  ASSERT_TRUE(link.has_value());
  {
    exits_.clear();
    // A second client is needed because the first has already run its job and exited with
    // kExitNoLink. `service_` keeps pointing at the first client's service, which is used again
    // below.
    auto service = std::make_unique<ScriptedService>();
    service->mirror.SetValueFromString("ServerSelfSignedCertDer", kCertificate);
    service->mirror.SetValueFromString("RtcLocalServerPort", "35390");
    ScriptedService& scripted = *service;
    ConnectToolClient tool(log_, &runner_, std::move(service),
                           [this](int code) { exits_.push_back(code); });
    tool.RunWhenReady([&] { tool.PrintCloudlessUrl(*log_); });
    scripted.Ready();
    runner_.RunUntilIdle();
    EXPECT_EQ(output_.Text(), *link + "\n");
    runner_.AdvanceMs(2000);
    EXPECT_EQ(exits_, std::vector<int>{0});
  }

  // A port that does not fit 16 bits gives no link rather than one to another port.
  service_->mirror.SetValueFromString("RtcLocalServerPort", "100000");
  // Drops the certificate message from the start of the test, so the list below holds the port
  // message alone.
  capture->Clear();
  client_->PrintCloudlessUrl(*log_);
  // Still just the link printed by the second client: the failed call added nothing.
  EXPECT_EQ(output_.Text(), *link + "\n");
  EXPECT_EQ(capture->Messages("app"),
            std::vector<std::string>{"RtcLocalServerPort 100000 is not a valid port"});
}

TEST(SplitConfigAssignmentTest, KeyBeforeTheFirstEquals) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(SplitConfigAssignment("RtcLocalServerPort=35385"), Pair("RtcLocalServerPort", "35385"));
  EXPECT_EQ(SplitConfigAssignment("a=b=c"), Pair("a", "b=c"));
  // An empty value is a proper assignment, while an empty key or a missing equals sign gives no
  // pair.
  EXPECT_EQ(SplitConfigAssignment("a="), Pair("a", ""));
  EXPECT_EQ(SplitConfigAssignment("b"), std::nullopt);
  EXPECT_EQ(SplitConfigAssignment("=c"), std::nullopt);
  EXPECT_EQ(SplitConfigAssignment(""), std::nullopt);
}

}  // namespace
}  // namespace zarn
