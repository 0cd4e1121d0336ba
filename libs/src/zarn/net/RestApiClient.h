#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "zarn/base/Logger.h"
#include "zarn/base/Promise.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/net/HttpRequest.h"
#include "zarn/net/core/ConnectTokens.h"

namespace zarn {

namespace connect {
class ConnectClientMesg;
}

// The host's client of the cloud REST API. Every call posts to the REST base URL of the cloud
// environment in force at the moment of the call. The client judges no answer: transport
// failures and HTTP error statuses come back inside the result for the caller to decide on.
//
// The asynchronous calls resolve their promise on the request's own thread, and only while the
// client still exists: a client destroyed before the answer leaves the promise unresolved for
// ever, so a caller that needs the answer keeps the client alive for the whole exchange.
// Calls may come from any thread and overlap freely.
class RestApiClient {
 public:
  // The response and its body parsed as JSON (null, or what was read before a parse error, for
  // a body that is not JSON).
  struct Result : HttpRequest::Response {
    Result() = default;
    explicit Result(const HttpRequest::Response& response);

    // "Code: {}, Error: {}, HttpStatus: {}, Resp: {}", the body replaced by "<empty>" when
    // empty. Never holds a request header, so no token reaches a log through it.
    std::string ToString() const;

    Json::Value json;
  };

  // The cloud's answer to a short-link registration; a missing key reads as empty text or 0.
  struct ShortUrlInfoResult : Result {
    ShortUrlInfoResult() = default;
    explicit ShortUrlInfoResult(const HttpRequest::Response& response);

    // The short link as shown to people: the path's characters in groups of three joined by
    // "-", with or without the scheme and its "://". A link without a path comes back as it is.
    std::string GetDisplayUrl(bool keepScheme) const;

    std::string id;
    std::string shorturl;
    std::string url;
    int32_t expiresinsec = 0;
  };

  // The cloud's answer to an event report: the texts of its "ack" array, in order; empty when
  // "ack" is missing or not an array.
  struct DeviceEventReportResult : Result {
    DeviceEventReportResult() = default;
    explicit DeviceEventReportResult(const HttpRequest::Response& response);

    std::vector<std::string> acks;
  };

  static constexpr int32_t kRequestTimeoutSeconds = 180;
  static constexpr int32_t kUploadTimeoutSeconds = 300;

  // Logs under a child "restapi" of `log`.
  explicit RestApiClient(const LogComponentPtr& log);
  ~RestApiClient();
  RestApiClient(const RestApiClient&) = delete;
  RestApiClient& operator=(const RestApiClient&) = delete;

  // Redeems an invitation code for the device that `token` identifies.
  std::shared_ptr<Promise<Result>> InviteRedeem(const std::string& code, const std::string& state,
                                                const std::string& deviceName,
                                                const ConnectToken& token);
  // Registers `url` with the short-link service; sent without credentials.
  std::shared_ptr<Promise<ShortUrlInfoResult>> CreateShortUrl(const std::string& url);
  // Reports the events of `message`. No promise, and nothing sent, when the message cannot be
  // encoded within 2 MiB ("Could not convert" logged).
  std::shared_ptr<Promise<DeviceEventReportResult>> AddDeviceEvents(
      const ConnectToken& token, const connect::ConnectClientMesg& message);
  // Uploads the archive at `path` and waits for the answer on this thread (up to 300 s). An
  // archive that cannot be opened gives code -1 and nothing is sent.
  Result UploadDiagnostics(const ConnectToken& token, const std::string& uploadId,
                           const std::string& path);

 private:
  // `bearer`: the token for the "Authorization" header; null sends none.
  template <typename R>
  std::shared_ptr<Promise<R>> PostJson(const std::string& url, const std::string* bearer,
                                       const Json::Value& body);

  LogComponentPtr log_;
  SignalConnections connections_;
};

}  // namespace zarn
