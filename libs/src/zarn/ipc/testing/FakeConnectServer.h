/*
 * Stands in for a connect server in tests. Many of the calls only append a text to a list, queries
 * answer from public fields that the test fills in, and redeem callbacks are stored until the test
 * runs them. No call changes the state or the connection list, so a test has to set those itself.
 */
#pragma once

#include <string>
#include <vector>

#include "zarn/ipc/IConnectServer.h"

namespace zarn::test {

// A connect server that records the calls made on it, as texts such as "AuthComplete <id>
// <user> <result>", and emits its signals only when a test does.
class FakeConnectServer : public IConnectServer {
 public:
  explicit FakeConnectServer(ThreadRunner* runner) : runner_(runner) {}
  State GetState() override { return state; }
  // Fixed values, reason 3 with detail 7, let a test check that both are passed on; the pointer
  // must not be null.
  int GetLastCloseReason(int* detail) override {
    *detail = 7;
    return 3;
  }
  void* GetRtcThread() override { return nullptr; }
  ThreadRunner* GetRunner() override { return runner_; }
  void Connect() override { calls.push_back("Connect"); }
  void Disconnect() override { calls.push_back("Disconnect"); }
  void ResetAllSettings() override { calls.push_back("ResetAllSettings"); }
  void AddAuthNonce(const std::string& n) override { calls.push_back("AddAuthNonce " + n); }
  void RemoveAuthNonce(const std::string& n) override { calls.push_back("RemoveAuthNonce " + n); }
  void LaunchElevatedDesktopProxyClient(const std::string&) override {}
  void AddPreConnectAuthCode(const std::string& c) override { calls.push_back("AddCode " + c); }
  void RemovePreConnectAuthCode(const std::string& c) override {
    calls.push_back("RemoveCode " + c);
  }
  std::vector<ActiveConnectionInfo> GetActiveConnections() override { return connections; }
  // The result points into the vector, so it is valid only until the test changes that list. An
  // unknown id gives null.
  const ActiveConnectionInfo* FindActiveConnection(const std::string& id) override {
    for (const auto& c : connections)
      if (c.connectionId == id) return &c;
    return nullptr;
  }
  // Only records the request: the entry stays in the list and can still be found.
  void CloseActiveConnection(const std::string& id, int reason) override {
    calls.push_back("Close " + id + " " + std::to_string(reason));
  }
  void SendControlPeerAndEvent(const std::string& id,
                               const rtcproto::ControlPeerAndEvent&) override {
    calls.push_back("Event " + id);
  }
  // The mask is recorded last: id "c1", user "ann", result 0 and mask 5 give "AuthComplete c1 ann
  // 0 5".
  void InteractiveAuthComplete(const std::string& id, const ClientIdentity& user, int result,
                               uint32_t mask) override {
    calls.push_back("AuthComplete " + id + " " + user.user + " " + std::to_string(result) + " " +
                    std::to_string(mask));
  }
  void SessionUserIDChanged(const std::string&) override {}
  // Recorded as "Redeem <code> <state>"; the answer waits in `redeemAnswers` for the test.
  void RedeemConnectCode(const std::string& code, const std::string& state,
                         RedeemAnswered answered) override {
    calls.push_back("Redeem " + code + " " + state);
    // Answers are kept in call order, so the first redeem is answered through index 0.
    redeemAnswers.push_back(std::move(answered));
  }

  State state = SigningIn;
  std::vector<ActiveConnectionInfo> connections;
  std::vector<std::string> calls;
  std::vector<RedeemAnswered> redeemAnswers;

 private:
  // Not owned; it must outlive its use by callers of GetRunner.
  ThreadRunner* runner_;
};

}  // namespace zarn::test
