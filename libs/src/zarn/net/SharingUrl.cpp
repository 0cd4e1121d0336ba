/*
 * Draws an authorisation code, sends the link built from it to the short-link service, and turns
 * the answer into a status, a stored result and an expiry. Reset raises a generation counter,
 * RegisterShortUrl captures its value with the request, and OnResult compares the two, so an
 * answer that outlived its code changes nothing. Call Reset before the first RegisterShortUrl,
 * because the code is empty until then.
 */
#include "zarn/net/SharingUrl.h"

#include <cassert>

#include <fmt/format.h>

#include "zarn/base/RandomBytes.h"
#include "zarn/base/StringUtils.h"
#include "zarn/net/core/Url.h"

namespace zarn {
namespace {

constexpr size_t kAuthCodeBytes = 10;
constexpr int64_t kLongestLifetimeTakenAsGiven = 7200;
constexpr int64_t kLongLifetimeCut = 3600;

// The expiry of a link that lives `seconds` from `now`, never before the clock's epoch.
TimeVal ExpiryFrom(const TimeVal& now, int64_t seconds) {
  // 7200 stays 7200, 7201 becomes 3601 and -5 becomes -3605. The sum is signed so that a due time
  // before zero can be seen and clamped below.
  if (seconds > kLongestLifetimeTakenAsGiven || seconds < 0) seconds -= kLongLifetimeCut;
  const int64_t due = static_cast<int64_t>(now.TotalMicroseconds()) + seconds * 1000000;
  return TimeVal::FromMicroseconds(due > 0 ? static_cast<uint64_t>(due) : 0);
}

}  // namespace

SharingUrl::SharingUrl(const LogComponentPtr& log, ThreadRunner* runner)
    : log_(log->CreateChild("sharingu")),
      runner_(runner),
      rest_(std::make_unique<RestApiClient>(log_)),
      connections_(runner, "surl") {}

SharingUrl::~SharingUrl() { assert(runner_->IsCurrent()); }

void SharingUrl::Reset() {
  assert(runner_->IsCurrent());
  status.Set(Status::Idle);
  authCode_ = ToHex(RandomBytes(kAuthCodeBytes));
  ++generation_;
}

void SharingUrl::RegisterShortUrl() {
  assert(runner_->IsCurrent());
  status.Set(Status::Registering);
  const std::string link = fmt::format("collab#quelmid={}&authcode={}&rtcv2={}",
                                       UrlEncode(quelmId_), UrlEncode(authCode_), rtcV2_ ? 1 : 0);
  const uint64_t generation = generation_;
  rest_->CreateShortUrl(link)->Then(
      connections_,
      SignalConnections::AsyncWithLifetimeCheck(
          connections_, [this, generation](const RestApiClient::ShortUrlInfoResult& result) {
            OnResult(generation, result);
          }));
}

void SharingUrl::OnResult(uint64_t generation, const RestApiClient::ShortUrlInfoResult& result) {
  if (generation != generation_) {
    // Registered for a code that Reset has replaced since: showing it would hand out a link
    // that no longer lets anyone in.
    log_->Log(Logger::Info, "Ignoring the answer to an earlier short url registration");
    return;
  }
  if (result.status < 200 || result.status > 299) {
    status.Set(Status::Failed);
    log_->Log(Logger::Error, "Could not register short url: {}", result.ToString());
    return;
  }
  // Result and expiry are stored before the status changes, so a handler of the Registered signal
  // already reads the new values.
  lastResult_ = result;
  expiry_ = ExpiryFrom(TimeVal::Now(), result.expiresinsec);
  status.Set(Status::Registered);
}

}  // namespace zarn
