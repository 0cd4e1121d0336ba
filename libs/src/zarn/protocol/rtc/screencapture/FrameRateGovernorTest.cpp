#include "zarn/protocol/rtc/screencapture/FrameRateGovernor.h"

#include <fstream>
#include <limits>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zarn/base/Event.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/trace/perfetto/PerfTracer.h"

namespace zarn {
namespace {

// The governor on a manual runner; send times are kept in microseconds after the start.
class FrameRateGovernorTest : public ::testing::Test {
 protected:
  FrameRateGovernorTest() {
    connection_ = governor_->SendSignal.connect(
        [this] { sends_.push_back(clock_.Now().TotalMicroseconds() - start_); });
    governor_->SetSendFrames(true);
    runner_.RunUntilIdle();
  }
  // A buffer arrives `us` microseconds after the start.
  void ArriveAt(uint64_t us) {
    AdvanceTo(us);
    governor_->OnFrameCaptured();
    runner_.RunUntilIdle();
  }
  size_t AdvanceTo(uint64_t us) {
    const uint64_t now = clock_.Now().TotalMicroseconds() - start_;
    return runner_.Advance(TimeVal::FromMicroseconds(us - now));
  }

  test::ManualClock clock_;
  const uint64_t start_ = clock_.Now().TotalMicroseconds();
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("rtc_dcap", {});
  std::unique_ptr<FrameRateGovernor> governor_ =
      std::make_unique<FrameRateGovernor>(log_, &runner_);
  signals::connection connection_;
  std::vector<uint64_t> sends_;
};

TEST_F(FrameRateGovernorTest, EarlyBuffersWaitForTheirSlotAndGoOutTogether) {
  ArriveAt(0);  // the first goes at once
  ArriveAt(3000);
  ArriveAt(6000);
  ArriveAt(9000);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{0}));
  AdvanceTo(100000);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{0, 16666}));  // one send for the three, at the slot
  EXPECT_FALSE(runner_.HasPending());  // duplicates off: no tick without a held frame
}

TEST_F(FrameRateGovernorTest, ABufferWithinTheSlackOfItsSlotGoesAtOnce) {
  ArriveAt(0);
  ArriveAt(15000);  // 1,666 us before the slot
  EXPECT_EQ(sends_, (std::vector<uint64_t>{0, 15000}));
  ArriveAt(20000);  // the slot now counts from the last arrival: held until 31,666
  AdvanceTo(40000);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{0, 15000, 31666}));
}

TEST_F(FrameRateGovernorTest, RatesSetTheIntervalAndUnusableRatesAreIgnoredOrBounded) {
  struct Case {
    double fps;
    uint64_t slot;  // when a buffer held right after a send goes out
  } cases[] = {
      {60, 16666},
      {144, 6944},
      {30, 33333},
      {std::numeric_limits<double>::quiet_NaN(), 16666},  // ignored: 60 stays
      {std::numeric_limits<double>::infinity(), 16666},
      {0, 16666},
      {-5, 16666},
  };
  uint64_t t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    governor_->SetMaxFPS(60);
    governor_->SetMaxFPS(c.fps);
    t += 1000000;
    sends_.clear();
    ArriveAt(t);
    ArriveAt(t + 500);
    AdvanceTo(t + 100000);
    EXPECT_EQ(sends_, (std::vector<uint64_t>{t, t + c.slot}));
  }
  // A hundredth of a frame per second: a held frame waits 100 s.
  governor_->SetMaxFPS(0.01);
  sends_.clear();
  ArriveAt(t + 10000000);
  ArriveAt(t + 10000001);
  AdvanceTo(t + 109000000);
  EXPECT_EQ(sends_.size(), 1u);
  AdvanceTo(t + 111000000);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{t + 10000000, t + 110000000}));

  // A rate beyond 1,000 per second is bounded there: duplicates come 1 ms apart instead of
  // running back to back.
  t += 200000000;
  governor_->SetMaxFPS(1e9);
  sends_.clear();
  ArriveAt(t);
  governor_->SendDuplicates(true);
  runner_.RunUntilIdle();
  AdvanceTo(t + 4100);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{t, t + 2100, t + 3100, t + 4100}));
}

TEST_F(FrameRateGovernorTest, DuplicatesFollowAQuietSendAndOneTickServesEveryNeed) {
  ArriveAt(0);
  governor_->SendDuplicates(true);
  runner_.RunUntilIdle();
  AdvanceTo(34997);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{0}));
  AdvanceTo(34998 + 16666 * 2);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{0, 34998, 34998 + 16666, 34998 + 2 * 16666}));

  // More switch-ons and held frames add no ticks: one tick runs at each duplicate.
  for (int i = 0; i < 5; ++i) {
    governor_->SendDuplicates(true);
    runner_.RunUntilIdle();
  }
  const uint64_t last = sends_.back();
  ArriveAt(last + 1000);  // held for the slot at last + 16,666
  ArriveAt(last + 2000);
  sends_.clear();
  EXPECT_EQ(AdvanceTo(last + 16666), 1u);
  // The held send re-anchored the next slot on the last capture (last + 18,666); the next
  // duplicate is 2.1 intervals after that slot.
  EXPECT_EQ(AdvanceTo(last + 18666 + 34997), 0u);
  EXPECT_EQ(AdvanceTo(last + 18666 + 34998), 1u);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{last + 16666, last + 18666 + 34998}));

  // Switched off: the chain ends at its next run.
  governor_->SendDuplicates(false);
  runner_.RunUntilIdle();
  AdvanceTo(last + 18666 + 34998 + 20000);
  EXPECT_FALSE(runner_.HasPending());
  EXPECT_EQ(sends_.size(), 2u);
}

TEST_F(FrameRateGovernorTest, AFrameHeldWhileSendingIsOffGoesOutWithTheNextTickAfterwards) {
  ArriveAt(0);
  ArriveAt(5000);  // held for 16,666
  governor_->SetSendFrames(false);
  runner_.RunUntilIdle();
  AdvanceTo(20000);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{0}));
  EXPECT_FALSE(runner_.HasPending());  // the tick ended without re-arming

  // Switching on sends nothing by itself; the next arrival does, at once.
  governor_->SetSendFrames(true);
  runner_.RunUntilIdle();
  EXPECT_EQ(sends_.size(), 1u);
  ArriveAt(25000);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{0, 25000}));
}

// Duplicates asked for while sending is off (the capture not yet running) start once it is on,
// with what was composed meanwhile, and go on at the rate.
TEST_F(FrameRateGovernorTest, DuplicatesAskedForWhileSendingIsOffStartWhenItIsOn) {
  governor_->SetSendFrames(false);
  governor_->SendDuplicates(true);
  runner_.RunUntilIdle();
  ArriveAt(1000);
  AdvanceTo(100000);
  EXPECT_TRUE(sends_.empty());
  EXPECT_FALSE(runner_.HasPending());

  governor_->SetSendFrames(true);
  runner_.RunUntilIdle();
  EXPECT_EQ(sends_, (std::vector<uint64_t>{100000}));
  AdvanceTo(100000 + 2 * 16666);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{100000, 116666, 133332}));
}

// With keep-alives, a composition that went a second without a send goes again, duplicates off
// (a still screen whose picture the encoder found good): once a second, never faster than the
// rate, and only after a first send. Arrivals and duplicates push it back; sending switched off
// stops it.
TEST_F(FrameRateGovernorTest, KeepAlivesSendAStillCompositionOnceASecond) {
  governor_->SendKeepAlives(true);
  runner_.RunUntilIdle();
  AdvanceTo(3000000);
  EXPECT_TRUE(sends_.empty());  // nothing sent yet: nothing to keep alive

  ArriveAt(3000000);
  AdvanceTo(5500000);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{3000000, 4000000, 5000000}));
  ArriveAt(5600000);  // an arrival counts as a send
  AdvanceTo(6700000);
  EXPECT_EQ(sends_.back(), 6600000u);

  // Duplicates run at the rate; switched off again, the keep-alive follows the last one.
  governor_->SendDuplicates(true);
  runner_.RunUntilIdle();
  AdvanceTo(6800000);
  governor_->SendDuplicates(false);
  runner_.RunUntilIdle();
  const uint64_t last = sends_.back();
  sends_.clear();
  AdvanceTo(last + 999999);
  EXPECT_TRUE(sends_.empty());

  // At a tenth of a frame a second the rate wins: after the one already due, ten seconds apart
  // on the rate's slots.
  governor_->SetMaxFPS(0.1);
  sends_.clear();
  AdvanceTo(last + 25000000);
  EXPECT_EQ(sends_, (std::vector<uint64_t>{last + 1000000, last + 10016666, last + 20016666}));

  governor_->SetSendFrames(false);
  runner_.RunUntilIdle();
  sends_.clear();
  AdvanceTo(last + 60000000);
  EXPECT_TRUE(sends_.empty());
}

TEST_F(FrameRateGovernorTest, AHeldFrameSnapsTheGridBackToTheCaptureTimesAtMostOncePerSecond) {
  ArriveAt(0);
  ArriveAt(10000);
  AdvanceTo(16666);  // held send; the last buffer came less than an interval ago: re-anchored
  ArriveAt(20000);
  AdvanceTo(40000);
  // The next slot counted from the capture at 10,000, not from the slot at 16,666.
  EXPECT_EQ(sends_, (std::vector<uint64_t>{0, 16666, 26666}));
  ArriveAt(30000);
  AdvanceTo(60000);
  // Within the hold-off the grid advances by whole intervals from the previous slot.
  EXPECT_EQ(sends_.back(), 26666u + 16666u);
}

TEST_F(FrameRateGovernorTest, EachKindOfSendLeavesItsTraceEvent) {
  test::ScopedTempDir temp;
  PerfTracer tracer;
  tracer.Start();
  ArriveAt(0);
  ArriveAt(5000);
  AdvanceTo(16666);
  governor_->SendDuplicates(true);
  runner_.RunUntilIdle();
  // The held send re-anchored the next slot on its capture (21,666); the duplicate follows that
  // slot by 2.1 intervals.
  AdvanceTo(21666 + 34998);
  ASSERT_TRUE(tracer.WriteTrace(temp.Join("perf.trace")));
  EXPECT_EQ(sends_, (std::vector<uint64_t>{0, 16666, 21666 + 34998}));

  std::ifstream file(temp.Join("perf.trace"));
  std::map<std::string, int> counts;
  const nlohmann::json trace = nlohmann::json::parse(file);
  for (const auto& event : trace.at("traceEvents")) {
    if (event.at("ph") == "i" && event.value("cat", "") == "frame_pacing") {
      ++counts[event.at("name").get<std::string>()];
    }
  }
  EXPECT_EQ(counts,
            (std::map<std::string, int>{
                {"send-dupe", 1}, {"send-limit", 1}, {"send-no-delay", 1}, {"send-tick", 1}}));
}

TEST(FrameRateGovernorThreadTest, RunsOnItsOwnThreadAndStopsCleanly) {
  Event sent;  // outlives the governor, whose thread may still send duplicates until joined
  auto log = Logger::Instance()->CreateComponent("rtc_dcap", {});
  FrameRateGovernor governor(log);
  auto connection = governor.SendSignal.connect([&] { sent.Set(); });
  governor.SetSendFrames(true);
  governor.SendDuplicates(true);
  governor.OnFrameCaptured();
  EXPECT_TRUE(sent.Wait(TimeVal::FromSeconds(10), false));
}

}  // namespace
}  // namespace zarn
