#include "zarn/graphics/BitmapStorage.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Records the sizes it was asked for instead of allocating them.
class RecordingFactory : public BitmapStorageFactory {
 public:
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat, Size size,
                                                 Align) override {
    asked.push_back(size);
    return nullptr;
  }
  std::vector<Size> asked;
};

TEST(BitmapStorageFactoryTest, CreateCheckedRefusesSizesNoFrameCanHave) {
  struct Case {
    Size size;
    bool passed;
  };
  const Case cases[] = {
      {{32769, 1}, false},    {{1, 32769}, false},    {{20000, 20000}, false},
      {{-1, 10}, false},      {{16384, 16384}, true}, {{32768, 8192}, true},
      {{32768, 8193}, false}, {{0, 0}, true},         {{1920, 1080}, true},
  };
  for (const Case& c : cases) {
    RecordingFactory factory;
    factory.CreateChecked(PixelFormat::I420, c.size);
    EXPECT_EQ(factory.asked.size(), c.passed ? 1u : 0u) << c.size.width << "x" << c.size.height;
  }
}

TEST(BitmapStorageFactoryTest, TheHeapFactoryMakesI420Only) {
  HeapBitmapStorageFactory factory;
  auto storage = factory.CreateChecked(PixelFormat::I420, {5, 3});
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->GetSize(), (Size{5, 3}));
  EXPECT_EQ(storage->GetPixelFormat(), PixelFormat::I420);
  const auto planes = static_cast<I420BitmapStorage&>(*storage).GetI420Planes();
  EXPECT_EQ(planes.stride, (std::array<int32_t, 3>{5, 3, 3}));
  EXPECT_EQ(factory.CreateChecked(PixelFormat::ARGB, {5, 3}), nullptr);
}

TEST(BitmapBufferConvertTest, CopiesTheVisibleRegionAndRefusesOtherSizes) {
  // Caller-owned planes with padded strides, as a decoder hands them out.
  std::vector<uint8_t> y(8 * 4), u(6 * 2), v(6 * 2);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(100 + i), v[i] = 200;
  auto external = std::make_shared<ExternalMemoryBackedFrame>(
      Size{4, 4}, I420Planes{{y.data(), u.data(), v.data()}, {8, 6, 6}});
  BitmapBuffer source(external);

  BitmapBuffer out(std::make_shared<HeapI420Storage>(Size{4, 4}));
  ASSERT_TRUE(out.ConvertTo(source));
  const auto planes = static_cast<I420BitmapStorage&>(*out.GetStorage()).GetI420Planes();
  EXPECT_EQ(planes.data[0][4 * 3 + 3], y[8 * 3 + 3]);
  EXPECT_EQ(planes.data[1][2 * 1 + 1], u[6 * 1 + 1]);
  EXPECT_EQ(planes.data[2][3], 200);

  BitmapBuffer other(std::make_shared<HeapI420Storage>(Size{4, 2}));
  EXPECT_FALSE(other.ConvertTo(source));
}

TEST(OutlineRectsTest, OutlinesClippedRectanglesOnACopyInGreen) {
  auto storage = std::make_shared<HeapI420Storage>(Size{8, 8});
  storage->FillBlack();
  BitmapBuffer frame(storage);
  const Rect rects[] = {{-2, -2, 6, 6}};
  BitmapBuffer outlined = OutlineRects(frame, rects);
  ASSERT_NE(outlined.GetStorage(), frame.GetStorage());
  const auto p = static_cast<I420BitmapStorage&>(*outlined.GetStorage()).GetI420Planes();
  EXPECT_EQ(p.data[0][0], 149);          // clipped corner
  EXPECT_EQ(p.data[0][3 * 8 + 3], 149);  // bottom-right corner of the clipped box
  EXPECT_EQ(p.data[0][1 * 8 + 1], 0);    // inside stays black
  EXPECT_EQ(p.data[1][0], 43);
  EXPECT_EQ(p.data[2][0], 21);
  EXPECT_EQ(storage->GetI420Planes().data[0][0], 0);  // the original is untouched
}

}  // namespace
}  // namespace zarn
