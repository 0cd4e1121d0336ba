/*
 * Checks the two event handlers by calling them directly, without starting the service. A
 * recording checker counts what the suppression handler does. The upload and token seams replace
 * the archive upload and the stored tokens, so the diagnostics test sees which token, device id
 * and nonce reach the pool thread.
 */
#include "zarn/connect/app/QtConnectService_Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "win32/SimCore.h"
#include "zarn/base/Event.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/config/testing/ScopedQtSettingsPath.h"

namespace zarn {
namespace {

// Counts calls rather than changes of value, so a redundant set would show up in `sets`.
class RecordingUpdateChecker : public UpdateCheckerInterface {
 public:
  void Start() override {}
  bool SuppressSilentUpdates() const override { return suppress; }
  void SetSuppressSilentUpdates(bool value) override {
    suppress = value;
    ++sets;
  }
  void CheckAndInstallSilentUpdate() override { ++checks; }

  bool suppress = false;
  int sets = 0;
  int checks = 0;
};

// An empty `email` makes a device token, any other a user token; that is the distinction the
// upload handler looks at.
ConnectToken Token(const std::string& email, const std::string& jwt) {
  return ConnectToken(email, jwt, "", "", "", "", TimeVal());
}

class QtConnectServiceServerTest : public testing::Test {
 protected:
  // Declared ahead of server_ so that the simulated root, the settings path and the log capture
  // exist before the server is constructed and outlast its destruction.
  win32::sim::ScopedSimRoot root_;
  test::ScopedQtSettingsPath settings_;
  test::ScopedLogCapture log_;
  QtConnectService_Server server_;
};

TEST_F(QtConnectServiceServerTest, SuppressionReachesTheUpdateCheckerOnlyWhenItChanges) {
  server_.OnSuppressUpdateChecking(true);  // no checker yet: nothing happens
  RecordingUpdateChecker checker;
  server_.updateChecker = &checker;
  server_.OnSuppressUpdateChecking(true);
  server_.OnSuppressUpdateChecking(true);
  // Two calls with true give one set: the second finds the checker already suppressed and returns
  // early.
  EXPECT_EQ(checker.sets, 1);
  EXPECT_EQ(checker.checks, 0);
  server_.OnSuppressUpdateChecking(false);
  EXPECT_FALSE(checker.suppress);
  // The check comes from lifting the suppression; setting it left the count at 0.
  EXPECT_EQ(checker.checks, 1);
}

TEST_F(QtConnectServiceServerTest, DiagnosticRequestsUploadWithTheDeviceTokenOnly) {
  std::mutex mutex;
  std::vector<std::string> uploads;
  Event uploaded;
  // Runs on pool threads, possibly two at once, hence the mutex around the list. The event is set
  // at the second entry, when both requests have been recorded.
  server_.upload = [&](const LogComponentPtr& log, const std::string& deviceId,
                       const ConnectToken& token, const std::string& nonce) {
    std::lock_guard<std::mutex> lock(mutex);
    uploads.push_back(log->Name() + " " + deviceId + " " + token.token + " " + nonce);
    if (uploads.size() == 2) uploaded.Set();
  };
  const std::string device = "e30.eyJzdWIiOiJkLTEifQ.sig";
  ConnectTokens tokens;
  // The user token stands first, so the handler has to skip it instead of taking the head of the
  // list.
  tokens.tokens = {Token("user@zarn.test", "e30.e30.user"), Token("", device)};
  // Captures by reference: replacing the list later in the test changes what the server gets on
  // its next request.
  server_.tokens = [&] { return tokens; };

  connect::ConnectServerMesgRequestDiagnostics request;
  request.set_nonce("n1");
  server_.OnDiagnosticLogRequested(request);
  request.set_nonce("n2");
  server_.OnDiagnosticLogRequested(request);
  ASSERT_TRUE(uploaded.Wait(TimeVal::FromSeconds(30), false));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The pool promises no order between the two uploads, so they are sorted before comparing.
    std::sort(uploads.begin(), uploads.end());
    EXPECT_EQ(uploads, (std::vector<std::string>{"diagupload d-1 " + device + " n1",
                                                  "diagupload d-1 " + device + " n2"}));
  }

  // Only user tokens stored: one line, nothing uploaded.
  tokens.tokens = {Token("user@zarn.test", "e30.e30.user")};
  request.set_nonce("n3");
  // Needs no wait: without a device token the handler logs and returns within the call, and no
  // task is queued.
  server_.OnDiagnosticLogRequested(request);
  EXPECT_TRUE(log_->Contains("Ignoring diagnostic request (nonce=n3) — no identity token"));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(uploads.size(), 2u);
}

}  // namespace
}  // namespace zarn
