/*
 * Redeems a connect code through the local service and reports the outcome as a Promise<bool>.
 * Redeem connects the tool link; once that is ready, a poller waits until the server is signed on
 * and a device id is known, and then the code is sent with a random state. An answer of 200 is not
 * yet success: the promise resolves to true when a sign-in completes whose nonce equals that
 * state. One timer, timeouts_, guards the three waits in turn, for login, answer and token, and is
 * cancelled before it is armed for the next. RedeemWithRetry stands apart and repeats whatever
 * attempt it is given.
 */
#include "zarn/connect/app/RedeemConnectCode.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "zarn/base/RandomBytes.h"
#include "zarn/base/StringUtils.h"
#include "zarn/connect/app/ToolClientFactory.h"
#include "zarn/net/core/ConnectTokens.h"

using zarn::Logger;
using zarn::SignalConnections;

namespace zarn {

// Keeps the first two characters of longer codes: "abcd" becomes "ab*". A code of one or two
// characters becomes "*", since its prefix would be the whole code.
std::string MaskConnectCode(const std::string& code) {
  return (code.size() > 2 ? code.substr(0, 2) : std::string()) + "*";
}

// `attempts` counts the first try too: 3 means at most three calls of `redeem` with two delays
// between them. The first call is made before the count is looked at, so 0 acts like 1. `done`
// gets the final result; failures in between are just logged.
void RedeemWithRetry(const LogComponentPtr& log, SignalConnections& connections, int attempts,
                     std::function<std::shared_ptr<Promise<bool>>()> redeem,
                     std::function<void(bool redeemed)> done) {
  auto promise = redeem();
  // The holder outlives every slot and tracked task that reaches it.
  SignalConnections* holder = &connections;
  // Copies the callbacks because the result arrives after this call has returned.
  auto onResult = [log, holder, attempts, redeem, done](bool redeemed) {
    if (redeemed) {
      done(true);
      return;
    }
    if (attempts <= 1) {
      log->Log(Logger::Error, "Could not redeem code");
      done(false);
      return;
    }
    log->Log(Logger::Error, "Redeem attempt failed, retrying in a bit...");
    // Waits on the runner without blocking its thread. The token ties the pending retry to the
    // holder's lifetime.
    holder->Runner()->RunAsyncTracked(
        [log, holder, attempts, redeem, done] {
          RedeemWithRetry(log, *holder, attempts - 1, redeem, done);
        },
        holder->GetToken(), kRedeemRetryDelay);
  };
  promise->Then(connections, SignalConnections::AsyncWithLifetimeCheck(connections, onResult));
}

}  // namespace zarn

std::shared_ptr<zarn::Promise<bool>> RedeemConnectCode::RedeemCode(const zarn::LogComponentPtr& log,
                                                                   zarn::ThreadRunner* runner,
                                                                   const std::string& code,
                                                                   bool localOnly, Seams seams) {
  // Nobody outside gets this object. It is kept alive by the slot on its promise, so the caller
  // may ignore the returned promise without cutting the attempt short.
  auto object = std::make_shared<RedeemConnectCode>(log, runner, localOnly, std::move(seams));
  auto promise = object->Redeem(code);
  auto holder = std::make_shared<SignalConnections>(runner, "rcc");
  // The slot keeps the object and the holder alive until the result has been delivered, then
  // lets both go.
  promise->Then(*holder,
                SignalConnections::AsyncWithLifetimeCheck(*holder, [object, holder](bool) mutable {
                  object.reset();
                  holder.reset();
                }));
  return promise;
}

RedeemConnectCode::RedeemConnectCode(const zarn::LogComponentPtr& log, zarn::ThreadRunner* runner,
                                     bool localOnly, Seams seams)
    : log_(log->CreateChild("connectcode")),
      seams_(std::move(seams)),
      timeouts_(runner),
      connections_(runner, "redeemcc") {
  // Each seam left empty gets its real implementation on its own, so a test can replace just one.
  // This has to precede the call of makeToolClient below.
  if (!seams_.makeToolClient) {
    seams_.makeToolClient = [](const zarn::LogComponentPtr& parent, zarn::ThreadRunner* r,
                               bool local) { return zarn::CreateToolClient(parent, r, local); };
  }
  if (!seams_.pause) {
    seams_.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  }
  if (!seams_.print) {
    seams_.print = [](const std::string& text) {
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
    };
  }
  toolClient_ = seams_.makeToolClient(log, runner, localOnly);
  // Passes the link's readiness on to serviceReady_, to which Redeem attaches its handler.
  connections_.Add(toolClient_->Link().Ready.connect(
      SignalConnections::AsyncWithLifetimeCheck(connections_, [this] { serviceReady_(); })));
}

RedeemConnectCode::~RedeemConnectCode() {
  // Slots, poller and timer all hold a bare `this`, so they are shut down before the promise and
  // the tool client they use are released.
  connections_.DisconnectAll(false);
  poller_.Stop();
  timeouts_.Cancel();
  promise_.reset();
  toolClient_.reset();
}

std::shared_ptr<zarn::Promise<bool>> RedeemConnectCode::Redeem(const std::string& code) {
  promise_ = std::make_shared<zarn::Promise<bool>>();
  // Subscribed before Connect, so that a link that becomes ready at once still finds its handler.
  connections_.Add(serviceReady_.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this, code] { OnServiceReady(code); })));
  toolClient_->Link().Connect();
  // Covers connecting, signing on and waiting for the device id together; StartRedeem cancels it.
  timeouts_.RunAsync(
      [this] {
        log_->Log(Logger::Error, "Timeout while waiting for quelm login");
        promise_->Resolve(false);
      },
      kLoginTimeout);
  return promise_;
}

void RedeemConnectCode::OnServiceReady(const std::string& code) {
  // Polling and the sign-in request once: a reconnect re-announces readiness.
  if (poller_.IsRunning()) return;
  poller_.Configure(connections_.Runner(), kPollInterval, [this, code] { Poll(code); });
  toolClient_->Link().Server().Connect();
  poller_.StartWithInitialDelay(kPollInterval);
}

void RedeemConnectCode::Poll(const std::string& code) {
  // Being signed on is not enough: the device id may still be missing from the config. In either
  // case the next tick tries again, until the login timeout ends the wait.
  if (toolClient_->Link().Server().GetState() != zarn::IConnectServer::SignedOn) return;
  const std::string deviceId = toolClient_->GetConfig()->GetServerAuthTokensEncoded().GetDeviceId();
  if (deviceId.empty()) return;
  // Stopped before the pause, so no further tick can start a second redeem. The default pause
  // sleeps, which holds up the runner's thread for kSettleMs.
  poller_.Stop();
  seams_.pause(kSettleMs);
  log_->Log(Logger::Info, "Server has logged in...");
  StartRedeem(code);
}

void RedeemConnectCode::StartRedeem(const std::string& code) {
  timeouts_.Cancel();
  // A fresh random value for this request. It comes back as the nonce of the completed sign-in and
  // tells ours from others.
  const std::string state = zarn::ToHex(zarn::RandomBytes(kStateBytes));
  zarn::IConnectServer& server = toolClient_->Link().Server();
  // Connected before the request goes out, so a completion that overtakes the answer is still
  // seen.
  connections_.Add(server.AuthCompleted.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this, state](const zarn::IConnectServer::AuthCompletedInfo& info) {
        OnAuthCompleted(state, info);
      })));

  // The tool sees the tokens without their signatures: enough to know that the device has one
  // and which id it is. The service sends its own.
  const ConnectTokens tokens = toolClient_->GetConfig()->GetServerAuthTokensEncoded();
  bool hasDeviceToken = false;
  // A token without an email belongs to the device. Without one the attempt ends here, before
  // anything is sent.
  for (const ConnectToken& token : tokens.tokens) hasDeviceToken |= token.email.empty();
  if (!hasDeviceToken) {
    log_->Log(Logger::Error, "Could not find identity token for device");
    promise_->Resolve(false);
    return;
  }
  log_->Log(Logger::Info, "Sending redeem request. Code:{}, QuelmId:{}",
            zarn::MaskConnectCode(code), tokens.GetDeviceId());
  server.RedeemConnectCode(
      code, state,
      SignalConnections::AsyncWithLifetimeCheck(
          connections_, [this](int status, const std::string& text) { OnAnswer(status, text); }));
  // OnAnswer cancels this, whatever the status.
  timeouts_.RunAsync(
      [this] {
        Fail("No answer from the service to the redeem request",
             "Request failed: no answer from the service\n");
      },
      kAnswerTimeout);
}

void RedeemConnectCode::OnAnswer(int status, const std::string& text) {
  timeouts_.Cancel();
  // Any other status ends the attempt with the service's text, in the log and, with a newline
  // added, in the output.
  if (status != 200) {
    Fail(fmt::format("Request failed: {}", text), fmt::format("Request failed: {}\n", text));
    return;
  }
  log_->Log(Logger::Info, "Redeem succeeded, awaiting token...");
  // The service accepted the code; from here OnAuthCompleted has to arrive within kTokenTimeout.
  timeouts_.RunAsync([this] { Fail("Timed out awaiting token", "Timed out awaiting response\n"); },
                     kTokenTimeout);
}

void RedeemConnectCode::OnAuthCompleted(const std::string& state,
                                        const zarn::IConnectServer::AuthCompletedInfo& info) {
  // Completions of other sign-ins pass by.
  if (info.nonce != state) return;
  // A timeout or a refusal may have settled the promise already; a late token then changes
  // nothing.
  if (promise_->IsResolved()) return;
  log_->Log(Logger::Info, "Success: Got token for {}", info.account);
  seams_.print("Success!\n");
  promise_->Resolve(true);
}

void RedeemConnectCode::Fail(const std::string& logLine, const std::string& output) {
  // The first outcome stands. If the token came before the answer, the timer armed afterwards ends
  // here silently.
  if (promise_->IsResolved()) return;
  // Passed as an argument, not as the format, because the line may contain service text with
  // braces in it.
  log_->Log(Logger::Error, "{}", logLine);
  // Printed before resolving, since the resolved promise lets waiting callers continue and this
  // object be released.
  seams_.print(output);
  promise_->Resolve(false);
}
