// Output duplication of a private Xvfb's monitors (ZARN_SIM_DISPLAY=x11): pixels from the
// server, frames only after its damage, the damaged rectangles as dirty rectangles.
#include <gtest/gtest.h>

#include <algorithm>

#include "dx/D3D11.h"
#include "dx/DxSim.h"
#include "dx/Dxgi.h"
#include "dx/testing/Duplicated.h"
#include "testing/XvfbDesktop.h"
#include "win32/DisplaySim.h"
#include "win32/SimCore.h"

namespace dx {
namespace {

using test::Duplicate;
using test::Pixels;

// Puts known pixels on a two-monitor X server and checks what each monitor's duplication hands
// out. The handles go to a scripted adapter, then each output walks the same sequence: a first
// frame with the whole image, a timeout while nothing is drawn, a frame for one drawn square, and
// a timeout again. Each acquired frame is released before the next acquisition, which would
// otherwise be refused.
class DuplicationX11Test : public ::testing::Test {
 protected:
  win32::sim::ScopedSimRoot root_;
};

TEST_F(DuplicationX11Test, FramesFollowTheServersPixelsAndDamage) {
  ZARN_START_XVFB(xvfb, 3200, 1080);
  const std::vector<win32::RECT> rects = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
  ASSERT_TRUE(xvfb->SetMonitors(rects));
  std::vector<win32::HMONITOR> handles;
  for (const auto& m : win32::sim::DisplaySystem()) handles.push_back(m.handle);
  ASSERT_EQ(handles.size(), 2u);
  // Output i is compared with rects[i] below, so the handles must come in the order of `rects`.
  sim::SetAdapters({{LUID{0x2b, 0}, 0x10de, u"Sim GPU", handles}});
  const auto picture = win32::sim::XvfbDesktop::Picture(3200, 1080, 5);
  ASSERT_TRUE(xvfb->PutImage(0, 0, 3200, 1080, picture.data()));

  for (UINT i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto d = Duplicate(i);
    ASSERT_TRUE(d.duplication);
    const auto& r = rects[i];
    const LONG w = r.right - r.left, h = r.bottom - r.top;
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    ASSERT_EQ(d.duplication->AcquireNextFrame(5000, &info, resource.GetAddressOf()), win32::S_OK);
    const auto read = Pixels(d, resource.Get());
    ASSERT_EQ(read.size(), size_t(w) * size_t(h));
    // Counted instead of asserted per pixel, so that a wrong image gives one failure. The
    // picture's top byte is masked off: colour alone is compared.
    size_t wrong = 0;
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x)
        wrong += read[size_t(y) * size_t(w) + size_t(x)] !=
                 (picture[size_t(y + r.top) * 3200 + size_t(x + r.left)] & 0xFFFFFF);
    EXPECT_EQ(wrong, 0u);
    resource.Reset();
    ASSERT_EQ(d.duplication->ReleaseFrame(), win32::S_OK);

    // Nothing drawn: no frame. A square drawn: one frame whose dirty rectangles cover it.
    EXPECT_EQ(d.duplication->AcquireNextFrame(100, &info, resource.GetAddressOf()),
              DXGI_ERROR_WAIT_TIMEOUT);
    const std::vector<uint32_t> square(40 * 40, 0x00123456);
    ASSERT_TRUE(xvfb->PutImage(r.left + 100, 200, 40, 40, square.data()));
    ASSERT_EQ(d.duplication->AcquireNextFrame(5000, &info, resource.GetAddressOf()), win32::S_OK);
    UINT needed = 0;
    std::vector<win32::RECT> dirty(64);
    ASSERT_EQ(d.duplication->GetFrameDirtyRects(UINT(dirty.size() * sizeof(win32::RECT)),
                                                dirty.data(), &needed),
              win32::S_OK);
    dirty.resize(needed / sizeof(win32::RECT));
    ASSERT_FALSE(dirty.empty());
    // The damage may arrive split into several rectangles, so their union is compared.
    win32::RECT bounds = dirty[0];
    for (const auto& q : dirty) {
      bounds.left = std::min(bounds.left, q.left);
      bounds.top = std::min(bounds.top, q.top);
      bounds.right = std::max(bounds.right, q.right);
      bounds.bottom = std::max(bounds.bottom, q.bottom);
    }
    // Relative to the monitor: on the second one the square is drawn at server x 2020 and reported
    // at x 100.
    EXPECT_EQ(bounds, (win32::RECT{100, 200, 140, 240}));
    const auto after = Pixels(d, resource.Get());
    // (120, 220) is the middle of the square.
    EXPECT_EQ(after[size_t(220) * size_t(w) + 120], 0x123456u);
    resource.Reset();
    ASSERT_EQ(d.duplication->ReleaseFrame(), win32::S_OK);
    // A paint already delivered must not be reported again.
    EXPECT_EQ(d.duplication->AcquireNextFrame(100, &info, resource.GetAddressOf()),
              DXGI_ERROR_WAIT_TIMEOUT);
  }
}

}  // namespace
}  // namespace dx
