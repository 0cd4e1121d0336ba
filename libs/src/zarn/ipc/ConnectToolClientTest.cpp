#include "zarn/ipc/ConnectToolClient.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

constexpr char kUnreachable[] =
    "Could not reach the running Connect service within 15s. The service may not be running or "
    "may be too old; try restarting or updating the service. If you explicitly want to run "
    "without contacting the system service, retry with --localonly.\n";

// Sends what is written to a standard stream to a string while it lives.
class CapturedStream {
 public:
  explicit CapturedStream(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf()) {
    stream_.rdbuf(text_.rdbuf());
  }
  ~CapturedStream() { stream_.rdbuf(saved_); }
  std::string Text() const { return text_.str(); }

 private:
  std::ostream& stream_;
  std::streambuf* saved_;
  std::ostringstream text_;
};

// A service the test plays: it becomes ready when the test says so.
class ScriptedService : public ToolServiceLink {
 public:
  void Connect() override { ++connects; }
  int connects = 0;
};

class ConnectToolClientTest : public ::testing::Test {
 protected:
  ConnectToolClientTest() {
    auto service = std::make_unique<ScriptedService>();
    service_ = service.get();
    client_ = std::make_unique<ConnectToolClient>(log_, &runner_, std::move(service),
                                                  [this](int code) { exits_.push_back(code); });
  }

  void Ready() {
    service_->Ready();
    runner_.RunUntilIdle();
  }

  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  CapturedStream errors_{std::cerr};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("app", {});
  ScriptedService* service_;
  std::vector<int> exits_;
  int jobs_ = 0;
  std::unique_ptr<ConnectToolClient> client_;
};

TEST_F(ConnectToolClientTest, UnreachableServiceGivesOneHintAndExitCodeOne) {
  client_->RunWhenReady([this] { ++jobs_; });
  EXPECT_EQ(service_->connects, 1);
  runner_.AdvanceMs(14999);
  EXPECT_TRUE(exits_.empty());
  runner_.AdvanceMs(1);
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(errors_.Text(), kUnreachable);

  Ready();  // too late: nothing runs
  runner_.AdvanceMs(60000);
  EXPECT_EQ(jobs_, 0);
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(errors_.Text(), kUnreachable);
}

TEST_F(ConnectToolClientTest, ReadyJustBeforeTheTimeOutRunsTheJobOnceAndExitsWithZero) {
  client_->RunWhenReady([this] { ++jobs_; });
  runner_.AdvanceMs(14000);
  Ready();
  EXPECT_EQ(jobs_, 1);
  runner_.AdvanceMs(1000);  // the 15 s timer fires and finds the job done
  Ready();                  // a reconnect does not run the job again
  EXPECT_TRUE(exits_.empty());
  runner_.AdvanceMs(999);
  EXPECT_TRUE(exits_.empty());
  runner_.AdvanceMs(1);
  EXPECT_EQ(exits_, std::vector<int>{0});
  runner_.AdvanceMs(60000);
  EXPECT_EQ(jobs_, 1);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(errors_.Text(), "");
}

TEST_F(ConnectToolClientTest, NothingFiresAfterTheClientIsGone) {
  client_->RunWhenReady([this] { ++jobs_; });
  service_->Ready();  // delivery posted, not run yet
  client_.reset();
  runner_.AdvanceMs(60000);
  EXPECT_EQ(jobs_, 0);
  EXPECT_TRUE(exits_.empty());
}

TEST(SplitConfigAssignmentTest, KeyBeforeTheFirstEquals) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(SplitConfigAssignment("RtcLocalServerPort=35385"), Pair("RtcLocalServerPort", "35385"));
  EXPECT_EQ(SplitConfigAssignment("a=b=c"), Pair("a", "b=c"));
  EXPECT_EQ(SplitConfigAssignment("a="), Pair("a", ""));
  EXPECT_EQ(SplitConfigAssignment("b"), std::nullopt);
  EXPECT_EQ(SplitConfigAssignment("=c"), std::nullopt);
  EXPECT_EQ(SplitConfigAssignment(""), std::nullopt);
}

}  // namespace
}  // namespace zarn
