/*
 * Checks the names, copies, thread and order of traced frames through sinks that record what
 * reaches them. Delivery is asynchronous, so a test traces first and then waits for a known number
 * of entries before it looks at them. The tracer is one object for the whole process: each test
 * that adds a sink removes it again, or the expectation that no sinks remain would depend on the
 * test order.
 */
#include "zarn/graphics/FrameTracer.h"

#include <thread>

#include <gtest/gtest.h>

#include "zarn/base/Event.h"
#include "zarn/graphics/BitmapStorage.h"

namespace zarn {
namespace {

// Records what reaches it and on which thread.
class RecordingSink : public FrameTraceSink {
 public:
  void OnFrame(const FrameTraceEntry& entry) override {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back(entry);
    thread_ = std::this_thread::get_id();
    if (entries_.size() >= expected_) arrived_.Set();
  }
  // The entries once `count` have arrived (or what came within a generous wait).
  std::vector<FrameTraceEntry> WaitFor(size_t count) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // The count is set under the same lock as the size check, so an entry arriving in between is
      // either counted here or signals the event.
      expected_ = count;
      if (entries_.size() >= count) return entries_;
    }
    // The wait runs without the lock, since OnFrame needs it to record an entry.
    arrived_.Wait(TimeVal::FromSeconds(10), false);
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_;
  }
  std::thread::id Thread() {
    std::lock_guard<std::mutex> hold(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::vector<FrameTraceEntry> entries_;
  std::thread::id thread_;
  // Until WaitFor sets a real count, no number of entries signals the event.
  size_t expected_ = SIZE_MAX;
  Event arrived_;
};

// A black 8 x 8 picture whose first luma sample serves as a marker, so a test can tell which frame
// a copy came from.
BitmapBuffer Frame(uint8_t luma) {
  auto storage = AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {8, 8}, {});
  storage->FillBlack();
  storage->GetI420Access()->DataY()[0] = luma;
  return BitmapBuffer(storage);
}

uint8_t FirstLuma(const BitmapBuffer& frame) {
  return frame.GetStorage()->GetI420Access()->DataY()[0];
}

// A composited frame's storage as the screen capture makes it: type 3, screens listed by id.
class TwoScreens : public BitmapStorageInterface, public CompositedScreenFrames {
 public:
  Size GetSize() const override { return {16, 8}; }
  PixelFormat GetPixelFormat() const override { return PixelFormat::I420; }
  uint32_t GetStorageType() const override { return kCompositedCaptureStorageType; }
  std::vector<std::pair<std::string, BitmapBuffer>> GetScreenFrames() const override {
    return {{"0", Frame(10)}, {"1", Frame(11)}};
  }
};

TEST(FrameTracerTest, TraceIdsNameTheStageAndTheTagsThatAreNotEmpty) {
  struct Case {
    FrameTraceStage stage;
    std::vector<std::string> tags;
    const char* id;
  } cases[] = {
      {FrameTraceStage::Capture, {"0"}, "capture-0"},
      {FrameTraceStage::CompositorOutput, {"cpu"}, "compositor_output-cpu"},
      {FrameTraceStage::EncodeInput, {}, "encode_input"},
      {FrameTraceStage::DecodeOutput, {"", ""}, "decode_output"},
      {FrameTraceStage::Render, {"", "a", "", "b"}, "render-a-b"},
      {static_cast<FrameTraceStage>(7), {"x"}, "unknown-x"},
      {static_cast<FrameTraceStage>(-1), {}, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrameTracer::MakeTraceId(c.stage, c.tags), c.id);
  }
}

TEST(FrameTracerTest, SinksGetHeapCopiesOnTheTracerThreadAndCompositesAsTheirScreens) {
  auto sink = std::make_shared<RecordingSink>();
  FrameTracer& tracer = FrameTracer::Instance();
  tracer.AddSink(sink);
  tracer.AddSink(sink);  // twice: each entry reaches it twice
  ASSERT_TRUE(FrameTracer::HasSinks());

  const BitmapBuffer plain = Frame(7);
  tracer.Trace(FrameTraceStage::Capture, plain, {"0"});
  tracer.Trace(FrameTraceStage::CompositorOutput, BitmapBuffer(std::make_shared<TwoScreens>()),
               {"cpu"});
  // An empty frame still produces an entry, with its name and an empty picture.
  tracer.Trace(FrameTraceStage::EncodeInput, BitmapBuffer(), {});  // nothing to copy
  // One RemoveSink takes both registrations.
  tracer.RemoveSink(sink);
  EXPECT_FALSE(FrameTracer::HasSinks());
  tracer.Trace(FrameTraceStage::Render, plain, {});  // goes to nobody

  // Four pictures (one plain, two screens, one empty) times two registrations make 8 entries.
  const auto entries = sink->WaitFor(8);
  ASSERT_EQ(entries.size(), 8u);
  const char* names[] = {"capture-0", "compositor_output-cpu-0", "compositor_output-cpu-1",
                         "encode_input"};
  // Both registrations are served with one entry before the next is handled, so picture i sits at
  // 2i and 2i + 1; screen "1", picture 2, is at 4 and 5.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[2 * i].name, names[i]);
    EXPECT_EQ(entries[2 * i + 1].name, names[i]);
  }
  EXPECT_EQ(entries[0].stage, FrameTraceStage::Capture);
  EXPECT_NE(entries[0].frame.GetStorage(), plain.GetStorage());  // a copy, never the pipeline's
  EXPECT_EQ(FirstLuma(entries[0].frame), 7);
  EXPECT_EQ(FirstLuma(entries[2].frame), 10);
  EXPECT_EQ(FirstLuma(entries[4].frame), 11);
  EXPECT_TRUE(entries[6].frame.IsEmpty());
  EXPECT_NE(sink->Thread(), std::this_thread::get_id());  // the tracer's own thread
}

TEST(FrameTracerTest, RemovingASinkThatIsNotRegisteredKeepsTheOthers) {
  auto kept = std::make_shared<RecordingSink>();
  auto stranger = std::make_shared<RecordingSink>();
  FrameTracer::Instance().AddSink(kept);
  FrameTracer::Instance().RemoveSink(stranger);
  EXPECT_TRUE(FrameTracer::HasSinks());
  FrameTracer::Instance().Trace(FrameTraceStage::Capture, Frame(1), {"3"});
  // The entry was posted with the earlier snapshot of the sinks, so it still arrives after the
  // removal.
  FrameTracer::Instance().RemoveSink(kept);
  EXPECT_EQ(kept->WaitFor(1).at(0).name, "capture-3");
}

}  // namespace
}  // namespace zarn
