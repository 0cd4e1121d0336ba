#include "zarn/net/SharingUrl.h"

#include <curl/curl.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/CloudServer.h"
#include "zarn/net/core/testing/StandInCloud.h"
#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"

namespace zarn {
namespace {

using Status = SharingUrl::Status;

// The same 20 seconds in the two types the waits take; they are upper limits, reached only when
// something fails to happen.
const TimeVal kWait = TimeVal::FromSeconds(20);
const std::chrono::milliseconds kServerWait(20000);

// Sets an event when a line holding `text` is logged.
class LineWaiter : public Logger::LogSink {
 public:
  explicit LineWaiter(std::string text) : text_(std::move(text)) {}
  void Write(const Logger::LogEntry& entry) override {
    if (entry.Message().find(text_) != std::string_view::npos) seen_.Set();
  }
  bool Wait() { return seen_.Wait(kWait, false); }

 private:
  const std::string text_;
  Event seen_;
};

// The status and the raw "Location" header of a HEAD request, as curl -I shows them.
std::pair<long, std::string> Head(const std::string& url) {
  std::string location;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // No body is asked for, and libcurl does not follow redirects unless told to, so the caller sees
  // the 302 itself and not the page behind it.
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION,
      +[](char* data, size_t size, size_t count, void* out) -> size_t {
        const std::string line(data, size * count);
        // The value starts at index 10, after the prefix, and its length is the last kept index
        // minus 9. For "Location: /a" plus line end that index is 11, which gives 2 characters,
        // "/a".
        if (line.rfind("Location: ", 0) == 0) {
          *static_cast<std::string*>(out) = line.substr(10, line.find_last_not_of("\r\n") - 9);
        }
        // libcurl aborts the transfer when a header callback returns any other count.
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &location);
  // Stays 0 when the transfer fails, so a comparison with a real HTTP status then fails too.
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {status, location};
}

cloud::sim::RestScript Answer(int status, std::string body, std::string holdGate = {}) {
  cloud::sim::RestScript script;
  script.status = status;
  script.body = std::move(body);
  script.holdGate = std::move(holdGate);
  script.times = 1;
  return script;
}

// The share link lives on a runner of its own, as on the owner's thread; the test calls it there
// and waits for its status changes. The clock is the manual one, so expiries are exact.
class SharingUrlTest : public ::testing::Test {
 protected:
  SharingUrlTest() {
    HttpRequest::SetGlobalProxy(ProxyInfo{});
    // The server starts first because the endpoints come from it, and they are in place before
    // Make builds the object that sends requests to them.
    const cloud::sim::Endpoints ep = server_.Start();
    saved_ = test::UseStandInCloud(ep);
    webPort_ = ep.webPort;
    url_ = Make();
  }
  ~SharingUrlTest() override {
    Destroy();
    CloudEnvironmentConfig::Instance().SetEndpointsForTesting(saved_);
    server_.Stop();
  }

  std::unique_ptr<SharingUrl> Make() {
    std::unique_ptr<SharingUrl> url;
    runner_->RunSync([&] {
      url = std::make_unique<SharingUrl>(Logger::Instance()->CreateComponent("test", {}),
                                         runner_.get());
      // The list belongs to the fixture, not to the object, so it runs on when a test destroys one
      // object and makes another.
      url->status.Changed.connect([this](const Status& status) {
        std::lock_guard lock(mutex_);
        changes_.push_back(status);
        changed_.Set();
      });
    });
    return url;
  }
  // The destructor of SharingUrl asserts the runner's thread, so the object must be gone before
  // the fixture's members are destroyed on the test thread.
  void Destroy() {
    runner_->RunSync([&] { url_.reset(); });
  }
  void On(const std::function<void(SharingUrl&)>& call) {
    runner_->RunSync([&] { call(*url_); });
  }
  // Returns a copy made under the lock, so the caller can compare it while the runner goes on
  // recording.
  std::vector<Status> Changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  // Waits for the status to leave Registering.
  Status Answered() {
    // The status is read again after each wake-up, so an event left over from an earlier change
    // does no harm. A timeout leaves the loop with Registering, which the caller's expectation
    // then reports.
    while (url_->status.Get() == Status::Registering) {
      if (!changed_.Wait(kWait, true)) break;
    }
    runner_->RunSync([] {});  // the answer's handling has ended, with its log line
    return url_->status.Get();
  }
  Status Register(const std::string& quelmId, bool rtcV2) {
    // RunSync returns after RegisterShortUrl has set Registering, so Answered cannot take the
    // status from before the call for the outcome.
    On([&](SharingUrl& url) {
      url.SetQuelmId(quelmId);
      url.SetRtcV2(rtcV2);
      url.Reset();
      url.RegisterShortUrl();
    });
    return Answered();
  }
  std::string LastLink() {
    const auto requests = server_.Rest().Requests();
    if (requests.empty()) return {};
    return nlohmann::json::parse(requests.back().body, nullptr, false).value("url", "");
  }

  test::ManualClock clock_{TimeVal(100000, 0)};
  cloud::sim::CloudServer server_{cloud::sim::CloudOptions{}};
  CloudEnvironmentConfig::Endpoints saved_;
  uint16_t webPort_ = 0;
  std::unique_ptr<ThreadRunnerStdThread> runner_ =
      ThreadRunnerStdThread::Create("sharing-test", ThreadPriority::Normal);
  std::mutex mutex_;
  std::vector<Status> changes_;  // guarded by mutex_
  Event changed_;
  std::unique_ptr<SharingUrl> url_;
};

TEST_F(SharingUrlTest, RegistersALinkThatRedirectsToTheCollabPage) {
  test::ScopedLogCapture capture;
  EXPECT_EQ(url_->status.Get(), Status::Idle);
  ASSERT_EQ(Register("dev+1", false), Status::Registered) << server_.Transcript();

  // Reset from Idle changes nothing; the registration goes through Registering.
  EXPECT_EQ(Changes(), (std::vector<Status>{Status::Registering, Status::Registered}));
  const std::string code = url_->AuthCode();
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{20}"))) << code;
  // The plus sign in the id shows that the value is percent-encoded before it goes into the link.
  const std::string link = "collab#quelmid=dev%2B1&authcode=" + code + "&rtcv2=0";
  EXPECT_EQ(LastLink(), link);
  EXPECT_EQ(url_->Expiry(), clock_.Now() + TimeVal::FromSeconds(7200));

  // The short link leads to the collab page with the link text.
  const std::string shortUrl = url_->LastResult().shorturl;
  const std::string webUrl = "http://127.0.0.1:" + std::to_string(webPort_);
  ASSERT_EQ(shortUrl.rfind(webUrl + "/", 0), 0u) << shortUrl;
  EXPECT_EQ(Head(shortUrl), std::make_pair(302L, webUrl + "/" + link));

  // Reset draws a second code here, so the log check below looks for the old one and the new one.
  ASSERT_EQ(Register("dev-1", true), Status::Registered);
  EXPECT_EQ(LastLink(), "collab#quelmid=dev-1&authcode=" + url_->AuthCode() + "&rtcv2=1");

  // The code lets a viewer in: no log line holds it.
  for (const auto& line : capture->Lines()) {
    EXPECT_EQ(line.message.find(code), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(url_->AuthCode()), std::string::npos) << line.message;
  }
  EXPECT_TRUE(server_.Violations().empty()) << server_.Transcript();
}

TEST_F(SharingUrlTest, ExpiryFollowsTheLifetimeTheCloudGives) {
  struct Case {
    std::string body;
    int64_t seconds;  // from now
  };
  // 7200 and 7201 pin the limit: one more second from the cloud shortens the link's life by 3599.
  // A whole day loses the same hour, and -5 gives an expiry that has already passed.
  const Case cases[] = {
      {R"({"shorturl":"http://s/abc","expiresinsec":7200})", 7200},
      {R"({"shorturl":"http://s/abc","expiresinsec":7201})", 3601},
      {R"({"shorturl":"http://s/abc","expiresinsec":86400})", 82800},
      {R"({"shorturl":"http://s/abc","expiresinsec":1})", 1},
      {R"({"shorturl":"http://s/abc","expiresinsec":-5})", -3605},
      // Without the keys: stored as read, expiring at once.
      {R"({})", 0},
      {"not json", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.Rest().Script("/v1/shorturl", Answer(200, c.body));
    // Moves the time on for each case, so an expiry left over from the case before cannot pass,
    // even where both lifetimes are 0.
    clock_.Advance(TimeVal::FromSeconds(10));
    ASSERT_EQ(Register("dev-1", false), Status::Registered);
    const int64_t expected =
        static_cast<int64_t>(clock_.Now().TotalMicroseconds()) + c.seconds * 1000000;
    EXPECT_EQ(url_->Expiry().TotalMicroseconds(), static_cast<uint64_t>(expected));
  }
  // The last answers had no short link, so the empty text shows that a successful answer replaces
  // the whole stored result.
  EXPECT_EQ(url_->LastResult().shorturl, "");
}

TEST_F(SharingUrlTest, FailuresKeepThePreviousLink) {
  ASSERT_EQ(Register("dev-1", false), Status::Registered);
  const std::string shortUrl = url_->LastResult().shorturl;
  const TimeVal expiry = url_->Expiry();
  // With the clock moved, an expiry computed anew on failure would differ from the saved one.
  clock_.Advance(TimeVal::FromSeconds(60));

  struct Case {
    int status;
    std::string body;
    std::string line;
  };
  // 300 is the first status above the accepted range, and its body is valid JSON, so the status
  // alone makes it a failure.
  const Case cases[] = {
      {503, "busy", "Could not register short url: Code: 0, Error: , HttpStatus: 503, Resp: busy"},
      {503, "", "Could not register short url: Code: 0, Error: , HttpStatus: 503, Resp: <empty>"},
      {300, "{}", "Could not register short url: Code: 0, Error: , HttpStatus: 300, Resp: {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    test::ScopedLogCapture capture;
    server_.Rest().Script("/v1/shorturl", Answer(c.status, c.body));
    EXPECT_EQ(Register("dev-1", false), Status::Failed);
    // OnResult sets Failed before it logs; the empty runner turn at the end of Answered lets the
    // line be expected here.
    const auto lines = capture->Messages("sharingu");
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(url_->LastResult().shorturl, shortUrl);
    EXPECT_EQ(url_->Expiry(), expiry);
  }

  // Nothing answers at all.
  server_.Stop();
  // The fixture's destructor calls Stop once more after this, so Stop has to bear a second call.
  EXPECT_EQ(Register("dev-1", false), Status::Failed);
  EXPECT_EQ(url_->Expiry(), expiry);
}

TEST_F(SharingUrlTest, ResetDrawsANewCodeAndSignalsIdleOnce) {
  ASSERT_EQ(Register("dev-1", false), Status::Registered);
  // Marks where the registration's own changes end; only later entries are compared.
  const size_t before = Changes().size();
  std::string codes[2];
  On([&](SharingUrl& url) {
    // The first Reset goes from Registered to Idle and signals; the second sets Idle again, which
    // signals nothing.
    url.Reset();
    codes[0] = url.AuthCode();
    url.Reset();
    codes[1] = url.AuthCode();
  });
  EXPECT_NE(codes[0], codes[1]);
  EXPECT_TRUE(std::regex_match(codes[1], std::regex("[0-9a-f]{20}"))) << codes[1];
  const auto changes = Changes();
  EXPECT_EQ(std::vector<Status>(changes.begin() + before, changes.end()),
            std::vector<Status>{Status::Idle});
}

// An answer for a code that a later Reset replaced would show a link for another device, or
// one that lets nobody in.
TEST_F(SharingUrlTest, AnswerToAReplacedCodeIsDropped) {
  auto ignored = std::make_shared<LineWaiter>("Ignoring the answer to an earlier short url");
  // Adds to the current sinks instead of replacing them; the end of the test takes the last one
  // off again.
  auto sinks = Logger::Instance()->GetSinks();
  sinks.push_back(ignored);
  Logger::Instance()->SetSinks(sinks);

  // Both answers reach the runner after the second code was drawn, in either order.
  On([](SharingUrl& url) {
    // On a fresh object the first request carries generation 1 and the second 2, so OnResult
    // refuses the answer that carries 1 whenever it comes.
    url.SetQuelmId("old-id");
    url.Reset();
    url.RegisterShortUrl();
    url.SetQuelmId("new-id");
    url.Reset();
    url.RegisterShortUrl();
  });
  EXPECT_EQ(Answered(), Status::Registered);
  // The refused answer may come after the accepted one, so the status is checked again once its
  // line was seen and its handler has finished.
  EXPECT_TRUE(ignored->Wait());
  runner_->RunSync([] {});
  EXPECT_EQ(url_->status.Get(), Status::Registered);
  EXPECT_EQ(url_->LastResult().url,
            "collab#quelmid=new-id&authcode=" + url_->AuthCode() + "&rtcv2=0");
  // The first Reset is silent because the status is Idle already, the second interrupts
  // Registering, and the dropped answer adds no entry.
  EXPECT_EQ(Changes(), (std::vector<Status>{Status::Registering, Status::Idle, Status::Registering,
                                            Status::Registered}));

  sinks.pop_back();
  Logger::Instance()->SetSinks(sinks);
}

TEST_F(SharingUrlTest, DestroyedBeforeTheAnswerNothingChanges) {
  // The gate must be closed before the registration, or the answer could arrive before Destroy.
  server_.Faults().Hold("late");
  server_.Rest().Script("/v1/shorturl", Answer(200, R"({"shorturl":"http://s/late"})", "late"));
  On([](SharingUrl& url) {
    url.SetQuelmId("dev-1");
    url.Reset();
    url.RegisterShortUrl();
  });
  EXPECT_EQ(Changes(), std::vector<Status>{Status::Registering});
  Destroy();
  server_.Faults().Release("late");
  // Proves that the request did reach the server, so there was an answer to drop.
  ASSERT_TRUE(server_.Rest().WaitForRequest("/v1/shorturl", 1, kServerWait));

  // A registration of another object after it: by its answer the late one has long arrived.
  url_ = Make();
  ASSERT_EQ(Register("dev-1", false), Status::Registered);
  runner_->RunSync([] {});
  // The first entry comes from the destroyed object and the other two from its successor; a late
  // delivery would show as an extra one.
  EXPECT_EQ(Changes(),
            (std::vector<Status>{Status::Registering, Status::Registering, Status::Registered}));
}

}  // namespace
}  // namespace zarn
