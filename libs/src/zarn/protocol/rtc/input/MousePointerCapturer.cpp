#include "zarn/protocol/rtc/input/MousePointerCapturer.h"

#include <QtGlobal>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "win32/DisplayMetrics.h"
#include "win32/Errors.h"
#include "win32/Gdi.h"
#include "zarn/display/guiparts/GuiParts.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/platform/win/core/CpuFeatures.h"
#include "zarn/protocol/messages/PointerShape.h"

// The badge lives in this library's resources; a static library's resources are registered
// only when something names them.
static void InitInputResources() { Q_INIT_RESOURCE(input); }

namespace zarn {
namespace {

using namespace win32;

constexpr uint32_t kMaskSet = 0x00FFFFFF;
constexpr uint32_t kOpaque = 0xFF000000;

// The header every read of a cursor bitmap uses: top-down 32-bit rows of `width` x `height`.
BITMAPV5HEADER CursorHeader(LONG width, LONG height) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(BITMAPV5HEADER);
  header.bV5Width = width;
  header.bV5Height = -height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_RGB;
  header.bV5AlphaMask = 0xFF000000;
  header.bV5CSType = LCS_WINDOWS_COLOR_SPACE;
  header.bV5Intent = LCS_GM_BUSINESS;
  return header;
}

uint32_t* Pixels(const BitmapBuffer& frame) {
  const auto* access = frame.GetStorage()->GetARGB8Access();
  return access ? reinterpret_cast<uint32_t*>(access->Data()) : nullptr;
}

// Each colour byte becomes byte x alpha / 255, rounded down. A byte times alpha fits a 16-bit
// lane, and (t + 1 + (t >> 8)) >> 8 is t / 255 rounded down for every such t, so no lane
// carries into the next. Eight pixels at a time where the processor has AVX2, else four (eight
// lanes per register half), the rest two lanes (blue and red) at a time.
#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t PremultiplyAvx2(uint32_t* pixels, size_t count) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i alphaBytes = _mm256_set1_epi32(static_cast<int>(kOpaque));
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    auto* at = reinterpret_cast<__m256i*>(pixels + i);
    const __m256i p = _mm256_loadu_si256(at);
    // Four pixels per half (two per 128-bit lane), each 16-bit lane its colour byte times its
    // pixel's alpha, rounded as above. Unpacking and packing work within each 128-bit lane, so
    // the pixels come back in their order.
    __m256i wide[2] = {_mm256_unpacklo_epi8(p, zero), _mm256_unpackhi_epi8(p, zero)};
    for (__m256i& w : wide) {
      const __m256i alpha = _mm256_shufflehi_epi16(
          _mm256_shufflelo_epi16(w, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
      const __m256i t = _mm256_mullo_epi16(w, alpha);
      w = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(t, one), _mm256_srli_epi16(t, 8)), 8);
    }
    const __m256i colour = _mm256_packus_epi16(wide[0], wide[1]);
    // The alpha bytes stay as they were.
    _mm256_storeu_si256(at, _mm256_blendv_epi8(colour, p, alphaBytes));
  }
  return i;
}
#endif

void Premultiply(uint32_t* pixels, size_t count) {
  size_t i = 0;
#if defined(__x86_64__)
  if (CpuHasFeature(kCpuAvx2)) i = PremultiplyAvx2(pixels, count);
#endif
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i alphaBytes = _mm_set1_epi32(static_cast<int>(kOpaque));
  // t of two pixels, each lane its colour byte times its pixel's alpha, rounded as above.
  auto half = [&](__m128i wide) {
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(wide, _MM_SHUFFLE(3, 3, 3, 3)),
                                              _MM_SHUFFLE(3, 3, 3, 3));
    const __m128i t = _mm_mullo_epi16(wide, alpha);
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, one), _mm_srli_epi16(t, 8)), 8);
  };
  for (; i + 4 <= count; i += 4) {
    auto* at = reinterpret_cast<__m128i*>(pixels + i);
    const __m128i p = _mm_loadu_si128(at);
    const __m128i colour =
        _mm_packus_epi16(half(_mm_unpacklo_epi8(p, zero)), half(_mm_unpackhi_epi8(p, zero)));
    // The alpha bytes stay as they were.
    _mm_storeu_si128(
        at, _mm_or_si128(_mm_andnot_si128(alphaBytes, colour), _mm_and_si128(alphaBytes, p)));
  }
#endif
  for (; i < count; ++i) {
    const uint32_t p = pixels[i];
    const uint32_t alpha = p >> 24;
    uint32_t blueRed = (p & 0x00FF00FF) * alpha;
    blueRed = ((blueRed + 0x00010001 + ((blueRed >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
    uint32_t green = ((p >> 8) & 0xFF) * alpha;
    green = (green + 1 + (green >> 8)) >> 8;
    pixels[i] = (alpha << 24) | (green << 8) | blueRed;
  }
}

// Owns what a conversion opens, so that every way out releases it.
struct ConversionResources {
  ICONINFO icon{};
  HDC dc = nullptr;
  ~ConversionResources() {
    if (icon.hbmMask) DeleteObject(icon.hbmMask);
    if (icon.hbmColor) DeleteObject(icon.hbmColor);
    if (dc) ReleaseDC(nullptr, dc);
  }
};

}  // namespace

BitmapBuffer MakePackedPointerFrame(Size size) {
  auto storage = AllocatedMemoryBackedFrame::Create(PixelFormat::RGBA, size, {});
  if (!storage || !storage->GetARGB8Access()) return {};
  return BitmapBuffer(std::move(storage));
}

MousePointerCapturerWin::MousePointerCapturerWin(const LogComponentPtr& log)
    : log_(log->CreateChild("mousec")) {}

std::unique_ptr<MousePointerCapturerInterface> CreateMousePointerCapturer(
    const LogComponentPtr& log) {
  return std::make_unique<MousePointerCapturerWin>(log);
}

bool MousePointerCapturerWin::GetPointerImage(int kind, PointerImage* out) {
  if (out == nullptr) return false;
  switch (kind) {
    case kCurrentCursor: {
      CURSORINFO info{};
      info.cbSize = sizeof(CURSORINFO);
      if (!GetCursorInfo(&info)) {
        const DWORD error = GetLastError();
        // The secure desktop hides its cursor from us; that is expected, not a fault.
        if (error != ERROR_ACCESS_DENIED)
          log_->Log(Logger::Error, fmt::format("GetCursorInfo failed: {}", error));
        return false;
      }
      // The handle is the system's shared cursor: never destroyed here.
      return info.hCursor != nullptr && ConvertCursor(info.hCursor, out);
    }
    case kArrow: {
      HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
      if (!arrow) return false;
      const bool converted = ConvertCursor(arrow, out);
      DestroyCursor(arrow);
      return converted;
    }
    case kNotAllowed:
      if (notAllowed_.image.GetSize().width == 0) BuildNotAllowedPointer();
      out->hotspotX = notAllowed_.hotspotX;
      out->hotspotY = notAllowed_.hotspotY;
      out->scale = notAllowed_.scale;
      out->image = notAllowed_.image;
      return notAllowed_.image.GetSize().width > 0;
    default:
      return false;
  }
}

bool MousePointerCapturerWin::ConvertCursor(HCURSOR cursor, PointerImage* out) {
  ConversionResources held;
  if (!GetIconInfo(cursor, &held.icon)) {
    log_->Log(Logger::Error, fmt::format("GetIconInfo failed: {}", GetLastError()));
    return false;
  }
  held.dc = GetDC(nullptr);
  if (!held.dc) {
    log_->Log(Logger::Error, fmt::format("Could not get dc: {}", GetLastError()));
    return false;
  }
  const int32_t hotspotX = static_cast<int32_t>(held.icon.xHotspot);
  const int32_t hotspotY = static_cast<int32_t>(held.icon.yHotspot);

  BITMAP mask{};
  if (!GetObjectW(held.icon.hbmMask, sizeof(BITMAP), &mask)) {
    log_->Log(Logger::Error, fmt::format("Unable to get bitmap info: {}", GetLastError()));
    return false;
  }
  const LONG width = mask.bmWidth;
  const LONG maskHeight = mask.bmHeight;
  if (width <= 0 || maskHeight <= 0) {
    log_->Log(Logger::Error, fmt::format("Unable to get bitmap info: {}", ERROR_INVALID_DATA));
    return false;
  }
  const bool colour = held.icon.hbmColor != nullptr;
  // A monochrome cursor's mask holds the AND mask above the XOR mask.
  const LONG height = colour ? maskHeight : maskHeight / 2;
  BitmapBuffer picture = TakePicture({width, height});
  uint32_t* pixels = picture.IsEmpty() ? nullptr : Pixels(picture);
  if (pixels == nullptr || height <= 0) {
    log_->Log(Logger::Error, fmt::format("Unable to get bitmap bits: {}", ERROR_NOT_ENOUGH_MEMORY));
    return false;
  }
  const size_t count = size_t(width) * size_t(height);
  bool hasAlpha = false;
  if (colour) {
    auto header = CursorHeader(width, height);
    if (GetDIBits(held.dc, held.icon.hbmColor, 0, static_cast<UINT>(height), pixels,
                  reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS) == 0) {
      log_->Log(Logger::Error, fmt::format("Unable to get bitmap bits: {}", GetLastError()));
      return false;
    }
    hasAlpha = std::any_of(pixels, pixels + count, [](uint32_t p) { return (p >> 24) != 0; });
  }
  // Colour with alpha ignores the mask, so only the other cursors read it.
  if (!hasAlpha) {
    // GetDIBits writes every value before any is read.
    if (maskScratch_.size() < size_t(width) * size_t(maskHeight))
      maskScratch_.resize(size_t(width) * size_t(maskHeight));
    uint32_t* const maskBits = maskScratch_.data();
    auto header = CursorHeader(width, maskHeight);
    if (GetDIBits(held.dc, held.icon.hbmMask, 0, static_cast<UINT>(maskHeight), maskBits,
                  reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS) == 0) {
      log_->Log(Logger::Error, fmt::format("Unable to get bitmap bits: {}", GetLastError()));
      return false;
    }
    if (!colour) std::memcpy(pixels, maskBits + count, count * 4);
    // Screen-inverting pixels (mask set, colour not black) are drawn opaque black; the rest
    // outside the mask become opaque.
    for (size_t i = 0; i < count; ++i) {
      if (maskBits[i] == kMaskSet)
        pixels[i] = pixels[i] != 0 ? kOpaque : 0;
      else
        pixels[i] ^= kOpaque;
    }
  }
  Premultiply(pixels, count);

  lastPicture_ = picture;
  out->hotspotX = hotspotX;
  out->hotspotY = hotspotY;
  out->image = std::move(picture);
  out->scale = static_cast<float>(PointerScaleFactor(GetSystemMetrics(SM_CXCURSOR)));
  return true;
}

BitmapBuffer MousePointerCapturerWin::TakePicture(Size size) {
  BitmapBuffer picture = std::move(lastPicture_);
  lastPicture_ = {};
  if (!picture.IsEmpty() && size.height > 0 && picture.GetStorage().use_count() == 1 &&
      picture.GetStorage()->GetSize() == size) {
    // The count fell to one when the last receiver let go; what it read happened before.
    std::atomic_thread_fence(std::memory_order_acquire);
    return picture;
  }
  return MakePackedPointerFrame(size);
}

bool MousePointerCapturerWin::BuildNotAllowedPointer() {
  HCURSOR arrowCursor = LoadCursorW(nullptr, IDC_ARROW);
  if (!arrowCursor) {
    log_->Log(Logger::Error, fmt::format("Could not get arrow: {}", GetLastError()));
    return false;
  }
  PointerImage arrow;
  const bool converted = ConvertCursor(arrowCursor, &arrow);
  const DWORD convertError = GetLastError();
  DestroyCursor(arrowCursor);
  if (!converted) {
    log_->Log(Logger::Error, fmt::format("Could not capture arrow: {}", convertError));
    return false;
  }

  // The drawn part of the arrow: up to the last column and row holding a non-zero pixel.
  const Rect visible = arrow.image.GetVisibleRect();
  const auto* access = arrow.image.GetStorage()->GetARGB8Access();
  int32_t lastColumn = 0;
  int32_t lastRow = 0;
  for (int32_t y = visible.y; y < visible.y + visible.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(access->Data() + y * access->Stride());
    for (int32_t x = visible.x; x < visible.x + visible.width; ++x) {
      if (row[x] == 0) continue;
      lastColumn = std::max(lastColumn, x);
      lastRow = std::max(lastRow, y);
    }
  }
  const int32_t right = visible.x + visible.width;
  const int32_t bottom = visible.y + visible.height;
  const int32_t left = std::max(visible.x, 0);
  const int32_t top = std::max(visible.y, 0);
  const int32_t cropWidth = std::max(0, std::min(lastColumn - left + 1, right - left));
  const int32_t cropHeight = std::max(0, std::min(lastRow + 1, bottom - top));

  const float side =
      static_cast<float>(std::max(cropWidth, cropHeight)) * 0.0625f * arrow.scale * 10.0f;
  const int badgeSide = static_cast<int>(side);
  static const bool registered = (InitInputResources(), true);
  (void)registered;
  // Decoding and scaling the picture takes Qt's GUI library: without it the arrow goes bare.
  GuiImage badge;
  if (badgeSide > 0) {
    const GuiParts* gui = GetGuiParts();
    if (gui && gui->notAllowedBadge) badge = gui->notAllowedBadge(badgeSide);
  }

  BitmapBuffer composite =
      MakePackedPointerFrame({cropWidth + badge.width, cropHeight + badge.height});
  if (composite.IsEmpty()) return false;
  const auto* target = composite.GetStorage()->GetARGB8Access();
  const Size compositeSize = composite.GetStorage()->GetSize();
  for (int32_t y = 0; y < compositeSize.height; ++y)
    std::memset(target->Data() + y * target->Stride(), 0, size_t(compositeSize.width) * 4);
  CopyPlane(access->Data() + top * access->Stride() + left * 4, access->Stride(), target->Data(),
            target->Stride(), {cropWidth, cropHeight}, 4);
  if (!badge.pixels.empty()) {
    CopyPlane(badge.pixels.data(), badge.bytesPerLine,
              target->Data() + cropHeight * target->Stride() + cropWidth * 4, target->Stride(),
              {badge.width, badge.height}, 4);
  }
  notAllowed_.hotspotX = arrow.hotspotX;
  notAllowed_.hotspotY = arrow.hotspotY;
  notAllowed_.scale = arrow.scale;
  notAllowed_.image = std::move(composite);
  return true;
}

std::optional<PointerPosition> MousePointerCapturerWin::GetPosition() {
  CURSORINFO info{};
  info.cbSize = sizeof(CURSORINFO);
  if (!GetCursorInfo(&info)) {
    log_->Log(Logger::Error, fmt::format("Could not GetCursorInfo: {:X}", GetLastError()));
    return std::nullopt;
  }
  return PointerPosition{static_cast<double>(info.ptScreenPos.x),
                         static_cast<double>(info.ptScreenPos.y),
                         (info.flags & CURSOR_SHOWING) != 0};
}

}  // namespace zarn
