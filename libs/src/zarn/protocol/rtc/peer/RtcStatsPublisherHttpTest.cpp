/*
 * Runs the statistics publisher with its real server and queries it over HTTP on the loopback
 * interface, checking the choice of port, the bodies, the headers and the check of the Host
 * header. The fixture starts one publisher for each of its tests and points a client at the port
 * it got, so a test only feeds reports through SetStats and RemoveStats and reads back what the
 * server answers. The port test does without the fixture because it must occupy ports before the
 * publisher starts.
 */
#include "zarn/protocol/rtc/peer/RtcStatsPublisherHttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace zarn {
namespace {

// A listening socket on 127.0.0.1 (no address reuse), or -1 when the port is taken.
int Hold(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The same address the publisher binds, so a port that is taken here is taken for the publisher
  // too.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    // On failure the descriptor is closed here; a caller owns one, and must close it, only when
    // the result is not negative.
    close(fd);
    return -1;
  }
  return fd;
}

// The text need not be valid JSON: one test passes a truncated array to reach the publisher's
// parse failure.
zrtc::PeerConnectionStats Stats(const std::string& json) {
  return zrtc::PeerConnectionStats(zrtc::sim::MakeStats(json), false);
}

class RtcStatsPublisherHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher_ = std::make_unique<RtcStatsPublisherHttp>(log_);
    // Must succeed before the client is made, because Port() is 0 until then.
    ASSERT_TRUE(publisher_->Start());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", publisher_->Port());
  }

  // Members are destroyed in reverse order: the client goes first, then the publisher, which stops
  // its server and waits for its threads while the log component and the capture still exist.
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("pc_stats_test", {});
  std::unique_ptr<RtcStatsPublisherHttp> publisher_;
  std::unique_ptr<httplib::Client> client_;
};

// Ports the test holds are skipped; the first free one after them is taken. (Another program
// may hold 60002 as well: the expectation is the first port this test can bind after 60001.)
TEST(RtcStatsPublisherHttpPortTest, TakesTheFirstFreePortFrom60000) {
  test::ScopedLogCapture capture;
  // A result of -1 serves as well: another program then holds the port, and the publisher must
  // skip it all the same.
  const int held[] = {Hold(60000), Hold(60001)};
  int expected = 0;
  for (int port = 60002; port <= RtcStatsPublisherHttp::kLastPort && expected == 0; ++port) {
    if (const int probe = Hold(port); probe >= 0) {
      // Released at once, so that the publisher can bind this port itself.
      close(probe);
      expected = port;
    }
  }
  ASSERT_NE(expected, 0);
  {
    RtcStatsPublisherHttp publisher(Logger::Instance()->CreateComponent("pc_stats_test", {}));
    EXPECT_EQ(publisher.Port(), 0);
    ASSERT_TRUE(publisher.Start());
    EXPECT_EQ(publisher.Port(), expected);
    EXPECT_FALSE(publisher.Start());  // listens already
    // Exactly one message: the second Start returns before it logs anything.
    EXPECT_EQ(
        capture->Messages("stats_httppub"),
        std::vector<std::string>{"Starting stats publisher on port: " + std::to_string(expected)});
  }
  for (int fd : held) {
    if (fd >= 0) close(fd);
  }
}

TEST_F(RtcStatsPublisherHttpTest, BeforeAnyReportTheBodyIsNullWithoutAccessControlHeaders) {
  const auto result = client_->Get("/stats");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "null\n");
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin"));
}

TEST_F(RtcStatsPublisherHttpTest, ServesTheLatestReportOfEveryKeyInKeyOrder) {
  // "b" is set before "a", yet the body lists "a" first, since the reports are kept in a map
  // sorted by key.
  publisher_->SetStats("b", Stats(R"([{"type":"transport","id":"T1"}])"));
  publisher_->SetStats("a", Stats(R"([{"id":"first"}])"));
  publisher_->SetStats("a", Stats(R"([{"id":"second","n":1.5}])"));
  publisher_->SetStats("gone", Stats("[]"));
  publisher_->RemoveStats("gone");
  publisher_->RemoveStats("never there");
  const auto result = client_->Get("/stats");
  ASSERT_TRUE(result);
  // Each report is parsed and written again, so the members of an entry come out sorted as well:
  // "type" went in before "id" and comes out after it.
  EXPECT_EQ(result->body, R"({"a":[{"id":"second","n":1.5}],"b":[{"id":"T1","type":"transport"}]})"
                          "\n");
}

TEST_F(RtcStatsPublisherHttpTest, AReportThatIsNotJsonIsLeftOutAndLogged) {
  publisher_->SetStats("bad", Stats("[{\"id\":"));
  publisher_->SetStats("good", Stats("[]"));
  const auto result = client_->Get("/stats");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "{\"good\":[]}\n");
  // The last message is the one to check, because the start of the publisher was logged on the
  // same component before it.
  EXPECT_EQ(capture_->Messages("stats_httppub").back(), "Could not parse stats json");
}

TEST_F(RtcStatsPublisherHttpTest, PreflightGetsNoAccessControlHeaders) {
  // The OPTIONS route matches every path, so one that has no GET handler is answered like
  // "/stats".
  for (const char* path : {"/stats", "/anything/else"}) {
    const auto result = client_->Options(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 200) << path;
    EXPECT_EQ(result->body, "") << path;
    EXPECT_EQ(result->get_header_value("Connection"), "close") << path;
    for (const char* header : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                               "Access-Control-Allow-Headers"}) {
      EXPECT_FALSE(result->has_header(header)) << path << " " << header;
    }
  }
}

TEST_F(RtcStatsPublisherHttpTest, OtherPathsAreNotFound) {
  // A route must match the whole path, so "/stats" does not cover what lies below it.
  const auto result = client_->Get("/stats/more");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
}

// A page that reaches the server under a name of its own (DNS rebinding) is refused; the
// loopback names pass.
TEST_F(RtcStatsPublisherHttpTest, OnlyLoopbackHostNamesAreServed) {
  const std::string port = std::to_string(publisher_->Port());
  const std::pair<std::string, int> cases[] = {
      {"attacker.example:" + port, 403}, {"attacker.example", 403}, {"127.0.0.1.nip.io", 403},
      {"localhost:" + port, 200},        {"127.0.0.1", 200},        {"localhost", 200},
  };
  for (const auto& [host, status] : cases) {
    const auto result = client_->Get("/stats", {{"Host", host}});
    ASSERT_TRUE(result) << host;
    EXPECT_EQ(result->status, status) << host;
    if (status != 200) {
      // With no report set, "null" is what the statistics body would hold, so its absence shows
      // that the refusal came before the handler.
      EXPECT_EQ(result->body.find("null"), std::string::npos) << host;
    }
  }
}

}  // namespace
}  // namespace zarn
