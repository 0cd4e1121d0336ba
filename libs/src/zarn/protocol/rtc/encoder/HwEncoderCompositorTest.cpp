/*
 * Runs the compositor and the copier on simulated adapters and checks them by pixel values,
 * recorded D3D11 calls and log text. The fixture makes one device for the encoder and one on a
 * second adapter, so a texture's device decides which path it takes. Where texture creation is
 * counted, a first frame warms the pools before ClearCalls starts the count. Reading pixels back
 * makes D3D11 calls as well, so the tests keep it apart from the calls they count.
 */
#include "zarn/protocol/rtc/encoder/HwEncoderCompositor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "dx/DxSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/graphics/dx/DirectX.h"
#include "zarn/protocol/rtc/encoder/testing/GpuDesktop.h"

namespace zarn {
namespace {

// The values only have to differ and to match the adapters registered in the fixture.
constexpr dx::LUID kEncoderLuid{0x2b, 0};
constexpr dx::LUID kOtherLuid{0x2c, 0};

// Rows are packed without padding, so 1920 x 1080 takes 8,294,400 bytes. The colour is copied as a
// 32-bit word: on a little-endian machine 0xff112233 lies in memory as 33 22 11 ff, which is B, G,
// R, A.
std::vector<uint8_t> Solid(int32_t width, int32_t height, uint32_t bgra) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) std::memcpy(&pixels[i], &bgra, 4);
  return pixels;
}

// Reads one pixel through a CPU copy. `storage` must be owned by a shared_ptr, because
// shared_from_this is called on it. A storage that cannot be read gives 0xdeadbeef, a colour no
// test draws, so the comparison fails instead of crashing.
uint32_t PixelAt(BitmapStorageInterface& storage, int x, int y) {
  auto dx = std::static_pointer_cast<DXBitmapStorage>(
      BitmapStorageInterface::GetDXBitmapStorage(storage.shared_from_this()));
  auto copy = dx ? dx->CopyToCPUStorage() : nullptr;
  const ARGB8Access* access = copy ? copy->GetARGB8Access() : nullptr;
  if (!access) return 0xdeadbeef;
  uint32_t v;
  // The row offset uses the stride of the mapped copy, which may be larger than 4 times the width.
  // The value is taken out before Unmap ends the access.
  std::memcpy(&v, access->Data() + y * access->Stride() + 4 * x, 4);
  copy->Unmap();
  return v;
}

class HwEncoderCompositorTest : public ::testing::Test {
 protected:
  HwEncoderCompositorTest() {
    // The adapters have to be registered before the manager looks them up by LUID.
    dx::sim::SetAdapters(
        {{kEncoderLuid, 0x10de, u"Encoder GPU", {}}, {kOtherLuid, 0x8086, u"Capture GPU", {}}});
    owner_ = Logger::Instance()->CreateComponent("hwtest", {});
    // The tests look for "No capture buffers" and "Passthrough mode - same device", which the
    // compositor logs at Trace level, so its component is raised to that level.
    Logger::Instance()->ApplyRegexRules({{std::regex("capcomdx"), Logger::Trace}});
    DxgiAdapterManager manager(owner_);
    // The ComPtr members hold their own references, so the devices outlive the local manager.
    device_ = manager.GetAdapterDevice(kEncoderLuid)->device;
    other_ = manager.GetAdapterDevice(kOtherLuid)->device;
    factory_ = std::make_shared<PooledStorageFactory<DXBitmapFactory>>(owner_);
    factory_->Inner().SetDevice(device_.Get());
    // Width, height and format stay unset because the factory is given them with each request. The
    // composites are only bound as render targets.
    factory_->Inner().textureDescription = {0,
                                            0,
                                            1,
                                            1,
                                            dx::DXGI_FORMAT_UNKNOWN,
                                            {1, 0},
                                            dx::D3D11_USAGE_DEFAULT,
                                            dx::D3D11_BIND_RENDER_TARGET,
                                            0,
                                            0};
    EXPECT_TRUE(compositor_.Init(device_.Get(), factory_));
  }

  struct Result {
    std::optional<HwEncoderCompositor::ComposedFrame> frame;
    CaptureTimingRecord stats;
    bool passthrough = false;
  };
  Result Compose(test::GpuDesktop& desktop, Size extent) {
    Result r;
    compositor_.Compose(r.frame, desktop.Storage(extent), r.stats, r.passthrough);
    return r;
  }

  // Declared first, so the simulation is set up before the other members and torn down after them,
  // while devices and textures are released. The compositor is also constructed before the
  // constructor body runs, which is why its Init is called there, once the device exists.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  LogComponentPtr owner_;
  dx::ComPtr<dx::ID3D11Device1> device_, other_;
  std::shared_ptr<PooledStorageFactory<DXBitmapFactory>> factory_;
  HwEncoderCompositor compositor_{Logger::Instance()->CreateComponent("hwtest", {})};
};

TEST_F(HwEncoderCompositorTest, NoScreenGivesNoFrame) {
  test::GpuDesktop desktop;
  const Result r = Compose(desktop, {64, 64});
  EXPECT_FALSE(r.frame);
  // Several early returns give no frame; the log text shows that it was the empty buffer map.
  EXPECT_TRUE(logs_->Contains("No capture buffers"));
}

TEST_F(HwEncoderCompositorTest, ScreensAreComposedSideBySideInScreenIdOrder) {
  test::GpuDesktop desktop;
  const Size extent{3840, 1080};
  desktop.Put("0", extent,
              test::BgraTexture(device_.Get(), 1920, 1080, Solid(1920, 1080, 0xff112233)));
  // The second screen lives on the other adapter and is not shared: copied through memory.
  desktop.Put("1", extent,
              test::BgraTexture(other_.Get(), 1920, 1080, Solid(1920, 1080, 0xff445566)), {1920, 0},
              {{10, 10, 100, 100}});
  const Result r = Compose(desktop, extent);
  ASSERT_TRUE(r.frame);
  EXPECT_FALSE(r.passthrough);
  EXPECT_EQ(r.frame->frame.GetSize(), extent);
  ASSERT_EQ(r.frame->dirtyRects.size(), 1u);
  // The second screen starts at x = 1920, so its rectangle moves from x = 10 to x = 1930 and keeps
  // its y.
  EXPECT_EQ(r.frame->dirtyRects[0], (Rect{1930, 10, 100, 100}));
  EXPECT_EQ(r.stats.ingested, 2u);
  EXPECT_EQ(PixelAt(*r.frame->frame.GetStorage(), 5, 5), 0xff112233u);
  // Column 1925 is column 5 of the second screen.
  EXPECT_EQ(PixelAt(*r.frame->frame.GetStorage(), 1925, 5), 0xff445566u);
  // Dirty regions are handed out once; the screens stay for the next frame.
  const Result again = Compose(desktop, extent);
  ASSERT_TRUE(again.frame);
  EXPECT_TRUE(again.frame->dirtyRects.empty());
  // The first Compose took the count of 2, and nothing was put since.
  EXPECT_EQ(again.stats.ingested, 0u);
}

TEST_F(HwEncoderCompositorTest, FullScreenOnTheEncodersDeviceIsPassedThrough) {
  test::GpuDesktop desktop;
  auto screen = test::BgraTexture(device_.Get(), 64, 32, Solid(64, 32, 0xff0000ff));
  desktop.Put("0", {64, 32}, screen, {0, 0}, {{0, 0, 8, 8}});
  // Cleared after the screen was made, so the checks below see only what Compose does.
  win32::sim::ClearCalls();
  const Result r = Compose(desktop, {64, 32});
  ASSERT_TRUE(r.frame);
  EXPECT_TRUE(r.passthrough);
  // Compares pointers: the frame is the screen's own storage, not an equal copy. No pixel is read
  // in this test, since that could add copy calls.
  EXPECT_EQ(BitmapStorageInterface::GetDXBitmapStorage(r.frame->frame.GetStorage()), screen);
  EXPECT_EQ(r.frame->dirtyRects, (std::vector<Rect>{{0, 0, 8, 8}}));
  EXPECT_TRUE(win32::sim::Calls("ID3D11DeviceContext::CopyResource").empty());
  EXPECT_TRUE(win32::sim::Calls("ID3D11DeviceContext::CopySubresourceRegion").empty());
  EXPECT_TRUE(logs_->Contains("Passthrough mode - same device"));
}

// The desktop duplication hands over shared textures of its own device on the encoder's
// adapter: they are opened there, and no frame goes through system memory or makes a texture
// once the pools are warm.
TEST_F(HwEncoderCompositorTest, SharedScreensOfTheCaptureDeviceAreComposedOnTheGpuOnly) {
  // A second manager gives another device on the same adapter. The assertion below matters: with
  // equal devices the textures would be used directly and shared handles would not be tested.
  DxgiAdapterManager captureSide(owner_);
  auto capture = captureSide.GetAdapterDevice(kEncoderLuid)->device;
  ASSERT_NE(capture.Get(), device_.Get());
  test::GpuDesktop desktop;
  const Size extent{128, 32};
  desktop.Put("0", extent,
              test::BgraTexture(capture.Get(), 64, 32, Solid(64, 32, 0xff102030),
                                dx::D3D11_RESOURCE_MISC_SHARED));
  desktop.Put("1", extent,
              test::BgraTexture(capture.Get(), 64, 32, Solid(64, 32, 0xff405060),
                                dx::D3D11_RESOURCE_MISC_SHARED),
              {64, 0});
  // The first frame may create textures; its result is dropped at once, so they can return to the
  // pools.
  ASSERT_TRUE(Compose(desktop, extent).frame);
  win32::sim::ClearCalls();
  for (int n = 0; n < 3; ++n) {
    const Result r = Compose(desktop, extent);
    ASSERT_TRUE(r.frame);
    EXPECT_EQ(PixelAt(*r.frame->frame.GetStorage(), 3, 3), 0xff102030u);
    // Column 70 is column 6 of the screen that starts at 64.
    EXPECT_EQ(PixelAt(*r.frame->frame.GetStorage(), 70, 3), 0xff405060u);
    win32::sim::ClearCalls();  // the pixel reads above map staging textures of their own
  }
  // A fourth frame is composed without reading pixels, so the counts below belong to it alone: one
  // region copy and one opened handle for each of the two screens.
  const Result r = Compose(desktop, extent);
  ASSERT_TRUE(r.frame);
  EXPECT_TRUE(win32::sim::Calls("ID3D11DeviceContext::Map").empty());
  EXPECT_TRUE(win32::sim::Calls("ID3D11Device::CreateTexture2D").empty());
  EXPECT_EQ(win32::sim::Calls("ID3D11DeviceContext::CopySubresourceRegion").size(), 2u);
  EXPECT_EQ(win32::sim::Calls("ID3D11Device::OpenSharedResource").size(), 2u);
}

// The copy through system memory reuses its textures: frames after the first create none.
TEST_F(HwEncoderCompositorTest, CopyThroughMemoryReusesItsTextures) {
  CrossDeviceCopier copier(owner_, device_.Get());
  copier.copyToUav = true;
  auto unshared = test::BgraTexture(other_.Get(), 16, 16, Solid(16, 16, 0xff0a0b0c));
  // The result is a temporary and goes away here, which frees its textures for reuse. `copy` in
  // the loop ends with each pass for the same reason.
  ASSERT_TRUE(copier.CopyAcrossDevices(unshared));
  win32::sim::ClearCalls();
  for (int n = 0; n < 3; ++n) {
    auto copy = copier.CopyAcrossDevices(unshared);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Device(), static_cast<dx::ID3D11Device*>(device_.Get()));
  }
  // This also covers the textures needed to read the source back, not only those of the copier's
  // two pools.
  EXPECT_TRUE(win32::sim::Calls("ID3D11Device::CreateTexture2D").empty());
  EXPECT_EQ(win32::sim::Calls("ID3D11DeviceContext::CopyResource").size(), 6u);  // 2 a frame
}

TEST_F(HwEncoderCompositorTest, ScreensThatDoNotFillTheFrameOrDisagreeAreNotPassedThrough) {
  {
    test::GpuDesktop desktop;  // not at the origin: copied there into a composite
    // The screen is half the frame's width and starts at x = 32, so it fails both the origin and
    // the size check. Pixel 40 below is its column 8.
    desktop.Put("0", {64, 32}, test::BgraTexture(device_.Get(), 32, 32, Solid(32, 32, 0xff00ff00)),
                {32, 0});
    const Result r = Compose(desktop, {64, 32});
    ASSERT_TRUE(r.frame);
    EXPECT_FALSE(r.passthrough);
    EXPECT_EQ(r.frame->frame.GetSize(), (Size{64, 32}));
    EXPECT_EQ(PixelAt(*r.frame->frame.GetStorage(), 40, 3), 0xff00ff00u);
  }
  {
    test::GpuDesktop desktop;  // a screen of another extent: no frame
    desktop.Put("0", {64, 32}, test::BgraTexture(device_.Get(), 32, 32, Solid(32, 32, 1)));
    // Both screens would fit side by side, but the extents 64 x 32 and 96 x 32 disagree.
    desktop.Put("1", {96, 32}, test::BgraTexture(device_.Get(), 32, 32, Solid(32, 32, 1)), {32, 0});
    EXPECT_FALSE(Compose(desktop, {64, 32}).frame);
  }
  {
    test::GpuDesktop desktop;  // a screen without an image: no frame
    desktop.Put("0", {32, 32}, nullptr);
    EXPECT_FALSE(Compose(desktop, {32, 32}).frame);
  }
}

TEST_F(HwEncoderCompositorTest, CopierOpensSharedTexturesAndCopiesTheRestThroughMemory) {
  CrossDeviceCopier copier(owner_, device_.Get());
  auto local = test::BgraTexture(device_.Get(), 16, 16, Solid(16, 16, 7));
  // A texture already on the copier's device comes back as the same object.
  EXPECT_EQ(copier.CopyAcrossDevices(local), local);

  auto shared = DXBitmapStorage::Create(PixelFormat::RGBA, 16, 16, other_.Get(),
                                        dx::D3D11_USAGE_DEFAULT, 0, dx::D3D11_BIND_SHADER_RESOURCE,
                                        dx::D3D11_RESOURCE_MISC_SHARED, false);
  ASSERT_TRUE(shared);
  auto opened = copier.CopyAcrossDevices(shared);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Device(), static_cast<dx::ID3D11Device*>(device_.Get()));

  // Not shared: through a dynamic texture, returned as it is without the UAV step.
  auto unshared = test::BgraTexture(other_.Get(), 16, 16, Solid(16, 16, 0xff010203));
  auto dynamic = copier.CopyAcrossDevices(unshared);
  ASSERT_TRUE(dynamic);
  EXPECT_EQ(dynamic->Device(), static_cast<dx::ID3D11Device*>(device_.Get()));
  // Dynamic usage shows that the result is the texture the CPU wrote, with no GPU copy after it.
  EXPECT_EQ(dynamic->Descriptions()[0].Usage, dx::D3D11_USAGE_DYNAMIC);
  // The flag is read on each call, so the same copier can be switched between calls.
  copier.copyToUav = true;
  auto uav = copier.CopyAcrossDevices(unshared);
  ASSERT_TRUE(uav);
  EXPECT_EQ(uav->Descriptions()[0].BindFlags,
            dx::D3D11_BIND_UNORDERED_ACCESS | dx::D3D11_BIND_SHADER_RESOURCE);
  EXPECT_EQ(PixelAt(*uav, 3, 3), 0xff010203u);

  // Too large to marshal through memory.
  CPUMemoryBitmapStorageFactory cpu;
  // 40000 is above the side limit of 32768, although 400,000 pixels are far below the pixel limit.
  auto huge = cpu.Create(PixelFormat::RGBA, {40000, 10}, {});
  ASSERT_TRUE(huge);
  EXPECT_FALSE(copier.CopyAcrossDevices(huge));
  EXPECT_TRUE(logs_->Contains("Failed to create dynamic texture for marshaling"));
}

}  // namespace
}  // namespace zarn
