/*
 * Sends POST requests through a libcurl that may be absent, either on a pooled thread or on the
 * caller's own. Create copies the proxy shared under gProxyMutex, the setters fill the header map,
 * and Post or UploadFile then builds a Transfer. A Transfer needs its handle first, then Prepare,
 * then the body options, then easy_perform, and Finish last, because Finish reads what the run
 * left in the handle and the buffers. Where no handle can be made, both paths return the response
 * of NoHandle instead.
 */
#include "zarn/net/HttpRequest.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <mutex>

#include <json/writer.h>

#include "zarn/base/ThreadPool.h"
#include "zarn/net/CertificateChain.h"
#include "zarn/net/SystemProxy.h"
#include "zarn/net/core/CurlLibrary.h"

namespace zarn {
namespace {

std::mutex gProxyMutex;
ProxyInfo gProxy;  // guarded by gProxyMutex

// Only once libcurl is known to be loaded (a transfer has its handle).
const CurlLibrary& Curl() { return *CurlLibrary::Get(); }

// Create calls this before a request object exists, so the global set-up runs ahead of the first
// handle and is not raced by two threads. Without libcurl it does nothing, and the failure shows
// later as a null handle.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const CurlLibrary* curl = CurlLibrary::Get()) curl->global_init(CURL_GLOBAL_DEFAULT);
  });
}

// A new easy handle; null where libcurl is missing.
CURL* NewHandle() {
  const CurlLibrary* curl = CurlLibrary::Get();
  return curl ? curl->easy_init() : nullptr;
}

// Built on first use and then shared. It dereferences Curl(), so it may be called only where a
// handle already exists, as in Prepare.
const std::string& UserAgent() {
  static const std::string agent =
      std::string("curl/") + Curl().version_info(CURLVERSION_NOW)->version;
  return agent;
}

// Serves both the body and the header lines. libcurl takes a return value other than the byte
// count it offered as a write error and ends the transfer.
size_t AppendBytes(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// At the end of the file fread returns 0, which tells libcurl that there is no more to send.
size_t ReadFile(char* buffer, size_t size, size_t count, void* file) {
  return std::fread(buffer, size, count, static_cast<FILE*>(file));
}

// Stands in for OpenSSL's whole chain verification: 1 accepts, 0 fails the handshake. The error is
// set by hand so that the failure has a reason to report.
int VerifyServerChain(X509_STORE_CTX* context, void*) {
  if (VerifyHttpServerCertificateChain(context)) return 1;
  X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

// libcurl calls this when it has made the SSL context and before the handshake. A result other
// than CURLE_OK would end the transfer.
CURLcode InstallChainCheck(CURL*, void* sslContext, void*) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), VerifyServerChain, nullptr);
  return CURLE_OK;
}

bool IsHttps(const std::string& url) {
  return url.size() >= 8 && Curl().strnequal(url.c_str(), "https://", 8);
}

// Everything one transfer owns; freed when it ends.
struct Transfer {
  // Set by the caller before Prepare. The handle keeps pointers to errorBuffer, body and
  // rawHeaders, so a Transfer must stay where it is until the run is over.
  CURL* handle = nullptr;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string body;
  std::string rawHeaders;
  ProxyInfo proxy;

  ~Transfer() {
    // This also keeps Curl() from being called where the library is missing.
    if (!handle) return;  // nothing was set up
    Curl().slist_free_all(headerList);
    Curl().easy_cleanup(handle);
  }

  // The common set-up, in the order libcurl gets it, and the collection of body and headers.
  void Prepare(const HttpRequest::Options& options, const std::string& url) {
    // A system proxy is looked up here, for this URL and on the thread that runs the transfer, not
    // when the request was created.
    proxy = HttpRequest::EffectiveProxy(options.proxy, url);
    for (const auto& [name, value] : options.headers) {
      // "Name;" is libcurl's notation for a header with an empty value; "Name:" with nothing after
      // it would remove the header instead.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headerList = Curl().slist_append(headerList, line.c_str());
    }
    // 30 s and 0 us give 30000; 0 s and 300000 us give 300.
    const long timeoutMs =
        static_cast<long>(options.timeout.seconds * 1000 + options.timeout.microseconds / 1000);
    Curl().easy_setopt(handle, CURLOPT_USERAGENT, UserAgent().c_str());
    Curl().easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    Curl().easy_setopt(handle, CURLOPT_MAXREDIRS, 50L);
    Curl().easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    Curl().easy_setopt(handle, CURLOPT_COOKIEFILE, "");
    // Transfers run on several threads, so libcurl must not use signals for its time-outs.
    Curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // This is the lowest version accepted; later TLS versions can still be negotiated.
    Curl().easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    Curl().easy_setopt(handle, CURLOPT_SSL_OPTIONS,
                       static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    Curl().easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    Curl().easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    Curl().easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, InstallChainCheck);
    Curl().easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    Curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);
    // libcurl copies string options, so the temporary text may end with this statement.
    Curl().easy_setopt(handle, CURLOPT_PROXY, HttpRequest::ProxyText(proxy).c_str());
    // Both parts must be present. Passed on their own, they are not parsed as part of a URL, so a
    // password may contain "@", ":" or "/".
    if (!proxy.userName.empty() && !proxy.password.empty()) {
      Curl().easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxy.userName.c_str());
      Curl().easy_setopt(handle, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
    // A redirect may not leave TLS.
    Curl().easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(url) ? "https" : "http,https");
    Curl().easy_setopt(handle, CURLOPT_URL, url.c_str());
    Curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendBytes);
    Curl().easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    Curl().easy_setopt(handle, CURLOPT_HEADERFUNCTION, AppendBytes);
    Curl().easy_setopt(handle, CURLOPT_HEADERDATA, &rawHeaders);
  }

  // Call once, after easy_perform: it moves the body out of the Transfer.
  void Finish(CURLcode result, HttpRequest::Response& response) {
    response.code = static_cast<int32_t>(result);
    // libcurl writes a long through this pointer, so the narrower field of the response cannot be
    // passed directly.
    long status = 0;
    Curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int32_t>(status);
    response.body = std::move(body);
    response.headers = HttpRequest::ParseHeaders(rawHeaders);
    response.error = errorBuffer;
  }
};

HttpRequest::Response NoHandle() {
  HttpRequest::Response response;
  response.code = CURLE_FAILED_INIT;
  const CurlLibrary* curl = CurlLibrary::Get();
  // libcurl's own text for the code, also where the library is missing.
  response.error = curl ? curl->easy_strerror(CURLE_FAILED_INIT) : "Failed initialization";
  return response;
}

HttpRequest::Response RunPost(const HttpRequest::Options& options, const std::string& url,
                              const std::string& body) {
  Transfer transfer;
  transfer.handle = NewHandle();
  if (!transfer.handle) return NoHandle();
  transfer.Prepare(options, url);
  if (!body.empty()) {
    // The size has to come before the copy, or libcurl would measure the body up to its first zero
    // byte.
    Curl().easy_setopt(transfer.handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    Curl().easy_setopt(transfer.handle, CURLOPT_COPYPOSTFIELDS, body.data());
  }
  Curl().easy_setopt(transfer.handle, CURLOPT_NOBODY, 0L);
  // With an empty body no post fields are set, and this line alone makes the method POST.
  Curl().easy_setopt(transfer.handle, CURLOPT_CUSTOMREQUEST, "POST");
  HttpRequest::Response response;
  transfer.Finish(Curl().easy_perform(transfer.handle), response);
  return response;
}

}  // namespace

std::unique_ptr<HttpRequest> HttpRequest::Create(const LogComponentPtr& log,
                                                 const TimeVal& timeout) {
  InitCurlOnce();
  Options options;
  options.timeout = timeout;
  {
    std::lock_guard lock(gProxyMutex);
    options.proxy = gProxy;
  }
  // The constructor is private, which rules out make_unique. A null log is allowed and gives a
  // request without a log component.
  return std::unique_ptr<HttpRequest>(
      new HttpRequest(log ? log->CreateSubComponent("httpc") : nullptr, std::move(options)));
}

void HttpRequest::SetGlobalProxy(const ProxyInfo& proxy) {
  std::lock_guard lock(gProxyMutex);
  gProxy = proxy;
}

HttpRequest::HttpRequest(LogComponentPtr log, Options options)
    : log_(std::move(log)), options_(std::move(options)) {}

HttpRequest::~HttpRequest() = default;

void HttpRequest::SetContentType(const std::string& contentType) {
  options_.headers["Content-Type"] = contentType;
}

void HttpRequest::SetBearerToken(const std::string& token) {
  options_.headers["Authorization"] = "Bearer " + token;
}

std::shared_ptr<Promise<HttpRequest::Response>> HttpRequest::Post(const std::string& url,
                                                                  const std::string& body) {
  auto promise = std::make_shared<Promise<Response>>();
  // A pooled thread, idle or new: a POST never waits behind another, so each keeps its own
  // time-out, and a burst of them does not start a thread each.
  ThreadPool::Get(ThreadPriority::Normal)->RunAsync([options = options_, url, body, promise] {
    promise->Resolve(RunPost(options, url, body));
  });
  return promise;
}

std::shared_ptr<Promise<HttpRequest::Response>> HttpRequest::PostJson(const std::string& url,
                                                                      const Json::Value& value) {
  // The header stays in options_, so later posts from this object carry it too.
  SetContentType("application/json");
  Json::StyledWriter writer;
  return Post(url, writer.write(value));
}

HttpRequest::Response HttpRequest::UploadFile(const std::string& url, const std::string& path) {
  Response response;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    response.code = -1;
    response.error = "Could not open file: " + path;
    return response;
  }
  // The size as 64 bits: archives of 2 GiB and more upload whole.
  curl_off_t size = -1;
  // A failed seek or ftello leaves size negative, which the next check catches.
  if (fseeko(file, 0, SEEK_END) == 0) size = ftello(file);
  // Back to the start, because ReadFile reads from the current position.
  if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    response.code = -1;
    response.error = "Could not open file: " + path;
    return response;
  }
  Transfer transfer;
  transfer.handle = NewHandle();
  if (!transfer.handle) {
    std::fclose(file);
    return NoHandle();
  }
  const Options options = options_;
  transfer.Prepare(options, url);
  Curl().easy_setopt(transfer.handle, CURLOPT_POST, 1L);
  Curl().easy_setopt(transfer.handle, CURLOPT_READFUNCTION, ReadFile);
  Curl().easy_setopt(transfer.handle, CURLOPT_READDATA, file);
  // Gives the request its Content-Length; Prepare knows nothing of the body.
  Curl().easy_setopt(transfer.handle, CURLOPT_POSTFIELDSIZE_LARGE, size);
  const CURLcode result = Curl().easy_perform(transfer.handle);
  // Only now, since ReadFile uses the file throughout easy_perform.
  std::fclose(file);
  transfer.Finish(result, response);
  return response;
}

std::map<std::string, std::string> HttpRequest::ParseHeaders(const std::string& raw) {
  std::map<std::string, std::string> headers;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    const std::string line = raw.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, 5, "HTTP/") == 0) {
      headers.clear();
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // For "X-Word:   word " and a carriage return the colon is at 6, first is 10 and last is 13,
    // so 4 characters are kept.
    const size_t first = line.find_first_not_of(" \t", colon + 1);
    const size_t last = line.find_last_not_of("\t\n\r ");
    // In "B:", a tab and a carriage return, first stops at the return (3) and last at the colon
    // (1), so the value is empty. A repeated name overwrites the earlier value.
    headers[line.substr(0, colon)] = first == std::string::npos || last < first
                                         ? std::string()
                                         : line.substr(first, last - first + 1);
  }
  return headers;
}

ProxyInfo HttpRequest::EffectiveProxy(const ProxyInfo& proxy, const std::string& url) {
  if (proxy.type == ProxyInfo::DetectSystem) {
    // If nothing is detected, the setting is returned as it is, and ProxyText then yields its
    // address.
    if (std::optional<ProxyInfo> detected = DetectSystemProxy(url)) return *detected;
  }
  return proxy;
}

std::string HttpRequest::ProxyText(const ProxyInfo& proxy) {
  switch (proxy.type) {
    case ProxyInfo::None:
      return {};
    case ProxyInfo::Https:
      // The proxy itself is spoken to in plain HTTP; libcurl tunnels https URLs through it with
      // CONNECT.
      return "http://" + proxy.address;
    case ProxyInfo::Socks5:
      // With this scheme libcurl resolves the host name itself and hands the proxy an address.
      return "socks5://" + proxy.address;
    default:
      return proxy.address;
  }
}

}  // namespace zarn
