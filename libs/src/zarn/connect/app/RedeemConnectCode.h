#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/Promise.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/ipc/ConnectToolClient.h"
#include "zarn/ipc/IConnectServer.h"

// Redeems a connect code from a short-lived tool process: adds the remote user who handed out
// the code as a remote-access user of this host. It connects to the service through the tool
// client, asks it to sign in, waits until it is signed on with a device id, then hands code and
// a fresh random state to the service, which registers the state as an auth nonce and sends the
// redemption to the cloud with the device's own token; the outcome is the cloud's auth
// completion carrying that state. The result is one bool in a promise (true when redeemed);
// progress is logged under "connectcode" and the final word goes to standard output. The code
// never reaches a log in clear. Everything runs on the given runner (the Qt main thread).
class RedeemConnectCode {
 public:
  // What tests replace; empty members take the real ones.
  struct Seams {
    // Default: zarn::CreateToolClient.
    std::function<std::unique_ptr<zarn::ConnectToolClient>(const zarn::LogComponentPtr&,
                                                           zarn::ThreadRunner*, bool localOnly)>
        makeToolClient;
    // Blocks the runner's thread for the settle delay. Default: sleeps.
    std::function<void(int milliseconds)> pause;
    // Writes to standard output. Default: printf, flushed.
    std::function<void(const std::string&)> print;
  };

  static constexpr zarn::TimeVal kLoginTimeout = zarn::TimeVal::FromSeconds(30);
  static constexpr zarn::TimeVal kPollInterval = zarn::TimeVal::FromMilliseconds(500);
  static constexpr int kSettleMs = 2000;
  static constexpr zarn::TimeVal kTokenTimeout = zarn::TimeVal::FromSeconds(20);
  // Longer than the service's own limit on the cloud request, so that only a service that drops
  // the request (one too old to know it) runs into it.
  static constexpr zarn::TimeVal kAnswerTimeout = zarn::TimeVal::FromSeconds(190);
  static constexpr size_t kStateBytes = 20;

  // Creates an object, starts one redemption and keeps the object until the result has been
  // delivered on `runner`; then releases it (its tool client, poller and time-outs with it).
  static std::shared_ptr<zarn::Promise<bool>> RedeemCode(const zarn::LogComponentPtr& log,
                                                         zarn::ThreadRunner* runner,
                                                         const std::string& code, bool localOnly,
                                                         Seams seams = {});

  RedeemConnectCode(const zarn::LogComponentPtr& log, zarn::ThreadRunner* runner, bool localOnly,
                    Seams seams = {});
  ~RedeemConnectCode();
  RedeemConnectCode(const RedeemConnectCode&) = delete;
  RedeemConnectCode& operator=(const RedeemConnectCode&) = delete;

  // Connects to the service and starts the login time-out; the new promise replaces any earlier.
  std::shared_ptr<zarn::Promise<bool>> Redeem(const std::string& code);
  // Hands the code and a new state to the service.
  void StartRedeem(const std::string& code);

 private:
  void OnServiceReady(const std::string& code);
  void Poll(const std::string& code);
  void OnAnswer(int status, const std::string& text);
  void OnAuthCompleted(const std::string& state, const zarn::IConnectServer::AuthCompletedInfo&);
  void Fail(const std::string& logLine, const std::string& output);

  zarn::LogComponentPtr log_;
  Seams seams_;
  std::unique_ptr<zarn::ConnectToolClient> toolClient_;
  zarn::TrackedRunner timeouts_;
  zarn::RunnerPoller poller_;
  std::shared_ptr<zarn::Promise<bool>> promise_;
  signals::signal<void()> serviceReady_;
  zarn::SignalConnections connections_;
};

namespace zarn {

// A connect code as it may appear in a log (the one rule for every log): its first two
// characters, then "*"; a code of two characters or fewer is "*" alone.
std::string MaskConnectCode(const std::string& code);

inline constexpr TimeVal kRedeemRetryDelay = TimeVal::FromSeconds(5);

// Redeems with retries on the runner of `connections`: `redeem` makes one attempt. After a
// failure with attempts left it logs ERROR "Redeem attempt failed, retrying in a bit..." and
// makes the next attempt 5 s later; after the last failure it logs ERROR "Could not redeem
// code". `done` gets the final result. At most one attempt is in flight; nothing runs once
// `connections` is gone.
void RedeemWithRetry(const LogComponentPtr& log, SignalConnections& connections, int attempts,
                     std::function<std::shared_ptr<Promise<bool>>()> redeem,
                     std::function<void(bool redeemed)> done);

}  // namespace zarn
