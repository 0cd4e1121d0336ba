/*
 * Keeps the clipboard and movable global memory in one process-wide state behind a single mutex. A
 * writer opens, empties, sets and closes; emptying makes the opening window the owner, and closing
 * after a change posts updates to the listeners and tells the X side. Reads through
 * GetClipboardData, the OLE data object and the X bridge meet in ReadFormat, which may send the
 * owner a render request and so gives up the mutex for that time. Setting moves the bytes out of
 * the caller's block; reading copies them into a new one.
 */
#include "win32/Clipboard.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "win32/ClipboardSim.h"
#include "win32/Desktops.h"
#include "win32/Errors.h"
#include "win32/Processes.h"
#include "win32/internal/Call.h"
#include "win32/internal/Clipboard.h"
#include "win32/internal/ComClasses.h"
#include "win32/internal/Text.h"
#include "win32/internal/X11Desktop.h"

namespace win32 {
namespace {

// Handles count up from here as keys into the globals map. They are not addresses; GlobalLock
// gives the pointer to the bytes.
constexpr uintptr_t kGlobalBase = 0x00B00000;
constexpr UINT kFirstRegistered = 0xC000;

// GlobalLock hands out the address of this vector's buffer, so the bytes must not be resized while
// a caller may still use that pointer.
struct Block {
  std::vector<uint8_t> bytes;
  int locks = 0;
};

// While promised is true the data is empty. SetClipboardData turns a promise into data by
// replacing the whole entry.
struct Format {
  UINT format;
  bool promised;
  std::vector<uint8_t> data;
};

// The mutex guards all the other fields. It is not recursive, so helpers that take a State& expect
// the caller to hold it already.
struct State {
  std::mutex mutex;
  // 0 means closed. Openings are not counted: the holding thread may open again, and its first
  // close ends the hold.
  DWORD openThread = 0;
  HWND openWindow = nullptr;
  // Set by emptying or setting and used up by CloseFor, so several changes under one opening give
  // each listener one update.
  bool changed = false;
  HWND owner = nullptr;
  std::vector<Format> formats;
  std::map<std::u16string, UINT> registered;  // by name folded to lower case
  UINT nextFormat = kFirstRegistered;
  std::vector<HWND> listeners;
  int busy = 0;
  // The thread inside WM_RENDERFORMAT and the format it was asked for.
  DWORD renderThread = 0;
  // Together with renderThread this is the permit that lets SetClipboardData work without an
  // opening.
  UINT renderFormat = 0;
  std::map<uintptr_t, Block> globals;
  std::vector<HGLOBAL> clipboardBlocks;  // handed out by GetClipboardData, freed on change
  uintptr_t nextGlobal = kGlobalBase;
};

// Invalidates the handles given out by earlier GetClipboardData calls, along with pointers locked
// from them. Replacing the content does this; closing the clipboard does not.
void FreeClipboardBlocks(State& s) {
  for (HGLOBAL block : s.clipboardBlocks) s.globals.erase(reinterpret_cast<uintptr_t>(block));
  s.clipboardBlocks.clear();
}

// Built on first use and never deleted, so the mutex outlives threads still running at exit.
State& GetState() {
  static State* state = [] {
    auto* s = new State;
    // The reset puts the fields back to their starting values but keeps the object, so references
    // to it stay valid. A field added to State needs its line here as well.
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->openThread = 0;
      s->openWindow = nullptr;
      s->changed = false;
      s->owner = nullptr;
      s->formats.clear();
      s->registered.clear();
      s->nextFormat = kFirstRegistered;
      s->listeners.clear();
      s->busy = 0;
      s->renderThread = 0;
      s->renderFormat = 0;
      s->globals.clear();
      s->clipboardBlocks.clear();
      s->nextGlobal = kGlobalBase;
    });
    return s;
  }();
  return *state;
}

// Folds ASCII letters only: "CUSTOM" becomes "custom", while accented capitals stay distinct from
// their small forms.
std::u16string Fold(std::u16string name) {
  for (char16_t& c : name)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return name;
}

UINT Register(State& s, std::u16string_view name) {
  // try_emplace leaves a known name's id alone, and the counter moves only for a new one. If
  // "Custom" comes first it gets 0xC000; "CUSTOM" then finds the same key, and the next new name
  // gets 0xC001.
  auto [it, added] = s.registered.try_emplace(Fold(std::u16string(name)), s.nextFormat);
  if (added) ++s.nextFormat;
  return it->second;
}

bool WindowExists(HWND window) { return window && GetWindowThreadProcessId(window, nullptr) != 0; }

// An owner window that is gone takes its promises with it, as the platform drops them.
void DropDeadOwner(State& s) {
  // Nothing here runs when a window is destroyed, so functions that look at promises or the owner
  // call this first. Formats that already hold data outlive their owner.
  if (!s.owner || WindowExists(s.owner)) return;
  s.owner = nullptr;
  std::erase_if(s.formats, [](const Format& f) { return f.promised; });
}

// The pointer goes into the vector: adding or erasing formats, or releasing the mutex, can leave
// it dangling.
Format* Find(State& s, UINT format) {
  for (Format& f : s.formats)
    if (f.format == format) return &f;
  return nullptr;
}

// CF_TEXT made from CF_UNICODETEXT: one byte per code unit, '?' for units above 0xFF.
std::vector<uint8_t> AnsiFromUnicode(const std::vector<uint8_t>& unicode) {
  std::vector<uint8_t> text;
  // Units are read low byte first, and an odd last byte is ignored. The bytes 61 00 E9 00 2D 4E 00
  // 00 become 61 E9 '?' 00.
  for (size_t i = 0; i + 1 < unicode.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(unicode[i] | (unicode[i + 1] << 8));
    text.push_back(unit > 0xFF ? '?' : static_cast<uint8_t>(unit));
    // The terminator has been copied by now, so anything stored after it is left out.
    if (unit == 0) return text;
  }
  // Text without a terminator gets one; empty input gives a single zero byte.
  text.push_back(0);
  return text;
}

HGLOBAL NewBlock(State& s, std::vector<uint8_t> bytes) {
  const auto handle = reinterpret_cast<HGLOBAL>(s.nextGlobal);
  // Handles are not reused before a reset: 0x00B00000 is followed by 0x00B00010 even if the first
  // is freed. A stale handle therefore fails the lookup instead of reaching a newer block.
  s.nextGlobal += 16;
  s.globals[reinterpret_cast<uintptr_t>(handle)] = Block{std::move(bytes), 0};
  return handle;
}

// Map entries do not move, so the pointer survives changes to other blocks and ends when this one
// is erased.
Block* FindBlock(State& s, HGLOBAL memory) {
  auto it = s.globals.find(reinterpret_cast<uintptr_t>(memory));
  return it == s.globals.end() ? nullptr : &it->second;
}

// Tells the listeners, outside the lock; windows that are gone stop listening.
void NotifyListeners(std::vector<HWND> listeners) {
  // Posting does not wait for the window to handle the message, so a slow listener cannot hold up
  // the thread that closes.
  for (HWND window : listeners) PostMessageW(window, WM_CLIPBOARDUPDATE, 0, 0);
}

// Asks the owner to render a promised format; the lock is released meanwhile and the caller
// keeps the clipboard open.
void Render(std::unique_lock<std::mutex>& lock, State& s, UINT format) {
  const HWND owner = s.owner;
  if (!owner) return;
  // Both fields must be set before the message goes out, because the owner's thread checks them in
  // SetClipboardData while handling it.
  s.renderThread = GetWindowThreadProcessId(owner, nullptr);
  s.renderFormat = format;
  // The send blocks until the owner has answered, and the owner needs this mutex to deliver its
  // data, so holding it would deadlock. openThread stays set and keeps other threads from opening
  // meanwhile.
  lock.unlock();
  SendMessageW(owner, WM_RENDERFORMAT, format, 0);
  lock.lock();
  // The permit ends here whether or not the owner delivered; the caller finds out by looking the
  // format up again.
  s.renderThread = 0;
  s.renderFormat = 0;
}

// The data of a format, rendering a promise first; CF_TEXT from CF_UNICODETEXT when it is not
// set itself. Empty when there is none.
std::optional<std::vector<uint8_t>> ReadFormat(std::unique_lock<std::mutex>& lock, State& s,
                                               UINT format) {
  DropDeadOwner(s);
  // A CF_TEXT entry of its own wins, even if only promised. Otherwise the Unicode entry is the
  // source, so a promise behind CF_TEXT is rendered as format 13, not 1.
  const UINT source = format == CF_TEXT && !Find(s, CF_TEXT) ? CF_UNICODETEXT : format;
  Format* found = Find(s, source);
  if (!found) return std::nullopt;
  if (found->promised) {
    Render(lock, s, source);
    // The formats may have changed while the mutex was free, so the earlier pointer cannot be
    // used. An entry still marked promised means the owner supplied nothing.
    found = Find(s, source);
    if (!found || found->promised) return std::nullopt;
  }
  if (source != format) return AnsiFromUnicode(found->data);
  return found->data;
}

// A promise counts as available and is not rendered by asking.
bool Available(State& s, UINT format) {
  DropDeadOwner(s);
  if (Find(s, format)) return true;
  return format == CF_TEXT && Find(s, CF_UNICODETEXT);
}

bool OpenFor(State& s, HWND window) {
  // Comes before the thread test, so a refusal is used up even if the caller holds the clipboard.
  // With busy at 2, two attempts fail and the third is judged normally.
  if (s.busy > 0) {
    --s.busy;
    return false;
  }
  const DWORD self = GetCurrentThreadId();
  if (s.openThread && s.openThread != self) return false;
  s.openThread = self;
  s.openWindow = window;
  return true;
}

// Closes for the calling thread; the listeners to tell when something changed.
std::vector<HWND> CloseFor(State& s) {
  // Does not check who holds the clipboard: call it only after a successful OpenFor or a test of
  // openThread.
  s.openThread = 0;
  s.openWindow = nullptr;
  if (!s.changed) return {};
  s.changed = false;
  // Drops windows that are gone before the list is copied out; the copy lets the caller post after
  // releasing the mutex.
  std::erase_if(s.listeners, [](HWND window) { return !WindowExists(window); });
  return s.listeners;
}

std::string Hex(uintptr_t value) {
  // Large enough for the prefix, 16 digits and the terminator, 19 characters in all.
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Holds no snapshot: each GetData reads what the clipboard contains at that moment, so two calls
// on one object can give different data.
class ClipboardDataObject : public ComObject<IDataObject> {
 public:
  HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) override {
    detail::ApiCall call("IDataObject::GetData");
    if (!format || !medium) return call.Return(E_POINTER);
    call.SetArgs("format " + std::to_string(format->cfFormat));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    // tymed is a set of bits, so it is enough that global memory is among the kinds asked for.
    if (!(format->tymed & TYMED_HGLOBAL)) return call.Return(DV_E_TYMED);
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    // Getting the object earlier reserved nothing, so another thread's hold or a busy count can
    // still refuse the read here.
    if (!OpenFor(s, nullptr)) return call.Return(CLIPBRD_E_CANT_OPEN);
    std::optional<std::vector<uint8_t>> data = ReadFormat(lock, s, format->cfFormat);
    // Closed before the result is examined, so a missing format does not leave the clipboard open.
    CloseFor(s);
    if (!data) return call.Return(DV_E_FORMATETC);
    medium->tymed = TYMED_HGLOBAL;
    // Not added to clipboardBlocks, so the block is the caller's and survives later clipboard
    // changes.
    medium->hGlobal = NewBlock(s, std::move(*data));
    medium->pUnkForRelease = nullptr;
    return call.Return(S_OK);
  }
};

}  // namespace

BOOL OpenClipboard(HWND window) {
  detail::ApiCall call("OpenClipboard", Hex(reinterpret_cast<uintptr_t>(window)));
  if (auto code = call.Fault()) return call.FailBool(*code);
  detail::x11::Active();  // on an X desktop the CLIPBOARD selection is mirrored from now on
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  if (!OpenFor(s, window)) return call.FailBool(ERROR_ACCESS_DENIED);
  return call.Return(TRUE);
}

BOOL CloseClipboard() {
  detail::ApiCall call("CloseClipboard");
  if (auto code = call.Fault()) return call.FailBool(*code);
  std::vector<HWND> listeners;
  bool changed = false;
  {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    if (s.openThread != GetCurrentThreadId()) return call.FailBool(ERROR_CLIPBOARD_NOT_OPEN);
    // Must be read before CloseFor clears it. An empty listener list cannot stand in for it, since
    // a change without listeners still has to reach the X side.
    changed = s.changed;
    listeners = CloseFor(s);
  }
  NotifyListeners(std::move(listeners));
  if (changed) detail::x11::ClipboardChanged();
  return call.Return(TRUE);
}

BOOL EmptyClipboard() {
  detail::ApiCall call("EmptyClipboard");
  if (auto code = call.Fault()) return call.FailBool(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  if (s.openThread != GetCurrentThreadId()) return call.FailBool(ERROR_CLIPBOARD_NOT_OPEN);
  s.formats.clear();
  FreeClipboardBlocks(s);
  // A clipboard opened with a null window has no owner after this, and SetClipboardData then
  // refuses promises.
  s.owner = s.openWindow;
  s.changed = true;
  return call.Return(TRUE);
}

HANDLE SetClipboardData(UINT format, HANDLE memory) {
  detail::ApiCall call("SetClipboardData", std::to_string(format), memory ? "data" : "promise");
  if (auto code = call.Fault()) return call.FailNull<HANDLE>(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const DWORD self = GetCurrentThreadId();
  const bool open = s.openThread == self;
  // The permit covers the asked format with real data; a null handle cannot answer a render
  // request.
  const bool rendering = s.renderThread == self && s.renderFormat == format && memory;
  if (!open && !rendering) return call.FailNull<HANDLE>(ERROR_CLIPBOARD_NOT_OPEN);
  if (format == 0) return call.FailNull<HANDLE>(ERROR_INVALID_PARAMETER);
  Format entry{format, memory == nullptr, {}};
  if (memory) {
    const auto handle = reinterpret_cast<HGLOBAL>(memory);
    Block* block = FindBlock(s, handle);
    if (!block) return call.FailNull<HANDLE>(ERROR_INVALID_HANDLE);
    // The bytes move without a copy. Failures before this point leave the block with the caller,
    // who still has to free it.
    entry.data = std::move(block->bytes);
    s.globals.erase(reinterpret_cast<uintptr_t>(handle));  // the system's now
  } else if (!s.owner || s.owner != s.openWindow) {
    // A promise needs a window to ask later, so the opener must have become the owner through
    // EmptyClipboard.
    return call.FailNull<HANDLE>(ERROR_CLIPBOARD_NOT_OPEN);
  }
  if (Format* existing = Find(s, format)) {
    *existing = std::move(entry);
  } else {
    s.formats.push_back(std::move(entry));
  }
  // Rendering only fills in a format announced when it was promised, so it causes no second
  // update, even when reader and owner share a thread.
  if (open && !rendering) s.changed = true;
  // A successful promise returns null just as a failure does, so the last error is what tells them
  // apart.
  SetLastError(ERROR_SUCCESS);
  return call.Return(memory);
}

HANDLE GetClipboardData(UINT format) {
  detail::ApiCall call("GetClipboardData", std::to_string(format));
  if (auto code = call.Fault()) return call.FailNull<HANDLE>(*code);
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  if (s.openThread != GetCurrentThreadId()) return call.FailNull<HANDLE>(ERROR_CLIPBOARD_NOT_OPEN);
  std::optional<std::vector<uint8_t>> data = ReadFormat(lock, s, format);
  if (!data) return call.FailNull<HANDLE>(ERROR_NOT_FOUND);
  const HGLOBAL block = NewBlock(s, std::move(*data));
  // Each call makes a block of its own, kept in this list until the content is next replaced.
  s.clipboardBlocks.push_back(block);
  return call.Return(reinterpret_cast<HANDLE>(block));
}

BOOL IsClipboardFormatAvailable(UINT format) {
  detail::ApiCall call("IsClipboardFormatAvailable", std::to_string(format));
  detail::x11::Active();
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  if (!Available(s, format)) {
    // FALSE is an answer here and not a failure, so no old error may remain to suggest one.
    SetLastError(ERROR_SUCCESS);
    return call.Return(FALSE);
  }
  return call.Return(TRUE);
}

HWND GetClipboardOwner() {
  detail::ApiCall call("GetClipboardOwner");
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  DropDeadOwner(s);
  return call.Return(s.owner);
}

UINT RegisterClipboardFormatW(LPCWSTR name) {
  detail::ApiCall call("RegisterClipboardFormatW");
  const std::u16string text = detail::FromWide(name);
  call.SetSubject(detail::ToUtf8(text));
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(UINT{0});
  }
  if (text.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // 0 can signal failure because registered ids start at 0xC000.
    return call.Return(UINT{0});
  }
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return call.Return(Register(s, text));
}

BOOL AddClipboardFormatListener(HWND window) {
  detail::ApiCall call("AddClipboardFormatListener", Hex(reinterpret_cast<uintptr_t>(window)));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!WindowExists(window)) return call.FailBool(ERROR_INVALID_WINDOW_HANDLE);
  detail::x11::Active();
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // Adding a window twice succeeds but keeps one entry, so it still gets one message per change.
  if (std::find(s.listeners.begin(), s.listeners.end(), window) == s.listeners.end())
    s.listeners.push_back(window);
  return call.Return(TRUE);
}

BOOL RemoveClipboardFormatListener(HWND window) {
  detail::ApiCall call("RemoveClipboardFormatListener", Hex(reinterpret_cast<uintptr_t>(window)));
  if (auto code = call.Fault()) return call.FailBool(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  if (!std::erase(s.listeners, window)) return call.FailBool(ERROR_INVALID_PARAMETER);
  return call.Return(TRUE);
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  detail::ApiCall call("GlobalAlloc", {}, std::to_string(bytes));
  if (auto code = call.Fault()) return call.FailNull<HGLOBAL>(*code);
  // GMEM_MOVEABLE is required and bits outside GHND are refused: 0x0042 passes, 0x0040 fails the
  // first test and 0x0102 the second.
  if (!(flags & GMEM_MOVEABLE) || (flags & ~GHND)) {
    call.Unmodelled("flags " + Hex(flags));
    return call.FailNull<HGLOBAL>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // The vector starts out zeroed, with or without GMEM_ZEROINIT.
  return call.Return(NewBlock(s, std::vector<uint8_t>(bytes)));
}

LPVOID GlobalLock(HGLOBAL memory) {
  detail::ApiCall call("GlobalLock");
  if (auto code = call.Fault()) return call.FailNull<LPVOID>(*code);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  Block* block = FindBlock(s, memory);
  if (!block) return call.FailNull<LPVOID>(ERROR_INVALID_HANDLE);
  ++block->locks;
  // A zero-byte block still has an address.
  if (block->bytes.empty()) block->bytes.reserve(1);
  return call.Return(static_cast<LPVOID>(block->bytes.data()));
}

BOOL GlobalUnlock(HGLOBAL memory) {
  detail::ApiCall call("GlobalUnlock");
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  Block* block = FindBlock(s, memory);
  if (!block) return call.FailBool(ERROR_INVALID_HANDLE);
  if (block->locks == 0) return call.FailBool(ERROR_NOT_LOCKED);
  // After two locks the first unlock returns TRUE and the second FALSE with ERROR_SUCCESS; a third
  // returns FALSE with ERROR_NOT_LOCKED.
  if (--block->locks == 0) {
    SetLastError(ERROR_SUCCESS);
    return call.Return(FALSE);
  }
  return call.Return(TRUE);
}

SIZE_T GlobalSize(HGLOBAL memory) {
  detail::ApiCall call("GlobalSize");
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  Block* block = FindBlock(s, memory);
  if (!block) {
    // A zero-byte block also has size 0, so the error marks the unknown handle.
    SetLastError(ERROR_INVALID_HANDLE);
    return call.Return(SIZE_T{0});
  }
  return call.Return(static_cast<SIZE_T>(block->bytes.size()));
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  detail::ApiCall call("GlobalFree");
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // erase returns how many entries went, so a handle already freed or taken by SetClipboardData
  // counts as a failure.
  if (!s.globals.erase(reinterpret_cast<uintptr_t>(memory))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return call.Return(memory);
  }
  return call.Return(HGLOBAL{nullptr});
}

HRESULT OleGetClipboard(IDataObject** object) {
  detail::ApiCall call("OleGetClipboard");
  if (!object) return call.Return(E_POINTER);
  *object = nullptr;
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!detail::ThreadHasApartment()) return call.Return(CO_E_NOTINITIALIZED);
  detail::x11::Active();
  {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    // Uses up one refusal just as an opening would.
    if (s.busy > 0) {
      --s.busy;
      return call.Return(CLIPBRD_E_CANT_OPEN);
    }
    // Only tests for another holder and leaves openThread alone; the opening itself happens in
    // GetData.
    if (s.openThread && s.openThread != GetCurrentThreadId())
      return call.Return(CLIPBRD_E_CANT_OPEN);
  }
  *object = new ClipboardDataObject();
  return call.Return(S_OK);
}

void ReleaseStgMedium(STGMEDIUM* medium) {
  detail::ApiCall call("ReleaseStgMedium");
  if (!medium) return;
  if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal) {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    s.globals.erase(reinterpret_cast<uintptr_t>(medium->hGlobal));
  }
  // A medium can carry both a block and an object to release. Clearing it afterwards makes a
  // second call on the same medium do nothing.
  if (medium->pUnkForRelease) medium->pUnkForRelease->Release();
  *medium = STGMEDIUM{};
}

namespace detail {

// Shares the table with RegisterClipboardFormatW, so both give the same id for a name.
UINT ClipboardFormatId(std::u16string_view name) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return Register(s, name);
}

void ReplaceClipboardContent(const std::vector<std::pair<UINT, std::vector<uint8_t>>>& formats) {
  std::vector<HWND> listeners;
  {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    s.formats.clear();
    FreeClipboardBlocks(s);
    for (const auto& [format, bytes] : formats) s.formats.push_back(Format{format, false, bytes});
    // The new content comes from no window here, so there is nobody to ask for a rendering and
    // each format arrives with its data.
    s.owner = nullptr;
    std::erase_if(s.listeners, [](HWND window) { return !WindowExists(window); });
    listeners = s.listeners;
  }
  // Posts directly instead of through the changed flag, since no close follows. The X side is not
  // told here; OtherAppSets does that itself.
  NotifyListeners(std::move(listeners));
}

bool ClipboardHolds(UINT format) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return Available(s, format);
}

std::optional<std::vector<uint8_t>> ReadClipboardForX(UINT format) {
  // An X client's request waits a little for an application that holds the clipboard open.
  constexpr int kAttempts = 50;
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  // Up to 50 tries with 49 pauses of 20 ms, so it gives up after about a second. The mutex is free
  // during each pause, or the holder could never close.
  for (int attempt = 0; !OpenFor(s, nullptr); ++attempt) {
    if (attempt + 1 == kAttempts) return std::nullopt;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
  }
  std::optional<std::vector<uint8_t>> data = ReadFormat(lock, s, format);
  CloseFor(s);
  return data;
}

}  // namespace detail

namespace sim {

void OtherAppSets(const std::vector<std::pair<UINT, ClipboardBytes>>& formats) {
  detail::ReplaceClipboardContent(formats);
  detail::x11::ClipboardChanged();  // another application of this desktop: X clients see it too
}

std::vector<ClipboardEntry> ClipboardContents() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // Listing renders nothing: a promise of a living owner shows up with empty data.
  DropDeadOwner(s);
  std::vector<ClipboardEntry> entries;
  for (const Format& f : s.formats) entries.push_back(ClipboardEntry{f.format, f.promised, f.data});
  return entries;
}

std::optional<ClipboardBytes> OtherAppPastes(UINT format) {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<ClipboardBytes> bytes;
  if (const HANDLE data = GetClipboardData(format)) {
    const auto block = reinterpret_cast<HGLOBAL>(data);
    const auto* at = static_cast<const uint8_t*>(GlobalLock(block));
    // Copied while the clipboard is still open, because the block belongs to it and the next
    // change would free it.
    bytes = ClipboardBytes(at, at + GlobalSize(block));
    GlobalUnlock(block);
  }
  CloseClipboard();
  return bytes;
}

void SetClipboardBusy(int openings) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // A negative count is treated as 0, which ends the busy state.
  s.busy = std::max(openings, 0);
}

int OpenGlobalBlocks() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // Blocks lent out by GetClipboardData are in both containers: three in the map with one of them
  // lent gives 2.
  return static_cast<int>(s.globals.size() - s.clipboardBlocks.size());
}

}  // namespace sim
}  // namespace win32
