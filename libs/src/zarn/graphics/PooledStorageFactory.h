#pragma once

#include <memory>
#include <utility>

#include "zarn/base/ObjectPool.h"
#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// A recycling layer in front of a storage factory F: storages come out wrapped, and when the
// last holder of a wrapper lets go the storage goes back into the pool, where the next request
// of the same format, size and alignment takes it again. Mismatching idle storages met on the
// way are destroyed, so a change of size drains the old ones. Create on one thread; wrappers may
// be released anywhere, also after the factory is gone (their storage is then destroyed).
template <typename F>
class PooledStorageFactory : public BitmapStorageFactory {
 public:
  struct BitmapStorageInterfaceAndAlign {
    std::shared_ptr<BitmapStorageInterface> storage;
    Align align;
  };
  using Pool = ObjectPool<BitmapStorageInterfaceAndAlign>;

  // Hands out the wrapped storage's planes for the seven layouts the pool's users read; the
  // rest only through the backing storage.
  class StorageWrapper : public BitmapStorageInterface {
   public:
    explicit StorageWrapper(typename Pool::Handle element) : element_(std::move(element)) {}
    Size GetSize() const override { return Inner().GetSize(); }
    PixelFormat GetPixelFormat() const override { return Inner().GetPixelFormat(); }
    uint32_t GetStorageType() const override { return kPooledWrapperStorageType; }
    const I420Access* GetI420Access() const override { return Inner().GetI420Access(); }
    const I42010bitAccess* GetI42010bitAccess() const override {
      return Inner().GetI42010bitAccess();
    }
    const I444Access* GetI444Access() const override { return Inner().GetI444Access(); }
    const I44410bitAccess* GetI44410bitAccess() const override {
      return Inner().GetI44410bitAccess();
    }
    const I44412bitAccess* GetI44412bitAccess() const override {
      return Inner().GetI44412bitAccess();
    }
    const ARGB8Access* GetARGB8Access() const override { return Inner().GetARGB8Access(); }
    const NV12Access* GetNV12Access() const override { return Inner().GetNV12Access(); }
    std::shared_ptr<BitmapStorageInterface> GetBackingStorage() override {
      return element_->storage;
    }
    void Unmap() override { element_->storage->Unmap(); }
    std::shared_ptr<BitmapStorageInterface> CopyToCPUStorage() override {
      return element_->storage->CopyToCPUStorage();
    }
    std::shared_ptr<BitmapStorageInterface> CopyRegionsToCPUStorage(
        std::span<const Rect> regions) override {
      return element_->storage->CopyRegionsToCPUStorage(regions);
    }

   private:
    const BitmapStorageInterface& Inner() const { return *element_->storage; }
    typename Pool::Handle element_;
  };

  template <typename... Args>
  explicit PooledStorageFactory(Args&&... args) : inner_(std::forward<Args>(args)...) {}
  ~PooledStorageFactory() override = default;

  F& Inner() { return inner_; }
  // Idle storages, for the owner's statistics and the tests.
  size_t IdleCount() { return pool_.IdleCount(); }

  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                 Align align) override {
    BitmapStorageInterfaceAndAlign* element = pool_.Get();
    while (element != nullptr && !Fits(*element, format, size, align)) {
      pool_.control().destroy(element);
      element = pool_.Get();
    }
    if (element == nullptr) {
      auto storage = inner_.CreateChecked(format, size, align);
      if (!storage) return nullptr;
      element = new BitmapStorageInterfaceAndAlign{std::move(storage), align};
    }
    // No CPU mapping of a previous user survives into the next one.
    element->storage->Unmap();
    return std::make_shared<StorageWrapper>(pool_.MakeHandle(element));
  }

 private:
  static bool Fits(const BitmapStorageInterfaceAndAlign& element, PixelFormat format, Size size,
                   Align align) {
    return element.align.rowLength == align.rowLength && element.align.rowCount == align.rowCount &&
           element.storage->GetPixelFormat() == format && element.storage->GetSize() == size;
  }

  // Declared first so that it is destroyed last, after the inner factory.
  Pool pool_;
  F inner_;
};

}  // namespace zarn
