/*
 * Tests the recycling of storages with a counting factory placed under the pool. Requests go
 * through the pool to that factory only when no idle storage fits, so its counters tell reuse from
 * allocation and show when a storage is really destroyed. The fixture shares the counters with the
 * factory, so they can still be read once the pool is gone.
 */
#include "zarn/graphics/PooledStorageFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "zarn/graphics/BitmapStorage.h"

namespace zarn {
namespace {

// Heap storages, counted as they are made and destroyed.
class CountingFactory : public BitmapStorageFactory {
 public:
  // `created` only grows, while `alive` falls again as storages are destroyed.
  struct Counts {
    int created = 0;
    int alive = 0;
  };
  explicit CountingFactory(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}

  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                 Align align) override {
    auto inner = AllocatedMemoryBackedFrame::Create(format, size, align);
    if (!inner) return nullptr;
    ++counts_->created;
    ++counts_->alive;
    // The deleter gets its own reference to the counters and not `this`, because a storage may
    // outlive the factory.
    auto counts = counts_;
    // The counter goes down when the heap storage itself is destroyed.
    return std::shared_ptr<BitmapStorageInterface>(inner.get(), [inner, counts](auto*) mutable {
      --counts->alive;
      inner.reset();
    });
  }

 private:
  std::shared_ptr<Counts> counts_;
};

class PooledStorageFactoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<CountingFactory::Counts> counts_ = std::make_shared<CountingFactory::Counts>();
  // Held by pointer so that a test can destroy the pool early; declared after the counters, which
  // its initialiser uses.
  std::unique_ptr<PooledStorageFactory<CountingFactory>> pool_ =
      std::make_unique<PooledStorageFactory<CountingFactory>>(counts_);
};

TEST_F(PooledStorageFactoryTest, ReleasedStoragesComeBackForTheSameRequest) {
  auto first = pool_->CreateChecked(PixelFormat::I420, {1920, 1080}, {32, 2});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetStorageType(), kPooledWrapperStorageType);
  const auto inner = first->GetBackingStorage();
  EXPECT_NE(inner, first);
  // Releasing the wrapper is what returns the storage to the pool; the extra reference in `inner`
  // does not hold it back.
  first.reset();
  EXPECT_EQ(pool_->IdleCount(), 1u);

  auto second = pool_->CreateChecked(PixelFormat::I420, {1920, 1080}, {32, 2});
  EXPECT_EQ(second->GetBackingStorage(), inner);
  EXPECT_EQ(second->GetStorageType(), kPooledWrapperStorageType);
  EXPECT_EQ(counts_->created, 1);
  EXPECT_EQ(second->GetI420Access(), inner->GetI420Access());
  EXPECT_TRUE(second->HasPlaneAccess());

  // Another alignment is another storage.
  auto aligned = pool_->CreateChecked(PixelFormat::I420, {1920, 1080}, {64, 2});
  EXPECT_NE(aligned->GetBackingStorage(), inner);
  EXPECT_EQ(counts_->created, 2);
}

TEST_F(PooledStorageFactoryTest, MismatchesAreDestroyedAndTheLastReturnedIsTakenFirst) {
  pool_->CreateChecked(PixelFormat::I420, {1920, 1080}).reset();
  // The request takes the idle 1080p storage out, finds the wrong size, destroys it and then
  // allocates.
  auto other = pool_->CreateChecked(PixelFormat::I420, {1280, 720});
  EXPECT_EQ(counts_->created, 2);
  EXPECT_EQ(counts_->alive, 1);  // the idle 1080p storage is gone
  EXPECT_EQ(pool_->IdleCount(), 0u);

  auto another = pool_->CreateChecked(PixelFormat::I420, {1280, 720});
  const auto a = other->GetBackingStorage();
  const auto b = another->GetBackingStorage();
  other.reset();
  another.reset();
  EXPECT_EQ(pool_->IdleCount(), 2u);
  // `another` was released last, so its storage comes out first.
  EXPECT_EQ(pool_->CreateChecked(PixelFormat::I420, {1280, 720})->GetBackingStorage(), b);
}

TEST_F(PooledStorageFactoryTest, WrappersOutliveTheirFactory) {
  auto out = pool_->CreateChecked(PixelFormat::I420, {64, 64});
  // `out` still holds the first storage, so this request makes a second one, which goes idle at
  // once.
  pool_->CreateChecked(PixelFormat::I420, {64, 64}).reset();
  EXPECT_EQ(counts_->alive, 2);
  pool_.reset();  // the idle storage goes with the pool
  EXPECT_EQ(counts_->alive, 1);
  out.reset();  // the one still out is destroyed, not queued
  EXPECT_EQ(counts_->alive, 0);
}

TEST_F(PooledStorageFactoryTest, OnlySevenLayoutsArePassedThroughTheWrapper) {
  for (PixelFormat format : {PixelFormat::AYUV, PixelFormat::P010, PixelFormat::RGBA16Float}) {
    auto wrapper = pool_->CreateChecked(format, {16, 16});
    ASSERT_NE(wrapper, nullptr);
    // The wrapper does not forward the accessors of these layouts, so their planes are reached
    // through the backing storage.
    EXPECT_FALSE(wrapper->HasPlaneAccess()) << PixelFormatToString(format);
    EXPECT_TRUE(wrapper->GetBackingStorage()->HasPlaneAccess());
  }
  for (PixelFormat format : {PixelFormat::BGRA, PixelFormat::NV12, PixelFormat::I444_12bit}) {
    EXPECT_TRUE(pool_->CreateChecked(format, {16, 16})->HasPlaneAccess());
  }
}

TEST_F(PooledStorageFactoryTest, RefusedRequestsKeepNothing) {
  EXPECT_EQ(pool_->CreateChecked(PixelFormat::AR30, {16, 16}), nullptr);
  EXPECT_EQ(pool_->CreateChecked(PixelFormat::I420, {40000, 16}), nullptr);
  EXPECT_EQ(pool_->IdleCount(), 0u);
  // A refusal returns null before any storage is counted, and no wrapper exists that could later
  // put one into the pool.
  EXPECT_EQ(counts_->created, 0);
}

}  // namespace
}  // namespace zarn
