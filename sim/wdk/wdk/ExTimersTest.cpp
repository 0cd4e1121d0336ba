#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wdk/WdkSim.h"

// Stand-in time: timers fire only when a test advances it, in due order, each seeing the
// counter at its own due time.
namespace {

using namespace wdk;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct Firing {
  std::vector<std::string>* log;
  const char* name;
  PEX_TIMER cancelOnFire = nullptr;  // cancelled from inside the callback
};

LONGLONG Now() { return KeQueryPerformanceCounter(nullptr).QuadPart; }

void Record(PEX_TIMER, PVOID context) {
  auto* firing = static_cast<Firing*>(context);
  firing->log->push_back(std::string(firing->name) + "@" + std::to_string(Now() % 1'000'000));
  if (firing->cancelOnFire) ExCancelTimer(firing->cancelOnFire, nullptr);
}

TEST(ExTimers, FireInDueOrderOnStandInTime) {
  std::vector<std::string> log;
  Firing periodic{&log, "p"};
  Firing once{&log, "o"};
  PEX_TIMER p = ExAllocateTimer(&Record, &periodic, EX_TIMER_HIGH_RESOLUTION);
  PEX_TIMER o = ExAllocateTimer(&Record, &once, EX_TIMER_HIGH_RESOLUTION);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(o, nullptr);
  LARGE_INTEGER frequency{};
  const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  const auto at = [&](LONGLONG offset) { return std::to_string((start + offset) % 1'000'000); };
  EXPECT_FALSE(ExSetTimer(p, -10000, 10000, nullptr));  // every 1 ms from 1 ms on
  EXPECT_FALSE(ExSetTimer(o, -25000, 0, nullptr));      // once at 2.5 ms
  sim::AdvanceTime(sim::KernelTime(9999));
  EXPECT_TRUE(log.empty());  // nothing is due yet, and nothing runs by itself
  sim::AdvanceTime(3ms);
  EXPECT_THAT(log, ElementsAre("p@" + at(10000), "p@" + at(20000), "o@" + at(25000),
                               "p@" + at(30000)));
  EXPECT_EQ(Now(), start + 39999);
  // The periodic timer cancels itself as it fires: it fires once more, then never.
  log.clear();
  periodic.cancelOnFire = p;
  sim::AdvanceTime(5ms);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_FALSE(ExCancelTimer(p, nullptr));
  EXPECT_EQ(sim::LiveTimers(), 2u);
  EXPECT_FALSE(ExDeleteTimer(p, TRUE, TRUE, nullptr));
  EXPECT_FALSE(ExDeleteTimer(o, TRUE, TRUE, nullptr));
  EXPECT_EQ(sim::LiveTimers(), 0u);
}

TEST(ExTimers, ALockTakenTwiceIsRecordedNotHung) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  KeAcquireSpinLock(&lock, &irql);
  KeReleaseSpinLock(&lock, irql);
  sim::DriverHost host(+[](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }, "root\\x");
  // A new host starts with clean checks; the violation happened before it.
  EXPECT_TRUE(host.LockOrderViolations().empty());
  KeAcquireSpinLock(&lock, &irql);
  KeAcquireSpinLock(&lock, &irql);
  KeReleaseSpinLock(&lock, irql);
  EXPECT_THAT(host.LockOrderViolations(),
              ElementsAre("spin lock acquired by the thread that holds it"));
}

}  // namespace
