#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/Observable.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/net/RestApiClient.h"

namespace zarn {

// The share link of a signed-in host: a short link, registered with the cloud's short-link
// service, to the web application's "collab" page carrying the host's cloud (Quelm) id and a
// random authorisation code. Whoever holds the link is let in with that code, so neither the
// code nor the link text is ever logged.
//
// The owner feeds the Quelm id and the rtcv2 flag, decides when to Reset and register, and
// shows the last result until its expiry. Every call, and every delivery of an answer, happens
// on the owner's runner, which must outlive the object; destroy the object there too. An answer
// that arrives after the object is gone, or after a later Reset drew another code, is dropped.
class SharingUrl {
 public:
  enum class Status : int32_t {
    Idle = 0,         // no link
    Registering = 1,  // a registration is under way
    Registered = 2,   // the last result holds a short link
    Failed = 3,       // the last registration failed
  };

  // Logs under a child "sharingu" of `log`. Status Idle, no code, no result, zero times.
  SharingUrl(const LogComponentPtr& log, ThreadRunner* runner);
  ~SharingUrl();
  SharingUrl(const SharingUrl&) = delete;
  SharingUrl& operator=(const SharingUrl&) = delete;

  // Status Idle and a new authorisation code: 20 lower-case hexadecimal digits drawn from the
  // secure random source.
  void Reset();
  // Status Registering, and the link for the current Quelm id, code and flag is sent to the
  // short-link service. Its answer, delivered later on the runner, gives Registered (result and
  // expiry stored) for a status of 200-299, else Failed with the previous result and expiry kept.
  void RegisterShortUrl();

  // Read from any thread; changes are signalled on the owner's runner.
  Observable<Status> status{Status::Idle};

  const std::string& AuthCode() const { return authCode_; }
  const RestApiClient::ShortUrlInfoResult& LastResult() const { return lastResult_; }
  // On the monotonic clock: when the registered link stops being shown. The cloud's lifetime
  // is taken as given up to two hours; a longer one (or a negative one) is cut by an hour.
  TimeVal Expiry() const { return expiry_; }

  const std::string& QuelmId() const { return quelmId_; }
  void SetQuelmId(const std::string& quelmId) { quelmId_ = quelmId; }
  bool RtcV2() const { return rtcV2_; }
  void SetRtcV2(bool enabled) { rtcV2_ = enabled; }
  TimeVal LastAttempt() const { return lastAttempt_; }
  void SetLastAttempt(const TimeVal& time) { lastAttempt_ = time; }

 private:
  void OnResult(uint64_t generation, const RestApiClient::ShortUrlInfoResult& result);

  LogComponentPtr log_;
  ThreadRunner* const runner_;
  std::string quelmId_;
  std::string authCode_;
  bool rtcV2_ = false;
  RestApiClient::ShortUrlInfoResult lastResult_;
  TimeVal expiry_;
  TimeVal lastAttempt_;
  // Counts the codes drawn: an answer is taken only for the code it was asked with.
  uint64_t generation_ = 0;
  std::unique_ptr<RestApiClient> rest_;
  SignalConnections connections_;  // last member: dropped first, with the pending deliveries
};

}  // namespace zarn
