/*
 * Tests the tracer from the trace points through to the written file, which is parsed back as
 * JSON, and tests the ring buffer and the default configuration on their own. The tracer tests
 * build a local PerfTracer instead of using the shared instance, so its destructor ends the
 * session with the test. The category mask and the logger are still shared by the whole process,
 * so a test that left a session running or a log rule changed would affect the ones after it.
 */
#include "zarn/trace/perfetto/PerfTracer.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zarn/base/Logger.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/trace/perfetto/TraceBuffer.h"
#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

class PerfTracerTest : public ::testing::Test {
 protected:
  std::string TracePath() const { return temp_.Join("perf.trace"); }

  static nlohmann::json ReadJson(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str());  // throws when the file is not valid JSON
  }

  // The events of one phase and name.
  static std::vector<nlohmann::json> Events(const nlohmann::json& trace, const std::string& phase,
                                            const std::string& name) {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& event : trace.at("traceEvents")) {
      // An event without a name counts as having an empty one, so passing "" finds the unnamed
      // thread-track ends.
      if (event.at("ph") == phase && event.value("name", "") == name) found.push_back(event);
    }
    return found;
  }

  test::ScopedTempDir temp_;
};

TEST_F(PerfTracerTest, WriteTraceWithoutStartFailsAndWritesNothing) {
  PerfTracer tracer;
  // Holds only while no other session is running in the process, because the mask is global.
  EXPECT_FALSE(IsTraceCategoryEnabled(TraceCategory::Encode));
  TraceInstant(TraceCategory::Encode, "ignored");
  EXPECT_FALSE(tracer.WriteTrace(TracePath()));
  EXPECT_FALSE(fs::exists(TracePath()));
}

TEST_F(PerfTracerTest, WriteTraceOrEmptyWritesATraceWithoutEventsWhenNotRecording) {
  PerfTracer tracer;
  // Old content shows that the file is truncated: leftover text would make the JSON parse fail or
  // differ.
  std::ofstream(TracePath()) << "stale";
  ASSERT_TRUE(tracer.WriteTraceOrEmpty(TracePath()));
  const nlohmann::json trace = ReadJson(TracePath());
  // Only the process's name: no event was recorded.
  ASSERT_EQ(trace.at("traceEvents").size(), 1u);
  EXPECT_EQ(Events(trace, "M", "process_name").size(), 1u);
  // The parent directory does not exist and is not created, so opening the file fails.
  EXPECT_FALSE(tracer.WriteTraceOrEmpty(temp_.Join("missing/perf.trace")));

  // Recording, it is WriteTrace.
  tracer.Start();
  TraceInstant(TraceCategory::Encode, "recorded");
  ASSERT_TRUE(tracer.WriteTraceOrEmpty(TracePath()));
  EXPECT_EQ(Events(ReadJson(TracePath()), "i", "recorded").size(), 1u);
}

TEST_F(PerfTracerTest, TraceIsWrittenAsJsonTraceEvents) {
  PerfTracer tracer;
  tracer.Start();
  for (size_t i = 0; i < kTraceCategoryNames.size(); ++i) {
    EXPECT_TRUE(IsTraceCategoryEnabled(static_cast<TraceCategory>(i))) << kTraceCategoryNames[i];
  }
  // Only the address matters, as the key of an object track; the value is never read.
  int encoder = 0;
  std::thread worker([&] {
    // The quotes in the name test the escaping, since the parsed JSON must give back the same
    // text. The scope ends last in the lambda, so its end follows the other events.
    ScopedTraceEvent scoped(TraceCategory::Compositor, "compose \"main\"");
    TraceInstant(TraceCategory::ScreenCapture, "ddframe");
    TraceBeginWithFlow(TraceCategory::Encode, "encode", &encoder, 42);
    TraceEnd(TraceCategory::Encode, &encoder);
  });
  // Joining first makes sure the scope's end has been recorded before the ring is copied.
  worker.join();
  ASSERT_TRUE(tracer.WriteTrace(TracePath()));

  const nlohmann::json trace = ReadJson(TracePath());
  ASSERT_EQ(Events(trace, "M", "process_name").size(), 1u);
  EXPECT_EQ(Events(trace, "M", "process_name")[0]["args"]["name"], "Screen Capture");

  const auto instants = Events(trace, "i", "ddframe");
  ASSERT_EQ(instants.size(), 1u);
  EXPECT_EQ(instants[0]["cat"], "screen_capture");

  const auto begins = Events(trace, "B", "compose \"main\"");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0]["cat"], "compositor");
  // The encoder's end does not show up here: it has the phase "e" and carries the name of its
  // begin.
  const auto ends = Events(trace, "E", "");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["tid"], begins[0]["tid"]);
  EXPECT_GE(ends[0]["ts"].get<double>(), begins[0]["ts"].get<double>());

  // The slice on the encoder's track: keyed by its address, its end named after its begin.
  const auto trackBegins = Events(trace, "b", "encode");
  const auto trackEnds = Events(trace, "e", "encode");
  ASSERT_EQ(trackBegins.size(), 1u);
  ASSERT_EQ(trackEnds.size(), 1u);
  EXPECT_EQ(trackBegins[0]["id"], trackEnds[0]["id"]);
  // The flow is attached to the begin alone, as TraceEnd passes no flow id.
  EXPECT_TRUE(trackBegins[0].contains("bind_id"));
  EXPECT_FALSE(trackEnds[0].contains("bind_id"));
}

// Writing copies the ring without emptying it, so the second file holds both events while the
// first keeps only what existed when it was written.
TEST_F(PerfTracerTest, SecondWriteHoldsTheFirstWritesEvents) {
  PerfTracer tracer;
  tracer.Start();
  TraceInstant(TraceCategory::FramePacing, "send-tick");
  ASSERT_TRUE(tracer.WriteTrace(TracePath()));
  TraceInstant(TraceCategory::FramePacing, "send-dupe");
  const std::string second = temp_.Join("second.trace");
  ASSERT_TRUE(tracer.WriteTrace(second));

  EXPECT_EQ(Events(ReadJson(TracePath()), "i", "send-tick").size(), 1u);
  EXPECT_EQ(Events(ReadJson(TracePath()), "i", "send-dupe").size(), 0u);
  EXPECT_EQ(Events(ReadJson(second), "i", "send-tick").size(), 1u);
  EXPECT_EQ(Events(ReadJson(second), "i", "send-dupe").size(), 1u);
}

// Start logs before it looks for a running session, hence two messages; the second call then
// returns without creating another session.
TEST_F(PerfTracerTest, StartTwiceLogsTwiceButRecordsOnce) {
  test::ScopedLogCapture capture;
  PerfTracer tracer;
  tracer.Start();
  tracer.Start();
  TraceInstant(TraceCategory::Dx, "open-shared");
  ASSERT_TRUE(tracer.WriteTrace(TracePath()));
  EXPECT_EQ(capture->Messages("perftrace"),
            (std::vector<std::string>{"Starting perf trace...", "Starting perf trace..."}));
  EXPECT_EQ(Events(ReadJson(TracePath()), "i", "open-shared").size(), 1u);
}

TEST_F(PerfTracerTest, UnwritablePathFails) {
  PerfTracer tracer;
  tracer.Start();
  EXPECT_FALSE(tracer.WriteTrace(temp_.Join("missing/perf.trace")));
}

// Removing the last session recomputes the mask from an empty list, which clears every bit.
TEST_F(PerfTracerTest, DestroyedTracerStopsRecording) {
  {
    PerfTracer tracer;
    tracer.Start();
    EXPECT_TRUE(IsTraceCategoryEnabled(TraceCategory::Decode));
  }
  EXPECT_FALSE(IsTraceCategoryEnabled(TraceCategory::Decode));
}

TEST_F(PerfTracerTest, StartsOnlyWhenLogRulesAskForTrace) {
  auto logger = Logger::Instance();
  PerfTracer tracer;
  // Relies on the component's threshold being above Trace until the rule below is applied.
  EXPECT_FALSE(tracer.StartIfWanted());
  EXPECT_FALSE(tracer.WriteTrace(TracePath()));

  logger->ApplyRegexRules({{std::regex("perftrace"), Logger::Trace}});
  EXPECT_TRUE(tracer.StartIfWanted());
  EXPECT_TRUE(tracer.WriteTrace(TracePath()));
  // The logger outlives this test, so the threshold is raised again for the tests that follow.
  logger->ApplyRegexRules({{std::regex("perftrace"), Logger::Info}});
}

// The byte budget is given as three records, so the capacity does not depend on the record's size.
// After seven appends the slots hold 7, 5, 6, and the snapshot has to start at the second slot to
// return 5, 6, 7.
TEST(TraceRingBufferTest, KeepsTheNewestRecordsOldestFirst) {
  TraceRingBuffer ring(3 * sizeof(TraceRecord));
  ASSERT_EQ(ring.Capacity(), 3u);
  auto timestamps = [&ring] {
    std::vector<int64_t> result;
    for (const TraceRecord& record : ring.Snapshot()) result.push_back(record.timestampNs);
    return result;
  };
  EXPECT_TRUE(timestamps().empty());
  for (int64_t t = 1; t <= 2; ++t) ring.Append(TraceRecord{.timestampNs = t});
  EXPECT_EQ(timestamps(), (std::vector<int64_t>{1, 2}));
  for (int64_t t = 3; t <= 7; ++t) ring.Append(TraceRecord{.timestampNs = t});
  EXPECT_EQ(timestamps(), (std::vector<int64_t>{5, 6, 7}));
}

// Pins the defaults that Start uses for its session.
TEST(PerfTracerConfigTest, OneRingOfEightMegabytesForEveryCategory) {
  const TraceConfig config = PerfTracer::BuildTraceConfig();
  EXPECT_EQ(config.bufferSizeKb, 8192u);
  EXPECT_EQ(config.dataSource, "track_event");
  EXPECT_EQ(config.enabledCategories, (std::vector<std::string>{"*"}));
}

}  // namespace
}  // namespace zarn
