#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "testing/InChildProcess.h"
#include "win32/Cursors.h"
#include "win32/CursorsSim.h"
#include "win32/Errors.h"
#include "win32/Gdi.h"
#include "win32/GdiSim.h"
#include "win32/SessionsSim.h"
#include "win32/SimCore.h"

namespace win32 {
namespace {

class CursorShapesTest : public ::testing::Test {
 protected:
  // The pixels of `bitmap` (width x height, 32-bit) read top-down through GetDIBits.
  static std::vector<uint32_t> Read(HBITMAP bitmap, LONG width, LONG height) {
    std::vector<uint32_t> out(size_t(width) * size_t(height), 0xDEADBEEF);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(GetDIBits(screen, bitmap, 0, UINT(height), out.data(), &info, DIB_RGB_COLORS),
              height);
    ReleaseDC(nullptr, screen);
    return out;
  }

  static HCURSOR Shown() {
    CURSORINFO info{};
    info.cbSize = sizeof(info);
    EXPECT_TRUE(GetCursorInfo(&info));
    return info.hCursor;
  }

  sim::ScopedSimRoot root_;
};

// Every GetIconInfo hands out bitmaps of the caller's own, even though the stand-in makes the
// cursor's pixels once: drawing on one, or showing another cursor, changes nothing already
// handed out or still to come.
TEST_F(CursorShapesTest, IconBitmapsStayTheCursorsWhateverHappensToOthers) {
  const std::vector<uint32_t> argb = {0xFF0000FF, 0x80808080, 0x00000000, 0xFFFFFFFF};
  sim::SetCursor({2, 2, 1, 0, argb, true, {}, {0, 1, 0, 1}, {}});
  const HCURSOR first = Shown();

  ICONINFO drawnOn{};
  ASSERT_TRUE(GetIconInfo(first, &drawnOn));
  BITMAP object{};
  ASSERT_EQ(GetObjectW(drawnOn.hbmColor, sizeof(object), &object), int{sizeof(BITMAP)});
  EXPECT_EQ(object.bmWidth, 2);
  EXPECT_EQ(object.bmHeight, 2);
  EXPECT_EQ(object.bmBits, nullptr);  // not a section: read through GetDIBits only
  EXPECT_EQ(Read(drawnOn.hbmColor, 2, 2), argb);
  EXPECT_EQ(Read(drawnOn.hbmMask, 2, 2), (std::vector<uint32_t>{0, 0x00FFFFFF, 0, 0x00FFFFFF}));

  // Draw on the colour bitmap handed out: it changes, the cursor does not.
  HDC memory = CreateCompatibleDC(nullptr);
  const HGDIOBJ previous = SelectObject(memory, drawnOn.hbmColor);
  const RECT all{0, 0, 2, 2};
  ASSERT_TRUE(FillRect(memory, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))));
  SelectObject(memory, previous);
  DeleteDC(memory);
  EXPECT_EQ(Read(drawnOn.hbmColor, 2, 2), std::vector<uint32_t>(4, 0));
  ICONINFO again{};
  ASSERT_TRUE(GetIconInfo(first, &again));
  EXPECT_EQ(Read(again.hbmColor, 2, 2), argb);

  // A copy keeps the first picture once another one shows; the shown one is the new picture.
  const HICON copy = CopyIcon(first);
  ASSERT_NE(copy, nullptr);
  std::vector<uint32_t> other = argb;
  other[3] = 0xFFFFFFFE;
  sim::SetCursor({2, 2, 1, 0, other, true, {}, {0, 1, 0, 1}, {}});
  const HCURSOR second = Shown();
  EXPECT_NE(second, first);
  ICONINFO shown{};
  ICONINFO copied{};
  ASSERT_TRUE(GetIconInfo(second, &shown));
  ASSERT_TRUE(GetIconInfo(copy, &copied));
  EXPECT_EQ(Read(shown.hbmColor, 2, 2), other);
  EXPECT_EQ(Read(copied.hbmColor, 2, 2), argb);
  EXPECT_EQ(Read(again.hbmColor, 2, 2), argb);  // handed out before the change

  // A monochrome cursor: no colour bitmap, AND above XOR in a mask twice as high.
  sim::SetCursor({1, 1, 0, 0, {}, true, {}, {1}, {1}});
  ICONINFO mono{};
  ASSERT_TRUE(GetIconInfo(Shown(), &mono));
  EXPECT_EQ(mono.hbmColor, nullptr);
  EXPECT_EQ(Read(mono.hbmMask, 1, 2), (std::vector<uint32_t>{0x00FFFFFF, 0x00FFFFFF}));
  // A bitmap left open is listed with its maker and size.
  bool listed = false;
  for (const auto& object : sim::GdiObjects()) {
    if (object.value != reinterpret_cast<uintptr_t>(mono.hbmMask)) continue;
    listed = true;
    EXPECT_EQ(object.kind, "bitmap");
    EXPECT_EQ(object.subject, "GetIconInfo 1x2");
  }
  EXPECT_TRUE(listed);

  for (const ICONINFO& icon : {drawnOn, again, shown, copied, mono}) {
    if (icon.hbmColor) {
      EXPECT_TRUE(DeleteObject(icon.hbmColor));
    }
    EXPECT_TRUE(DeleteObject(icon.hbmMask));
  }
  EXPECT_TRUE(DestroyCursor(copy));
  EXPECT_TRUE(sim::GdiObjects().empty());
}

// A malformed shape (sizes not matching) has no bitmaps to give.
TEST_F(CursorShapesTest, MalformedShapeGivesNoBitmaps) {
  sim::SetCursor({2, 2, 0, 0, {0xFF000000}, true, {}, {}, {}});
  ICONINFO icon{};
  EXPECT_FALSE(GetIconInfo(Shown(), &icon));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_CURSOR_HANDLE);
  EXPECT_TRUE(sim::GdiObjects().empty());
}

// The cursor is hidden from us while the secure desktop is the input one, whichever process
// switched desktops: every read looks at the shared sessions table again.
TEST_F(CursorShapesTest, TheSecureDesktopHidesTheCursorWhoeverSwitchedToIt) {
  sim::SetCursor({2, 1, 0, 0, {0xFF000000, 0xFFFFFFFF}, true, {}, {}, {}});
  auto readable = [] {
    CURSORINFO info{};
    info.cbSize = sizeof(info);
    SetLastError(ERROR_SUCCESS);
    const bool read = GetCursorInfo(&info);
    if (!read) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    return read;
  };
  struct Case {
    const char* what;
    std::function<void()> change;  // run in another process
    bool readable;
  };
  const Case cases[] = {
      {"nobody wrote a sessions table", [] {}, true},
      {"the console session shows the secure desktop", [] { sim::SetInputDesktop(1, "Winlogon"); },
       false},
      {"back to the user's desktop", [] { sim::SetInputDesktop(1, "Default"); }, true},
      {"named in another case", [] { sim::SetInputDesktop(1, "WINLOGON"); }, false},
      {"the table removed: the defaults",
       [] { std::filesystem::remove(sim::Root() / "sessions.json"); }, true},
      {"only another session shows it",
       [] {
         sim::Session ours, other;
         other.id = 2;
         other.inputDesktop = "Winlogon";
         sim::SetSessions({ours, other});
       },
       true},
  };
  for (const auto& c : cases) {
    sim::InChildProcess(c.change);
    EXPECT_EQ(readable(), c.readable) << c.what;
    EXPECT_EQ(readable(), c.readable) << c.what << " (read again)";
  }
}

}  // namespace
}  // namespace win32
