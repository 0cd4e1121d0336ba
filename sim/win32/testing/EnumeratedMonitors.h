#pragma once

// The monitors EnumDisplayMonitors lists, in its order, for the display family's tests.

#include <gtest/gtest.h>

#include <vector>

#include "win32/Windows.h"

namespace win32::test {

struct Enumerated {
  std::vector<HMONITOR> monitors;
  std::vector<RECT> rects;
};

inline BOOL CollectMonitor(HMONITOR monitor, HDC, RECT* rect, LPARAM data) {
  auto* e = reinterpret_cast<Enumerated*>(data);
  e->monitors.push_back(monitor);
  e->rects.push_back(*rect);
  return TRUE;
}

inline Enumerated Enumerate() {
  Enumerated e;
  EXPECT_TRUE(EnumDisplayMonitors(nullptr, nullptr, &CollectMonitor, reinterpret_cast<LPARAM>(&e)));
  return e;
}

}  // namespace win32::test
