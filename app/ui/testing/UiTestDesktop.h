#pragma once

namespace win32::sim {
class XvfbDesktop;
}

namespace zarn::test {

// The private X server the windows' tests draw on when they run on "xcb"; null offscreen.
win32::sim::XvfbDesktop* UiTestDesktop();

}  // namespace zarn::test
