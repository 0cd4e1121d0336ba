#pragma once

// Test seams of the authenticators' tests: the accounts stand-in, a captured log, a connection
// event reporter whose events are recorded, a "rss" hub whose outcomes are recorded, and a
// limiter with the service's rules on the manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "win32/AccountsSim.h"
#include "win32/SimCore.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/net/ConnectEventReporter.h"
#include "zarn/protocol/rtc/auth/RateLimitInterface.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn::test {

// The service's bucket: 10 tokens, starts full, one token back per 30 s.
class TestLoginBucket : public RateLimitInterface {
 public:
  bool TryConsume(double amount) override {
    const TimeVal now = TimeVal::Now();
    tokens_ = std::min(
        10.0,
        tokens_ + static_cast<double>(now.TotalMicroseconds() - last_.TotalMicroseconds()) / 30e6);
    last_ = now;
    if (tokens_ < amount) return false;
    tokens_ -= amount;
    return true;
  }
  void Refund(double amount) override { tokens_ = std::min(10.0, tokens_ + amount); }
  double Tokens() const { return tokens_; }

 private:
  double tokens_ = 10.0;
  TimeVal last_ = TimeVal::Now();
};

class NoSignalling : public ConnectEventReporter::Signalling {
 public:
  bool IsConnected() override { return false; }
  ConnectTokens GetAuthTokens() override { return {}; }
};

// What one hub did: AuthSucceeded and ForceDisconnect, and whether the request was marked.
class HubRecord : public sigslot::has_slots<> {
 public:
  explicit HubRecord(RtcControl& hub) {
    hub.SignalForceDisconnect.connect(this, &HubRecord::OnForce);
    connections_.Add(hub.OnAuthSucceeded.connect(
        [this](const RtcControl::AuthInfo& info) { successes.push_back(info); }));
    connections_.Add(hub.OnAuthRequestReceived.connect([this] { ++requests; }));
  }
  void OnForce(RtcControl*, const rtcproto::ErrorMesg& error) { errors.push_back(error); }

  std::vector<RtcControl::AuthInfo> successes;
  std::vector<rtcproto::ErrorMesg> errors;
  int requests = 0;

 private:
  SignalConnections connections_;
};

class AuthTest : public ::testing::Test {
 protected:
  using Event = ConnectEventReporter::Event;

  AuthTest() {
    // Every level, so that the password checks see the trace lines too.
    Logger::Instance()->ApplyRegexRules({{std::regex(".*"), Logger::Trace}});
    reporter_ = std::make_unique<ConnectEventReporter>(Logger::Instance()->CreateComponent("t", {}),
                                                       dir_.Join("events.log"), &signalling_);
    recorded_.Add(
        reporter_->EventRecorded.connect([this](const Event& e) { events_.push_back(e); }));
    reporter_->SetDeliverCloudReports(true);
    reporter_->FlushForTesting();
  }

  ~AuthTest() override { Logger::Instance()->ApplyRegexRules({}); }

  static LogComponentPtr Log() { return Logger::Instance()->CreateComponent("test", {}); }
  static std::shared_ptr<RtcControl> Hub() { return std::make_shared<RtcControl>(Log(), "rss"); }

  static void Send(RtcControl& hub, const rtcproto::AuthMesg& auth) {
    rtcproto::ControlPeer peer;
    *peer.mutable_auth() = auth;
    hub.HandlePeerMessage(peer);
  }
  static rtcproto::AuthMesg UserPass(const std::string& user, const std::string& password) {
    rtcproto::AuthMesg auth;
    auth.mutable_user_pass()->set_username(user);
    auth.mutable_user_pass()->set_password(password);
    return auth;
  }
  static rtcproto::AuthMesg Interactive() {
    rtcproto::AuthMesg auth;
    auth.mutable_interactive_auth();
    return auth;
  }
  static rtcproto::AuthMesg Anonymous() {
    rtcproto::AuthMesg auth;
    auth.mutable_anonymous_auth();
    return auth;
  }

  // The lines of one level, of the components whose name holds `component`.
  std::vector<std::string> Lines(int level, const std::string& component = "auth_") {
    std::vector<std::string> lines;
    for (const auto& line : log_->Lines())
      if (line.level == level && line.component.find(component) != std::string::npos)
        lines.push_back(line.message);
    return lines;
  }
  bool Logged(const std::string& text) {
    for (const auto& line : log_->Lines())
      if (line.message.find(text) != std::string::npos) return true;
    return false;
  }

  ManualClock clock_;
  win32::sim::ScopedSimRoot root_;
  ScopedLogCapture log_;
  ScopedTempDir dir_;
  NoSignalling signalling_;
  std::vector<Event> events_;
  std::unique_ptr<ConnectEventReporter> reporter_;
  SignalConnections recorded_;
};

}  // namespace zarn::test
