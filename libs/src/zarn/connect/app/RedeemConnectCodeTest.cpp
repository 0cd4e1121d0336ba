/*
 * Runs whole redemptions against a scripted service on a manual clock, so that limits of up to 190
 * seconds are checked to the millisecond without waiting. Start creates a redemption through the
 * replaced seams; the helpers then play the service in the order a redemption needs: device token,
 * settings ready, sign-on, answer, auth completion. What comes out is collected in the fixture's
 * vectors, output text and captured log. The last two tests exercise the retry helper alone, with
 * promises that the test settles itself.
 */
#include "zarn/connect/app/RedeemConnectCode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Base64.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/ipc/testing/FakeConnectServer.h"
#include "zarn/net/core/ConnectTokens.h"

namespace zarn {
namespace {

// The space inside the code matters to the tests: a recorded call reads "Redeem QX7 K2P <state>",
// so the state has to be taken from after the last space, not the second.
constexpr char kCode[] = "QX7 K2P";

// The service as the tool sees it: its state and calls through a fake, its settings mirror.
class ScriptedLink : public ToolServiceLink {
 public:
  explicit ScriptedLink(ThreadRunner* runner) : server(runner) {}
  void Connect() override { ++connects; }
  ConnectConfig& Config() override { return mirror; }
  void ResetAllSettings() override {}
  IConnectServer& Server() override { return server; }

  test::InMemoryConnectConfig mirror;
  test::FakeConnectServer server;
  int connects = 0;
};

// A token text whose payload carries the claims; header and signature are placeholders.
std::string Jwt(const std::string& claims) {
  // Turns standard Base64 into the URL form that tokens use: '+' becomes '-', '/' becomes '_', and
  // trailing '=' goes. The claims {"sub":"device-7"} are 18 bytes, which give 24 characters and no
  // padding; other lengths would leave one or two '=' to strip.
  std::string payload = Base64Encode(claims);
  for (char& c : payload) c = c == '+' ? '-' : c == '/' ? '_' : c;
  payload.erase(payload.find_last_not_of('=') + 1);
  return "eyJhbGciOiJub25lIn0." + payload + ".sig";
}

// Members are public: the failure table's cases drive the fixture.
class RedeemConnectCodeTest : public ::testing::Test {
 public:
  RedeemConnectCodeTest() {
    // Runs once for each redemption. The link moves into the tool client, so the raw pointer kept
    // in links_ may be used only while that redemption's object is alive.
    seams_.makeToolClient = [this](const LogComponentPtr& log, ThreadRunner* runner, bool) {
      auto link = std::make_unique<ScriptedLink>(runner);
      links_.push_back(link.get());
      return std::make_unique<ConnectToolClient>(log, runner, std::move(link),
                                                 [this](int code) { exits_.push_back(code); });
    };
    // The settle delay blocks the thread: on the manual clock, time simply moves on.
    seams_.pause = [this](int ms) {
      pauses_.push_back(ms);
      clock_.AdvanceMs(ms);
    };
    seams_.print = [this](const std::string& text) { output_ += text; };
  }

  // Every redemption ends by its time-outs at the latest, and its object goes with it.
  void TearDown() override { runner_.AdvanceMs(600000); }

  // The newest redemption's link; calling it before Start, or after the redemption has been
  // released, is not allowed.
  ScriptedLink& Link() { return *links_.back(); }

  void Start() {
    promise_ = RedeemConnectCode::RedeemCode(log_, &runner_, kCode, false, seams_);
    // The result is subscribed to before the runner gets to run, and arrives as work on the
    // runner. A test therefore sees it in results_ only after the runner has been run.
    promise_->Then(connections_, [this](bool redeemed) { results_.push_back(redeemed); });
    runner_.RunUntilIdle();
  }

  // The device id reaches the redemption through the settings mirror, as the "sub" claim of this
  // token. Each Start makes a link with a mirror of its own, so the token has to be given again
  // for each redemption.
  void GiveDeviceToken() {
    ConnectTokens tokens;
    tokens.tokens.push_back(
        ConnectToken("", Jwt(R"({"sub":"device-7"})"), "", "", "", "", TimeVal()));
    ASSERT_TRUE(Link().mirror.SetServerAuthTokens(tokens));
  }

  // The service connected and pushed its settings.
  void ServiceReady() {
    Link().Ready();
    runner_.RunUntilIdle();
  }

  void SignOn() { Link().server.state = IConnectServer::SignedOn; }

  // Brings the redemption to the request, 2 s after the first poll that sees the sign-on.
  std::string RequestSent() {
    GiveDeviceToken();
    ServiceReady();
    SignOn();
    // One poll interval is enough for the poll to see the sign-on. The settle delay needs no
    // further advance here, because the replaced pause moves the clock from inside the poll.
    runner_.AdvanceMs(500);
    // EXPECT rather than ASSERT, since the fatal gtest macros can only be used in functions that
    // return void.
    EXPECT_EQ(Link().server.redeemAnswers.size(), 1u);
    const std::string call = Link().server.calls.back();
    return call.substr(call.rfind(' ') + 1);  // the state
  }

  // Plays the service's reply by calling the callback that the fake kept from the latest request.
  // A request must have been sent first.
  void Answer(int status, const std::string& text) {
    ASSERT_FALSE(Link().server.redeemAnswers.empty());
    Link().server.redeemAnswers.back()(status, text);
    runner_.RunUntilIdle();
  }

  // Raises the cloud's auth completion for any nonce, so that a test can also send one that
  // belongs to somebody else's sign-in.
  void Complete(const std::string& nonce, const std::string& account) {
    Link().server.AuthCompleted(IConnectServer::AuthCompletedInfo{nonce, account});
    runner_.RunUntilIdle();
  }

  // The order of these members matters: runner_ is built on clock_ and connections_ on runner_. As
  // the last member, connections_ is destroyed first, before the vectors that its handlers write
  // to.
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("redeemtest", {});
  RedeemConnectCode::Seams seams_;
  std::vector<ScriptedLink*> links_;
  std::vector<int> exits_;
  std::vector<int> pauses_;
  std::string output_;
  std::shared_ptr<Promise<bool>> promise_;
  std::vector<bool> results_;
  SignalConnections connections_{&runner_, "test"};
};

TEST_F(RedeemConnectCodeTest, LateSignOnSendsTheRequestAfterTheSettleDelayAndSucceeds) {
  Start();
  EXPECT_EQ(Link().connects, 1);
  GiveDeviceToken();
  runner_.AdvanceMs(1000);
  ServiceReady();
  // The tool asks the service to sign in once it is connected.
  EXPECT_EQ(Link().server.calls, std::vector<std::string>{"Connect"});
  runner_.AdvanceMs(24000 - 500);  // the service signs on 25 s after the start
  // 1000 + 23500 ms have brought the clock to 24.5 s, so the next 500 ms end on the poll at 25 s.
  SignOn();
  runner_.AdvanceMs(500);
  // The poll saw it at 25 s, paused 2 s and sent the request at 27 s.
  EXPECT_EQ(pauses_, std::vector<int>{2000});
  ASSERT_EQ(Link().server.calls.size(), 2u);
  const std::string& call = Link().server.calls[1];
  const std::string state = call.substr(call.rfind(' ') + 1);
  EXPECT_EQ(call, "Redeem " + std::string(kCode) + " " + state);
  // The 20 random bytes of kStateBytes, written as two lower-case hex digits each.
  EXPECT_EQ(state.size(), 40u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The login time-out was cancelled by the request.
  runner_.AdvanceMs(5000);
  EXPECT_TRUE(results_.empty());

  Answer(200, "ok");
  // Status 200 does not finish the redemption, it only starts the wait for the completion that
  // carries the state.
  EXPECT_TRUE(capture_->Contains("Redeem succeeded, awaiting token..."));
  Complete("another-nonce", "eve@example.com");  // another sign-in: passes by
  EXPECT_TRUE(results_.empty());
  Complete(state, "ann@example.com");
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(output_, "Success!\n");
  EXPECT_TRUE(capture_->Contains("Success: Got token for ann@example.com"));
  // The object is gone with its tool client: the token time-out never fires.
  runner_.AdvanceMs(30000);
  EXPECT_EQ(output_, "Success!\n");
  EXPECT_TRUE(exits_.empty());
}

// The edge of the login limit: the poll at 29 s is still in time, but the settle delay ends at 31
// s. Once the request has gone out, the login time-out must not turn the redemption into a
// failure.
TEST_F(RedeemConnectCodeTest, SignOnSeenAt29SecondsStillSendsTheRequest) {
  Start();
  GiveDeviceToken();
  ServiceReady();
  runner_.AdvanceMs(28500);
  SignOn();
  runner_.AdvanceMs(500);  // the poll at 29 s; the pause runs past the 30 s mark
  EXPECT_EQ(Link().server.redeemAnswers.size(), 1u);
  runner_.AdvanceMs(1000);
  EXPECT_TRUE(results_.empty());
  EXPECT_FALSE(capture_->Contains("Timeout while waiting for quelm login"));
}

// Takes each way to fail through the same fixture and checks for a single false result, the log
// line and the exact output. The two texts are kept apart in the table because they differ in some
// cases, and the login time-out prints nothing at all.
TEST_F(RedeemConnectCodeTest, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(RedeemConnectCodeTest&)> run;
    std::string logLine;
    std::string output;
  };
  const Case cases[] = {
      {"no answer answers 204",
       [](RedeemConnectCodeTest& t) {
         // Any status but 200 ends the redemption, even one from the 2xx range such as 204; the
         // service's text is passed on unchanged.
         t.RequestSent();
         t.Answer(204, "Code: 0, Error: , HttpStatus: 204, Resp: <empty>");
       },
       "Request failed: Code: 0, Error: , HttpStatus: 204, Resp: <empty>",
       "Request failed: Code: 0, Error: , HttpStatus: 204, Resp: <empty>\n"},
      {"refused by the service",
       [](RedeemConnectCodeTest& t) {
         t.RequestSent();
         // Status 0 comes with a refusal by the service itself and takes the same path as a
         // failing HTTP status.
         t.Answer(0, "Not allowed to add remote access users");
       },
       "Request failed: Not allowed to add remote access users",
       "Request failed: Not allowed to add remote access users\n"},
      {"no token after 200",
       [](RedeemConnectCodeTest& t) {
         t.RequestSent();
         t.Answer(200, "ok");
         // 19999 ms and then 1 ms show that the limit is exactly the 20 s of kTokenTimeout,
         // counted from the answer.
         t.runner_.AdvanceMs(19999);
         EXPECT_TRUE(t.results_.empty());
         t.runner_.AdvanceMs(1);
       },
       "Timed out awaiting token", "Timed out awaiting response\n"},
      {"signed on without a device id",
       [](RedeemConnectCodeTest& t) {
         // No device token is given, so being signed on is not enough: polling goes on without a
         // request until the login limit of 30 s.
         t.ServiceReady();
         t.SignOn();
         t.runner_.AdvanceMs(29999);
         EXPECT_TRUE(t.results_.empty());
         EXPECT_TRUE(t.Link().server.redeemAnswers.empty());
         t.runner_.AdvanceMs(1);
       },
       "Timeout while waiting for quelm login", ""},
      {"service never answers",
       [](RedeemConnectCodeTest& t) {
         t.RequestSent();
         // The full kAnswerTimeout, which starts with the request and not with the redemption.
         t.runner_.AdvanceMs(190000);
       },
       "No answer from the service to the redeem request",
       "Request failed: no answer from the service\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, or a line logged by an earlier case could satisfy the check of a
    // later one.
    capture_->Clear();
    output_.clear();
    results_.clear();
    Start();
    c.run(*this);
    EXPECT_EQ(results_, std::vector<bool>{false});
    EXPECT_TRUE(capture_->Contains(c.logLine));
    EXPECT_EQ(output_, c.output);
    runner_.AdvanceMs(300000);  // every time-out of the finished object is gone
    EXPECT_EQ(results_.size(), 1u);
  }
}

TEST_F(RedeemConnectCodeTest, CompletionBeforeTheAnswerSucceedsAndTheAnswerReachesNothing) {
  Start();
  const std::string state = RequestSent();
  // Copied out of the fake because the link, and the list of callbacks in it, goes away with the
  // released object.
  auto answer = Link().server.redeemAnswers.back();
  Complete(state, "ann@example.com");
  EXPECT_EQ(results_, std::vector<bool>{true});
  // The object is released once the result has been delivered: the answer reaches nothing.
  runner_.RunUntilIdle();
  // A status that would log and print "Request failed: late" if the callback still reached the
  // redemption.
  answer(500, "late");
  runner_.AdvanceMs(60000);
  EXPECT_EQ(output_, "Success!\n");
  EXPECT_FALSE(capture_->Contains("Request failed: late"));
}

// Looks through every captured line of a successful run, for the state as well as the code, since
// the state is what ties a completion to this redemption.
TEST_F(RedeemConnectCodeTest, TheCodeNeverReachesTheLog) {
  Start();
  const std::string state = RequestSent();
  Answer(200, "ok");
  Complete(state, "ann@example.com");
  bool masked = false;
  for (const auto& line : capture_->Lines()) {
    EXPECT_EQ(line.message.find(kCode), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(state), std::string::npos) << line.message;
    // One matching line is enough. It shows the code cut down to its first two characters, and the
    // device id taken from the token's "sub" claim.
    masked |= line.message == "Sending redeem request. Code:QX*, QuelmId:device-7";
  }
  EXPECT_TRUE(masked);
  EXPECT_EQ(MaskConnectCode("ab"), "*");
  EXPECT_EQ(MaskConnectCode(""), "*");
}

// The first attempt is made inside the call itself, which is why the loop can expect one attempt
// before the runner has run. Each pass lets the attempt take 1 s, fails it, and then checks both
// sides of the 5 s delay.
TEST_F(RedeemConnectCodeTest, ThreeFailuresGiveTwoRetriesFiveSecondsApartThenGiveUp) {
  std::vector<std::shared_ptr<Promise<bool>>> attempts;
  std::vector<TimeVal> startedAt;
  std::vector<bool> done;
  RedeemWithRetry(
      log_, connections_, 3,
      [&] {
        attempts.push_back(std::make_shared<Promise<bool>>());
        startedAt.push_back(TimeVal::Now());
        return attempts.back();
      },
      [&](bool redeemed) { done.push_back(redeemed); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(attempts.size(), static_cast<size_t>(i + 1));
    runner_.AdvanceMs(1000);
    attempts.back()->Resolve(false);
    runner_.RunUntilIdle();
    runner_.AdvanceMs(4999);
    EXPECT_EQ(attempts.size(), static_cast<size_t>(i + 1));  // one attempt in flight
    runner_.AdvanceMs(1);
  }
  // The third pass waited out the delay as well, and no fourth attempt came.
  EXPECT_EQ(attempts.size(), 3u);
  // 1 s in flight plus the 5 s delay, as the delay counts from the failure and not from the start
  // of the attempt.
  EXPECT_EQ(TimeVal::Until(startedAt[1], startedAt[0]), TimeVal::FromSeconds(6));
  EXPECT_EQ(done, std::vector<bool>{false});
  const auto messages = capture_->Messages("redeemtest");
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "Redeem attempt failed, retrying in a bit..."),
      2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Could not redeem code"), 1);
}

TEST_F(RedeemConnectCodeTest, ASuccessfulRetryEndsTheChain) {
  std::vector<std::shared_ptr<Promise<bool>>> attempts;
  std::vector<bool> done;
  RedeemWithRetry(
      log_, connections_, 3,
      [&] {
        attempts.push_back(std::make_shared<Promise<bool>>());
        return attempts.back();
      },
      [&](bool redeemed) { done.push_back(redeemed); });
  attempts.back()->Resolve(false);
  // Delivers the failure and runs out the retry delay in one go, so the second attempt exists when
  // the next line settles it.
  runner_.AdvanceMs(5000);
  attempts.back()->Resolve(true);
  runner_.AdvanceMs(60000);
  // One of the three attempts is left over, and a minute later it has still not been used.
  EXPECT_EQ(attempts.size(), 2u);
  EXPECT_EQ(done, std::vector<bool>{true});
}

}  // namespace
}  // namespace zarn
