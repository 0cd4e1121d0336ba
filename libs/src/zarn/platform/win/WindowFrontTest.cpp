/*
 * Checks which window BringProcessWindowToFront picks by reading the SwitchToThisWindow calls the
 * simulated win32 layer recorded. The function runs once with the windows already present and once
 * after the test adds a message-only window and two top-level ones. Because leftover windows
 * enumerate first, the expected target depends on a list taken at the start.
 */
#include "zarn/platform/win/WindowFront.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "win32/SimCore.h"
#include "win32/Windows.h"

namespace zarn {
namespace {

// WM_NCCREATE must be answered with TRUE, or CreateWindowExW gives up and returns null.
win32::LRESULT Quiet(win32::HWND, win32::UINT message, win32::WPARAM, win32::LPARAM) {
  return message == win32::WM_NCCREATE ? win32::TRUE : 0;
}

// Returns the windows in EnumWindows order, the order in which the tested function meets them; the
// callback returns TRUE to go on to the end.
std::vector<win32::HWND> TopLevelWindows() {
  std::vector<win32::HWND> windows;
  win32::EnumWindows(
      [](win32::HWND window, win32::LPARAM param) -> win32::BOOL {
        reinterpret_cast<std::vector<win32::HWND>*>(param)->push_back(window);
        return win32::TRUE;
      },
      reinterpret_cast<win32::LPARAM>(&windows));
  return windows;
}

TEST(WindowFrontTest, SwitchesToThisProcesssFirstTopLevelWindowOnlyWhenThereIsOne) {
  win32::sim::ScopedSimRoot root;
  // Windows that other tests of this process left on their threads come first.
  const std::vector<win32::HWND> before = TopLevelWindows();
  BringProcessWindowToFront();
  EXPECT_EQ(win32::sim::Calls("SwitchToThisWindow").size(), before.empty() ? 0u : 1u);
  // Drops the first run's call, so that the count below covers the second run alone.
  win32::sim::ClearCalls();

  win32::WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &Quiet;
  wc.hInstance = win32::GetModuleHandleW(nullptr);
  wc.lpszClassName = u"test.front";
  ASSERT_NE(win32::RegisterClassExW(&wc), 0);
  auto create = [&](win32::HWND parent) {
    return win32::CreateWindowExW(0, u"test.front", u"", win32::WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                                  parent, nullptr, wc.hInstance, nullptr);
  };
  // A message-only window is no candidate; the first real one is, not the later one.
  win32::HWND messageOnly = create(win32::HWND_MESSAGE);
  win32::HWND first = create(nullptr);
  win32::HWND second = create(nullptr);
  ASSERT_NE(first, nullptr);
  BringProcessWindowToFront();
  const auto calls = win32::sim::Calls("SwitchToThisWindow");
  ASSERT_EQ(calls.size(), 1u);
  char subject[32];
  // A leftover window still comes before the new ones; first is the target only when there was
  // none.
  const win32::HWND expected = before.empty() ? first : before.front();
  std::snprintf(subject, sizeof subject, "0x%jx",
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(expected)));
  EXPECT_EQ(calls[0].subject, subject);
  EXPECT_EQ(calls[0].args, "0");  // not as an alt-tab switch
  // Destroyed here so that they do not become leftovers for later tests in this process.
  for (win32::HWND w : {second, first, messageOnly}) win32::DestroyWindow(w);
}

}  // namespace
}  // namespace zarn
