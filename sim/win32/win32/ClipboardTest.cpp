/*
 * Exercises the clipboard across two threads and through OLE. The first test lets a window on its
 * own thread promise a format, which the main thread then pastes, so that thread must keep
 * dispatching messages until told to stop. The second uses up a busy count and then reads through
 * the data object. Both end by checking that no global block is left over.
 */
#include "win32/Clipboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "win32/ClipboardSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

// The size is explicit so that zero bytes inside or at the end of the text are kept.
std::vector<uint8_t> Bytes(const char* text, size_t size) {
  return std::vector<uint8_t>(text, text + size);
}

// The block comes back unlocked and is the caller's until SetClipboardData accepts it.
HGLOBAL Block(const std::vector<uint8_t>& bytes) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  std::memcpy(GlobalLock(memory), bytes.data(), bytes.size());
  GlobalUnlock(memory);
  return memory;
}

// The owner of a promise: a window on a thread of its own that renders "rendered" for any format
// it is asked, and counts the clipboard updates it hears.
struct Owner {
  static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_RENDERFORMAT) {
      const auto data = Bytes("rendered", 8);
      // Not opened: allowed inside the message for the asked format only.
      HGLOBAL other = Block(data);
      // The neighbouring format id is outside the render permit. The refused block stays with the
      // test, so it must be freed for the final count to be 0.
      EXPECT_EQ(SetClipboardData(static_cast<UINT>(wParam) + 1, other), nullptr);
      GlobalFree(other);
      EXPECT_NE(SetClipboardData(static_cast<UINT>(wParam), Block(data)), nullptr);
    } else if (message == WM_CLIPBOARDUPDATE) {
      ++updates;
    }
    return DefWindowProcW(window, message, wParam, 0);
  }
  // Atomic because the owner's thread counts while the main thread polls.
  static inline std::atomic<int> updates = 0;
};

TEST(ClipboardTest, PromisesRenderOnTheOwnersThreadAndTextComesInBothWidths) {
  sim::ScopedSimRoot root;
  Owner::updates = 0;
  std::promise<HWND> made;
  std::promise<void> stop;
  std::thread owner([&] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &Owner::Proc;
    windowClass.lpszClassName = u"clip.owner";
    RegisterClassExW(&windowClass);
    HWND window = CreateWindowExW(0, u"clip.owner", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    // Registered before the copy so that the window hears its own change as the first update.
    AddClipboardFormatListener(window);
    ASSERT_TRUE(OpenClipboard(window));
    ASSERT_TRUE(EmptyClipboard());
    const UINT custom = RegisterClipboardFormatW(u"Custom");
    SetClipboardData(custom, nullptr);
    CloseClipboard();
    // Signalled after closing, so the main thread does not find the clipboard held.
    made.set_value(window);
    auto stopped = stop.get_future();
    MSG msg;
    while (stopped.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      // Waits at most 5 ms for input, so the loop notices the stop signal even when no message
      // arrives.
      MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, 0);
    }
    DestroyWindow(window);
  });
  const HWND window = made.get_future().get();
  const UINT custom = RegisterClipboardFormatW(u"CUSTOM");  // the same id, any case
  EXPECT_GE(custom, 0xC000u);
  EXPECT_EQ(GetClipboardOwner(), window);
  EXPECT_EQ(sim::OtherAppPastes(custom), Bytes("rendered", 8));
  EXPECT_FALSE(SetClipboardData(custom, nullptr));  // not open
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);

  // Another application's Unicode text offers CF_TEXT as well.
  const char16_t text[] = u"a\u00e9\u4e2d";
  sim::OtherAppSets({{CF_UNICODETEXT, Bytes(reinterpret_cast<const char*>(text), sizeof text)}});
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  // Four bytes: 'a', 0xE9, '?' for the unit above 0xFF, and the literal's own terminator.
  EXPECT_EQ(sim::OtherAppPastes(CF_TEXT), Bytes("a\xe9?", 4));
  EXPECT_EQ(GetClipboardOwner(), nullptr);

  // The owner heard its own copy, then the other application's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Updates are posted, so they may arrive after the calls above return; the deadline keeps a lost
  // one from hanging the test.
  while (Owner::updates < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.set_value();
  owner.join();
  EXPECT_EQ(Owner::updates, 2);
  EXPECT_EQ(sim::OpenGlobalBlocks(), 0);
}

TEST(ClipboardTest, ABusyClipboardRefusesOpeningAndOle) {
  sim::ScopedSimRoot root;
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  sim::OtherAppSets({{CF_UNICODETEXT, {'x', 0, 0, 0}}});
  // OpenClipboard uses the first refusal and OleGetClipboard the second, so the next
  // OleGetClipboard succeeds.
  sim::SetClipboardBusy(2);
  EXPECT_FALSE(OpenClipboard(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  IDataObject* object = nullptr;
  EXPECT_EQ(OleGetClipboard(&object), CLIPBRD_E_CANT_OPEN);
  ASSERT_EQ(OleGetClipboard(&object), S_OK);
  FORMATETC format{CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  ASSERT_EQ(object->GetData(&format, &medium), S_OK);
  // Two UTF-16 units, 'x' and the terminator, of two bytes each.
  EXPECT_EQ(GlobalSize(medium.hGlobal), 4u);
  ReleaseStgMedium(&medium);
  // Only CF_TEXT is derived from Unicode text, so this id finds nothing.
  format.cfFormat = 2;
  EXPECT_EQ(object->GetData(&format, &medium), DV_E_FORMATETC);
  object->Release();
  CoUninitialize();
  EXPECT_EQ(sim::OpenGlobalBlocks(), 0);
}

}  // namespace
}  // namespace win32
