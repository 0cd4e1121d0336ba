// Output duplication of the scripted desktop: every image holds every pixel painted so far,
// however the paints came (fills, several at once, paints that change more than they name or
// name more rectangles than are kept, scripted images in between), although the duplicated
// texture is refilled only where a fill changed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dx/D3D11.h"
#include "dx/DxSim.h"
#include "dx/Dxgi.h"
#include "dx/testing/Duplicated.h"
#include "win32/DisplaySim.h"
#include "win32/SimCore.h"

namespace dx {
namespace {

constexpr LONG kWidth = 64;
constexpr LONG kHeight = 48;

class DuplicationTest : public ::testing::Test {
 protected:
  DuplicationTest() {
    win32::sim::SetMonitors({{0, 0, kWidth, kHeight, true, 60, {}}});
    monitor_ = win32::sim::DisplaySystem()[0].handle;
    sim::SetAdapters({{LUID{0x2b, 0}, 0x10de, u"Sim GPU", {monitor_}}});
    sim::SetAcquireWaitCap(5);
    d_ = test::Duplicate(0);
    expected_.assign(size_t(kWidth) * kHeight, 0);
  }

  void Expect(const std::vector<win32::RECT>& rects, uint32_t colour) {
    for (const auto& r : rects)
      for (LONG y = std::max<LONG>(r.top, 0); y < std::min(r.bottom, kHeight); ++y)
        for (LONG x = std::max<LONG>(r.left, 0); x < std::min(r.right, kWidth); ++x)
          expected_[size_t(y) * kWidth + x] = colour;
  }
  // A fill: the stand-in knows it changed nothing but `rect`.
  void Fill(const win32::RECT& rect, uint32_t colour) {
    Expect({rect}, colour);
    ASSERT_TRUE(win32::sim::FillMonitor(0, rect, colour | 0xFF000000u));
  }
  // A free paint of `rects` that names `dirty` as its change.
  void Paint(const std::vector<win32::RECT>& rects, uint32_t colour,
             const std::vector<win32::RECT>& dirty) {
    Expect(rects, colour);
    ASSERT_TRUE(win32::sim::PaintMonitor(
        0,
        [&](const win32::sim::MonitorPixels& p) {
          for (const auto& r : rects)
            for (LONG y = r.top; y < r.bottom; ++y)
              for (LONG x = r.left; x < r.right; ++x)
                reinterpret_cast<uint32_t*>(p.data + y * p.stride)[x] = colour | 0xFF000000u;
        },
        dirty));
  }

  // Acquires the next image: its pixels (the fourth byte dropped) and its dirty rectangles.
  void Acquire(std::vector<uint32_t>& pixels, std::vector<win32::RECT>& dirty) {
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    ASSERT_EQ(d_.duplication->AcquireNextFrame(1000, &info, resource.GetAddressOf()), win32::S_OK);
    pixels = test::Pixels(d_, resource.Get());
    UINT needed = 0;
    dirty.assign(64, {});
    ASSERT_EQ(d_.duplication->GetFrameDirtyRects(UINT(dirty.size() * sizeof(win32::RECT)),
                                                 dirty.data(), &needed),
              win32::S_OK);
    dirty.resize(needed / sizeof(win32::RECT));
    ASSERT_EQ(d_.duplication->ReleaseFrame(), win32::S_OK);
  }

  size_t WrongPixels(const std::vector<uint32_t>& pixels) const {
    size_t wrong = pixels.size() == expected_.size() ? 0 : expected_.size();
    for (size_t i = 0; i < pixels.size() && i < expected_.size(); ++i)
      wrong += pixels[i] != expected_[i];
    return wrong;
  }

  win32::sim::ScopedSimRoot root_;
  win32::HMONITOR monitor_ = nullptr;
  test::Duplicated d_;
  std::vector<uint32_t> expected_;
};

TEST_F(DuplicationTest, EveryImageHoldsEveryPaintedPixel) {
  const win32::RECT whole{0, 0, kWidth, kHeight};
  std::vector<win32::RECT> many;  // more rectangles than a paint keeps
  for (LONG i = 0; i < 17; ++i) many.push_back({i * 3, 30, i * 3 + 2, 33});
  struct Case {
    std::string name;
    std::function<void()> paint;
    std::vector<win32::RECT> dirty;  // of the image that follows
  };
  const std::vector<Case> cases = {
      {"a fill",
       [&] {
         Fill({4, 4, 10, 8}, 0x112233);
       },
       {{4, 4, 10, 8}}},
      {"a fill over the edge",
       [&] {
         Fill({60, 44, 70, 50}, 0x445566);
       },
       {{60, 44, 70, 50}}},
      {"two fills before the image",
       [&] {
         Fill({20, 20, 30, 25}, 0x778899);
         Fill({40, 2, 44, 6}, 0xAABBCC);
       },
       {whole}},
      {"a paint that changes more than it names",
       [&] {
         Paint({{0, 0, 3, 3}, {30, 40, 34, 44}}, 0x203040, {{0, 0, 3, 3}});
       },
       {{0, 0, 3, 3}}},
      {"a paint of more rectangles than are kept", [&] { Paint(many, 0xDDEEFF, many); }, {whole}},
      {"a scripted image after a fill",
       [&] {
         Fill({50, 10, 55, 15}, 0x102030);
         sim::QueueDuplicationFrame(monitor_, {false, {{0, 0, 1, 1}}});
       },
       {{0, 0, 1, 1}}},
      {"the fill after the scripted image", [] {}, {{50, 10, 55, 15}}},
      {"a fill after all",
       [&] {
         Fill({1, 1, 2, 2}, 0x0000FF);
       },
       {{1, 1, 2, 2}}},
  };

  std::vector<uint32_t> pixels;
  std::vector<win32::RECT> dirty;
  ASSERT_NO_FATAL_FAILURE(Acquire(pixels, dirty));  // the desktop as it is: black
  EXPECT_EQ(WrongPixels(pixels), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.paint();
    ASSERT_NO_FATAL_FAILURE(Acquire(pixels, dirty));
    EXPECT_EQ(WrongPixels(pixels), 0u);
    EXPECT_EQ(dirty, c.dirty);
  }
}

}  // namespace
}  // namespace dx
