#include "zarn/graphics/BitmapBuffer.h"

#include <vector>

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

// A storage of a given type that may wrap another one.
class ChainStorage : public BitmapStorageInterface {
 public:
  ChainStorage(uint32_t type, std::shared_ptr<BitmapStorageInterface> inner)
      : inner_(std::move(inner)), type_(type) {}
  Size GetSize() const override { return {1, 1}; }
  PixelFormat GetPixelFormat() const override { return PixelFormat::BGRA; }
  uint32_t GetStorageType() const override { return type_; }
  std::shared_ptr<BitmapStorageInterface> GetBackingStorage() override {
    return inner_ ? inner_ : BitmapStorageInterface::GetBackingStorage();
  }
  std::shared_ptr<BitmapStorageInterface> inner_;

 private:
  uint32_t type_;
};

TEST(BitmapBufferTest, StoragesOfATypeAreFoundAlongTheBackingChain) {
  auto composited = std::make_shared<ChainStorage>(kCompositedCaptureStorageType, nullptr);
  auto wrapper = std::make_shared<ChainStorage>(7, composited);
  auto outer = std::make_shared<ChainStorage>(7, wrapper);
  EXPECT_EQ(composited->GetBackingStorage(), composited);  // a plain storage backs itself
  EXPECT_EQ(BitmapStorageInterface::FindCompositedStorage(outer), composited);
  EXPECT_EQ(BitmapStorageInterface::FindCompositedStorage(composited), composited);
  EXPECT_EQ(BitmapStorageInterface::FindStorageOfType(outer, kSharedMemoryStorageType), nullptr);
  EXPECT_EQ(BitmapStorageInterface::FindCompositedStorage(nullptr), nullptr);
  // Wrappers that wrap each other end the search instead of looping.
  auto a = std::make_shared<ChainStorage>(7, nullptr);
  auto b = std::make_shared<ChainStorage>(7, a);
  a->inner_ = b;
  EXPECT_EQ(BitmapStorageInterface::FindCompositedStorage(a), nullptr);
  a->inner_ = nullptr;
}

// Heap planes of one planar format with rows `strideBytes` apart.
class PlanarStorage : public BitmapStorageInterface {
 public:
  PlanarStorage(PixelFormat format, Size size, int64_t strideBytes, bool halved)
      : format_(format), size_(size) {
    const int64_t chromaRows = halved ? (size.height + 1) / 2 : size.height;
    bytes_.assign(static_cast<size_t>(strideBytes * (size.height + 2 * chromaRows)), 0xEE);
    YuvPlanarAccess& planes = format == PixelFormat::I420 ? static_cast<YuvPlanarAccess&>(i420_)
                                                          : static_cast<YuvPlanarAccess&>(deep_);
    planes.dataY = bytes_.data();
    planes.dataU = planes.dataY + strideBytes * size.height;
    planes.dataV = planes.dataU + strideBytes * chromaRows;
    planes.strideY = planes.strideU = planes.strideV = strideBytes;
  }
  Size GetSize() const override { return size_; }
  PixelFormat GetPixelFormat() const override { return format_; }
  const I420Access* GetI420Access() const override {
    return format_ == PixelFormat::I420 ? &i420_ : nullptr;
  }
  const I44410bitAccess* GetI44410bitAccess() const override {
    return format_ == PixelFormat::I444_10bit ? &deep_ : nullptr;
  }

  std::vector<uint8_t> bytes_;

 private:
  PixelFormat format_;
  Size size_;
  I420Access i420_;
  I44410bitAccess deep_;
};

TEST(BitmapBufferTest, FillBlackCoversEveryVisibleSampleOfThePlanes) {
  // Odd sizes: the last chroma row and column cover the last luma row and column too.
  auto i420 = std::make_shared<PlanarStorage>(PixelFormat::I420, Size{3, 3}, 8, true);
  i420->FillBlack();
  const auto* p = i420->GetPlanarAccess();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(i420->HasPlaneAccess());
  EXPECT_EQ(i420->CopyToCPUStorage(), i420);
  EXPECT_EQ(p->dataY[2 * 8 + 2], 0);
  EXPECT_EQ(p->dataY[3], 0xEE);  // row padding is left alone
  for (auto* plane : {p->dataU, p->dataV}) {
    EXPECT_EQ(plane[0], 128);
    EXPECT_EQ(plane[8 + 1], 128);
    EXPECT_EQ(plane[2], 0xEE);
  }

  auto deep = std::make_shared<PlanarStorage>(PixelFormat::I444_10bit, Size{2, 1}, 6, false);
  deep->FillBlack();
  const auto* d = deep->GetPlanarAccess();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->dataY[2], 0);
  EXPECT_EQ(d->dataU[2] | d->dataU[3] << 8, 512);  // little-endian 16-bit samples
  EXPECT_EQ(d->dataV[0] | d->dataV[1] << 8, 512);
  EXPECT_EQ(d->dataV[4], 0xEE);

  // A format without planes, or a storage that gives none, is left unchanged.
  auto argb = std::make_shared<PlanarStorage>(PixelFormat::BGRA, Size{2, 2}, 8, false);
  argb->FillBlack();
  EXPECT_EQ(argb->bytes_[0], 0xEE);
  EXPECT_FALSE(argb->HasPlaneAccess());
}

}  // namespace
}  // namespace zarn
