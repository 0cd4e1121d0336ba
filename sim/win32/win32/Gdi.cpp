/*
 * Simulates a small part of GDI inside the process. Handles map to entries in one mutex-guarded
 * table, and an entry holds either a device context or a bitmap of 4-byte pixels, both by shared
 * pointer. A caller selects a bitmap into a memory context, copies a monitor's frame buffer or
 * another bitmap into it with BitBlt, then reads the rows through GetDIBits or straight from a
 * section's bits. The copying calls take their shared pointers under the lock and work on pixels
 * after releasing it, so an object deleted meanwhile lives until the copy ends. Bitmaps made for
 * cursors come in through ShareBitmap and keep sharing their pixels until drawn on.
 */
#include "win32/Gdi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "win32/Errors.h"
#include "win32/GdiSim.h"
#include "win32/internal/Bitmaps.h"
#include "win32/internal/Call.h"
#include "win32/internal/Display.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

// Rows are 4 bytes a pixel, so they need no padding to meet the 4-byte alignment of DIB rows. The
// height is kept positive; topDown alone tells the order of the rows in memory.
struct Bitmap {
  LONG width = 0;
  LONG height = 0;
  bool topDown = true;
  // A section's bits are its own; a cursor's bitmaps share the cursor's planes until one of
  // them is drawn on (WritableRow copies them first).
  std::shared_ptr<uint8_t[]> bits;
  bool section = true;  // GetObjectW hands out the bits of sections only, as the platform does
  // The context holding this bitmap, null when there is none. It mirrors Dc::selected and both
  // change under the state's mutex; SelectObject uses it to keep a bitmap in one context at a
  // time, DeleteObject to refuse a bitmap in use.
  HDC selectedInto = nullptr;

  // 64-bit, because byte offsets can pass the range of LONG: 30000 x 30000 pixels take
  // 3,600,000,000 bytes.
  int64_t Stride() const { return int64_t{width} * 4; }
  // The first byte of row `y` counted from the top.
  const uint8_t* Row(LONG y) const {
    // With height 3 and bottom-up rows, y = 0 is the last row in memory, at 2 * Stride(). The row
    // is not range-checked, so callers clip first.
    return bits.get() + (topDown ? y : height - 1 - y) * Stride();
  }
  // Row `y` for drawing; bits still shared with others are copied first.
  uint8_t* WritableRow(LONG y) {
    // The copy replaces `bits`, so a row pointer taken earlier no longer points into this bitmap.
    // A section's bits have this one owner, so they stay where they are and the pointer given out
    // by CreateDIBSection keeps showing what is drawn.
    if (bits.use_count() > 1) {
      const size_t bytes = static_cast<size_t>(Stride() * height);
      std::shared_ptr<uint8_t[]> own(new uint8_t[bytes]);
      std::memcpy(own.get(), bits.get(), bytes);
      bits = std::move(own);
    }
    return const_cast<uint8_t*>(Row(y));
  }
};

// A context of one of three kinds: display (from CreateDCW), screen (from GetDC) or, with neither
// flag set, memory. Screen and memory contexts start with the stock bitmap selected, a display
// context with nothing.
struct Dc {
  bool display = false;
  bool screen = false;  // from GetDC
  std::u16string device;
  std::shared_ptr<detail::FrameBuffer> frame;  // display: the mapped monitor, reopened on change
  HGDIOBJ selected = nullptr;                  // memory: the bitmap now selected
};

// One table entry. Either dc or bitmap is set, and look-ups tell contexts from bitmaps by which
// one is not null. The entries are built by position, so the order of the fields matters; kind and
// maker are kept as bare pointers and must outlive the entry.
struct Object {
  const char* kind = "";
  std::string subject;
  std::shared_ptr<Dc> dc;
  std::shared_ptr<Bitmap> bitmap;
  // Bitmaps the system makes for its own objects name their maker here and have their subject
  // ("<maker> <width>x<height>") written only when listed: they are made on every cursor read.
  const char* maker = nullptr;
};

std::string Subject(const Object& object) {
  // A maker "cursor" with a 32 x 32 bitmap gives "cursor 32x32"; without a maker the stored text
  // is used.
  if (object.maker == nullptr || !object.bitmap) return object.subject;
  return std::string(object.maker) + " " + std::to_string(object.bitmap->width) + "x" +
         std::to_string(object.bitmap->height);
}

// The 1 x 1 bitmap a new memory context holds; never deleted.
const HGDIOBJ kStockBitmap = reinterpret_cast<HGDIOBJ>(uintptr_t{0x7A000000});
// The stock brushes; never deleted.
const HGDIOBJ kWhiteBrush = reinterpret_cast<HGDIOBJ>(uintptr_t{0x7A000004});
const HGDIOBJ kBlackBrush = reinterpret_cast<HGDIOBJ>(uintptr_t{0x7A000008});

// The live objects by handle value. Values only grow, so the table stays in their order with
// every new object at its end, and a look-up is a binary search over the few objects alive.
class ObjectTable {
 public:
  // The object with handle `handle`; null when there is none. Valid until the next change.
  Object* Find(const void* handle) {
    const auto it = Position(reinterpret_cast<uintptr_t>(handle));
    // Position gives the first entry not below the value, so equality must still be checked: with
    // 0x7A000010 and 0x7A000018 alive, a search for 0x7A000014 lands on the latter.
    return it != objects_.end() && it->first == reinterpret_cast<uintptr_t>(handle) ? &it->second
                                                                                     : nullptr;
  }
  // Appending keeps the table sorted only because next_ grows with each call. It may also move the
  // entries, which ends the use of pointers got from Find.
  uintptr_t Add(Object object) {
    const uintptr_t value = next_;
    next_ += 4;
    objects_.emplace_back(value, std::move(object));
    return value;
  }
  void Remove(const void* handle) {
    const auto it = Position(reinterpret_cast<uintptr_t>(handle));
    // An unknown handle is ignored. Erasing shifts the later entries down but keeps their order,
    // which the binary search relies on.
    if (it != objects_.end() && it->first == reinterpret_cast<uintptr_t>(handle))
      objects_.erase(it);
  }
  // next_ is left as it is, so handles from before a reset stay unknown instead of naming new
  // objects.
  void Clear() { objects_.clear(); }
  // Iteration is read-only, so a caller cannot change a key and break the order.
  auto begin() const { return objects_.cbegin(); }
  auto end() const { return objects_.cend(); }

 private:
  using Entry = std::pair<uintptr_t, Object>;
  std::vector<Entry>::iterator Position(uintptr_t value) {
    return std::lower_bound(objects_.begin(), objects_.end(), value,
                            [](const Entry& e, uintptr_t v) { return e.first < v; });
  }

  std::vector<Entry> objects_;
  // Starts above the fixed stock handles, so no object gets one of their values and Find answers
  // null for them.
  uintptr_t next_ = 0x7A000010;
};

struct GdiState {
  std::mutex mutex;
  ObjectTable objects;  // guarded by mutex
};

// The state is made on first use, which also registers the two hooks once, and it is not destroyed
// at exit. The hooks lock the mutex themselves, so they must not be run by a thread that already
// holds it.
GdiState& State() {
  static auto* state = [] {
    auto* s = new GdiState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->objects.Clear();
    });
    detail::OnListResources([s](std::vector<detail::Resource>& out) {
      std::lock_guard lock(s->mutex);
      for (const auto& [value, object] : s->objects)
        out.push_back({value, object.kind, "gdi", Subject(object)});
    });
    return s;
  }();
  return *state;
}

// Takes the lock itself; since the mutex is not recursive, code already holding it must call
// s.objects directly.
uintptr_t Add(Object object) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return s.objects.Add(std::move(object));
}

// Null for an unknown handle and also for a bitmap's handle, whose entry has no dc. The returned
// pointer keeps the context alive after the lock is released.
std::shared_ptr<Dc> FindDc(HDC dc) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  const Object* found = s.objects.Find(dc);
  return found ? found->dc : nullptr;
}

// Null for contexts and for the stock bitmap, which has no entry. BitBlt and FillRect rely on the
// latter to turn drawing on a stock bitmap into a success without effect.
std::shared_ptr<Bitmap> FindBitmap(HGDIOBJ object) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  const Object* found = s.objects.Find(object);
  return found ? found->bitmap : nullptr;
}

// The frame buffer of a display context's monitor, following a change of the monitors.
std::shared_ptr<detail::FrameBuffer> DisplayFrame(Dc& dc) {
  const auto monitor = detail::FindMonitorByDevice(dc.device);
  if (!monitor) return nullptr;
  // The opened buffer is kept between copies and replaced when the monitor's generation or size
  // differs, for example after a change from 1920 x 1080 to 2560 x 1440, when the old width and
  // stride no longer fit.
  if (!dc.frame || dc.frame->Generation() != monitor->generation ||
      dc.frame->Width() != monitor->setup.width || dc.frame->Height() != monitor->setup.height)
    dc.frame = detail::FrameBuffer::Open(*monitor);
  return dc.frame;
}

}  // namespace

HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR output, const void* initData) {
  detail::ApiCall call("CreateDCW");
  if (auto code = call.Fault()) return call.FailNull<HDC>(*code);
  if (driver == nullptr || output != nullptr || initData != nullptr || device != nullptr) {
    call.Unmodelled("arguments other than a display device name");
    return call.FailNull<HDC>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto name = detail::FromWide(driver);
  call.SetSubject(detail::ToUtf8(name));
  const auto monitor = detail::FindMonitorByDevice(name);
  if (!monitor) return call.FailNull<HDC>(ERROR_INVALID_PARAMETER);
  auto dc = std::make_shared<Dc>();
  dc->display = true;
  // Only the device name is kept. The frame buffer is opened by DisplayFrame at the first copy, so
  // a context that is not copied from does not open one.
  dc->device = monitor->device;
  return call.Return(reinterpret_cast<HDC>(Add({"display dc", detail::ToUtf8(name), dc, nullptr})));
}

HDC GetDC(HWND window) {
  detail::ApiCall call("GetDC");
  if (auto code = call.Fault()) return call.FailNull<HDC>(*code);
  if (window != nullptr) {
    call.Unmodelled("a window's context");
    return call.FailNull<HDC>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  auto dc = std::make_shared<Dc>();
  dc->screen = true;
  // The screen's pixels are not modelled: a BitBlt from this context finds the stock bitmap and
  // succeeds without copying, unless a bitmap has been selected into it.
  dc->selected = kStockBitmap;
  return call.Return(reinterpret_cast<HDC>(Add({"screen dc", {}, dc, nullptr})));
}

int ReleaseDC(HWND, HDC dc) {
  detail::ApiCall call("ReleaseDC");
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(0);
  }
  std::shared_ptr<Dc> released;  // freed outside the lock
  {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    Object* found = s.objects.Find(dc);
    // Memory and display contexts are refused here and stay alive; they are ended by DeleteDC.
    if (!found || !found->dc || !found->dc->screen) return call.Return(0);
    // Moved out before Remove destroys the entry, so the last reference here is dropped after the
    // lock is released.
    released = std::move(found->dc);
    s.objects.Remove(dc);
  }
  return call.Return(1);
}

HDC CreateCompatibleDC(HDC dc) {
  detail::ApiCall call("CreateCompatibleDC");
  if (auto code = call.Fault()) return call.FailNull<HDC>(*code);
  // The given context is only checked to exist; nothing is taken from it, since bitmaps here have
  // a single pixel format.
  if (dc != nullptr && !FindDc(dc)) return call.FailNull<HDC>(ERROR_INVALID_HANDLE);
  auto memory = std::make_shared<Dc>();
  memory->selected = kStockBitmap;
  return call.Return(reinterpret_cast<HDC>(Add({"memory dc", {}, memory, nullptr})));
}

BOOL DeleteDC(HDC dc) {
  detail::ApiCall call("DeleteDC");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto& s = State();
  std::lock_guard lock(s.mutex);
  const Object* found = s.objects.Find(dc);
  if (!found || !found->dc) return call.FailBool(ERROR_INVALID_HANDLE);
  // The bitmap it held is free to be selected elsewhere or deleted.
  const Object* held = s.objects.Find(found->dc->selected);
  if (held && held->bitmap) held->bitmap->selectedInto = nullptr;
  // Last, because erasing shifts the table's entries and `found` and `held` point into it.
  s.objects.Remove(dc);
  return call.Return(TRUE);
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  detail::ApiCall call("SelectObject");
  if (auto code = call.Fault()) return call.FailNull<HGDIOBJ>(*code);
  auto& s = State();
  std::lock_guard lock(s.mutex);
  const Object* d = s.objects.Find(dc);
  if (!d || !d->dc) return call.FailNull<HGDIOBJ>(ERROR_INVALID_HANDLE);
  Dc& target = *d->dc;
  if (target.display) {
    call.Unmodelled("select into a display context");
    return call.FailNull<HGDIOBJ>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  std::shared_ptr<Bitmap> bitmap;
  // The stock bitmap has no entry to look up, so it leaves `bitmap` null. Selecting it is how a
  // caller takes its own bitmap out again before deleting it.
  if (object != kStockBitmap) {
    const Object* b = s.objects.Find(object);
    if (!b || !b->bitmap) return call.FailNull<HGDIOBJ>(ERROR_INVALID_HANDLE);
    bitmap = b->bitmap;
    // Selecting a bitmap again into the context that already holds it is allowed.
    if (bitmap->selectedInto != nullptr && bitmap->selectedInto != dc)
      return call.FailNull<HGDIOBJ>(ERROR_INVALID_HANDLE);
  }
  const HGDIOBJ previous = target.selected;
  const Object* old = s.objects.Find(previous);
  // The old bitmap is unmarked before the new one is marked. When both are the same, the other
  // order would leave a selected bitmap looking free, and DeleteObject would accept it.
  if (old && old->bitmap) old->bitmap->selectedInto = nullptr;
  target.selected = object;
  if (bitmap) bitmap->selectedInto = dc;
  return call.Return(previous);
}

BOOL DeleteObject(HGDIOBJ object) {
  detail::ApiCall call("DeleteObject");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (object == kStockBitmap) return call.Return(TRUE);
  std::shared_ptr<Bitmap> deleted;  // freed outside the lock
  {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    Object* found = s.objects.Find(object);
    // A context's handle fails here as well, since its entry has no bitmap.
    if (!found || !found->bitmap) return call.FailBool(ERROR_INVALID_HANDLE);
    if (found->bitmap->selectedInto != nullptr) return call.Return(FALSE);
    deleted = std::move(found->bitmap);
    s.objects.Remove(object);
  }
  return call.Return(TRUE);
}

int GetObjectW(HGDIOBJ object, int size, void* out) {
  detail::ApiCall call("GetObjectW");
  const auto fail = [&](DWORD code) {
    SetLastError(code);
    return call.Return(0);
  };
  if (auto code = call.Fault()) return fail(*code);
  const auto bitmap = FindBitmap(object);
  if (!bitmap || object == kStockBitmap) return fail(ERROR_INVALID_HANDLE);
  // A null buffer asks for the size needed.
  if (out == nullptr) return call.Return(int{sizeof(BITMAP)});
  if (size < int{sizeof(BITMAP)}) return fail(ERROR_INVALID_PARAMETER);
  BITMAP b{};
  b.bmWidth = bitmap->width;
  b.bmHeight = bitmap->height;
  b.bmWidthBytes = static_cast<LONG>(bitmap->Stride());
  b.bmPlanes = 1;
  b.bmBitsPixel = 32;
  // The pointer is borrowed: it holds only as long as the section is not deleted.
  b.bmBits = bitmap->section ? bitmap->bits.get() : nullptr;
  // Copied as bytes, so `out` needs no alignment; a larger buffer keeps its bytes after the
  // BITMAP.
  std::memcpy(out, &b, sizeof(b));
  return call.Return(int{sizeof(BITMAP)});
}

int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info,
              UINT usage) {
  detail::ApiCall call("GetDIBits", {}, detail::CallText::Sum(start, lines));
  const auto fail = [&](DWORD code) {
    SetLastError(code);
    return call.Return(0);
  };
  if (auto code = call.Fault()) return fail(*code);
  std::shared_ptr<Bitmap> source;
  bool dcFound = false;
  {
    // Both handles are looked up under one lock, the bitmap only when the context exists. The
    // context serves as a check alone: the rows come from `bitmap`, whether or not it is selected
    // there.
    auto& s = State();
    std::lock_guard lock(s.mutex);
    const Object* context = s.objects.Find(dc);
    dcFound = context && context->dc;
    const Object* found = dcFound ? s.objects.Find(bitmap) : nullptr;
    if (found) source = found->bitmap;
  }
  if (!dcFound || !source) return fail(ERROR_INVALID_HANDLE);
  // A larger header is accepted, such as the 124-byte BITMAPV5HEADER, because its first 40 bytes
  // have the same layout.
  if (info == nullptr || info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER))
    return fail(ERROR_INVALID_PARAMETER);
  auto& h = info->bmiHeader;
  if (bits == nullptr) {
    // The platform fills in the bitmap's own format when asked without a buffer.
    h.biWidth = source->width;
    // The sign tells the row order, negative for top-down, so a caller that passes the header back
    // unchanged gets the rows in the order they are stored.
    h.biHeight = source->topDown ? -source->height : source->height;
    h.biPlanes = 1;
    h.biBitCount = 32;
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(source->Stride() * source->height);
    return call.Return(1);
  }
  if (usage != DIB_RGB_COLORS || h.biBitCount != 32 || h.biCompression != BI_RGB ||
      h.biPlanes != 1 || h.biWidth != source->width) {
    call.Unmodelled("other than 32-bit BI_RGB rows of the bitmap's width");
    return fail(ERROR_INVALID_PARAMETER);
  }
  // Only the sign of the header's height is used; the number of rows comes from the bitmap and
  // `lines`. The buffer must hold that many rows of width * 4 bytes.
  const bool topDown = h.biHeight < 0;
  const int64_t height = source->height;
  if (int64_t{start} >= height) return call.Return(0);
  const int64_t count = std::min<int64_t>(lines, height - start);
  const size_t rowBytes = static_cast<size_t>(source->Stride());
  auto* out = static_cast<uint8_t*>(bits);
  if (topDown == source->topDown) {
    // The rows asked for lie in the source in the order asked: one copy.
    const LONG first = static_cast<LONG>(topDown ? start : height - start - count);
    // The copy must begin at the row lowest in memory. For a bottom-up bitmap of height 10 with
    // start 2 and count 3, `first` is 5 and the row passed is 7 from the top, which lies at index
    // 2 in memory; rows 7, 6 and 5 follow one another from there.
    std::memcpy(out, source->Row(topDown ? first : first + static_cast<LONG>(count) - 1),
                static_cast<size_t>(count) * rowBytes);
    return call.Return(static_cast<int>(count));
  }
  // The two orders differ, so each row is placed by itself. Asking for bottom-up rows of a
  // top-down bitmap of height 10 with start 2 reads rows 7, 6, 5 and so on from the top.
  for (int64_t i = 0; i < count; ++i) {
    // Row i of the output, counted the way the header asks for.
    const int64_t fromTop = topDown ? start + i : height - 1 - (start + i);
    std::memcpy(out + i * int64_t(rowBytes), source->Row(static_cast<LONG>(fromTop)), rowBytes);
  }
  return call.Return(static_cast<int>(count));
}

HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD offset) {
  detail::ApiCall call("CreateDIBSection");
  // Cleared before the first check, so each failure leaves the caller a null pointer.
  if (bits) *bits = nullptr;
  if (auto code = call.Fault()) return call.FailNull<HBITMAP>(*code);
  if (info == nullptr || info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER))
    return call.FailNull<HBITMAP>(ERROR_INVALID_PARAMETER);
  const auto& h = info->bmiHeader;
  call.SetArgs(std::to_string(h.biWidth) + "x" + std::to_string(h.biHeight));
  if (section != nullptr || offset != 0 || usage != DIB_RGB_COLORS || h.biBitCount != 32 ||
      h.biCompression != BI_RGB) {
    call.Unmodelled("other than a 32-bit BI_RGB section in memory");
    return call.FailNull<HBITMAP>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (dc != nullptr && !FindDc(dc)) return call.FailNull<HBITMAP>(ERROR_INVALID_HANDLE);
  // Widened before the sign is turned, because the lowest LONG has no positive counterpart in 32
  // bits.
  const int64_t height = h.biHeight < 0 ? -int64_t{h.biHeight} : h.biHeight;
  if (h.biWidth <= 0 || height == 0 || h.biPlanes != 1)
    return call.FailNull<HBITMAP>(ERROR_INVALID_PARAMETER);
  // Cannot wrap: a width below 2^31 times a height of at most 2^31 times 4 stays under 2^64. The
  // limit of 4 GiB is then checked on the true size.
  const uint64_t bytes = uint64_t(h.biWidth) * uint64_t(height) * 4;
  if (bytes > (uint64_t{1} << 32)) return call.FailNull<HBITMAP>(ERROR_NOT_ENOUGH_MEMORY);
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = h.biWidth;
  bitmap->height = static_cast<LONG>(height);
  bitmap->topDown = h.biHeight < 0;
  // The empty parentheses zero the pixels, and nothrow turns a failed allocation into a null
  // pointer that is reported as an error code.
  bitmap->bits.reset(new (std::nothrow) uint8_t[bytes]());
  if (!bitmap->bits) return call.FailNull<HBITMAP>(ERROR_NOT_ENOUGH_MEMORY);
  // Read before `bitmap` is moved into the table. The table's entry owns the memory; the caller
  // only borrows it until DeleteObject.
  void* pixels = bitmap->bits.get();
  const auto handle = reinterpret_cast<HBITMAP>(
      Add({"dib section", std::to_string(h.biWidth) + "x" + std::to_string(height), nullptr,
           std::move(bitmap)}));
  if (bits) *bits = pixels;
  return call.Return(handle);
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
            DWORD rop) {
  detail::ApiCall call("BitBlt", {}, std::to_string(width) + "x" + std::to_string(height));
  if (auto code = call.Fault()) return call.FailBool(*code);
  // CAPTUREBLT is masked out first, so it changes nothing about the copy.
  if ((rop & ~CAPTUREBLT) != SRCCOPY) {
    call.Unmodelled("raster operation " + std::to_string(rop));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto to = FindDc(dest);
  const auto from = FindDc(source);
  if (!to || !from) return call.FailBool(ERROR_INVALID_HANDLE);
  if (to->display) {
    call.Unmodelled("copy onto a display");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto target = FindBitmap(to->selected);
  if (!target) return call.Return(TRUE);  // the stock bitmap: nothing to see
  call.SetSubject(detail::ToUtf8(from->device));
  // The source as rows of 4-byte pixels, top row first.
  const uint8_t* srcBase = nullptr;
  int64_t srcStride = 0;
  LONG srcWidth = 0, srcHeight = 0;
  std::shared_ptr<Bitmap> sourceBitmap;
  std::shared_ptr<detail::FrameBuffer> frame;
  if (from->display) {
    frame = DisplayFrame(*from);
    // Refresh comes before Pixels is read, and its failure ends the call with the target
    // untouched.
    if (!frame || !frame->Refresh()) return call.FailBool(ERROR_INVALID_HANDLE);
    srcBase = frame->Pixels();
    srcStride = frame->Stride();
    srcWidth = frame->Width();
    srcHeight = frame->Height();
  } else {
    sourceBitmap = FindBitmap(from->selected);
    if (!sourceBitmap) return call.Return(TRUE);
    srcWidth = sourceBitmap->width;
    srcHeight = sourceBitmap->height;
  }
  // Clip to both sides.
  int64_t left = std::max<int64_t>({0, -int64_t{x}, -int64_t{sourceX}});
  int64_t top = std::max<int64_t>({0, -int64_t{y}, -int64_t{sourceY}});
  const int64_t right =
      std::min<int64_t>({int64_t{width}, int64_t{target->width} - x, int64_t{srcWidth} - sourceX});
  const int64_t bottom = std::min<int64_t>(
      {int64_t{height}, int64_t{target->height} - y, int64_t{srcHeight} - sourceY});
  // Covers rectangles wholly outside either side and also zero or negative sizes, which copy
  // nothing and still succeed.
  if (right <= left || bottom <= top) return call.Return(TRUE);
  const size_t rowBytes = static_cast<size_t>(right - left) * 4;
  for (int64_t row = top; row < bottom; ++row) {
    const LONG sy = static_cast<LONG>(sourceY + row);
    // Row sorts out the source bitmap's own order and WritableRow the target's, so a top-down and
    // a bottom-up bitmap can be copied into each other without flipping the picture.
    const uint8_t* src = sourceBitmap ? sourceBitmap->Row(sy) : srcBase + sy * srcStride;
    std::memcpy(target->WritableRow(static_cast<LONG>(y + row)) + (x + left) * 4,
                src + (sourceX + left) * 4, rowBytes);
  }
  return call.Return(TRUE);
}

HGDIOBJ GetStockObject(int object) {
  detail::ApiCall call("GetStockObject", {}, std::to_string(object));
  if (auto code = call.Fault()) return call.FailNull<HGDIOBJ>(*code);
  // The brushes are bare handle values without a table entry; FillRect recognises them by
  // comparing the handle.
  if (object == WHITE_BRUSH) return call.Return(kWhiteBrush);
  if (object == BLACK_BRUSH) return call.Return(kBlackBrush);
  call.Unmodelled("stock object " + std::to_string(object));
  return call.FailNull<HGDIOBJ>(ERROR_CALL_NOT_IMPLEMENTED);
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  detail::ApiCall call("FillRect");
  if (auto code = call.Fault()) return call.FailBool(*code);
  const auto stock = reinterpret_cast<HGDIOBJ>(brush);
  if (!rect || (stock != kWhiteBrush && stock != kBlackBrush))
    return call.FailBool(ERROR_INVALID_PARAMETER);
  const auto to = FindDc(dc);
  if (!to) return call.FailBool(ERROR_INVALID_HANDLE);
  if (to->display) {
    call.Unmodelled("fill on a display");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto target = FindBitmap(to->selected);
  if (!target) return call.Return(TRUE);
  const uint8_t value = stock == kWhiteBrush ? 0xFF : 0x00;
  const LONG left = std::max<LONG>(rect->left, 0);
  const LONG top = std::max<LONG>(rect->top, 0);
  const LONG right = std::min(rect->right, target->width);
  const LONG bottom = std::min(rect->bottom, target->height);
  // The test of left against right keeps an empty rectangle from calling WritableRow, which would
  // copy shared pixels for nothing.
  for (LONG y = top; y < bottom && left < right; ++y) {
    uint8_t* row = target->WritableRow(y) + int64_t{left} * 4;
    for (LONG x = left; x < right; ++x, row += 4) {
      row[0] = row[1] = row[2] = value;
      row[3] = 0;
    }
  }
  return call.Return(TRUE);
}

BOOL RedrawWindow(HWND window, const RECT* update, HRGN region, UINT flags) {
  // Nothing is drawn; the arguments only become the call's text, such as "flags 5 rect" for
  // RDW_INVALIDATE with RDW_ERASE and a rectangle.
  detail::ApiCall call(
      "RedrawWindow", {},
      "flags " + std::to_string(flags) + (update ? " rect" : "") + (region ? " region" : ""));
  (void)window;
  if (auto code = call.Fault()) return call.FailBool(*code);
  return call.Return(TRUE);
}

namespace detail {

// Wraps pixels owned elsewhere without copying them. topDown keeps its default, so `bits` must
// hold `height` rows of width * 4 bytes, top row first. The handle is released with DeleteObject
// like any other bitmap, and bad input gives null without setting an error.
HBITMAP ShareBitmap(LONG width, LONG height, std::shared_ptr<uint8_t[]> bits, const char* maker) {
  if (width <= 0 || height <= 0 || !bits) return nullptr;
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = width;
  bitmap->height = height;
  bitmap->bits = std::move(bits);
  bitmap->section = false;
  return reinterpret_cast<HBITMAP>(Add({"bitmap", {}, nullptr, std::move(bitmap), maker}));
}

}  // namespace detail

namespace sim {

// A snapshot taken under the lock, in handle order and so in order of creation. Its subjects are
// built as new strings, so later changes to the table do not alter them.
std::vector<GdiObject> GdiObjects() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  std::vector<GdiObject> out;
  for (const auto& [value, object] : s.objects)
    out.push_back({value, object.kind, Subject(object)});
  return out;
}

}  // namespace sim
}  // namespace win32
