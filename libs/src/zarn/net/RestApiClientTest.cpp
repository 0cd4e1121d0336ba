/*
 * Runs RestApiClient against a simulated cloud server and checks both sides of each exchange: the
 * request the server recorded and the result the caller received. The fixture redirects the
 * process-wide cloud endpoints to its own server and puts the earlier ones back afterwards, so its
 * tests depend on that setup and teardown. The tests at the end need no server: they build result
 * records straight from hand-made responses and check how bodies are parsed and how links are
 * displayed.
 */
#include "zarn/net/RestApiClient.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/CloudServer.h"
#include "zarn/net/core/testing/StandInCloud.h"
#include "zarn/base/Base64.h"
#include "zarn/base/Event.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"
#include "zarn/protocol/messages/cloud_client.pb.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const TimeVal kWait = TimeVal::FromSeconds(20);
const std::chrono::milliseconds kServerWait(20000);

// Blocks the test until the promise resolves, then reads the value from the promise itself; the
// callback only signals. The event is shared with the callback, so one that fires after a timeout
// still finds it alive. A timeout records a failure without ending the test and, with no value
// present, yields a default R, which the caller's own checks then see.
template <typename R>
R Await(const std::shared_ptr<Promise<R>>& promise) {
  SignalConnections connections;
  auto done = std::make_shared<Event>();
  promise->Then(connections, [done](const R&) { done->Set(); });
  EXPECT_TRUE(done->Wait(kWait, false));
  return promise->Value().value_or(R{});
}

std::string Header(const cloud::sim::RestRequest& request, const std::string& name) {
  const auto it = request.headers.find(name);
  return it == request.headers.end() ? std::string("<none>") : it->second;
}

// Sets the HTTP side only; code and error keep their defaults, as in an exchange that had no
// transport failure.
HttpRequest::Response Answer(int status, std::string body) {
  HttpRequest::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// `holdGate` names a gate of the server's Faults(); a test has to hold and release it under the
// same name.
cloud::sim::RestScript Script(int status, std::string body, std::string holdGate = {},
                              int times = -1) {
  cloud::sim::RestScript script;
  script.status = status;
  script.body = std::move(body);
  script.holdGate = std::move(holdGate);
  script.times = times;
  return script;
}

class RestApiClientTest : public ::testing::Test {
 protected:
  // The order matters: the endpoints exist only once the server has started, and the token is
  // issued for a device that must be enrolled first. client_ is already constructed when this body
  // runs, which does no harm because the client looks up the base URL at each call.
  RestApiClientTest() {
    HttpRequest::SetGlobalProxy(ProxyInfo{});
    const cloud::sim::Endpoints ep = server_.Start();
    saved_ = test::UseStandInCloud(ep);
    device_ = server_.EnrolDevice();
    token_ = ConnectToken("", server_.DeviceToken(device_), "", "", "", "", TimeVal());
  }
  // This body runs before the members are destroyed, so client_ still exists while the endpoints
  // are restored and the server stops.
  ~RestApiClientTest() override {
    CloudEnvironmentConfig::Instance().SetEndpointsForTesting(saved_);
    server_.Stop();
  }

  // Expects exactly one request so far, so a test calls it before starting a second exchange. The
  // check does not abort: with no requests it returns an empty record instead of indexing an empty
  // list, and with several it returns the first.
  cloud::sim::RestRequest OnlyRequest() {
    const auto requests = server_.Rest().Requests();
    EXPECT_EQ(requests.size(), 1u) << server_.Transcript();
    return requests.empty() ? cloud::sim::RestRequest{} : requests[0];
  }

  cloud::sim::CloudServer server_{cloud::sim::CloudOptions{}};
  CloudEnvironmentConfig::Endpoints saved_;
  cloud::sim::DeviceId device_;
  ConnectToken token_;
  // Held by pointer so that a test can destroy the client in the middle of an exchange.
  std::unique_ptr<RestApiClient> client_ =
      std::make_unique<RestApiClient>(Logger::Instance()->CreateComponent("test", {}));
};

// The code "a/b c" holds a slash and a space on purpose. Encoded as "a%2Fb+c" it stays a single
// path segment; a raw slash would split it in two.
TEST_F(RestApiClientTest, InviteRedeemEncodesTheCodeAndSendsTheDeviceIdentity) {
  server_.CreateInvite("a/b c", "user@zarn.test");
  test::ScopedLogCapture capture;
  const auto result = Await(client_->InviteRedeem("a/b c", "st4te", "Desk One", token_));
  EXPECT_EQ(result.status, 200) << result.ToString();
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(result.json.isObject());

  const auto request = OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/invite/redeem/a%2Fb+c");
  EXPECT_EQ(Header(request, "Authorization"), "Bearer " + token_.token);
  EXPECT_EQ(Header(request, "Content-Type"), "application/json");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["quelmId"], device_);
  EXPECT_EQ(body["quelmId"], token_.GetSubject());
  EXPECT_EQ(body["state"], "st4te");
  EXPECT_EQ(body["deviceName"], "Desk One");
  EXPECT_THAT(server_.Violations(), IsEmpty());
  // The capture was opened before the call, so the lines logged during the exchange are among
  // those searched for the token, the code and the state.
  for (const auto& line : capture->Lines()) {
    for (const std::string& secret : {token_.token, std::string("a/b c"), std::string("st4te")}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
}

// The link carries "#", "&" and "=", which must arrive unchanged inside the JSON body.
TEST_F(RestApiClientTest, ShortUrlGoesWithoutCredentialsAndShowsInGroupsOfThree) {
  const std::string link =
      server_.GetEndpoints().webUrl + "/collab#quelmid=" + device_ + "&authcode=abc&rtcv2=1";
  const auto result = Await(client_->CreateShortUrl(link));
  ASSERT_EQ(result.status, 200) << result.ToString();
  const auto request = OnlyRequest();
  EXPECT_EQ(request.path, "/v1/shorturl");
  EXPECT_EQ(Header(request, "Authorization"), "<none>");
  EXPECT_EQ(Header(request, "Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(request.body)["url"], link);

  EXPECT_EQ(result.url, link);
  EXPECT_EQ(result.expiresinsec, 7200);
  // Fatal, because the substr calls below rely on the length: substr(6) throws on an id shorter
  // than six characters. An id "abcdefghi" becomes "abc-def-ghi".
  ASSERT_EQ(result.id.size(), 9u);
  EXPECT_EQ(result.shorturl, server_.GetEndpoints().webUrl + "/" + result.id);
  const std::string grouped =
      result.id.substr(0, 3) + "-" + result.id.substr(3, 3) + "-" + result.id.substr(6);
  const std::string hostPort = server_.GetEndpoints().webUrl.substr(std::string("http://").size());
  EXPECT_EQ(result.GetDisplayUrl(false), hostPort + "/" + grouped);
  EXPECT_EQ(result.GetDisplayUrl(true), "http://" + hostPort + "/" + grouped);
  EXPECT_THAT(server_.Violations(), IsEmpty());
}

// A 401 is an answer, not a transport failure, so only the status changes while code stays 0. The
// empty body gives null JSON, from which the record's fields read as empty text and 0.
TEST_F(RestApiClientTest, ErrorStatusWithEmptyBodyIsPassedOn) {
  server_.Rest().Script("/v1/shorturl", Script(401, ""));
  const auto result = Await(client_->CreateShortUrl("x"));
  EXPECT_EQ(result.status, 401);
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(result.json.isNull());
  EXPECT_EQ(result.ToString(), "Code: 0, Error: , HttpStatus: 401, Resp: <empty>");
  EXPECT_EQ(result.shorturl, "");
  EXPECT_EQ(result.expiresinsec, 0);
}

TEST_F(RestApiClientTest, EventsAreSentDelimitedInBase64AndAcksReadInOrder) {
  connect::ConnectClientMesg message;
  for (const char* id : {"e1", "e2"}) {
    auto* event = message.add_events();
    event->mutable_header()->set_event_id(id);
    event->mutable_header()->set_time_ms(1700000000000);
  }
  const auto result = Await(client_->AddDeviceEvents(token_, message));
  EXPECT_EQ(result.status, 200) << result.ToString();
  EXPECT_THAT(result.acks, ElementsAre("e1", "e2"));

  const auto request = OnlyRequest();
  EXPECT_EQ(request.path, "/v1/connect/events");
  EXPECT_EQ(Header(request, "Authorization"), "Bearer " + token_.token);
  const std::string encoded = message.SerializeAsString();
  // The delimited form puts the message length in front as a varint. Below 128 that is a single
  // byte equal to the length, so a 40-byte message would start with 0x28; the assertion that
  // follows guards this shortcut.
  const std::string framed = std::string(1, static_cast<char>(encoded.size())) + encoded;
  ASSERT_LT(encoded.size(), 128u);
  EXPECT_EQ(nlohmann::json::parse(request.body)["connectevent"], Base64Encode(framed));
  ASSERT_EQ(server_.Rest().Events().size(), 2u);
  EXPECT_THAT(server_.Violations(), IsEmpty());

  // From here the server sends "ack" as an object instead of an array, which must read as no acks.
  // This second exchange comes last because OnlyRequest() above accepts just one request.
  server_.Rest().SetAckPolicy(cloud::sim::AckPolicy::AsObject);
  EXPECT_THAT(Await(client_->AddDeviceEvents(token_, message)).acks, IsEmpty());
}

// The host name alone takes 0x200000 bytes, exactly 2 MiB, so the field tags and lengths around it
// push the message over the limit. The refusal shows at once as a null promise, with nothing to
// wait for.
TEST_F(RestApiClientTest, EventsTooLargeToEncodeGiveNoPromiseAndSendNothing) {
  test::ScopedLogCapture capture;
  connect::ConnectClientMesg message;
  message.add_events()->mutable_header()->set_host_name(std::string(0x200000, 'h'));
  EXPECT_EQ(client_->AddDeviceEvents(token_, message), nullptr);
  EXPECT_TRUE(capture->Contains("Could not convert", "restapi"));
  EXPECT_THAT(server_.Rest().Requests(), IsEmpty());
}

TEST_F(RestApiClientTest, UploadSendsTheFileSynchronously) {
  test::ScopedTempDir dir;
  const std::string path = dir.Join("diag.zip");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the upload opens it. The space after \x04 also ends the hex escape; without it the "a"
  // of "archive" would be read as another hex digit.
  std::ofstream(path, std::ios::binary) << "PK\x03\x04 archive";
  const auto result = client_->UploadDiagnostics(token_, "n 1/2", path);
  EXPECT_EQ(result.status, 200) << result.ToString();
  const auto request = OnlyRequest();
  EXPECT_EQ(request.path, "/v1/connect/diagnostics/upload/n+1%2F2");
  EXPECT_EQ(Header(request, "Authorization"), "Bearer " + token_.token);
  EXPECT_EQ(Header(request, "Content-Type"), "application/octet-stream");
  EXPECT_THAT(server_.Rest().Uploads(), ElementsAre("PK\x03\x04 archive"));

  // The missing file is reported in the result, and the request count staying at 1 shows that the
  // server was not contacted again.
  const auto missing = client_->UploadDiagnostics(token_, "n", path + ".gone");
  EXPECT_EQ(missing.code, -1);
  EXPECT_EQ(missing.error, "Could not open file: " + path + ".gone");
  EXPECT_EQ(server_.Rest().Requests().size(), 1u);
  EXPECT_THAT(server_.Violations(), IsEmpty());
}

TEST_F(RestApiClientTest, ADestroyedClientNeverResolvesItsPromise) {
  // The gate is closed before the call is made, so the answer cannot arrive before the client is
  // destroyed. Only then is it released, which makes the answer come too late for the client.
  server_.Faults().Hold("answer");
  server_.Rest().Script("/v1/shorturl", Script(200, "{}", "answer", 1));
  const auto promise = client_->CreateShortUrl("x");
  client_.reset();
  server_.Faults().Release("answer");
  ASSERT_TRUE(server_.Rest().WaitForRequest("/v1/shorturl", 1, kServerWait));
  // A later exchange completes after the held one was answered.
  RestApiClient other(Logger::Instance()->CreateComponent("test", {}));
  server_.Rest().Script("/v1/shorturl", Script(200, "{}", {}, 1));
  Await(other.CreateShortUrl("y"));
  EXPECT_FALSE(promise->IsResolved());
}

TEST(RestApiClientResultTest, ResultRecordsReadTheirKeys) {
  RestApiClient::ShortUrlInfoResult noExpiry(
      Answer(200, R"({"id":"abc","shorturl":"https://s.test/abcdefghi","url":"u"})"));
  EXPECT_EQ(noExpiry.id, "abc");
  EXPECT_EQ(noExpiry.url, "u");
  EXPECT_EQ(noExpiry.expiresinsec, 0);
  // The body "[1]" is valid JSON but not an object, so looking up a key in it has to give the
  // default instead of throwing.
  EXPECT_EQ(RestApiClient::ShortUrlInfoResult(Answer(200, "[1]")).id, "");
  EXPECT_EQ(RestApiClient::Result(Answer(500, "no json")).ToString(),
            "Code: 0, Error: , HttpStatus: 500, Resp: no json");

  struct AckCase {
    const char* body;
    std::vector<std::string> acks;
  };
  // The acks keep the order of the array, not a sorted one: "b" stays before "a". Elements that
  // are not strings are turned into their JSON text, so 7 reads as "7" and an object as its
  // compact form.
  const std::vector<AckCase> cases = {
      {R"({"ack":["b","a"]})", {"b", "a"}},
      {R"({"ack":{"a":true}})", {}},
      {R"({"other":1})", {}},
      {R"({"ack":[7,true,{"id":"x"}]})", {"7", "true", R"({"id":"x"})"}},
      {"", {}},
  };
  for (const AckCase& c : cases) {
    EXPECT_EQ(RestApiClient::DeviceEventReportResult(Answer(200, c.body)).acks, c.acks) << c.body;
  }
}

TEST(RestApiClientResultTest, BodyNestedTooDeeplyReadsAsNoJson) {
  // Nested deeper than the JSON reader's stack limit, which makes it throw (a fuzzer's find).
  const std::string deep = std::string(1010, '[') + "\xb8\xd3\xb8[[";
  // Both record types are tried, as each reads its own keys after the parse. The raw body must
  // survive even though no JSON comes out of it.
  const RestApiClient::DeviceEventReportResult report(Answer(200, deep));
  EXPECT_TRUE(report.json.isNull());
  EXPECT_TRUE(report.acks.empty());
  EXPECT_EQ(report.body, deep);
  const RestApiClient::ShortUrlInfoResult link(Answer(200, R"({"ack":)" + deep));
  EXPECT_TRUE(link.json.isNull());
  EXPECT_EQ(link.shorturl, "");
}

TEST(RestApiClientResultTest, DisplayUrl) {
  struct Case {
    std::string shorturl;
    bool keepScheme;
    std::string shown;
  };
  // The last group may be short ("abcdefg" gives "abc-def-g"), and a full last group gets no
  // trailing "-". Links without path characters come back whole, scheme included, even when
  // keepScheme is false.
  const std::vector<Case> cases = {
      {"https://s.test/abcdefghi", false, "s.test/abc-def-ghi"},
      {"https://s.test/abcdefghi", true, "https://s.test/abc-def-ghi"},
      {"http://127.0.0.1:3000/abcdefg", false, "127.0.0.1:3000/abc-def-g"},
      {"https://s.test/abcdef", false, "s.test/abc-def"},
      {"https://s.test", false, "https://s.test"},
      {"https://s.test/", true, "https://s.test/"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    RestApiClient::ShortUrlInfoResult result;
    result.shorturl = c.shorturl;
    EXPECT_EQ(result.GetDisplayUrl(c.keepScheme), c.shown) << c.shorturl << " " << c.keepScheme;
  }
}

}  // namespace
}  // namespace zarn
