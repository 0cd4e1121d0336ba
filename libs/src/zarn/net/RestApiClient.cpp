/*
 * Sends JSON requests to a REST service and turns the answers into typed results. The asynchronous
 * calls build a body and go through PostJson, which returns a promise that is resolved when the
 * HTTP response arrives; UploadDiagnostics returns its result directly. Each result type copies
 * the response, parses its body and picks out its fields, leaving defaults where the body lacks
 * them. Callers therefore have to look at the code and status to tell an empty answer from a
 * failed one.
 */
#include "zarn/net/RestApiClient.h"

#include <fmt/format.h>
#include <json/reader.h>
#include <json/writer.h>

#include "zarn/base/Base64.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"
#include "zarn/net/core/Url.h"
#include "zarn/protocol/messages/cloud_client.pb.h"

namespace zarn {
namespace {

// The largest encoded event message a report carries.
constexpr uint64_t kMaxEventBytes = 0x200000;

std::string RestBase() { return CloudEnvironmentConfig::Instance().Get().restBaseUrl; }

// Parse errors are ignored: the value keeps whatever was read before the error.
Json::Value ParseBody(const std::string& body) {
  Json::Value json;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The reader throws on a body nested deeper than its stack limit: an answer like that is not
  // JSON we can use, and must not end the process.
  try {
    reader->parse(body.data(), body.data() + body.size(), &json, &errors);
  } catch (const Json::Exception&) {
    return Json::Value();
  }
  return json;
}

// Never throws on an unexpected shape: a body that is not an object, a missing key, or an array or
// object value gives an empty string. Numbers and booleans are returned as their text.
std::string TextOf(const Json::Value& json, const char* key) {
  if (!json.isObject()) return {};
  const Json::Value& value = json[key];
  return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

int32_t IntOf(const Json::Value& json, const char* key) {
  if (!json.isObject()) return 0;
  // The convertibility test also covers the range, so a number too large for an int gives 0
  // instead of an exception. A numeric string such as "60" is not convertible and gives 0 as well.
  const Json::Value& value = json[key];
  return value.isConvertibleTo(Json::intValue) ? value.asInt() : 0;
}

}  // namespace

RestApiClient::Result::Result(const HttpRequest::Response& response)
    : HttpRequest::Response(response), json(ParseBody(response.body)) {}

std::string RestApiClient::Result::ToString() const {
  return fmt::format("Code: {}, Error: {}, HttpStatus: {}, Resp: {}", code, error, status,
                     body.empty() ? std::string("<empty>") : body);
}

// The base constructor has already parsed the body, so the fields can be read from json here.
RestApiClient::ShortUrlInfoResult::ShortUrlInfoResult(const HttpRequest::Response& response)
    : Result(response),
      id(TextOf(json, "id")),
      shorturl(TextOf(json, "shorturl")),
      url(TextOf(json, "url")),
      expiresinsec(IntOf(json, "expiresinsec")) {}

std::string RestApiClient::ShortUrlInfoResult::GetDisplayUrl(bool keepScheme) const {
  Url link(shorturl);
  // libcurl reports a bare host's path as "/": nothing to group either way.
  if (link.path.empty() || link.path == "/") return shorturl;
  // Splits the path into groups of three for reading, without its leading slash: "/abcdefgh"
  // becomes "abc-def-gh". The second condition below prevents a trailing dash, so six letters give
  // "abc-def".
  const std::string letters = link.path.substr(link.path[0] == '/' ? 1 : 0);
  std::string grouped;
  for (size_t i = 0; i < letters.size(); ++i) {
    grouped += letters[i];
    if (i % 3 == 2 && i + 1 < letters.size()) grouped += '-';
  }
  link.path = grouped;
  std::string text = link.ToString(false);
  if (keepScheme || link.scheme.empty()) return text;
  const std::string prefix = link.scheme + "://";
  // Removes each occurrence of the scheme prefix. The search resumes at the same position because
  // the erase moves the following text there.
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    text.erase(at, prefix.size());
  }
  return text;
}

RestApiClient::DeviceEventReportResult::DeviceEventReportResult(
    const HttpRequest::Response& response)
    : Result(response) {
  // A body without an "ack" array is not treated as an error; acks just stays empty.
  if (!json.isObject()) return;
  const Json::Value& ack = json["ack"];
  if (!ack.isArray()) return;
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  for (const Json::Value& element : ack) {
    // Plain values are stored as their text, while nested objects and arrays are kept as JSON on
    // one line, thanks to the empty indentation.
    acks.push_back(element.isConvertibleTo(Json::stringValue)
                       ? element.asString()
                       : Json::writeString(compact, element));
  }
}

RestApiClient::RestApiClient(const LogComponentPtr& log)
    : log_(log->CreateChild("restapi")), connections_(nullptr, "restapi") {}

RestApiClient::~RestApiClient() = default;

// R must be constructible from a response. A null `bearer` sends the request without a token;
// otherwise the string is read during this call only. If the client is destroyed before the answer
// comes, the returned promise stays unresolved, so callers must not wait on it without a limit.
template <typename R>
std::shared_ptr<Promise<R>> RestApiClient::PostJson(const std::string& url,
                                                    const std::string* bearer,
                                                    const Json::Value& body) {
  auto request = HttpRequest::Create(log_, TimeVal::FromSeconds(kRequestTimeoutSeconds));
  if (bearer) request->SetBearerToken(*bearer);
  auto result = std::make_shared<Promise<R>>();
  // Holds only the result promise: the client may be gone by the time the answer comes, and
  // then its connections no longer let the continuation through.
  request->PostJson(url, body)->Then(connections_, [result](const HttpRequest::Response& response) {
    result->Resolve(R(response));
  });
  return result;
}

std::shared_ptr<Promise<RestApiClient::Result>> RestApiClient::InviteRedeem(
    const std::string& code, const std::string& state, const std::string& deviceName,
    const ConnectToken& token) {
  Json::Value body(Json::objectValue);
  body["quelmId"] = token.GetSubject();
  body["state"] = state;
  body["deviceName"] = deviceName;
  return PostJson<Result>(RestBase() + "/v1/invite/redeem/" + UrlEncode(code), &token.token, body);
}

std::shared_ptr<Promise<RestApiClient::ShortUrlInfoResult>> RestApiClient::CreateShortUrl(
    const std::string& url) {
  Json::Value body(Json::objectValue);
  body["url"] = url;
  // Creating a short link needs no token, hence the null bearer.
  return PostJson<ShortUrlInfoResult>(RestBase() + "/v1/shorturl", nullptr, body);
}

std::shared_ptr<Promise<RestApiClient::DeviceEventReportResult>> RestApiClient::AddDeviceEvents(
    const ConnectToken& token, const connect::ConnectClientMesg& message) {
  // The limit of 0x200000 is 2,097,152 bytes and applies before Base64, which turns every 3 bytes
  // into 4 characters; the request body can thus reach about 2.8 million characters.
  GrowableMemoryStream stream(kMaxEventBytes);
  if (!WriteDelimitedMessage(stream, message)) {
    log_->Log(Logger::Error, "Could not convert");
    // Failure to encode gives a null pointer, not a promise with an error, so callers must test it
    // before calling Then.
    return nullptr;
  }
  Json::Value body(Json::objectValue);
  body["connectevent"] = Base64Encode(stream.Data(), stream.Length());
  return PostJson<DeviceEventReportResult>(RestBase() + "/v1/connect/events", &token.token, body);
}

RestApiClient::Result RestApiClient::UploadDiagnostics(const ConnectToken& token,
                                                       const std::string& uploadId,
                                                       const std::string& path) {
  // Uses its own time limit, separate from that of the JSON calls. The response comes back from
  // UploadFile itself, so neither a promise nor connections_ is involved.
  auto request = HttpRequest::Create(log_, TimeVal::FromSeconds(kUploadTimeoutSeconds));
  request->SetBearerToken(token.token);
  request->SetContentType("application/octet-stream");
  return Result(request->UploadFile(
      RestBase() + "/v1/connect/diagnostics/upload/" + UrlEncode(uploadId), path));
}

}  // namespace zarn
