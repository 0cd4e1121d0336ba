/*
 * Checks the short name on the real host, then drives CachedHostName with a counting reader, a
 * manual clock and a manual runner, so that time and background work move only when the test says
 * so.
 */
#include "zarn/base/HostName.h"

#include <gtest/gtest.h>

#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

TEST(HostNameTest, NetBiosNameIsLowerCaseFirstLabel) {
  const std::string name = GetComputerNetBiosName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
  for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  EXPECT_EQ(GetHostNameNoBlockCached(), name);
}

TEST(HostNameTest, CacheRefreshesInTheBackgroundEvery600Seconds) {
  test::ManualClock clock;
  test::ManualRunner runner(clock);
  int reads = 0;
  CachedHostName cache([&] { return "host" + std::to_string(++reads); }, &runner);
  EXPECT_EQ(cache.Get(), "host1");  // first read is synchronous
  // One second short of the 600 s interval: no refresh may be posted yet.
  clock.Advance(TimeVal::FromSeconds(599));
  EXPECT_EQ(cache.Get(), "host1");
  EXPECT_FALSE(runner.HasPending());
  clock.Advance(TimeVal::FromSeconds(1));
  EXPECT_EQ(cache.Get(), "host1");  // the refresh is posted, not waited for
  EXPECT_EQ(cache.Get(), "host1");  // and posted once
  // Two calls to Get were due, yet one task ran.
  EXPECT_EQ(runner.RunUntilIdle(), 1u);
  EXPECT_EQ(cache.Get(), "host2");
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace zarn
