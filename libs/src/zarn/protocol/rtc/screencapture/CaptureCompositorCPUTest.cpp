/*
 * Drives the CPU compositor through a real capture compositor and checks the pixels, changed
 * regions, allocations, statistics, logs and trace events it leaves. Composer ties the parts
 * together: Ingest hands a synthetic screen to the capture side, and Compose fetches the
 * composited storage and converts it into an output frame kept between calls. That kept output
 * decides the path taken: the first composition allocates it and converts whole screens, while
 * later ones convert only the regions passed to Ingest. A test that wants a later change to show
 * therefore has to name its region.
 */
#include "zarn/protocol/rtc/screencapture/CaptureCompositorCPU.h"

#include <cstring>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zarn/base/Event.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/rtc/screencapture/testing/TestScreenBuffer.h"
#include "zarn/trace/perfetto/PerfTracer.h"

namespace zarn {
namespace {

using test::TestScreenBuffer;

// Heap frames of the real factory, counted, or none while `fail` is set.
class TestFactory : public BitmapStorageFactory {
 public:
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                 Align align) override {
    // Counted before the failure check, so a refused request counts as an attempt too; a count of
    // 0 means the compositor never got as far as asking.
    ++created;
    lastAlign = align;
    if (fail) return nullptr;
    return heap.Create(format, size, align);
  }
  CPUMemoryBitmapStorageFactory heap;
  bool fail = false;
  int created = 0;
  Align lastAlign;
};

// A screen the CPU reads only through a copy, as a GPU texture: which copies were asked for.
class CopiedStorage : public BitmapStorageInterface {
 public:
  explicit CopiedStorage(std::shared_ptr<BitmapStorageInterface> pixels)
      : pixels_(std::move(pixels)) {}
  Size GetSize() const override { return pixels_->GetSize(); }
  PixelFormat GetPixelFormat() const override { return pixels_->GetPixelFormat(); }
  std::shared_ptr<BitmapStorageInterface> CopyToCPUStorage() override {
    // Both copy methods return the same complete pixels, so the records, not the picture, tell
    // which copy was requested.
    ++wholeCopies;
    return pixels_;
  }
  std::shared_ptr<BitmapStorageInterface> CopyRegionsToCPUStorage(
      std::span<const Rect> regions) override {
    // The span only refers to the caller's rectangles, so they are copied in order to outlive the
    // call.
    regionCopies.emplace_back(regions.begin(), regions.end());
    return pixels_;
  }

  int wholeCopies = 0;
  std::vector<std::vector<Rect>> regionCopies;

 private:
  std::shared_ptr<BitmapStorageInterface> pixels_;
};

// A frame that only names the AR30 layout: no storage gives its planes.
class Ar30Storage : public BitmapStorageInterface {
 public:
  Size GetSize() const override { return {16, 16}; }
  PixelFormat GetPixelFormat() const override { return PixelFormat::AR30; }
};

// A flat screen whose luma tells it apart from others. The chroma values 100 and 200 differ from
// black's 128, so converted chroma can be told from cleared chroma.
BitmapBuffer I420Screen(Size size, uint8_t luma) {
  auto storage = AllocatedMemoryBackedFrame::Create(PixelFormat::I420, size, {});
  const I420Access& p = *storage->GetI420Access();
  // Filled row by row, since a row's stride may be larger than its width.
  for (int32_t y = 0; y < size.height; ++y)
    std::memset(p.DataY() + y * p.StrideY(), luma, size.width);
  // Rounded up, because an odd last row or column still needs a chroma sample: 15 rows have 8
  // chroma rows.
  for (int32_t y = 0; y < (size.height + 1) / 2; ++y) {
    std::memset(p.DataU() + y * p.StrideU(), 100, (size.width + 1) / 2);
    std::memset(p.DataV() + y * p.StrideV(), 200, (size.width + 1) / 2);
  }
  return BitmapBuffer(storage);
}

// 32-bit pixels of a fixed pseudo-random pattern, or all `fill` when it is given.
BitmapBuffer PackedScreen(PixelFormat format, Size size, uint32_t seed, int fill = -1) {
  auto storage = AllocatedMemoryBackedFrame::Create(format, size, {});
  // The two accessors return different types; casting both to their common base gives the
  // conditional a single type.
  const PackedAccess& p = format == PixelFormat::AB30
                              ? static_cast<const PackedAccess&>(*storage->GetAB30Access())
                              : static_cast<const PackedAccess&>(*storage->GetARGB8Access());
  // Unsigned arithmetic wraps by definition, so a seed gives the same pattern on every run and
  // different seeds give screens that can be told apart.
  uint32_t state = seed * 2654435761u + 1;
  for (int32_t y = 0; y < size.height; ++y) {
    for (int32_t x = 0; x < size.width * 4; ++x) {
      state = state * 1664525u + 1013904223u;
      // The top byte is used because the low bits of such a generator repeat after short periods.
      p.Data()[y * p.Stride() + x] = fill >= 0 ? uint8_t(fill) : uint8_t(state >> 24);
    }
  }
  return BitmapBuffer(storage);
}

uint8_t Y(const BitmapBuffer& frame, int32_t x, int32_t y) {
  const YuvPlanarAccess& p = *frame.GetStorage()->GetPlanarAccess();
  return p.DataY()[y * p.StrideY() + x];
}
uint8_t U(const BitmapBuffer& frame, int32_t x, int32_t y) {
  const YuvPlanarAccess& p = *frame.GetStorage()->GetPlanarAccess();
  // Takes luma coordinates and halves them: pixel (3839, 15) reads chroma column 1919 of row 7.
  // Four neighbouring pixels therefore share one answer.
  return p.DataU()[y / 2 * p.StrideU() + x / 2];
}

// The visible planes of an 8-bit 4:2:0 frame, row by row.
std::vector<uint8_t> Planes(const BitmapBuffer& frame) {
  // Rows are gathered without their stride padding, so two frames compare equal on picture content
  // even if their padding differs.
  const YuvPlanarAccess& p = *frame.GetStorage()->GetPlanarAccess();
  const Size size = frame.GetSize();
  std::vector<uint8_t> bytes;
  for (int32_t y = 0; y < size.height; ++y)
    bytes.insert(bytes.end(), p.DataY() + y * p.StrideY(),
                 p.DataY() + y * p.StrideY() + size.width);
  for (const auto& [data, stride] : {std::pair{p.DataU(), p.StrideU()}, {p.DataV(), p.StrideV()}})
    for (int32_t y = 0; y < size.height / 2; ++y)
      bytes.insert(bytes.end(), data + y * stride, data + y * stride + size.width / 2);
  return bytes;
}

// One CPU compositor over one capture compositor, as an encoder holds them.
struct Composer {
  explicit Composer(const LogComponentPtr& log) : capture(log), cpu(log) {}

  std::shared_ptr<TestScreenBuffer> Ingest(const std::string& id, Size extent,
                                           std::optional<BitmapBuffer> frame,
                                           std::pair<int32_t, int32_t> origin = {0, 0},
                                           std::vector<Rect> dirty = {}) {
    // The buffer is returned so that a test can still set its capture time and duration after the
    // ingest; the compositor reads them only while composing. With no regions given, a screen
    // shows up in a whole composition but changes nothing in a later one.
    auto buffer =
        std::make_shared<TestScreenBuffer>(id, extent, std::move(dirty), std::move(frame), origin);
    capture.Ingest(buffer);
    return buffer;
  }
  CompositorFrame Compose() {
    // Each call makes a new composited storage over the same context. Compose empties the held
    // screens, so a screen has to be ingested again before it can be converted again.
    auto storage = std::dynamic_pointer_cast<CompositedScreenCaptureStorage>(
        BitmapStorageInterface::FindCompositedStorage(
            capture.MakeComposedFrame().frame.GetStorage()));
    return cpu.Compose(storage, output, factory, stats);
  }

  CaptureCompositor capture;
  CaptureCompositorCPU cpu;
  TestFactory factory;
  // Carried from call to call as an encoder would do; replacing it with an empty frame would force
  // a new allocation and a whole composition.
  BitmapBuffer output;
  ComposeStats stats;
};

class CaptureCompositorCPUTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the log capture is in place before the logger and
  // the composer exist.
  test::ScopedLogCapture logs_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  Composer composer_{log_};
};

TEST_F(CaptureCompositorCPUTest, AFirstCompositionIsWholeAndLaterOnesConvertOnlyChangedRegions) {
  test::ManualClock clock;
  const Size extent{3840, 32};  // below the screens nothing is captured
  auto left = composer_.Ingest("0", extent, I420Screen({1920, 16}, 50));
  auto right = composer_.Ingest("1", extent, I420Screen({1920, 16}, 60), {1920, 0});
  // The two statistics reach 7 ms by separate ways: the durations add up to 3 + 4, while the
  // latency is the clock's advance since the right screen's capture time. The left screen is given
  // no capture time.
  left->captureDuration = TimeVal::FromMilliseconds(3);
  right->captureDuration = TimeVal::FromMilliseconds(4);
  right->captureTime = clock.Now();
  clock.AdvanceMs(7);

  CompositorFrame first = composer_.Compose();
  ASSERT_FALSE(first.frame.IsEmpty());
  EXPECT_EQ(first.frame.GetStorage(), composer_.output.GetStorage());
  EXPECT_EQ(first.frame.GetSize(), extent);
  EXPECT_EQ(composer_.factory.created, 1);
  EXPECT_EQ(composer_.factory.lastAlign.rowLength, 128);
  EXPECT_EQ(composer_.factory.lastAlign.rowCount, 128);
  EXPECT_EQ(first.dirtyRects, (std::vector<Rect>{{0, 0, 3840, 32}}));
  EXPECT_EQ(Y(first.frame, 0, 0), 50);
  EXPECT_EQ(Y(first.frame, 1919, 15), 50);
  EXPECT_EQ(Y(first.frame, 1920, 0), 60);
  EXPECT_EQ(U(first.frame, 3839, 15), 100);
  EXPECT_EQ(Y(first.frame, 100, 20), 0);  // black where no screen lies
  EXPECT_EQ(U(first.frame, 100, 20), 128);
  EXPECT_EQ(composer_.stats.ingestCount, 2u);
  EXPECT_EQ(composer_.stats.captureTime, TimeVal::FromMilliseconds(7));
  EXPECT_EQ(composer_.stats.captureLatency, TimeVal::FromMilliseconds(7));

  // The right screen changes everywhere but reports one region: only that region is converted,
  // and it is reported moved by the screen's origin.
  composer_.Ingest("1", extent, I420Screen({1920, 16}, 90), {1920, 0}, {{5, 5, 10, 10}});
  // Region {5,5,10,10} at origin 1920 covers output columns 1925 to 1934 and rows 5 to 14. Both of
  // those corners must show 90, while pixels of the same screen outside it keep the earlier 60
  // although the new buffer holds 90 everywhere.
  CompositorFrame second = composer_.Compose();
  EXPECT_EQ(second.frame.GetStorage(), first.frame.GetStorage());
  EXPECT_EQ(composer_.factory.created, 1);
  EXPECT_EQ(second.dirtyRects, (std::vector<Rect>{{1925, 5, 10, 10}}));
  EXPECT_EQ(Y(second.frame, 1925, 5), 90);
  EXPECT_EQ(Y(second.frame, 1934, 14), 90);
  EXPECT_EQ(Y(second.frame, 1960, 5), 60);
  EXPECT_EQ(Y(second.frame, 1921, 1), 60);
  // The left screen was taken by the first composition and not ingested again, so its pixels
  // survive only because the output is reused.
  EXPECT_EQ(Y(second.frame, 1919, 5), 50);
  EXPECT_EQ(composer_.stats.ingestCount, 1u);

  // Nothing taken in since: the same frame, nothing changed.
  CompositorFrame third = composer_.Compose();
  // The previous call emptied the map, so this one returns early with the kept output. The
  // statistics are still reset, hence an ingest count of 0 and not a leftover 1.
  EXPECT_EQ(third.frame.GetStorage(), first.frame.GetStorage());
  EXPECT_TRUE(third.dirtyRects.empty());
  EXPECT_EQ(composer_.stats.ingestCount, 0u);
}

TEST_F(CaptureCompositorCPUTest, ALaterCompositionCopiesOnlyTheChangedRegionsForTheCpu) {
  const Size extent{32, 16};
  // The screen's picture lies at (2, 4) of its storage: the copy is asked for in the storage's
  // coordinates.
  auto copied = std::make_shared<CopiedStorage>(I420Screen({40, 24}, 70).GetStorage());
  // The storage is 40 x 24 but only the 32 x 16 part at (2, 4) is visible, which makes storage
  // coordinates differ from screen coordinates.
  const BitmapBuffer screen(copied, Rect{2, 4, 32, 16});
  composer_.Ingest("0", extent, screen);
  // No output exists yet, so this composition asks for one whole copy and no regions.
  ASSERT_FALSE(composer_.Compose().frame.IsEmpty());
  EXPECT_EQ(copied->wholeCopies, 1);
  EXPECT_TRUE(copied->regionCopies.empty());

  composer_.Ingest("0", extent, screen, {0, 0}, {{5, 5, 4, 4}, {20, 10, 2, 2}});
  CompositorFrame later = composer_.Compose();
  EXPECT_EQ(copied->wholeCopies, 1);
  ASSERT_EQ(copied->regionCopies.size(), 1u);
  // Each region is moved by the visible corner: (5, 5) + (2, 4) = (7, 9) and (20, 10) + (2, 4) =
  // (22, 14). The reported regions below stay unshifted, since the receiver counts from the
  // output's corner and the screen's origin is (0, 0).
  EXPECT_EQ(copied->regionCopies[0], (std::vector<Rect>{{7, 9, 4, 4}, {22, 14, 2, 2}}));
  EXPECT_EQ(later.dirtyRects, (std::vector<Rect>{{5, 5, 4, 4}, {20, 10, 2, 2}}));
  EXPECT_EQ(Y(later.frame, 5, 5), 70);
}

// Two refusals are told apart. An output format the compositor cannot produce ends the call before
// any allocation, so no frame results and no screen is looked at. A screen format the output does
// not accept is dropped only after the frame was allocated, leaving a black frame.
TEST_F(CaptureCompositorCPUTest, ScreensAreConvertedOnlyFromTheFormatsTheOutputAccepts) {
  struct Case {
    const char* what;
    PixelFormat output;
    std::function<BitmapBuffer()> screen;
    bool allocated;
    bool dropped;  // "Dropping incompatible format"
    // Null where no screen gets converted and there is no picture to check.
    std::function<bool(const BitmapBuffer&)> converted;
  } cases[] = {
      {"i420 12-bit output", PixelFormat::I420_12bit,
       [] {
         return I420Screen({16, 16}, 70);
       },
       false, false, nullptr},
      {"nv12 output", PixelFormat::NV12,
       [] {
         return I420Screen({16, 16}, 70);
       },
       false, false, nullptr},
      {"bgra into i444 10-bit", PixelFormat::I444_10bit,
       [] {
         // The 10-bit outputs accept only AB30 screens, so this 8-bit one is dropped although the
         // output itself is allocated.
         return PackedScreen(PixelFormat::BGRA, {16, 16}, 1);
       },
       true, true, nullptr},
      {"ar30 into i420", PixelFormat::I420,
       [] { return BitmapBuffer(std::make_shared<Ar30Storage>()); }, true, true, nullptr},
      {"nv12 into i420", PixelFormat::I420,
       [] {
         auto nv12 = AllocatedMemoryBackedFrame::Create(PixelFormat::NV12, {16, 16}, {});
         const NV12Access& p = *nv12->GetNV12Access();
         // Fills whole strides, padding included. The interleaved chroma plane has half the rows,
         // 8 for 16, and 128 is neutral chroma.
         std::memset(p.DataY(), 77, p.StrideY() * 16);
         std::memset(p.DataUV(), 128, p.StrideUV() * 8);
         return BitmapBuffer(nv12);
       },
       true, false, [](const BitmapBuffer& out) { return Y(out, 15, 15) == 77; }},
      {"bgra into i444", PixelFormat::I444,
       [] {
         return PackedScreen(PixelFormat::BGRA, {16, 16}, 1, 255);
       },
       true, false, [](const BitmapBuffer& out) { return Y(out, 15, 15) > 200; }},
      {"ab30 into i420 10-bit", PixelFormat::I420_10bit,
       [] {
         return PackedScreen(PixelFormat::AB30, {16, 16}, 1, 255);
       },
       true, false,
       [](const BitmapBuffer& out) {
         const YuvPlanarAccess& p = *out.GetStorage()->GetPlanarAccess();
         // No exact 10-bit value is expected: luma that is not zero at the start of the plane is
         // enough to show that the white screen was converted.
         return p.DataY()[0] != 0 || p.DataY()[1] != 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A capture for each case, so that a message logged by an earlier case cannot satisfy or spoil
    // the checks of a later one.
    test::ScopedLogCapture logs;
    Composer composer(Logger::Instance()->CreateComponent("format", {}));
    composer.capture.SetOutputFormat(c.output, colorspace::ColorSpaceInfo{});
    composer.Ingest("0", {16, 16}, c.screen());
    CompositorFrame frame = composer.Compose();
    EXPECT_EQ(composer.factory.created, c.allocated ? 1 : 0);
    EXPECT_EQ(frame.frame.IsEmpty(), !c.allocated);
    EXPECT_EQ(logs->Contains("Dropping incompatible format"), c.dropped);
    // That message belongs to the check after the format check. The AR30 screen gives no planes,
    // so its absence shows that the screen was turned away by its format first.
    EXPECT_FALSE(logs->Contains("pixels not readable"));
    if (c.converted) {
      EXPECT_TRUE(c.converted(frame.frame));
    }
    // The count is taken before any format is examined, so a refused output or a dropped screen
    // still reports its ingest.
    EXPECT_EQ(composer.stats.ingestCount, 1u);
  }
}

TEST_F(CaptureCompositorCPUTest, ScreensOfDifferentExtentsAreDroppedUnconverted) {
  composer_.Ingest("0", {32, 16}, I420Screen({32, 16}, 40));
  const CompositorFrame first = composer_.Compose();

  // Two screens whose buffers disagree; the compositor itself would have emptied its map, so
  // the buffers are placed in the context directly, as another producer could leave them.
  auto storage = std::dynamic_pointer_cast<CompositedScreenCaptureStorage>(
      composer_.capture.MakeComposedFrame().frame.GetStorage());
  {
    // The storage was made before these entries are placed, yet composing it finds them, because
    // it shares the live context and holds no snapshot. Writing to the map needs the context's
    // mutex, as it does for Ingest.
    std::lock_guard<std::mutex> hold(storage->GetContext()->mutex);
    storage->GetContext()->buffers["0"] = {
        std::make_shared<TestScreenBuffer>("0", Size{32, 16}, std::vector<Rect>{},
                                           I420Screen({32, 16}, 80)),
        {{0, 0, 32, 16}}};
    // Extent 64 x 16 against 32 x 16 for screen 0. Compose compares each buffer with the first and
    // gives up on the first mismatch, before converting either.
    storage->GetContext()->buffers["1"] = {
        std::make_shared<TestScreenBuffer>("1", Size{64, 16}, std::vector<Rect>{},
                                           I420Screen({32, 16}, 80)),
        {{0, 0, 32, 16}}};
  }
  const CompositorFrame skipped =
      composer_.cpu.Compose(storage, composer_.output, composer_.factory, composer_.stats);
  EXPECT_TRUE(skipped.dirtyRects.empty());
  EXPECT_EQ(skipped.frame.GetStorage(), first.frame.GetStorage());
  // Still the 40 of the first composition; 80 would mean that one of the mismatched screens had
  // been converted.
  EXPECT_EQ(Y(skipped.frame, 0, 0), 40);
  EXPECT_FALSE(storage->GetFirstScreenExtent());  // both buffers are gone
}

TEST_F(CaptureCompositorCPUTest, ANewColourSpaceReallocatesAndClearsToBlack) {
  composer_.Ingest("0", {64, 16}, I420Screen({64, 16}, 40));
  const auto before = composer_.Compose().frame.GetStorage();

  colorspace::ColorSpaceInfo bt709;
  // One differing field is enough: size and format stay the same, so only the colour space
  // comparison can cause the reallocation.
  bt709.matrix = 1;
  composer_.capture.SetOutputFormat(PixelFormat::I420, bt709);
  // The new screen covers half the width and reports a 2 x 2 region. In a reused output, pixel
  // (31, 15) would keep the old 40, and so would the right half.
  composer_.Ingest("0", {64, 16}, I420Screen({32, 16}, 90), {0, 0}, {{0, 0, 2, 2}});
  const CompositorFrame after = composer_.Compose();
  EXPECT_NE(after.frame.GetStorage(), before);
  EXPECT_EQ(composer_.factory.created, 2);
  EXPECT_EQ(after.frame.GetColorSpace(), bt709);
  EXPECT_EQ(after.dirtyRects, (std::vector<Rect>{{0, 0, 64, 16}}));
  EXPECT_EQ(Y(after.frame, 31, 15), 90);  // the whole screen, not just its region
  EXPECT_EQ(Y(after.frame, 40, 0), 0);    // the old picture is gone
}

TEST_F(CaptureCompositorCPUTest, AnOversizedOrFailedAllocationLeavesNoFrameAndIsRetried) {
  // The screen needs no frame, since the output is allocated before any screen's pixels are
  // fetched.
  composer_.Ingest("0", {40000, 100}, std::nullopt);
  CompositorFrame huge = composer_.Compose();
  EXPECT_TRUE(huge.frame.IsEmpty());
  EXPECT_TRUE(huge.dirtyRects.empty());
  // The size is turned down by CreateChecked itself, so the factory's own Create is not called.
  EXPECT_EQ(composer_.factory.created, 0);  // never reaches an allocation
  EXPECT_TRUE(logs_->Contains("Could not allocate frame"));

  composer_.factory.fail = true;
  // The failed composition has already taken this buffer, so the screen has to be ingested again
  // below for the retry to have something to convert.
  composer_.Ingest("0", {16, 16}, I420Screen({16, 16}, 40));
  EXPECT_TRUE(composer_.Compose().frame.IsEmpty());
  composer_.factory.fail = false;
  // The failure left the output empty, so the retry allocates and converts the whole screen
  // despite the 1 x 1 region. That is why pixel (15, 15) holds 40 and the whole frame is reported.
  composer_.Ingest("0", {16, 16}, I420Screen({16, 16}, 40), {0, 0}, {{0, 0, 1, 1}});
  CompositorFrame frame = composer_.Compose();
  ASSERT_FALSE(frame.frame.IsEmpty());
  EXPECT_EQ(frame.dirtyRects, (std::vector<Rect>{{0, 0, 16, 16}}));
  EXPECT_EQ(Y(frame.frame, 15, 15), 40);
}

TEST_F(CaptureCompositorCPUTest, ScreensConvertedSideBySideEqualThoseConvertedOneByOne) {
  const Size extent{400, 120};
  // Four 200 x 60 screens tile the 400 x 120 desktop. All edges are even, so no two share a chroma
  // sample and each forms a group of its own.
  const std::pair<int32_t, int32_t> origins[] = {{0, 0}, {200, 0}, {0, 60}, {200, 60}};
  std::vector<BitmapBuffer> screens;
  for (uint32_t i = 0; i < std::size(origins); ++i)
    screens.push_back(PackedScreen(PixelFormat::BGRA, {200, 60}, i + 1));

  // Every screen at once, on the pool.
  Composer parallel(log_);
  for (size_t i = 0; i < std::size(origins); ++i) {
    auto buffer = parallel.Ingest(std::to_string(i), extent, screens[i], origins[i]);
    // Durations of 1, 2, 3 and 4 ms add up to the 10 ms expected below; a lost addition would give
    // a smaller sum.
    buffer->captureDuration = TimeVal::FromMilliseconds(i + 1);
  }
  parallel.Compose();
  EXPECT_EQ(parallel.stats.captureTime, TimeVal::FromMilliseconds(10));  // no sum lost

  Composer sequential(log_);
  for (size_t i = 0; i < std::size(origins); ++i) {
    // The first pass is whole, the later three are not. The region spanning the entire screen is
    // what makes those convert all of it; without it screens 1 to 3 would stay black.
    sequential.Ingest(std::to_string(i), extent, screens[i], origins[i], {{0, 0, 200, 60}});
    sequential.Compose();
  }
  EXPECT_EQ(Planes(parallel.output), Planes(sequential.output));
}

// A screen that ends on an odd column (row) of a 4:2:0 output shares the chroma column (row) at
// the seam with the screen after it. The large screen is converted row by row, so side by side
// it would write the shared sample long after the small one: the shared sample, like every
// other, must hold what converting the screens one after the other in id order gives.
TEST_F(CaptureCompositorCPUTest, ScreensSharingAChromaSampleGiveWhatOneAfterTheOtherGives) {
  struct Case {
    const char* seam;
    Size extent;
    Size large;
    std::pair<int32_t, int32_t> smallOrigin;
  };
  // The large screen ends at column 1000 and the small one starts at column 1001; 1000 / 2 and
  // 1001 / 2 both give chroma column 500. Their areas, widened to even edges, overlap in columns
  // 1000 and 1001, which puts both screens in one group. The second case does the same with rows.
  const Case cases[] = {{"column", {1003, 2000}, {1001, 2000}, {1001, 1998}},
                        {"row", {2000, 1003}, {2000, 1001}, {1998, 1001}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seam);
    const BitmapBuffer large = PackedScreen(PixelFormat::BGRA, c.large, 1);
    const BitmapBuffer small = PackedScreen(PixelFormat::BGRA, {2, 2}, 2);

    Composer together(log_);
    together.Ingest("0", c.extent, large);
    // Id 1 sorts after id 0, so the small screen is converted last and decides the shared sample,
    // just as in the run with two compositions.
    together.Ingest("1", c.extent, small, c.smallOrigin);
    together.Compose();

    Composer oneByOne(log_);
    oneByOne.Ingest("0", c.extent, large);
    oneByOne.Compose();
    // This composition reuses the output, so the region is needed for the small screen to be
    // converted at all.
    oneByOne.Ingest("1", c.extent, small, c.smallOrigin, {{0, 0, 2, 2}});
    oneByOne.Compose();

    const auto [x, y] = c.smallOrigin;
    // Checked apart from the planes because a failure here prints both values, while the
    // comparison below only says that the planes differ.
    EXPECT_EQ(U(together.output, x, y), U(oneByOne.output, x, y));
    EXPECT_TRUE(Planes(together.output) == Planes(oneByOne.output));
  }
}

TEST_F(CaptureCompositorCPUTest, IngestsAndCompositionsLeaveTheirTraceEvents) {
  test::ScopedTempDir temp;
  PerfTracer tracer;
  // Started before the ingests, because Ingest emits its event only while the category is enabled.
  tracer.Start();
  composer_.Ingest("0", {32, 16}, I420Screen({16, 16}, 40));
  composer_.Ingest("1", {32, 16}, I420Screen({16, 16}, 40), {16, 0});
  composer_.Compose();
  ASSERT_TRUE(tracer.WriteTrace(temp.Join("perf.trace")));
  std::ifstream file(temp.Join("perf.trace"));
  std::map<std::string, int> counts;
  const nlohmann::json trace = nlohmann::json::parse(file);
  for (const auto& event : trace.at("traceEvents")) {
    // Reading with a default passes over events that have no category, where at() would throw.
    if (event.value("cat", "") == "compositor") {
      // Keys join phase and name: in the trace event format, i marks an instant event and B the
      // beginning of a slice.
      ++counts[event.at("ph").get<std::string>() + " " + event.value("name", "")];
    }
  }
  // Each screen's conversion is a slice of its own inside the composition's.
  EXPECT_EQ(counts["i ingest"], 2);
  EXPECT_EQ(counts["B cpu"], 1);
  EXPECT_EQ(counts["B copy"], 2);
}

TEST_F(CaptureCompositorCPUTest, AComposedFrameIsTracedAsTheCpuOutput) {
  struct Sink : FrameTraceSink {
    void OnFrame(const FrameTraceEntry& entry) override {
      std::lock_guard<std::mutex> hold(mutex);
      names.push_back(entry.name);
      // Three outcomes stay distinct: -2 if no frame arrived, -1 for an empty frame, otherwise the
      // luma at the corner.
      luma = entry.frame.IsEmpty() ? -1 : Y(entry.frame, 0, 0);
      arrived.Set();
    }
    std::mutex mutex;
    std::vector<std::string> names;
    int luma = -2;
    Event arrived;
  };
  auto sink = std::make_shared<Sink>();
  // Added before composing, since Compose hands its frame to the tracer only when a sink is
  // present.
  FrameTracer::Instance().AddSink(sink);
  composer_.Ingest("0", {16, 16}, I420Screen({16, 16}, 33));
  composer_.Compose();
  FrameTracer::Instance().RemoveSink(sink);
  // The frame may be delivered on another thread, so the test waits for the event, which is set
  // after the name and the luma are stored. Holding the pointer keeps the sink alive after its
  // removal.
  ASSERT_TRUE(sink->arrived.Wait(TimeVal::FromSeconds(10), false));
  std::lock_guard<std::mutex> hold(sink->mutex);
  // Exactly one entry: a composition is traced once, and the "cpu" given by Compose becomes the
  // end of the name.
  EXPECT_EQ(sink->names, (std::vector<std::string>{"compositor_output-cpu"}));
  EXPECT_EQ(sink->luma, 33);
}

}  // namespace
}  // namespace zarn
