// The cursor shown and its shape: GetCursorInfo, GetIconInfo, LoadCursorW, the shapes' copies
// and the control side's SetCursor. On the X11 desktop the shape is the server's (XFixes) and
// the position the pointer's.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "win32/Cursors.h"
#include "win32/CursorsSim.h"
#include "win32/Errors.h"
#include "win32/Gdi.h"
#include "win32/internal/Bitmaps.h"
#include "win32/internal/Call.h"
#include "win32/internal/Cursors.h"
#include "win32/internal/Sessions.h"
#include "win32/internal/X11Desktop.h"

namespace win32 {
namespace {

struct Shape {
  sim::CursorShape image;
  bool owned = false;  // a copy the caller destroys (listed as open until then)
  // The bitmaps' pixels, made once per shape: every GetIconInfo hands out bitmaps over them
  // (copies share them). Null when the shape is malformed.
  std::shared_ptr<uint8_t[]> colorPlane;  // colour cursors: BGRA rows
  std::shared_ptr<uint8_t[]> maskPlane;   // the AND mask; monochrome: AND above XOR
};

struct ShapeState {
  std::mutex mutex;
  std::map<uintptr_t, std::shared_ptr<const Shape>> shapes;  // guarded by mutex
  uintptr_t next = 0x6C000010;                               // guarded by mutex
  uintptr_t shown = 0;      // the scripted cursor's handle; 0: none shows
  uintptr_t x11Handle = 0;  // the handle of the X11 cursor with serial x11Serial
  uint64_t x11Serial = 0;
  uintptr_t arrow = 0;  // the shared standard arrow, made at its first load
};

ShapeState& Shapes() {
  static auto* state = [] {
    auto* s = new ShapeState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->shapes.clear();
      s->shown = s->x11Handle = s->arrow = 0;
      s->x11Serial = 0;
    });
    detail::OnListResources([s](std::vector<detail::Resource>& out) {
      std::lock_guard lock(s->mutex);
      for (const auto& [value, shape] : s->shapes)
        if (shape->owned) out.push_back({value, "cursor", "CopyIcon", {}});
    });
    return s;
  }();
  return *state;
}

uintptr_t AddShape(ShapeState& s, Shape shape) {
  const uintptr_t value = s.next;
  s.next += 4;
  s.shapes.emplace(value, std::make_shared<const Shape>(std::move(shape)));
  return value;
}

std::shared_ptr<const Shape> FindShape(HICON icon) {
  auto& s = Shapes();
  std::lock_guard lock(s.mutex);
  const auto it = s.shapes.find(reinterpret_cast<uintptr_t>(icon));
  return it == s.shapes.end() ? nullptr : it->second;
}

// A plane of `count` 4-byte pixels, not cleared: every pixel is written by its maker.
std::shared_ptr<uint8_t[]> NewPlane(size_t count) {
  return std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[count * 4]);
}

// `count` mask pixels as the platform's 32-bit read of a 1-bit mask gives them, from `out` on;
// pixels past the end of `bits` are clear.
void WriteMask(const std::vector<uint8_t>& bits, size_t count, uint8_t* out) {
  auto* pixels = reinterpret_cast<uint32_t*>(out);
  for (size_t i = 0; i < count; ++i) pixels[i] = i < bits.size() && bits[i] ? 0x00FFFFFF : 0;
}

// A shape with its planes; a malformed image (sizes not matching) gets none.
Shape MakeShape(sim::CursorShape image, bool owned) {
  Shape shape{std::move(image), owned, nullptr, nullptr};
  const auto& i = shape.image;
  const size_t pixels = size_t(std::max(i.width, 0)) * size_t(std::max(i.height, 0));
  const bool monochrome = i.argb.empty();
  if (pixels == 0 || (!monochrome && i.argb.size() != pixels) ||
      (monochrome && (i.andMask.size() != pixels || i.xorMask.size() != pixels)))
    return shape;
  auto mask = NewPlane(monochrome ? pixels * 2 : pixels);
  if (!mask) return shape;
  WriteMask(i.andMask, pixels, mask.get());
  if (monochrome) {
    WriteMask(i.xorMask, pixels, mask.get() + pixels * 4);
  } else {
    auto color = NewPlane(pixels);
    if (!color) return shape;
    // 0xAARRGGBB in a little-endian word is the bitmap's B, G, R, A byte order.
    std::memcpy(color.get(), i.argb.data(), pixels * 4);
    shape.colorPlane = std::move(color);
  }
  shape.maskPlane = std::move(mask);
  return shape;
}

// X cursors hold colour premultiplied by alpha; a Windows colour cursor holds it straight.
// Rounded to nearest, so that premultiplying again (rounding down) gives the server's pixel
// back for every alpha of 128 and above, and for opaque and clear pixels.
std::vector<uint32_t> Unpremultiplied(const std::vector<uint32_t>& premultiplied) {
  std::vector<uint32_t> out(premultiplied.size());
  for (size_t i = 0; i < premultiplied.size(); ++i) {
    const uint32_t p = premultiplied[i];
    const uint32_t a = p >> 24;
    if (a == 0 || a == 255) {
      out[i] = p;
      continue;
    }
    uint32_t pixel = a << 24;
    for (int shift = 0; shift < 24; shift += 8) {
      const uint32_t c = (p >> shift) & 0xFF;
      pixel |= std::min<uint32_t>(255, (c * 255 + a / 2) / a) << shift;
    }
    out[i] = pixel;
  }
  return out;
}

bool OnSecureDesktop() { return detail::InputDesktopIs(detail::CurrentSessionId(), "Winlogon"); }

}  // namespace

BOOL GetCursorInfo(CURSORINFO* info) {
  detail::ApiCall call("GetCursorInfo");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (info == nullptr || info->cbSize != sizeof(CURSORINFO))
    return call.FailBool(ERROR_INVALID_PARAMETER);
  if (OnSecureDesktop()) return call.FailBool(ERROR_ACCESS_DENIED);
  auto& s = Shapes();
  if (detail::x11::Active()) {
    const auto image = detail::x11::Cursor();
    const auto position = detail::x11::PointerPosition();
    if (!image || !position) return call.FailBool(ERROR_ACCESS_DENIED);
    std::lock_guard lock(s.mutex);
    if (!s.x11Handle || s.x11Serial != image->serial) {
      sim::CursorShape shape;
      shape.width = image->width;
      shape.height = image->height;
      shape.hotX = image->hotX;
      shape.hotY = image->hotY;
      shape.argb = Unpremultiplied(image->argb);
      if (s.x11Handle) s.shapes.erase(s.x11Handle);
      s.x11Handle = AddShape(s, MakeShape(std::move(shape), false));
      s.x11Serial = image->serial;
    }
    info->flags = CURSOR_SHOWING;
    info->hCursor = reinterpret_cast<HCURSOR>(s.x11Handle);
    info->ptScreenPos = *position;
    return call.Return(TRUE);
  }
  std::lock_guard lock(s.mutex);
  const auto it = s.shapes.find(s.shown);
  const bool present = it != s.shapes.end();
  info->flags = present && it->second->image.showing ? CURSOR_SHOWING : 0;
  info->hCursor = present ? reinterpret_cast<HCURSOR>(s.shown) : nullptr;
  info->ptScreenPos = it != s.shapes.end() ? it->second->image.position : POINT{};
  return call.Return(TRUE);
}

BOOL GetIconInfo(HICON icon, ICONINFO* info) {
  detail::ApiCall call("GetIconInfo");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (info == nullptr) return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto shape = FindShape(icon);
  if (!shape) return call.FailBool(ERROR_INVALID_CURSOR_HANDLE);
  const auto& image = shape->image;
  if (!shape->maskPlane) return call.FailBool(ERROR_INVALID_CURSOR_HANDLE);
  // The bitmaps are the caller's to delete, yet they share the shape's pixels: nothing is
  // drawn or copied per call.
  HBITMAP color = nullptr;
  if (shape->colorPlane) {
    color = detail::ShareBitmap(image.width, image.height, shape->colorPlane, "GetIconInfo");
    if (!color) return call.FailBool(ERROR_NOT_ENOUGH_MEMORY);
  }
  const LONG maskHeight = shape->colorPlane ? image.height : image.height * 2;
  HBITMAP mask = detail::ShareBitmap(image.width, maskHeight, shape->maskPlane, "GetIconInfo");
  if (!mask) {
    if (color) DeleteObject(color);
    return call.FailBool(ERROR_NOT_ENOUGH_MEMORY);
  }
  info->fIcon = FALSE;
  info->xHotspot = static_cast<DWORD>(image.hotX);
  info->yHotspot = static_cast<DWORD>(image.hotY);
  info->hbmMask = mask;
  info->hbmColor = color;
  return call.Return(TRUE);
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
  detail::ApiCall call("LoadCursorW", std::to_string(reinterpret_cast<uintptr_t>(name)));
  if (auto code = call.Fault()) return call.FailNull<HCURSOR>(*code);
  if (instance != nullptr || name != IDC_ARROW)
    return call.FailNull<HCURSOR>(ERROR_RESOURCE_NAME_NOT_FOUND);
  auto& s = Shapes();
  std::lock_guard lock(s.mutex);
  if (!s.arrow) s.arrow = AddShape(s, MakeShape(sim::StandardArrow(), false));
  return call.Return(reinterpret_cast<HCURSOR>(s.arrow));
}

namespace detail {

std::optional<HICON> CopyShape(HICON icon) {
  const auto shape = FindShape(icon);
  if (!shape) return std::nullopt;
  Shape copy = *shape;  // the same pixels
  copy.owned = true;
  auto& s = Shapes();
  std::lock_guard lock(s.mutex);
  return reinterpret_cast<HICON>(AddShape(s, std::move(copy)));
}

bool DestroyShape(HCURSOR cursor) {
  auto& s = Shapes();
  std::lock_guard lock(s.mutex);
  const auto it = s.shapes.find(reinterpret_cast<uintptr_t>(cursor));
  if (it == s.shapes.end()) return false;
  // The system's own cursors outlive their users' calls, as on the platform.
  if (it->second->owned) s.shapes.erase(it);
  return true;
}

}  // namespace detail

namespace sim {

void SetCursor(const CursorShape& shape) {
  if (detail::x11::Active()) return;
  auto made = MakeShape(shape, false);
  auto& s = Shapes();
  std::lock_guard lock(s.mutex);
  if (s.shown) s.shapes.erase(s.shown);
  s.shown = AddShape(s, std::move(made));
}

CursorShape StandardArrow() {
  constexpr int kSide = 32;
  CursorShape arrow;
  arrow.width = arrow.height = kSide;
  arrow.andMask.assign(kSide * kSide, 1);
  arrow.xorMask.assign(kSide * kSide, 0);
  // Row y covers columns 0 to min(y, 19): the outline is black (AND 0, XOR 0), the inside
  // white (AND 0, XOR 1).
  for (int y = 0; y < kSide; ++y) {
    const int last = std::min(y, 19);
    for (int x = 0; x <= last; ++x) {
      const size_t i = size_t(y) * kSide + size_t(x);
      arrow.andMask[i] = 0;
      const bool edge = x == 0 || x == last || y == kSide - 1;
      arrow.xorMask[i] = edge ? 0 : 1;
    }
  }
  return arrow;
}

}  // namespace sim
}  // namespace win32
