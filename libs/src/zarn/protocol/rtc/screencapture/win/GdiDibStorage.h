#pragma once

#include <memory>

#include "win32/Gdi.h"
#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// A frame in a top-down 32-bit DIB section (storage type 15, pixel format 10: blue, green, red
// and a byte without colour, as BitBlt writes them). The section is deleted with the storage.
class GdiDibStorage : public BitmapStorageInterface {
 public:
  // Empty for a width or height below 1, or when no section could be made.
  static std::shared_ptr<GdiDibStorage> Create(Size size);
  ~GdiDibStorage() override;

  Size GetSize() const override { return size_; }
  PixelFormat GetPixelFormat() const override { return PixelFormat::RGBA; }
  uint32_t GetStorageType() const override { return kGdiDibStorageType; }
  const ARGB8Access* GetARGB8Access() const override { return &access_; }

  win32::HBITMAP GetBitmap() const { return bitmap_; }
  uint8_t* GetBits() const { return bits_; }

 private:
  GdiDibStorage(Size size, win32::HBITMAP bitmap, uint8_t* bits);

  Size size_;
  win32::HBITMAP bitmap_ = nullptr;
  uint8_t* bits_ = nullptr;  // owned by the section
  ARGB8Access access_;
};

// Makes DIB section storages of pixel format 10; every other format gives nothing. Stateless.
class GdiDibStorageFactory : public BitmapStorageFactory {
 public:
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                 Align align) override;
};

}  // namespace zarn
