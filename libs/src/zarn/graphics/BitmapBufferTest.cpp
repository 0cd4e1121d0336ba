#include "zarn/graphics/BitmapBuffer.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

class FakeStorage : public BitmapStorageInterface {
 public:
  Size GetSize() const override { return {640, 480}; }
  PixelFormat GetPixelFormat() const override { return PixelFormat::I420; }
};

TEST(BitmapBufferTest, EmptyFrameHasNoStorageAndNoRectangle) {
  BitmapBuffer frame;
  EXPECT_TRUE(frame.IsEmpty());
  EXPECT_EQ(frame.GetVisibleRect(), Rect{});
  EXPECT_EQ(frame.GetScale(), 1.0f);
  EXPECT_FALSE(frame.GetColorSpace().has_value());
  EXPECT_EQ(frame.GetPixelFormat(), PixelFormat::Unknown);
}

TEST(BitmapBufferTest, RectangleFollowsStorageUnlessGiven) {
  auto storage = std::make_shared<FakeStorage>();
  EXPECT_EQ(BitmapBuffer(storage).GetVisibleRect(), (Rect{0, 0, 640, 480}));
  BitmapBuffer cropped(storage, Rect{10, 20, 30, 40});
  EXPECT_EQ(cropped.GetVisibleRect(), (Rect{10, 20, 30, 40}));
  EXPECT_EQ(cropped.GetSize(), (Size{30, 40}));
  EXPECT_EQ(cropped.GetPixelFormat(), PixelFormat::I420);
  cropped.SetStorage(nullptr, Rect{1, 2, 3, 4});
  EXPECT_EQ(cropped.GetVisibleRect(), Rect{});
}

TEST(BitmapBufferTest, CopiesShareStorageAndCarryColourSpace) {
  auto storage = std::make_shared<FakeStorage>();
  BitmapBuffer frame(storage);
  colorspace::ColorSpaceInfo info;
  info.matrix = 6;
  info.hasHDR = true;
  frame.SetColorSpace(info);
  frame.SetScale(2.0f);
  BitmapBuffer copy(frame);
  EXPECT_EQ(copy.GetStorage().get(), storage.get());
  EXPECT_EQ(storage.use_count(), 3);
  EXPECT_EQ(copy.GetColorSpace(), info);
  EXPECT_EQ(copy.GetScale(), 2.0f);
}

}  // namespace
}  // namespace zarn
