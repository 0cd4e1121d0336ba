#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <json/value.h>

#include "zarn/base/Logger.h"
#include "zarn/base/Promise.h"
#include "zarn/base/TimeVal.h"
#include "zarn/net/core/ProxyInfo.h"

namespace zarn {

// One POST request to the cloud over libcurl: an ordered header table, a limit for the whole
// transfer and the process-wide proxy as it was when the object was made.
//
// Every transfer uses a fresh libcurl handle (no connection or cookie survives it) and checks
// the server's chain with VerifyHttpServerCertificateChain instead of OpenSSL's own roots;
// libcurl still compares the host name. Redirects are followed, never from https to http, and
// the "Authorization" header is not sent to another host. Proxy credentials travel apart from
// the proxy address. The client logs nothing, so neither a bearer token nor a proxy password
// can reach a log.
class HttpRequest {
 public:
  struct Response {
    int32_t status = 0;  // HTTP status of the final response; 0 when none arrived
    std::string body;    // what libcurl delivered, also before a failure
    std::map<std::string, std::string> headers;  // of the final response only
    // libcurl's result (0 success); 2 when no transfer handle could be made; -1 when the file
    // to upload cannot be opened.
    int32_t code = 0;
    std::string error;
  };

  struct Options {
    std::map<std::string, std::string> headers;  // sent in this (byte-wise) order
    TimeVal timeout;                             // for the whole transfer; zero: no limit
    ProxyInfo proxy;
  };

  // A request with no headers, the process-wide proxy and `timeout`. Logs under a child
  // "httpc" of `log`.
  static std::unique_ptr<HttpRequest> Create(const LogComponentPtr& log, const TimeVal& timeout);
  // Replaces the process-wide proxy; requests made earlier keep their copy. Any thread.
  static void SetGlobalProxy(const ProxyInfo& proxy);

  virtual ~HttpRequest();

  void SetContentType(const std::string& contentType);
  void SetBearerToken(const std::string& token);
  const Options& options() const { return options_; }

  // Copies the options, the URL and the body into a job run on a pooled thread (an idle one, or a
  // new one when none is idle), and returns at once. The promise resolves on that thread
  // (continuations attached by then run there); this object may be destroyed as soon as Post
  // returns. Throws std::system_error when no thread can be started.
  std::shared_ptr<Promise<Response>> Post(const std::string& url, const std::string& body);
  // Sets "Content-Type" to "application/json" and posts the value as indented JSON text.
  std::shared_ptr<Promise<Response>> PostJson(const std::string& url, const Json::Value& value);
  // Posts the bytes of the file and waits on this thread for the answer, up to the timeout.
  // A file that cannot be opened gives code -1 and "Could not open file: " + path; nothing is
  // sent then.
  Response UploadFile(const std::string& url, const std::string& path);

  // The response header table of raw header bytes: a line beginning "HTTP/" empties it, so
  // only the last response's headers remain; other lines with ":" give the name before the
  // first ":" as received and the value after it, trimmed.
  static std::map<std::string, std::string> ParseHeaders(const std::string& raw);
  // What the transfer gives libcurl as the proxy for `url`: type 0 asks the system first;
  // type 1 gives the empty text (no proxy, not even one named by the environment).
  // Credentials are never part of the text.
  static std::string ProxyText(const ProxyInfo& proxy);
  static ProxyInfo EffectiveProxy(const ProxyInfo& proxy, const std::string& url);

 private:
  HttpRequest(LogComponentPtr log, Options options);

  LogComponentPtr log_;
  Options options_;
};

}  // namespace zarn
