#include "zarn/graphics/BitmapBuffer.h"

#include <cstring>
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

namespace zarn {

namespace {

struct PlanarShape {
  bool chromaHalved;
  bool wide;  // 16-bit samples
  uint16_t neutralChroma;
};

std::optional<PlanarShape> PlanarShapeOf(PixelFormat format) {
  switch (format) {
    case PixelFormat::I420:
      return PlanarShape{true, false, 128};
    case PixelFormat::I420_10bit:
      return PlanarShape{true, true, 512};
    case PixelFormat::I420_12bit:
      return PlanarShape{true, true, 2048};
    case PixelFormat::I444:
      return PlanarShape{false, false, 128};
    case PixelFormat::I444_10bit:
      return PlanarShape{false, true, 512};
    case PixelFormat::I444_12bit:
      return PlanarShape{false, true, 2048};
    default:
      return std::nullopt;
  }
}

void FillRows(uint8_t* plane, int64_t stride, int64_t rows, int64_t samples, bool wide,
              uint16_t value) {
  if (plane == nullptr) return;
  for (int64_t row = 0; row < rows; ++row) {
    uint8_t* line = plane + row * stride;
    if (!wide) {
      std::memset(line, value, static_cast<size_t>(samples));
    } else {
      for (int64_t i = 0; i < samples; ++i) {
        line[2 * i] = static_cast<uint8_t>(value);
        line[2 * i + 1] = static_cast<uint8_t>(value >> 8);
      }
    }
  }
}

}  // namespace

const YuvPlanarAccess* BitmapStorageInterface::GetPlanarAccess() const {
  switch (GetPixelFormat()) {
    case PixelFormat::I420:
      return GetI420Access();
    case PixelFormat::I420_10bit:
      return GetI42010bitAccess();
    case PixelFormat::I420_12bit:
      return GetI42012bitAccess();
    case PixelFormat::I444:
      return GetI444Access();
    case PixelFormat::I444_10bit:
      return GetI44410bitAccess();
    case PixelFormat::I444_12bit:
      return GetI44412bitAccess();
    default:
      return nullptr;
  }
}

void BitmapStorageInterface::FillBlack() {
  const auto shape = PlanarShapeOf(GetPixelFormat());
  const YuvPlanarAccess* planes = GetPlanarAccess();
  const Size size = GetSize();
  if (!shape || planes == nullptr || size.width <= 0 || size.height <= 0) return;
  const int64_t w = size.width, h = size.height;
  const int64_t cw = shape->chromaHalved ? (w + 1) / 2 : w;
  const int64_t ch = shape->chromaHalved ? (h + 1) / 2 : h;
  FillRows(planes->dataY, planes->strideY, h, w, shape->wide, 0);
  FillRows(planes->dataU, planes->strideU, ch, cw, shape->wide, shape->neutralChroma);
  FillRows(planes->dataV, planes->strideV, ch, cw, shape->wide, shape->neutralChroma);
}

std::shared_ptr<BitmapStorageInterface> BitmapStorageInterface::FindStorageOfType(
    const std::shared_ptr<BitmapStorageInterface>& storage, uint32_t type) {
  // Wrappers nest only a few deep; the bound keeps a chain that loops from hanging the caller.
  constexpr int kMaxDepth = 32;
  std::shared_ptr<BitmapStorageInterface> current = storage;
  for (int depth = 0; current && depth < kMaxDepth; ++depth) {
    if (current->GetStorageType() == type) return current;
    auto next = current->GetBackingStorage();
    if (next == current) break;
    current = std::move(next);
  }
  return nullptr;
}

}  // namespace zarn
