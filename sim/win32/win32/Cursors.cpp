/*
 * Holds the pointer position, the cursors made from AND/XOR planes and the replaced system cursors
 * in one process-wide state behind a single mutex, and implements the calls that read or change
 * them. CreateCursor and CopyIcon add images under new handles, SetSystemCursor moves an image
 * from the handle table to the system table, and SPI_SETCURSORS empties the latter. Handles
 * missing from the table are passed on to detail::CopyShape and detail::DestroyShape. The
 * journalled calls ask for a fault before they touch any state.
 */
#include "win32/Cursors.h"

#include <map>
#include <mutex>
#include <sstream>

#include "win32/CursorsSim.h"
#include "win32/Errors.h"
#include "win32/internal/Call.h"
#include "win32/internal/Cursors.h"
#include "win32/internal/X11Desktop.h"

namespace win32 {
namespace {

// ---- Position, cursor objects and the system cursors ----

struct CursorState {
  std::mutex mutex;
  POINT position{0, 0};
  std::map<uintptr_t, sim::CursorImage> cursors;  // live cursor objects by handle
  uintptr_t next = 0x6C000;
  std::map<DWORD, sim::CursorImage> system;  // replaced system cursors
};

CursorState& Cursors() {
  // Built once on first use and never freed, so the two callbacks registered here can keep the raw
  // pointer for the life of the process.
  static auto* state = [] {
    auto* s = new CursorState;
    // Cursor objects outlive a reset, as a process-wide object of the host may hold one for the
    // life of the process (the local mouse's transparent cursor); the position and the system
    // cursors start afresh.
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->position = {0, 0};
      s->system.clear();
    });
    detail::OnListResources([s](std::vector<detail::Resource>& out) {
      std::lock_guard lock(s->mutex);
      for (const auto& [handle, image] : s->cursors)
        out.push_back({handle, "cursor", "CreateCursor",
                       std::to_string(image.width) + "x" + std::to_string(image.height)});
    });
    return s;
  }();
  return *state;
}

// Two separate ranges, 32512 to 32516 and 32640 to 32651; an id in the gap, such as 32600, is
// refused.
bool IsSystemCursorId(DWORD id) {
  return (id >= OCR_NORMAL && id <= OCR_UP) || (id >= OCR_SIZE && id <= OCR_HELP);
}

std::string Hex(uintptr_t value) {
  std::ostringstream s;
  s << "0x" << std::hex << value;
  return s.str();
}

// The caller must hold s.mutex. Handles climb by 4 from 0x6C000 and a reset does not rewind them,
// so a destroyed handle is not given out again and a stale one misses the table.
HCURSOR AddCursor(CursorState& s, sim::CursorImage image) {
  const uintptr_t handle = s.next;
  s.next += 4;
  s.cursors[handle] = std::move(image);
  return reinterpret_cast<HCURSOR>(handle);
}

}  // namespace

namespace detail {

POINT CursorPosition() {
  CursorState& s = Cursors();
  std::lock_guard lock(s.mutex);
  return s.position;
}

void MoveCursor(POINT point) {
  CursorState& s = Cursors();
  std::lock_guard lock(s.mutex);
  s.position = point;
}

}  // namespace detail

// The position is read for every mouse event a hook handles; like the clock it is not journalled.
BOOL GetCursorPos(POINT* point) {
  if (!point) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // On the X11 desktop the cursor is where the X server's pointer is.
  if (detail::x11::Active()) {
    // Without an answer from the X server this falls through to the position kept here.
    if (const auto at = detail::x11::PointerPosition()) {
      *point = *at;
      return TRUE;
    }
  }
  *point = detail::CursorPosition();
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  detail::ApiCall call("SetCursorPos", {}, std::to_string(x) + "," + std::to_string(y));
  if (auto code = call.Fault()) return call.FailBool(*code);
  detail::MoveCursor({x, y});
  return call.Return(TRUE);
}

HCURSOR CreateCursor(HINSTANCE, int xHotSpot, int yHotSpot, int width, int height,
                     const void* andPlane, const void* xorPlane) {
  detail::ApiCall call("CreateCursor", {},
                       std::to_string(width) + "x" + std::to_string(height) + " hot " +
                           std::to_string(xHotSpot) + "," + std::to_string(yHotSpot));
  if (auto code = call.Fault()) return call.FailNull<HCURSOR>(*code);
  // Checked before the size arithmetic and the copies, which read the same number of bytes from
  // both planes.
  if (width < 1 || width > 256 || height < 1 || height > 256 || !andPlane || !xorPlane)
    return call.FailNull<HCURSOR>(ERROR_INVALID_PARAMETER);
  // Rows round up to whole 16-bit words: a width of 16 gives 31 / 16 * 2 = 2 bytes, a width of 17
  // gives 32 / 16 * 2 = 4.
  const size_t rowBytes = static_cast<size_t>((width + 15) / 16 * 2);
  const size_t bytes = rowBytes * static_cast<size_t>(height);
  sim::CursorImage image{width, height, {}, {}};
  image.andPlane.assign(static_cast<const BYTE*>(andPlane),
                        static_cast<const BYTE*>(andPlane) + bytes);
  image.xorPlane.assign(static_cast<const BYTE*>(xorPlane),
                        static_cast<const BYTE*>(xorPlane) + bytes);
  CursorState& s = Cursors();
  std::lock_guard lock(s.mutex);
  return call.Return(AddCursor(s, std::move(image)));
}

HICON CopyIcon(HICON icon) {
  detail::ApiCall call("CopyIcon", Hex(reinterpret_cast<uintptr_t>(icon)));
  if (auto code = call.Fault()) return call.FailNull<HICON>(*code);
  CursorState& s = Cursors();
  std::lock_guard lock(s.mutex);
  const auto it = s.cursors.find(reinterpret_cast<uintptr_t>(icon));
  // The image is copied into the new entry, so either cursor can be destroyed without touching the
  // other.
  if (it != s.cursors.end()) return call.Return(AddCursor(s, it->second));
  if (const auto shape = detail::CopyShape(icon)) return call.Return(*shape);
  return call.FailNull<HICON>(ERROR_INVALID_CURSOR_HANDLE);
}

BOOL DestroyCursor(HCURSOR cursor) {
  detail::ApiCall call("DestroyCursor", Hex(reinterpret_cast<uintptr_t>(cursor)));
  if (auto code = call.Fault()) return call.FailBool(*code);
  CursorState& s = Cursors();
  std::lock_guard lock(s.mutex);
  // DestroyShape is asked only when the erase removed nothing, that is, when the handle was not
  // made here.
  if (!s.cursors.erase(reinterpret_cast<uintptr_t>(cursor)) && !detail::DestroyShape(cursor))
    return call.FailBool(ERROR_INVALID_CURSOR_HANDLE);
  return call.Return(TRUE);
}

BOOL SetSystemCursor(HCURSOR cursor, DWORD id) {
  detail::ApiCall call("SetSystemCursor", std::to_string(id));
  if (auto code = call.Fault()) return call.FailBool(*code);
  CursorState& s = Cursors();
  std::lock_guard lock(s.mutex);
  const auto it = s.cursors.find(reinterpret_cast<uintptr_t>(cursor));
  if (it == s.cursors.end()) return call.FailBool(ERROR_INVALID_CURSOR_HANDLE);
  // Both checks come before the move, so a refused call leaves the caller's cursor alive and
  // usable.
  if (!IsSystemCursorId(id)) return call.FailBool(ERROR_INVALID_PARAMETER);
  // The image must be taken out before the erase, which invalidates the iterator.
  s.system[id] = std::move(it->second);
  s.cursors.erase(it);
  return call.Return(TRUE);
}

BOOL SystemParametersInfoW(UINT action, UINT param, PVOID data, UINT winIni) {
  detail::ApiCall call("SystemParametersInfoW", Hex(action),
                       std::to_string(param) + "," + std::to_string(winIni));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (action != SPI_SETCURSORS || param != 0 || data) {
    call.Unmodelled("action " + Hex(action));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  CursorState& s = Cursors();
  std::lock_guard lock(s.mutex);
  s.system.clear();
  return call.Return(TRUE);
}

namespace sim {

std::map<DWORD, CursorImage> SystemCursors() {
  CursorState& s = Cursors();
  std::lock_guard lock(s.mutex);
  // Returns a copy made under the lock, which later calls do not change.
  return s.system;
}

}  // namespace sim
}  // namespace win32
