/*
 * Checks when an Observable emits Changed: only on a differing value, after its mutex is released,
 * and once per stored change when two threads set at once. Slots run on the setting thread before
 * Set returns, so plain vectors filled by them can be compared straight afterwards.
 */
#include "zarn/base/Observable.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(ObservableTest, EmitsOnlyWhenTheValueChanges) {
  Observable<std::string> name;
  EXPECT_EQ(name.Get(), "");
  std::vector<std::string> seen;
  name.Changed.connect([&](const std::string& value) { seen.push_back(value); });

  EXPECT_TRUE(name.Set("a"));
  EXPECT_FALSE(name.Set("a"));
  EXPECT_TRUE(name.Set("b"));
  EXPECT_TRUE(name.Set(""));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(name.Get(), "");

  // The initial value counts as stored, so setting 7 again is no change.
  Observable<int> count(7);
  EXPECT_FALSE(count.Set(7));
  EXPECT_EQ(count.Get(), 7);
}

// The slot runs after the mutex is released: reading and setting from it must not deadlock.
TEST(ObservableTest, SlotMayReadAndSetAgain) {
  Observable<int> level;
  std::vector<std::pair<int, int>> seen;  // emitted value, value read in the slot
  level.Changed.connect([&](const int& value) {
    seen.emplace_back(value, level.Get());
    // Set(42) records {42, 42}, then the nested Set(10) emits and records {10, 10} before the
    // outer Set returns; 10 is not above 10, so the recursion ends there.
    if (value > 10) level.Set(10);  // clamp
  });
  level.Set(42);
  EXPECT_EQ(level.Get(), 10);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{42, 42}, {10, 10}}));
}

TEST(ObservableTest, ConcurrentSettersEmitOncePerStoredChange) {
  Observable<int> value;
  std::atomic<int> emitted{0};
  value.Changed.connect([&](const int&) { emitted.fetch_add(1); });
  std::atomic<int> changed{0};
  auto toggle = [&](int mine) {
    // How often the stored value differs depends on how the threads interleave, so the test
    // compares two totals instead of expecting a fixed number.
    for (int i = 0; i < 2000; ++i) changed.fetch_add(value.Set(i % 2 == 0 ? mine : 0) ? 1 : 0);
  };
  std::thread a(toggle, 1);
  std::thread b(toggle, 2);
  a.join();
  b.join();
  EXPECT_EQ(emitted.load(), changed.load());
  EXPECT_GT(changed.load(), 0);
}

}  // namespace
}  // namespace zarn
