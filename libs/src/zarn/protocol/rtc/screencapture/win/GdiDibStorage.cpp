/*
 * Allocates the DIB sections that GDI capture copies into, so that a bitmap handle and a plain
 * pixel pointer reach the same memory.
 */
#include "zarn/protocol/rtc/screencapture/win/GdiDibStorage.h"

namespace zarn {

// 32-bit rows need no padding, so the stride is exactly width * 4, widened first to avoid
// overflow.
GdiDibStorage::GdiDibStorage(Size size, win32::HBITMAP bitmap, uint8_t* bits)
    : size_(size), bitmap_(bitmap), bits_(bits), access_(bits, int64_t{size.width} * 4) {}

GdiDibStorage::~GdiDibStorage() { win32::DeleteObject(bitmap_); }

std::shared_ptr<GdiDibStorage> GdiDibStorage::Create(Size size) {
  if (size.width <= 0 || size.height <= 0) return nullptr;
  win32::BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(win32::BITMAPINFOHEADER);
  info.bmiHeader.biWidth = size.width;
  // A negative height makes the section top-down, with the first row at bits.
  info.bmiHeader.biHeight = -size.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = win32::BI_RGB;
  void* bits = nullptr;
  const win32::HBITMAP bitmap =
      win32::CreateDIBSection(nullptr, &info, win32::DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return nullptr;
  // No storage owns the bitmap yet, so it must be deleted here.
  if (bits == nullptr) {
    win32::DeleteObject(bitmap);
    return nullptr;
  }
  return std::shared_ptr<GdiDibStorage>(
      new GdiDibStorage(size, bitmap, static_cast<uint8_t*>(bits)));
}

std::shared_ptr<BitmapStorageInterface> GdiDibStorageFactory::Create(PixelFormat format, Size size,
                                                                     Align) {
  if (format != PixelFormat::RGBA) return nullptr;
  return GdiDibStorage::Create(size);
}

}  // namespace zarn
