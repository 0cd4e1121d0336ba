/*
 * Exercises the tracker on synthetic frames: whole-frame reports, merging of changed tiles,
 * clipping at the edges and rejected input. Each frame is compared with the one passed before it,
 * so the order of the calls within a test matters.
 */
#include "zarn/protocol/rtc/screencapture/win/TileChangeTracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarn {
namespace {

// Pixels start at zero and Touch adds one, so touching a pixel once always changes its tile's
// content. The stride has no padding.
struct Frame {
  Frame(int32_t w, int32_t h) : size{w, h}, pixels(size_t(w) * size_t(h)) {}
  void Touch(int32_t x, int32_t y) { pixels[size_t(y) * size_t(size.width) + size_t(x)] += 1; }
  std::vector<Rect> Changes(TileChangeTracker& tracker) const {
    return tracker.FindChangedRects(reinterpret_cast<const uint8_t*>(pixels.data()),
                                    int64_t{size.width} * 4, size);
  }
  Size size;
  std::vector<uint32_t> pixels;
};

TEST(TileChangeTrackerTest, FirstFrameIsWholeThenOnlyChangedRunsPerBand) {
  Frame frame(1920, 1080);
  TileChangeTracker tracker;
  EXPECT_EQ(frame.Changes(tracker), (std::vector<Rect>{{0, 0, 1920, 1080}}));
  EXPECT_TRUE(frame.Changes(tracker).empty());

  // Tiles 2 to 4 and 6 of band 16, the last band (56 rows).
  for (int32_t tile : {2, 3, 4, 6}) frame.Touch(tile * 64 + 5, 16 * 64 + 50);
  // Tiles 2 to 4 merge into x = 128, width 3 * 64 = 192; unchanged tile 5 splits off tile 6 at x =
  // 384. The height is 1080 - 1024 = 56.
  EXPECT_EQ(frame.Changes(tracker), (std::vector<Rect>{{128, 1024, 192, 56}, {384, 1024, 64, 56}}));
  EXPECT_TRUE(frame.Changes(tracker).empty());

  // A change across two bands gives one rectangle per band.
  frame.Touch(10, 60);
  frame.Touch(10, 70);
  EXPECT_EQ(frame.Changes(tracker), (std::vector<Rect>{{0, 0, 64, 64}, {0, 64, 64, 64}}));

  tracker.Invalidate();
  EXPECT_EQ(frame.Changes(tracker), (std::vector<Rect>{{0, 0, 1920, 1080}}));
}

TEST(TileChangeTrackerTest, LastColumnIsClippedAndSizeChangesStartOver) {
  Frame frame(1000, 100);
  TileChangeTracker tracker;
  frame.Changes(tracker);
  frame.Touch(999, 99);
  // The last column starts at 15 * 64 = 960 and keeps 40 pixels; the second band keeps 100 - 64 =
  // 36 rows.
  EXPECT_EQ(frame.Changes(tracker), (std::vector<Rect>{{960, 64, 40, 36}}));

  // Width 999 still gives 16 x 2 tiles, so this shows that the size itself is compared, not just
  // the grid.
  Frame smaller(999, 100);
  EXPECT_EQ(smaller.Changes(tracker), (std::vector<Rect>{{0, 0, 999, 100}}));
}

TEST(TileChangeTrackerTest, UnusableInputGivesNothing) {
  TileChangeTracker tracker;
  std::vector<uint32_t> pixels(64 * 64);
  const auto* data = reinterpret_cast<const uint8_t*>(pixels.data());
  EXPECT_TRUE(tracker.FindChangedRects(nullptr, 256, {64, 64}).empty());
  EXPECT_TRUE(tracker.FindChangedRects(data, 256, {0, 64}).empty());
  EXPECT_TRUE(tracker.FindChangedRects(data, 256, {64, -1}).empty());
  // A row of 64 pixels needs 256 bytes, so 255 is one too few.
  EXPECT_TRUE(tracker.FindChangedRects(data, 255, {64, 64}).empty());
  EXPECT_FALSE(tracker.IsValid());
}

}  // namespace
}  // namespace zarn
