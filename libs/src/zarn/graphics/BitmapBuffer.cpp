#include "zarn/graphics/BitmapBuffer.h"

#include <utility>

namespace zarn {

BitmapBuffer::BitmapBuffer(std::shared_ptr<BitmapStorageInterface> storage,
                           std::optional<Rect> visible) {
  SetStorage(std::move(storage), visible);
}

void BitmapBuffer::SetStorage(std::shared_ptr<BitmapStorageInterface> storage,
                              std::optional<Rect> visible) {
  storage_ = std::move(storage);
  if (storage_ == nullptr) {
    visible_ = Rect{};
  } else if (visible) {
    visible_ = *visible;
  } else {
    const Size size = storage_->GetSize();
    visible_ = Rect{0, 0, size.width, size.height};
  }
}

}  // namespace zarn
