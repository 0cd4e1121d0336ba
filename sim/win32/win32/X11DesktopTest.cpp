// The display, GDI and cursor families on a private Xvfb (ZARN_SIM_DISPLAY=x11).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/DisplayChangeWindow.h"
#include "testing/EnumeratedMonitors.h"
#include "testing/XvfbDesktop.h"
#include "win32/ClipboardSim.h"
#include "win32/Cursors.h"
#include "win32/CursorsSim.h"
#include "win32/DisplaySim.h"
#include "win32/DwmSim.h"
#include "win32/GdiSim.h"
#include "win32/Windows.h"
#include "win32/internal/X11Desktop.h"

namespace win32 {
namespace {

using test::Enumerate;

// The monitor read through a display context, without the unused fourth byte.
std::vector<uint32_t> ReadByGdi(const std::u16string& device, LONG width, LONG height) {
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  HDC memory = CreateCompatibleDC(nullptr);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  HDC screen = CreateDCW(device.c_str(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(screen != nullptr);
  EXPECT_TRUE(BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY | CAPTUREBLT));
  std::vector<uint32_t> out(static_cast<uint32_t*>(pixels),
                            static_cast<uint32_t*>(pixels) + size_t(width) * size_t(height));
  for (auto& p : out) p &= 0xFFFFFF;
  DeleteDC(screen);
  SelectObject(memory, previous);
  DeleteDC(memory);
  DeleteObject(bitmap);
  return out;
}

class X11DesktopTest : public ::testing::Test {
 protected:
  sim::ScopedSimRoot root_;
};

TEST_F(X11DesktopTest, MonitorsComeFromRandrAndFollowItsChanges) {
  ZARN_START_XVFB(xvfb, 3200, 1080);
  ASSERT_TRUE(xvfb->SetMonitors({{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}}));
  auto e = Enumerate();
  ASSERT_EQ(e.rects.size(), 2u);
  EXPECT_EQ(e.rects[0], (RECT{0, 0, 1920, 1080}));
  EXPECT_EQ(e.rects[1], (RECT{1920, 0, 3200, 1024}));
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetMonitorInfoW(e.monitors[0], &info));
  EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
  EXPECT_EQ(std::u16string(info.szDevice), u"\\\\.\\DISPLAY1");
  ASSERT_TRUE(GetMonitorInfoW(e.monitors[1], &info));
  EXPECT_EQ(info.dwFlags, 0u);
  EXPECT_EQ(std::u16string(info.szDevice), u"\\\\.\\DISPLAY2");
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  ASSERT_TRUE(EnumDisplaySettingsW(u"\\\\.\\DISPLAY2", ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 1280u);
  EXPECT_EQ(mode.dmPosition.x, 1920);
  EXPECT_GT(mode.dmDisplayFrequency, 0u);
  // The layout file is left alone: the X server's monitors are read, never written.
  EXPECT_FALSE(sim::FillMonitor(0, {0, 0, 10, 10}, 0xFF0000FF));

  // A RandR change reaches the windows as WM_DISPLAYCHANGE and gives new monitor handles.
  {
    test::DisplayChangeWindow window;
    ASSERT_TRUE(window.created());
    ASSERT_TRUE(xvfb->SetMonitors({{0, 0, 3200, 1080}}));
    EXPECT_TRUE(window.WaitFor(1));
  }
  const auto after = Enumerate();
  ASSERT_EQ(after.rects.size(), 1u);
  EXPECT_EQ(after.rects[0], (RECT{0, 0, 3200, 1080}));
  EXPECT_FALSE(GetMonitorInfoW(e.monitors[0], &info));
}

// The virtual monitor driver's monitors are no X server's: they follow its monitors and keep
// their pixels in frame buffers of their own; setting the monitors changes only them.
TEST_F(X11DesktopTest, TheVirtualMonitorDriversMonitorsFollowTheXServers) {
  ZARN_START_XVFB(xvfb, 640, 360);
  const auto shown = sim::DisplaySystem();
  ASSERT_EQ(shown.size(), 1u);
  sim::MonitorSetup driver;
  driver.x = 640;
  driver.width = 320;
  driver.height = 200;
  driver.virtualIndex = 0;
  sim::SetMonitors({driver});  // the X server's monitor left out: it stays
  const auto e = Enumerate();
  ASSERT_EQ(e.rects.size(), 2u);
  EXPECT_EQ(e.rects[0], (RECT{0, 0, 640, 360}));
  EXPECT_EQ(e.rects[1], (RECT{640, 0, 960, 200}));
  EXPECT_FALSE(sim::FillMonitor(0, {0, 0, 10, 10}, 0xFF0000FF));
  ASSERT_TRUE(sim::FillMonitor(1, {0, 0, 320, 200}, 0xFF123456));
  const auto pixels = ReadByGdi(sim::DisplaySystem()[1].device, 320, 200);
  EXPECT_EQ(pixels[0], 0x123456u);
  EXPECT_EQ(pixels[319 + 199 * 320], 0x123456u);
  sim::SetMonitors({shown[0].setup});
  EXPECT_EQ(Enumerate().rects.size(), 1u);
}

TEST_F(X11DesktopTest, GdiReadsEachMonitorPixelForPixel) {
  ZARN_START_XVFB(xvfb, 3200, 1080);
  ASSERT_TRUE(xvfb->SetMonitors({{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}}));
  const auto picture = sim::XvfbDesktop::Picture(3200, 1080, 3);
  ASSERT_TRUE(xvfb->PutImage(0, 0, 3200, 1080, picture.data()));
  struct Case {
    std::u16string device;
    RECT rect;
  };
  for (const Case& c : {Case{u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}},
                        Case{u"\\\\.\\DISPLAY2", {1920, 0, 3200, 1024}}}) {
    const LONG w = c.rect.right - c.rect.left, h = c.rect.bottom - c.rect.top;
    const auto read = ReadByGdi(c.device, w, h);
    size_t wrong = 0;
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x)
        wrong += read[size_t(y) * size_t(w) + size_t(x)] !=
                 (picture[size_t(y + c.rect.top) * 3200 + size_t(x + c.rect.left)] & 0xFFFFFF);
    EXPECT_EQ(wrong, 0u);
  }
}

TEST_F(X11DesktopTest, ServerDamageEndsAWaitForAChange) {
  ZARN_START_XVFB(xvfb, 640, 480);
  ASSERT_EQ(Enumerate().rects.size(), 1u);
  // A wait that nothing ends would last the whole minute and leave the mark as it was.
  const auto aMinute = [] { return std::chrono::steady_clock::now() + std::chrono::minutes(1); };
  const uint64_t paints = detail::x11::Paints(0);
  const std::vector<uint32_t> square(32 * 32, 0x00abcdef);
  uint32_t mark = detail::x11::ChangeMark();
  ASSERT_TRUE(xvfb->PutImage(10, 10, 32, 32, square.data()));
  while (detail::x11::Paints(0) == paints) {
    detail::x11::WaitForChange(mark, aMinute());
    ASSERT_NE(detail::x11::ChangeMark(), mark);
    mark = detail::x11::ChangeMark();
  }
  EXPECT_GT(detail::x11::Paints(0), paints);

  mark = detail::x11::ChangeMark();
  std::thread waker([] { detail::x11::WakeWaiters(); });
  detail::x11::WaitForChange(mark, aMinute());
  waker.join();
  EXPECT_NE(detail::x11::ChangeMark(), mark);
}

TEST_F(X11DesktopTest, CursorShapeAndHotspotComeFromTheServer) {
  ZARN_START_XVFB(xvfb, 640, 480);
  std::vector<uint32_t> argb(24 * 16);
  for (size_t i = 0; i < argb.size(); ++i) {
    const uint32_t a = (i * 5) & 0xFF;  // premultiplied: no colour above the alpha
    argb[i] = a << 24 | (a * (i % 3 == 0)) << 16 | (a * (i % 3 == 1)) << 8 | (a * (i % 3 == 2));
  }
  ASSERT_TRUE(xvfb->SetCursorImage(24, 16, 5, 7, argb.data()));
  ASSERT_TRUE(xvfb->MovePointer(100, 200));

  CURSORINFO info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetCursorInfo(&info));
  EXPECT_EQ(info.flags, CURSOR_SHOWING);
  EXPECT_EQ(info.ptScreenPos, (POINT{100, 200}));
  ICONINFO icon{};
  ASSERT_TRUE(GetIconInfo(info.hCursor, &icon));
  EXPECT_FALSE(icon.fIcon);
  EXPECT_EQ(icon.xHotspot, 5u);
  EXPECT_EQ(icon.yHotspot, 7u);
  BITMAP color{};
  ASSERT_EQ(GetObjectW(icon.hbmColor, sizeof(color), &color), int{sizeof(BITMAP)});
  ASSERT_EQ(color.bmWidth, 24);
  ASSERT_EQ(color.bmHeight, 16);
  // The colour bitmap holds straight alpha, as a Windows cursor's does: premultiplying it again
  // (rounding down) gives the server's pixels back wherever alpha is at least 128.
  // The icon's bitmaps are not sections: their pixels are read through GetDIBits.
  EXPECT_EQ(color.bmBits, nullptr);
  std::vector<uint32_t> read(argb.size());
  BITMAPINFO header{};
  header.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  header.bmiHeader.biWidth = 24;
  header.bmiHeader.biHeight = -16;
  header.bmiHeader.biPlanes = 1;
  header.bmiHeader.biBitCount = 32;
  header.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  ASSERT_EQ(GetDIBits(screen, icon.hbmColor, 0, 16, read.data(), &header, DIB_RGB_COLORS), 16);
  ReleaseDC(nullptr, screen);
  const auto* bits = read.data();
  size_t wrongPixels = 0;
  for (size_t i = 0; i < argb.size(); ++i) {
    const uint32_t a = bits[i] >> 24;
    uint32_t again = a << 24;
    for (int shift = 0; shift < 24; shift += 8)
      again |= (((bits[i] >> shift) & 0xFF) * a / 255) << shift;
    wrongPixels += a != argb[i] >> 24 || (a >= 128 && again != argb[i]);
  }
  EXPECT_EQ(wrongPixels, 0u);
  // A copy outlives the shape's change; the shown cursor gets a new handle.
  HICON copy = CopyIcon(info.hCursor);
  ASSERT_TRUE(copy != nullptr);
  std::vector<uint32_t> other(8 * 8, 0xFF0000FF);
  ASSERT_TRUE(xvfb->SetCursorImage(8, 8, 0, 0, other.data()));
  CURSORINFO now{};
  now.cbSize = sizeof(now);
  ASSERT_TRUE(GetCursorInfo(&now));
  EXPECT_NE(now.hCursor, info.hCursor);
  ICONINFO copied{};
  ASSERT_TRUE(GetIconInfo(copy, &copied));
  EXPECT_EQ(copied.xHotspot, 5u);
  EXPECT_TRUE(DestroyCursor(copy));
  for (HBITMAP b : {icon.hbmColor, icon.hbmMask, copied.hbmColor, copied.hbmMask})
    EXPECT_TRUE(DeleteObject(b));
}

TEST_F(X11DesktopTest, UnreachableDisplayLogsOneErrorAndStaysScripted) {
  struct Env {
    const char* name;
    std::optional<std::string> old;
  } vars[] = {{"DISPLAY", {}}, {"ZARN_SIM_DISPLAY", {}}};
  for (auto& v : vars)
    if (const char* o = std::getenv(v.name)) v.old = o;
  ::setenv("DISPLAY", "/nonexistent/zarn-x11-socket:0", 1);
  ::setenv("ZARN_SIM_DISPLAY", "x11", 1);
  sim::DisconnectDisplay();
  ::testing::internal::CaptureStderr();
  sim::SetMonitors({{0, 0, 800, 600, true, 60, {}}});
  const auto first = Enumerate();
  const auto second = Enumerate();
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (auto& v : vars) v.old ? (void)::setenv(v.name, v.old->c_str(), 1) : (void)::unsetenv(v.name);
  sim::DisconnectDisplay();
  ASSERT_EQ(first.rects.size(), 1u);
  EXPECT_EQ(first.rects[0], (RECT{0, 0, 800, 600}));
  EXPECT_EQ(second.rects, first.rects);
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("ERROR", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << err;

  // Scripted cursors meanwhile.
  sim::SetCursor(
      {2, 2, 1, 1, {0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000}, true, {3, 4}, {}, {}});
  CURSORINFO info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetCursorInfo(&info));
  EXPECT_EQ(info.ptScreenPos, (POINT{3, 4}));
  ICONINFO icon{};
  ASSERT_TRUE(GetIconInfo(info.hCursor, &icon));
  EXPECT_EQ(icon.xHotspot, 1u);
  DeleteObject(icon.hbmColor);
  DeleteObject(icon.hbmMask);
}

TEST_F(X11DesktopTest, DeliveredInputReachesTheXClientsThroughXTest) {
  ZARN_START_XVFB(xvfb, 640, 480);
  ASSERT_TRUE(xvfb->OpenInputWindow());

  auto key = [](WORD scan, DWORD flags) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = scan;
    input.ki.dwFlags = flags;
    return input;
  };
  auto mouse = [](DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = dx;
    input.mi.dy = dy;
    input.mi.mouseData = data;
    input.mi.dwFlags = flags;
    return input;
  };
  std::vector<INPUT> inputs = {
      key(0x2A, KEYEVENTF_SCANCODE),                    // left Shift
      key(0x23, KEYEVENTF_SCANCODE),                    // H
      key(0x23, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP),  //
      key(0x2A, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP),  //
      key(0x17, KEYEVENTF_SCANCODE),                    // i
      key(0x17, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP),  //
      key(0xE4, KEYEVENTF_UNICODE),                     // a with diaeresis, on no key
      key(0xE4, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP),
      // To pixel (100, 50) of the virtual screen, then a click there.
      mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK,
            100 * 65535 / 639 + 1, 50 * 65535 / 479 + 1),
      mouse(MOUSEEVENTF_LEFTDOWN), mouse(MOUSEEVENTF_LEFTUP),
      mouse(MOUSEEVENTF_XDOWN, 0, 0, XBUTTON2), mouse(MOUSEEVENTF_XUP, 0, 0, XBUTTON2),
      // Two notches up: one of 60 + 60, one of 120.
      mouse(MOUSEEVENTF_WHEEL, 0, 0, 60), mouse(MOUSEEVENTF_WHEEL, 0, 0, 60),
      mouse(MOUSEEVENTF_WHEEL, 0, 0, 120),
      mouse(MOUSEEVENTF_HWHEEL, 0, 0, static_cast<DWORD>(-120))};
  ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)),
            inputs.size());

  const auto seen = xvfb->WaitForInput(3, 10);
  EXPECT_EQ(seen.text, "Hi\xE4");
  using B = sim::XvfbDesktop::ButtonSeen;
  EXPECT_EQ(seen.buttons, (std::vector<B>{{1, true, 100, 50},
                                          {1, false, 100, 50},
                                          {9, true, 100, 50},
                                          {9, false, 100, 50},
                                          {4, true, 100, 50},
                                          {4, false, 100, 50},
                                          {4, true, 100, 50},
                                          {4, false, 100, 50},
                                          {6, true, 100, 50},
                                          {6, false, 100, 50}}));
}

INPUT KeyInput(WORD scan, DWORD flags) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wScan = scan;
  input.ki.dwFlags = flags;
  return input;
}

INPUT MouseInput(DWORD flags, DWORD data = 0) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.mouseData = data;
  input.mi.dwFlags = flags;
  return input;
}

// A character outside the Basic Multilingual Plane comes as two UTF-16 units, each pressed and
// released: the window gets the one character, and a half without its partner types nothing.
TEST_F(X11DesktopTest, TextOutsideTheBmpArrivesAsOneCharacter) {
  ZARN_START_XVFB(xvfb, 640, 480);
  ASSERT_TRUE(xvfb->OpenInputWindow());
  std::vector<INPUT> inputs;
  const auto type = [&](WORD unit) {
    inputs.push_back(KeyInput(unit, KEYEVENTF_UNICODE));
    inputs.push_back(KeyInput(unit, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
  };
  type(0xDE00);  // a second half alone
  type(0xD83D);  // U+1F600, grinning face
  type(0xDE00);
  inputs.push_back(KeyInput(0x23, KEYEVENTF_SCANCODE));  // h, to know the rest has arrived
  inputs.push_back(KeyInput(0x23, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP));
  ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)),
            inputs.size());

  const auto seen = xvfb->WaitForInput(0, 0, 2);
  EXPECT_EQ(seen.keysyms, (std::vector<unsigned long>{0x0101F600, 'h'}));
  EXPECT_EQ(seen.text.find("\xED\xB8"), std::string::npos);
}

// One wheel input of the largest turn plays at most the cap's notches, in either direction, and
// the rest carried stays below a notch: a later turn of one notch plays one.
TEST_F(X11DesktopTest, AHugeWheelTurnPlaysAtMostTheCap) {
  ZARN_START_XVFB(xvfb, 640, 480);
  ASSERT_TRUE(xvfb->OpenInputWindow());
  constexpr size_t kCap = 100;
  std::vector<INPUT> inputs = {
      MouseInput(MOUSEEVENTF_WHEEL, 0x80000000), MouseInput(MOUSEEVENTF_WHEEL, 0x7FFFFFFF),
      MouseInput(MOUSEEVENTF_HWHEEL, 0x7FFFFFFF), MouseInput(MOUSEEVENTF_WHEEL, 120),
      // Marks the end.
      MouseInput(MOUSEEVENTF_LEFTDOWN), MouseInput(MOUSEEVENTF_LEFTUP)};
  ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)),
            inputs.size());

  const auto seen = xvfb->WaitForInput(0, 6 * kCap + 4);
  std::vector<unsigned> pressed;
  for (const auto& b : seen.buttons)
    if (b.pressed) pressed.push_back(b.button);
  std::vector<unsigned> expected(kCap, 5);
  expected.insert(expected.end(), kCap, 4);
  expected.insert(expected.end(), kCap, 7);
  expected.insert(expected.end(), {4, 1});
  EXPECT_EQ(pressed, expected);
}

// Waits (in real time, for the X server and the mirror's thread) until `done` holds.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<uint8_t> Utf16Block(const std::u16string& text) {
  std::vector<uint8_t> block;
  for (const char16_t unit : text) {
    block.push_back(static_cast<uint8_t>(unit & 0xFF));
    block.push_back(static_cast<uint8_t>(unit >> 8));
  }
  block.insert(block.end(), {0, 0});
  return block;
}

// The part of an "HTML Format" block between the offsets its header gives for `key`.
std::string HtmlPart(const std::vector<uint8_t>& block, const std::string& key) {
  const std::string text(block.begin(), block.end());
  const auto start = std::stoul(text.substr(text.find("Start" + key + ":") + key.size() + 6));
  const auto end = std::stoul(text.substr(text.find("End" + key + ":") + key.size() + 4));
  return start <= end && end <= text.size() ? text.substr(start, end - start) : "<bad offsets>";
}

TEST_F(X11DesktopTest, TheClipboardIsTheClipboardSelection) {
  ZARN_START_XVFB(xvfb, 64, 64);
  const UINT html = RegisterClipboardFormatW(u"HTML Format");
  const UINT rtf = RegisterClipboardFormatW(u"Rich Text Format");
  // An X application copies text, HTML, rich text and a picture before the clipboard's first use.
  ASSERT_TRUE(xvfb->CopyToClipboard({{"image/png", "\x89PNG"},
                                     {"text/html", "<b>Hello</b>"},
                                     {"UTF8_STRING", "Hello, World! \xC3\xA4"},
                                     {"text/rtf", "{\\rtf1 Hello}"}}));
  ASSERT_TRUE(Eventually([&] { return IsClipboardFormatAvailable(html) != FALSE; }));
  const auto contents = sim::ClipboardContents();
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[0].format, static_cast<UINT>(CF_UNICODETEXT));
  EXPECT_EQ(contents[0].data, Utf16Block(u"Hello, World! \u00e4"));
  EXPECT_EQ(contents[1].format, rtf);
  const std::string rich = "{\\rtf1 Hello}";
  EXPECT_EQ(contents[1].data, std::vector<uint8_t>(rich.c_str(), rich.c_str() + rich.size() + 1));
  EXPECT_EQ(contents[2].format, html);
  EXPECT_EQ(HtmlPart(contents[2].data, "Fragment"), "<b>Hello</b>");
  EXPECT_EQ(HtmlPart(contents[2].data, "HTML").substr(0, 6), "<html>");
  EXPECT_EQ(GetClipboardOwner(), nullptr);

  // A copy on this side takes the selection: X applications read the three formats.
  const std::string block = std::string("Version:0.9\r\nStartFragment:50\r\nEndFragment:57\r\n") +
                            "<i>Grüße</i>" + std::string(1, '\0');
  ASSERT_EQ(block.substr(50, 7), "Grüße");
  sim::OtherAppSets({{CF_UNICODETEXT, Utf16Block(u"Gr\u00fc\u00dfe \u4e2d")},
                     {html, std::vector<uint8_t>(block.begin(), block.end())},
                     {rtf, std::vector<uint8_t>{'{', '}', 0, 'x'}}});
  EXPECT_EQ(xvfb->PasteFromClipboard("TARGETS"), "TARGETS UTF8_STRING text/html text/rtf ");
  EXPECT_EQ(xvfb->PasteFromClipboard("UTF8_STRING"),
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE4\xB8\xAD");
  EXPECT_EQ(xvfb->PasteFromClipboard("text/html"), "Grüße");
  EXPECT_EQ(xvfb->PasteFromClipboard("text/rtf"), "{}");
  EXPECT_EQ(xvfb->PasteFromClipboard("image/png"), std::nullopt);

  // Text alone, with no header in the HTML: the whole block up to its end.
  sim::OtherAppSets({{html, std::vector<uint8_t>{'<', 'p', '>', 0}}});
  EXPECT_EQ(xvfb->PasteFromClipboard("TARGETS"), "TARGETS text/html ");
  EXPECT_EQ(xvfb->PasteFromClipboard("text/html"), "<p>");
  EXPECT_EQ(xvfb->PasteFromClipboard("UTF8_STRING"), std::nullopt);

  // An X application copying only what has no format here leaves the clipboard empty.
  ASSERT_TRUE(xvfb->CopyToClipboard({{"image/png", "\x89PNG"}}));
  EXPECT_TRUE(Eventually([&] { return sim::ClipboardContents().empty(); }));
}

// Copies larger than one X request travel in chunks (INCR), as X toolkits send them: 1 MB of
// text both ways, whole and unchanged.
TEST_F(X11DesktopTest, LargeTextTravelsInChunksBothWays) {
  ZARN_START_XVFB(xvfb, 64, 64);
  std::string utf8;
  std::u16string wide;
  for (size_t i = 0; utf8.size() < (1u << 20); ++i) {
    utf8 += "line " + std::to_string(i) + " \xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\n";
    for (const char c : "line " + std::to_string(i) + " ") wide.push_back(static_cast<char16_t>(c));
    wide += u"\u00E4\u20AC\U0001F600\n";
  }
  const auto block = Utf16Block(wide);
  ASSERT_TRUE(xvfb->CopyToClipboard({{"UTF8_STRING", utf8}}));
  // Asking for a format connects the clipboard to the X display.
  ASSERT_TRUE(Eventually([&] {
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return false;
    const auto contents = sim::ClipboardContents();
    return !contents.empty() && contents[0].data.size() == block.size();
  }));
  const auto contents = sim::ClipboardContents();
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].format, static_cast<UINT>(CF_UNICODETEXT));
  EXPECT_TRUE(contents[0].data == block);

  sim::OtherAppSets({{CF_UNICODETEXT, block}});
  size_t chunks = 0;
  const auto pasted = xvfb->PasteFromClipboard("UTF8_STRING", &chunks);
  ASSERT_TRUE(pasted.has_value());
  EXPECT_EQ(pasted->size(), utf8.size());
  EXPECT_TRUE(*pasted == utf8);
  EXPECT_GE(chunks, 4u);
  // Small answers still go in one piece.
  sim::OtherAppSets({{CF_UNICODETEXT, Utf16Block(u"small")}});
  EXPECT_EQ(xvfb->PasteFromClipboard("UTF8_STRING", &chunks), "small");
  EXPECT_EQ(chunks, 0u);
}

TEST_F(X11DesktopTest, CompositionAndPointerAreTheXScreens) {
  ZARN_START_XVFB(xvfb, 320, 200);
  BOOL on = TRUE;
  ASSERT_EQ(DwmIsCompositionEnabled(&on), S_OK);
  EXPECT_FALSE(on);  // a bare Xvfb shows translucent windows' pixels as they are
  ASSERT_TRUE(xvfb->StartCompositingManager());
  ASSERT_EQ(DwmIsCompositionEnabled(&on), S_OK);
  EXPECT_TRUE(on);
  sim::SetCompositionEnabled(false);
  ASSERT_EQ(DwmIsCompositionEnabled(&on), S_OK);
  EXPECT_FALSE(on);
  sim::SetCompositionEnabled(std::nullopt);
  ASSERT_EQ(DwmIsCompositionEnabled(&on), S_OK);
  EXPECT_TRUE(on);
  EXPECT_EQ(DwmIsCompositionEnabled(nullptr), E_INVALIDARG);

  // The cursor position is the X pointer's.
  ASSERT_TRUE(xvfb->MovePointer(123, 45));
  POINT cursor{};
  ASSERT_TRUE(GetCursorPos(&cursor));
  EXPECT_EQ(cursor, (POINT{123, 45}));

  // The test's grab of the screen shows what was drawn.
  const auto picture = sim::XvfbDesktop::Picture(320, 200, 5);
  ASSERT_TRUE(xvfb->PutImage(0, 0, 320, 200, picture.data()));
  int width = 0, height = 0;
  const auto grabbed = xvfb->GrabScreen(&width, &height);
  ASSERT_EQ(width, 320);
  ASSERT_EQ(height, 200);
  for (size_t i = 0; i < grabbed.size(); i += 997)
    EXPECT_EQ(grabbed[i], picture[i] | 0xFF000000u) << i;
}

TEST(DwmTest, WithoutTheX11DesktopTheDesktopComposes) {
  sim::ScopedSimRoot root;
  const char* wanted = std::getenv("ZARN_SIM_DISPLAY");
  if (wanted && std::string(wanted) == "x11") GTEST_SKIP() << "runs on the X11 desktop";
  BOOL on = FALSE;
  ASSERT_EQ(DwmIsCompositionEnabled(&on), S_OK);
  EXPECT_TRUE(on);
  EXPECT_EQ(sim::Calls("DwmIsCompositionEnabled").size(), 1u);
}

}  // namespace
}  // namespace win32
