#include "zarn/net/SystemLoggerWin.h"

#include <gtest/gtest.h>

#include "win32/Errors.h"
#include "win32/EventLogSim.h"

namespace zarn {
namespace {

class SystemLoggerWinTest : public ::testing::Test {
 protected:
  win32::sim::ScopedSimRoot root_;
  SystemLoggerWin logger_{SystemLoggerWin::kConnectSource, SystemLoggerWin::kConnectEventId};
  const std::string source_ = "Zarn Rezuziv Irizora";
};

TEST_F(SystemLoggerWinTest, EachTextIsOneInformationalEventWithTheTextAsItsOnlyString) {
  logger_.LogEvent("Connection closed: ConnectionID:c1, PeerID:p1");
  logger_.LogEvent("");
  logger_.LogEvent("Email:jürgen@example.com, 名前 \xF0\x9F\x98\x80");

  const auto events = win32::sim::Events(source_);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.type, win32::EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(e.category, 0);
    EXPECT_EQ(e.eventId, 0x40000000u);
    EXPECT_TRUE(e.data.empty());
  }
  using Strings = std::vector<std::u16string>;
  EXPECT_EQ(events[0].strings, Strings{u"Connection closed: ConnectionID:c1, PeerID:p1"});
  EXPECT_EQ(events[1].strings, Strings{u""});
  EXPECT_EQ(events[2].strings, Strings{u"Email:jürgen@example.com, 名前 \U0001F600"});
  // Registered and deregistered around every event: nothing stays open.
  EXPECT_EQ(win32::sim::Calls("RegisterEventSourceW").size(), 3u);
  EXPECT_EQ(win32::sim::Calls("DeregisterEventSource").size(), 3u);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(SystemLoggerWinTest, FailuresAreDroppedSilently) {
  win32::sim::FailNext("RegisterEventSourceW", win32::ERROR_ACCESS_DENIED);
  logger_.LogEvent("lost at registration");
  EXPECT_TRUE(win32::sim::Calls("ReportEventW").empty());

  win32::sim::FailNext("ReportEventW", win32::ERROR_ACCESS_DENIED);
  logger_.LogEvent("lost at reporting");
  EXPECT_EQ(win32::sim::Calls("DeregisterEventSource").size(), 1u);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());

  logger_.LogEvent("kept");
  const auto events = win32::sim::Events(source_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings, std::vector<std::u16string>{u"kept"});
}

}  // namespace
}  // namespace zarn
