// The cursor shown and its shape: GetCursorInfo, GetIconInfo, the shapes' copies and the
// control side's SetCursor. On the X11 desktop the shape is the server's (XFixes) and the
// position the pointer's.

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "win32/Cursors.h"
#include "win32/CursorsSim.h"
#include "win32/Errors.h"
#include "win32/Gdi.h"
#include "win32/internal/Call.h"
#include "win32/internal/Cursors.h"
#include "win32/internal/X11Desktop.h"

namespace win32 {
namespace {

struct Shape {
  sim::CursorShape image;
  bool owned = false;  // a copy the caller destroys (listed as open until then)
};

struct ShapeState {
  std::mutex mutex;
  std::map<uintptr_t, std::shared_ptr<const Shape>> shapes;  // guarded by mutex
  uintptr_t next = 0x6C000010;                               // guarded by mutex
  uintptr_t shown = 0;      // the scripted cursor's handle; 0: none shows
  uintptr_t x11Handle = 0;  // the handle of the X11 cursor with serial x11Serial
  uint64_t x11Serial = 0;
};

ShapeState& Shapes() {
  static auto* state = [] {
    auto* s = new ShapeState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->shapes.clear();
      s->shown = s->x11Handle = 0;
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

// A top-down 32-bit DIB section holding `pixels` (width x height, 4 bytes each), or null.
HBITMAP MakeSection(int width, int height, const void* pixels) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap && pixels) std::memcpy(bits, pixels, size_t(width) * size_t(height) * 4);
  return bitmap;
}

}  // namespace

BOOL GetCursorInfo(CURSORINFO* info) {
  detail::ApiCall call("GetCursorInfo");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (info == nullptr || info->cbSize != sizeof(CURSORINFO))
    return call.FailBool(ERROR_INVALID_PARAMETER);
  auto& s = Shapes();
  if (detail::x11::Active()) {
    const auto image = detail::x11::Cursor();
    const auto position = detail::x11::PointerPosition();
    if (!image || !position) return call.FailBool(ERROR_ACCESS_DENIED);
    std::lock_guard lock(s.mutex);
    if (!s.x11Handle || s.x11Serial != image->serial) {
      Shape shape;
      shape.image.width = image->width;
      shape.image.height = image->height;
      shape.image.hotX = image->hotX;
      shape.image.hotY = image->hotY;
      shape.image.argb = image->argb;
      if (s.x11Handle) s.shapes.erase(s.x11Handle);
      s.x11Handle = AddShape(s, std::move(shape));
      s.x11Serial = image->serial;
    }
    info->flags = CURSOR_SHOWING;
    info->hCursor = reinterpret_cast<HCURSOR>(s.x11Handle);
    info->ptScreenPos = *position;
    return call.Return(TRUE);
  }
  std::lock_guard lock(s.mutex);
  const auto it = s.shapes.find(s.shown);
  const bool showing = it != s.shapes.end() && it->second->image.showing;
  info->flags = showing ? CURSOR_SHOWING : 0;
  info->hCursor = showing ? reinterpret_cast<HCURSOR>(s.shown) : nullptr;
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
  if (image.width <= 0 || image.height <= 0 ||
      image.argb.size() != size_t(image.width) * size_t(image.height))
    return call.FailBool(ERROR_INVALID_CURSOR_HANDLE);
  // 0xAARRGGBB in a little-endian word is the section's B, G, R, A byte order.
  HBITMAP color = MakeSection(image.width, image.height, image.argb.data());
  HBITMAP mask = color ? MakeSection(image.width, image.height, nullptr) : nullptr;
  if (!color || !mask) {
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

namespace detail {

std::optional<HICON> CopyShape(HICON icon) {
  const auto shape = FindShape(icon);
  if (!shape) return std::nullopt;
  Shape copy{shape->image, true};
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
  auto& s = Shapes();
  std::lock_guard lock(s.mutex);
  if (s.shown) s.shapes.erase(s.shown);
  s.shown = AddShape(s, Shape{shape, false});
}

}  // namespace sim
}  // namespace win32
