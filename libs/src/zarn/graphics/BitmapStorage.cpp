#include "zarn/graphics/BitmapStorage.h"

#include <algorithm>
#include <cstring>

namespace zarn {
namespace {

int32_t Half(int32_t v) { return (v + 1) / 2; }

}  // namespace

const I420Access* I420BitmapStorage::GetI420Access() const {
  const I420Planes p = GetI420Planes();
  if (p.IsEmpty()) return nullptr;
  access_.dataY = p.data[0];
  access_.dataU = p.data[1];
  access_.dataV = p.data[2];
  access_.strideY = p.stride[0];
  access_.strideU = p.stride[1];
  access_.strideV = p.stride[2];
  return &access_;
}

HeapI420Storage::HeapI420Storage(Size size) : size_(size) {
  const size_t w = static_cast<size_t>(std::max(size.width, 0));
  const size_t h = static_cast<size_t>(std::max(size.height, 0));
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  // A zero-sized frame still gets non-null plane pointers.
  pixels_.reset(new uint8_t[std::max<size_t>(w * h + 2 * cw * ch, 1)]);
  uint8_t* base = pixels_.get();
  planes_.data = {base, base + w * h, base + w * h + cw * ch};
  planes_.stride = {static_cast<int32_t>(w), static_cast<int32_t>(cw), static_cast<int32_t>(cw)};
}

std::shared_ptr<BitmapStorageInterface> BitmapStorageFactory::CreateChecked(
    PixelFormat format, Size size, Align align) {
  if (size.width < 0 || size.width > kMaxSide || size.height < 0 || size.height > kMaxSide) {
    return nullptr;
  }
  if (static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) > kMaxPixels) {
    return nullptr;
  }
  return Create(format, size, align);
}

std::shared_ptr<BitmapStorageInterface> HeapBitmapStorageFactory::Create(
    PixelFormat format, Size size, Align /*align*/) {
  if (format != PixelFormat::I420 || size.width < 0 || size.height < 0) return nullptr;
  return std::make_shared<HeapI420Storage>(size);
}

bool BitmapBuffer::ConvertTo(const BitmapBuffer& source) const {
  const auto* to = dynamic_cast<const I420BitmapStorage*>(storage_.get());
  const auto* from = dynamic_cast<const I420BitmapStorage*>(source.storage_.get());
  if (to == nullptr || from == nullptr) return false;
  if (GetSize() != source.GetSize()) return false;
  const I420Planes dst = to->GetI420Planes();
  const I420Planes src = from->GetI420Planes();
  if (dst.IsEmpty() || src.IsEmpty()) return false;
  const Rect& d = visible_;
  const Rect& s = source.visible_;
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    const int32_t width = plane == 0 ? d.width : Half(d.width);
    const int32_t height = plane == 0 ? d.height : Half(d.height);
    const uint8_t* in =
        src.data[plane] + static_cast<ptrdiff_t>(s.y >> shift) * src.stride[plane] + (s.x >> shift);
    uint8_t* out =
        dst.data[plane] + static_cast<ptrdiff_t>(d.y >> shift) * dst.stride[plane] + (d.x >> shift);
    if (width <= 0) continue;
    for (int32_t y = 0; y < height; ++y) {
      std::memcpy(out + static_cast<ptrdiff_t>(y) * dst.stride[plane],
                  in + static_cast<ptrdiff_t>(y) * src.stride[plane], static_cast<size_t>(width));
    }
  }
  return true;
}

BitmapBuffer OutlineRects(const BitmapBuffer& frame, std::span<const Rect> rects) {
  if (dynamic_cast<const I420BitmapStorage*>(frame.GetStorage().get()) == nullptr) return frame;
  const Size size = frame.GetSize();
  auto storage = std::make_shared<HeapI420Storage>(size);
  BitmapBuffer copy(storage);
  copy.SetScale(frame.GetScale());
  copy.SetColorSpace(frame.GetColorSpace());
  if (!copy.ConvertTo(frame)) return frame;
  const I420Planes p = storage->GetI420Planes();
  auto put = [&](int32_t x, int32_t y) {
    p.data[0][static_cast<ptrdiff_t>(y) * p.stride[0] + x] = 149;
    const ptrdiff_t c = static_cast<ptrdiff_t>(y / 2) * p.stride[1] + x / 2;
    p.data[1][c] = 43;
    p.data[2][static_cast<ptrdiff_t>(y / 2) * p.stride[2] + x / 2] = 21;
  };
  for (const Rect& r : rects) {
    const int64_t left = std::max<int64_t>(r.x, 0);
    const int64_t top = std::max<int64_t>(r.y, 0);
    const int64_t right = std::min<int64_t>(int64_t{r.x} + r.width, size.width);
    const int64_t bottom = std::min<int64_t>(int64_t{r.y} + r.height, size.height);
    if (left >= right || top >= bottom) continue;
    for (int64_t x = left; x < right; ++x) {
      put(static_cast<int32_t>(x), static_cast<int32_t>(top));
      put(static_cast<int32_t>(x), static_cast<int32_t>(bottom - 1));
    }
    for (int64_t y = top; y < bottom; ++y) {
      put(static_cast<int32_t>(left), static_cast<int32_t>(y));
      put(static_cast<int32_t>(right - 1), static_cast<int32_t>(y));
    }
  }
  return copy;
}

}  // namespace zarn
