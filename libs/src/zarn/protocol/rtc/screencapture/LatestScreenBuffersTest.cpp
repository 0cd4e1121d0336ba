#include "zarn/protocol/rtc/screencapture/LatestScreenBuffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace zarn {
namespace {

// An image of a screen: a number to tell it by, its changed rectangles and its place.
class TestImage : public ScreenCapture::ScreenCaptureBuffer {
 public:
  TestImage(int number, std::string screen, std::vector<Rect> dirty, Size size = {64, 32},
            Size extent = {128, 32}, std::pair<int32_t, int32_t> origin = {0, 0})
      : number_(number),
        screen_(std::move(screen)),
        dirty_(std::move(dirty)),
        size_(size),
        extent_(extent),
        origin_(origin) {}
  Size GetSize() const override { return size_; }
  Size GetExtent() const override { return extent_; }
  std::string GetScreenId() const override { return screen_; }
  std::pair<int32_t, int32_t> GetOrigin() const override { return origin_; }
  std::vector<Rect> GetDirtyRects() const override { return dirty_; }
  std::optional<BitmapBuffer> GetFrame() const override { return std::nullopt; }
  TimeVal GetCaptureTime() const override { return TimeVal::FromMilliseconds(number_); }

 private:
  int number_;
  std::string screen_;
  std::vector<Rect> dirty_;
  Size size_, extent_;
  std::pair<int32_t, int32_t> origin_;
};

int NumberOf(const LatestScreenBuffers::Buffer& buffer) {
  return static_cast<int>(buffer->GetCaptureTime().TotalMicroseconds() / 1000);
}

bool Covers(const std::vector<Rect>& rects, const Rect& r) {
  return std::any_of(rects.begin(), rects.end(), [&](const Rect& c) {
    return c.x <= r.x && c.y <= r.y && c.x + c.width >= r.x + r.width &&
           c.y + c.height >= r.y + r.height;
  });
}

// The consumer is stuck: a capturer's thread delivers image after image of one screen. One image
// waits at any time, the others are gone, and the one taken is the newest with every change.
TEST(LatestScreenBuffers, ABlockedConsumerHoldsTheNewestImageWithEveryChange) {
  LatestScreenBuffers images;
  const ScreenCapture* capturer = nullptr;
  constexpr int kImages = 20;
  std::vector<std::weak_ptr<ScreenCapture::ScreenCaptureBuffer>> made;
  std::vector<Rect> painted;
  int asks = 0;
  size_t mostWaiting = 0;
  std::thread worker([&] {
    for (int i = 0; i < kImages; ++i) {
      const Rect rect{i * 3 % 60, i % 30, 2, 2};
      painted.push_back(rect);
      auto image = std::make_shared<TestImage>(i, "1", std::vector<Rect>{rect});
      made.push_back(image);
      if (images.Offer(capturer, std::move(image))) ++asks;
      mostWaiting = std::max(mostWaiting, images.Waiting());
    }
  });
  worker.join();

  EXPECT_EQ(asks, 1);  // one take asked for, however many images came
  EXPECT_EQ(mostWaiting, 1u);
  const auto alive = std::count_if(made.begin(), made.end(), [](auto& w) { return !w.expired(); });
  EXPECT_EQ(alive, 1);  // only the newest image's buffer is still held

  auto taken = images.Take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(NumberOf(taken[0].buffer), kImages - 1);
  const auto dirty = taken[0].buffer->GetDirtyRects();
  for (const Rect& rect : painted) EXPECT_TRUE(Covers(dirty, rect)) << rect.x << "," << rect.y;
  EXPECT_EQ(dirty.back(), painted.back());  // the newest image's own changes come last
  EXPECT_EQ(images.Waiting(), 0u);

  // Taken: the next image asks again.
  EXPECT_TRUE(images.Offer(capturer, std::make_shared<TestImage>(99, "1", std::vector<Rect>{})));
  EXPECT_FALSE(images.Offer(capturer, std::make_shared<TestImage>(100, "1", std::vector<Rect>{})));
}

// Every screen of every capturer keeps its own newest image, taken in the order of arrival.
TEST(LatestScreenBuffers, EachScreenOfEachCapturerWaitsOnceInArrivalOrder) {
  LatestScreenBuffers images;
  int a = 0, b = 0;
  const auto* first = reinterpret_cast<const ScreenCapture*>(&a);
  const auto* second = reinterpret_cast<const ScreenCapture*>(&b);
  images.Offer(first, std::make_shared<TestImage>(1, "1", std::vector<Rect>{{0, 0, 1, 1}}));
  images.Offer(first, std::make_shared<TestImage>(2, "2", std::vector<Rect>{}));
  images.Offer(second, std::make_shared<TestImage>(3, "1", std::vector<Rect>{}));
  images.Offer(first, std::make_shared<TestImage>(4, "1", std::vector<Rect>{{5, 5, 1, 1}}));
  EXPECT_EQ(images.Waiting(), 3u);
  const auto taken = images.Take();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].source, first);
  EXPECT_EQ(NumberOf(taken[0].buffer), 2);
  EXPECT_EQ(taken[1].source, second);
  EXPECT_EQ(NumberOf(taken[1].buffer), 3);
  EXPECT_EQ(taken[2].source, first);
  EXPECT_EQ(NumberOf(taken[2].buffer), 4);
  EXPECT_EQ(taken[2].buffer->GetDirtyRects(), (std::vector<Rect>{{0, 0, 1, 1}, {5, 5, 1, 1}}));
  EXPECT_TRUE(taken[1].buffer->GetDirtyRects().empty());
}

// Changes carry over only where they mean the same pixels; many collapse into their bounds.
TEST(LatestScreenBuffers, CarriedChangesKeepTheirPlaceAndStayFew) {
  struct Case {
    const char* name;
    Size size;
    Size extent;
    std::pair<int32_t, int32_t> origin;
    bool carried;
  };
  const Case cases[] = {
      {"same place", {64, 32}, {128, 32}, {0, 0}, true},
      {"resized", {32, 32}, {128, 32}, {0, 0}, false},
      {"new extent", {64, 32}, {64, 32}, {0, 0}, false},
      {"moved", {64, 32}, {128, 32}, {64, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatestScreenBuffers images;
    images.Offer(nullptr, std::make_shared<TestImage>(1, "1", std::vector<Rect>{{1, 1, 2, 2}}));
    images.Offer(nullptr, std::make_shared<TestImage>(2, "1", std::vector<Rect>{{9, 9, 1, 1}},
                                                      c.size, c.extent, c.origin));
    const auto taken = images.Take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(NumberOf(taken[0].buffer), 2);
    EXPECT_EQ(taken[0].buffer->GetSize(), c.size);
    EXPECT_EQ(taken[0].buffer->GetOrigin(), c.origin);
    EXPECT_EQ(taken[0].buffer->GetDirtyRects().size(), c.carried ? 2u : 1u);
  }

  LatestScreenBuffers images;
  std::vector<Rect> painted;
  for (int i = 0; i < 100; ++i) {
    painted.push_back({i % 50, i / 50 * 10, 1, 1});
    images.Offer(nullptr, std::make_shared<TestImage>(i, "1", std::vector<Rect>{painted.back()}));
  }
  const auto dirty = images.Take()[0].buffer->GetDirtyRects();
  EXPECT_LE(dirty.size(), LatestScreenBuffers::kMaxCarriedRects + 1);
  for (const Rect& rect : painted) EXPECT_TRUE(Covers(dirty, rect));
}

}  // namespace
}  // namespace zarn
