#include <gtest/gtest.h>

#include <thread>

#include "win32/PowerSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

class PowerTest : public ::testing::Test {
 protected:
  sim::ScopedSimRoot root_;
};

TEST_F(PowerTest, ContinuousStateIsPerThreadAndCallsAreRecorded) {
  EXPECT_EQ(SetThreadExecutionState(ES_SYSTEM_REQUIRED), ES_CONTINUOUS);
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED), ES_CONTINUOUS);
  EXPECT_EQ(SetThreadExecutionState(ES_SYSTEM_REQUIRED), ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
  std::thread([] {
    EXPECT_EQ(SetThreadExecutionState(ES_DISPLAY_REQUIRED), ES_CONTINUOUS);
  }).join();
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS | ES_DISPLAY_REQUIRED);

  const auto calls = sim::ExecutionStates();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].flags, ES_SYSTEM_REQUIRED);
  EXPECT_EQ(calls[3].flags, ES_DISPLAY_REQUIRED);
  EXPECT_NE(calls[3].thread, calls[0].thread);

  EXPECT_EQ(SetThreadExecutionState(0x4), 0u);  // ES_USER_PRESENT is gone from the platform
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sim::ExecutionStates().size(), 5u);
  sim::Reset();
  EXPECT_TRUE(sim::ExecutionStates().empty());
}

}  // namespace
}  // namespace win32
