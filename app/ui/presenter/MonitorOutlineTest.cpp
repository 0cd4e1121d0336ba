#include "MonitorOutline.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QWindow>
#include <vector>

#include "testing/UiTestDesktop.h"
#include "testing/XvfbDesktop.h"
#include "win32/Input.h"
#include "win32/MessagesSim.h"
#include "win32/SimCore.h"

namespace {

using win32::sim::XvfbDesktop;

// Runs Qt's events until `done` or 10 s have passed (the X server answers on its own time).
template <typename F>
bool ProcessEventsUntil(F done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 10000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// A real X display: what lies under a highlighted outline still gets the clicks and keeps the
// keyboard. Runs in the "xcb" run of these tests, on the private server the test main started.
TEST(MonitorOutlineOnX, ClicksPassThroughAHighlightedOutlineThatTakesNoFocus) {
  XvfbDesktop* xvfb = zarn::test::UiTestDesktop();
  if (!xvfb) GTEST_SKIP() << "drawn offscreen; the xcb run checks this on an X server";
  win32::sim::ScopedSimRoot root;
  win32::sim::AcceptForeignWindows(true);
  ASSERT_TRUE(xvfb->OpenInputWindow());
  const size_t before = xvfb->MappedTopLevelWindows().size();

  MonitorOutline outline(nullptr);
  outline.setGeometry(0, 0, 1280, 800);
  outline.SetHighlighted(true);
  // Mapped above the input window.
  ASSERT_TRUE(ProcessEventsUntil([&] {
    return outline.windowHandle() && outline.windowHandle()->isExposed() &&
           xvfb->MappedTopLevelWindows().size() > before;
  }));
  EXPECT_EQ(xvfb->MappedTopLevelWindows().back().title, "MainWindow");

  auto mouse = [](win32::DWORD flags, win32::LONG dx = 0, win32::LONG dy = 0) {
    win32::INPUT input{};
    input.type = win32::INPUT_MOUSE;
    input.mi.dx = dx;
    input.mi.dy = dy;
    input.mi.dwFlags = flags;
    return input;
  };
  auto key = [](win32::WORD scan, win32::DWORD flags) {
    win32::INPUT input{};
    input.type = win32::INPUT_KEYBOARD;
    input.ki.wScan = scan;
    input.ki.dwFlags = flags;
    return input;
  };
  // A click at (100, 50), inside the green frame, then the key "h".
  std::vector<win32::INPUT> inputs = {
      mouse(win32::MOUSEEVENTF_MOVE | win32::MOUSEEVENTF_ABSOLUTE |
                win32::MOUSEEVENTF_VIRTUALDESK,
            100 * 65535 / 1279 + 1, 50 * 65535 / 799 + 1),
      mouse(win32::MOUSEEVENTF_LEFTDOWN), mouse(win32::MOUSEEVENTF_LEFTUP),
      key(0x23, win32::KEYEVENTF_SCANCODE), key(0x23, win32::KEYEVENTF_SCANCODE |
                                                       win32::KEYEVENTF_KEYUP)};
  ASSERT_EQ(win32::SendInput(static_cast<win32::UINT>(inputs.size()), inputs.data(),
                             sizeof(win32::INPUT)),
            inputs.size());
  const auto seen = xvfb->WaitForInput(1, 2);
  using B = XvfbDesktop::ButtonSeen;
  EXPECT_EQ(seen.buttons, (std::vector<B>{{1, true, 100, 50}, {1, false, 100, 50}}));
  EXPECT_EQ(seen.text, "h");
  QApplication::processEvents();
  EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);
  EXPECT_FALSE(outline.isActiveWindow());
}

}  // namespace
