/*
 * Checks the texture storages against a simulated GPU: how they are created, wrapped, mapped,
 * copied to staging textures, copied by region, opened on a second device and pooled. The tests
 * get their storages from the fixture's helpers or from the storage's own static functions, write
 * pixels in, and read them back through a CPU copy. Results the pixels cannot show are read from
 * the simulation's call records, live-object count and open-handle list, and from the captured
 * log. Injected failures and log contents carry over within a test, so the order of steps matters:
 * a failure is armed just before the call it should hit, and the log is cleared where an earlier
 * message could satisfy a later check.
 */
#include "zarn/graphics/dx/DXBitmapStorage.h"

#include <gtest/gtest.h>

#include "zarn/graphics/PooledStorageFactory.h"
#include "zarn/graphics/dx/testing/DxTestHelpers.h"

namespace zarn {
namespace {

using test::DxTest;

class DXBitmapStorageTest : public DxTest {
 protected:
  // Looks under the "dxbmp" component alone, so text logged by another component, such as "dxdbg",
  // does not count.
  bool Logged(const std::string& text) { return log_->Contains(text, "dxbmp"); }
  // A running total of recorded texture creations. The tests compare it before and after a step,
  // because a recycled texture leaves it unchanged while a new one raises it by one.
  size_t TexturesMade() { return win32::sim::Calls("ID3D11Device::CreateTexture2D").size(); }
};

// The odd 5x3 size shows the rounding: subsampled chroma planes round up, so width 5 gives (5 + 1)
// / 2 = 3 and height 3 gives 2, while 4:4:4 planes keep 5x3. Separate-plane NV12 and P016 become a
// one-channel luma texture and a two-channel chroma texture.
TEST_F(DXBitmapStorageTest, TexturesFollowTheLayoutOfEachFormat) {
  struct Case {
    PixelFormat format;
    bool separate;
    std::vector<std::tuple<dx::DXGI_FORMAT, dx::UINT, dx::UINT>> textures;
  } cases[] = {
      {PixelFormat::BGRA, false, {{dx::DXGI_FORMAT_B8G8R8A8_UNORM, 5, 3}}},
      {PixelFormat::I420,
       false,
       {{dx::DXGI_FORMAT_R8_UNORM, 5, 3},
        {dx::DXGI_FORMAT_R8_UNORM, 3, 2},
        {dx::DXGI_FORMAT_R8_UNORM, 3, 2}}},
      {PixelFormat::NV12,
       true,
       {{dx::DXGI_FORMAT_R8_UNORM, 5, 3}, {dx::DXGI_FORMAT_R8G8_UNORM, 3, 2}}},
      {PixelFormat::I444_10bit,
       false,
       {{dx::DXGI_FORMAT_R16_UNORM, 5, 3},
        {dx::DXGI_FORMAT_R16_UNORM, 5, 3},
        {dx::DXGI_FORMAT_R16_UNORM, 5, 3}}},
      {PixelFormat::P016,
       true,
       {{dx::DXGI_FORMAT_R16_UNORM, 5, 3}, {dx::DXGI_FORMAT_R16G16_UNORM, 3, 2}}},
      {PixelFormat::AB30, false, {{dx::DXGI_FORMAT_R10G10B10A2_UNORM, 5, 3}}},
      {PixelFormat::RGBA16Float, true, {{dx::DXGI_FORMAT_R16G16B16A16_FLOAT, 5, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    auto storage = Make(c.format, 5, 3, dx::D3D11_BIND_SHADER_RESOURCE, 0, c.separate);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->GetSize(), (Size{5, 3}));
    EXPECT_EQ(storage->GetStorageType(), kDXBitmapStorageType);
    const auto textures = storage->GetTextures();
    // Asserted rather than expected, since the loop below indexes the expected list by the
    // storage's texture count.
    ASSERT_EQ(textures.size(), c.textures.size());
    for (size_t i = 0; i < textures.size(); ++i) {
      dx::D3D11_TEXTURE2D_DESC desc{};
      textures[i]->GetDesc(&desc);
      EXPECT_EQ(std::make_tuple(desc.Format, desc.Width, desc.Height), c.textures[i]);
      EXPECT_EQ(desc.MipLevels, 1u);
      EXPECT_EQ(desc.BindFlags, dx::D3D11_BIND_SHADER_RESOURCE);
    }
  }
  // Single-texture 4:2:0 layouts need even sizes on the GPU.
  auto nv12 = Make(PixelFormat::NV12, 6, 4);
  ASSERT_TRUE(nv12);
  EXPECT_EQ(nv12->GetTextures().size(), 1u);
}

// Separates silent refusals from logged ones. A zero side or the unknown format gives an empty
// result without a message, so the empty-log check has to come before the first refusal that does
// log.
TEST_F(DXBitmapStorageTest, RefusedCreationsSayWhy) {
  EXPECT_FALSE(Make(PixelFormat::BGRA, 0, 3));
  EXPECT_FALSE(Make(PixelFormat::Unknown, 4, 4));
  EXPECT_TRUE(log_->Messages("dxbmp").empty());

  EXPECT_FALSE(Make(PixelFormat::I420_12bit, 4, 4));
  EXPECT_TRUE(Logged("Unknown pf: 21"));

  // The baseline for the leak check at the end. The one storage that succeeds in between is a
  // temporary, released at the end of its own statement, so the count must return to this value.
  const int live = dx::sim::LiveObjects();
  // The refusal needs both flags together: the same bind flags without the shared flag succeed two
  // calls later.
  dx::sim::RefuseTextures(dx::D3D11_BIND_UNORDERED_ACCESS, dx::D3D11_RESOURCE_MISC_SHARED);
  const dx::UINT bind = dx::D3D11_BIND_SHADER_RESOURCE | dx::D3D11_BIND_UNORDERED_ACCESS;
  EXPECT_FALSE(Make(PixelFormat::BGRA, 64, 32, bind, dx::D3D11_RESOURCE_MISC_SHARED));
  EXPECT_TRUE(Make(PixelFormat::BGRA, 64, 32, bind));
  // The message carries the whole request: 87 is the number of DXGI_FORMAT_B8G8R8A8_UNORM, and
  // 0x88 is shader resource (0x8) combined with unordered access (0x80).
  EXPECT_TRUE(
      Logged("Failed to create texture (format=87, usage=0, bind=0x88, size=64x32): 0x80070057 "
             "(adapter: Sim GPU (LUID: 0:2b))"));
  // Planes made before a refused one are released with the storage.
  EXPECT_FALSE(Make(PixelFormat::I420, 64, 32, dx::D3D11_BIND_UNORDERED_ACCESS,
                    dx::D3D11_RESOURCE_MISC_SHARED));
  EXPECT_EQ(dx::sim::LiveObjects(), live);
}

// Wrapping accepts fewer formats than creation does. A B8G8R8A8 texture is reported as RGBA, not
// BGRA, and P016 is refused here although a separate-plane P016 storage can be created.
TEST_F(DXBitmapStorageTest, WrappingTakesTheFormatOfTheTexture) {
  struct Case {
    dx::DXGI_FORMAT texture;
    std::optional<PixelFormat> format;
  } cases[] = {
      {dx::DXGI_FORMAT_B8G8R8A8_UNORM, PixelFormat::RGBA},
      {dx::DXGI_FORMAT_R16G16B16A16_FLOAT, PixelFormat::RGBA16Float},
      {dx::DXGI_FORMAT_NV12, PixelFormat::NV12},
      {dx::DXGI_FORMAT_420_OPAQUE, PixelFormat::I420},
      {dx::DXGI_FORMAT_R8G8B8A8_UNORM, std::nullopt},
      {dx::DXGI_FORMAT_P016, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texture);
    const dx::D3D11_TEXTURE2D_DESC desc{
        8, 4, 1, 1, c.texture, {1, 0}, dx::D3D11_USAGE_STAGING, 0, dx::D3D11_CPU_ACCESS_READ, 0};
    dx::ComPtr<dx::ID3D11Texture2D> texture;
    ASSERT_EQ(device()->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()), win32::S_OK);
    auto storage = DXBitmapStorage::FromTexture(texture.Get());
    ASSERT_EQ(storage != nullptr, c.format.has_value());
    if (!storage) continue;
    EXPECT_EQ(storage->GetPixelFormat(), *c.format);
    EXPECT_EQ(storage->Device(), static_cast<dx::ID3D11Device*>(device()));
  }
  // The numbers are the DXGI values of the two refused formats: 28 is R8G8B8A8_UNORM and 105 is
  // P016.
  EXPECT_TRUE(Logged("Unsupported pixel format for DXBitmapStorage: 28"));
  EXPECT_TRUE(Logged("Unsupported pixel format for DXBitmapStorage: 105"));
  EXPECT_FALSE(DXBitmapStorage::FromTexture(nullptr));
}

// The opaque 4:2:0 format is labelled I420 when wrapped, yet it is one texture without separately
// addressable planes. Callers must therefore check the access pointer for null even when the pixel
// format matches.
TEST_F(DXBitmapStorageTest, WrappedOpaqueFourTwoZeroTextureHasNoPlanes) {
  const dx::D3D11_TEXTURE2D_DESC desc{8,
                                      4,
                                      1,
                                      1,
                                      dx::DXGI_FORMAT_420_OPAQUE,
                                      {1, 0},
                                      dx::D3D11_USAGE_STAGING,
                                      0,
                                      dx::D3D11_CPU_ACCESS_READ,
                                      0};
  dx::ComPtr<dx::ID3D11Texture2D> texture;
  ASSERT_EQ(device()->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()), win32::S_OK);
  auto storage = DXBitmapStorage::FromTexture(texture.Get());
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->GetI420Access(), nullptr);
  EXPECT_FALSE(storage->HasPlaneAccess());
}

TEST_F(DXBitmapStorageTest, CpuCopyReadsThePixelsThroughAWidePitch) {
  auto storage = Make(PixelFormat::BGRA, 7, 3);
  ASSERT_TRUE(storage);
  // Each pixel encodes its own position, so a wrong row step or column offset shows up as a wrong
  // value: pixel (6, 2) holds 0xff000206.
  FillBgra(*storage, [](int x, int y) { return static_cast<uint32_t>(0xff000000 | y << 8 | x); });
  // The GPU texture itself cannot be mapped for reading.
  EXPECT_EQ(storage->GetARGB8Access(), nullptr);
  // The log prints the HRESULT as a signed decimal: -2147024809 is 0x80070057, the
  // invalid-argument code.
  EXPECT_TRUE(Logged("Could not map texture: -2147024809"));

  auto copy = storage->CopyToCPUStorage();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), storage.get());
  EXPECT_EQ(copy->CopyToCPUStorage(), copy);  // a staging storage is its own CPU copy
  const ARGB8Access* access = copy->GetARGB8Access();
  ASSERT_NE(access, nullptr);
  // A row holds 7 * 4 = 28 bytes of pixels, but the mapped pitch is larger. Readers have to step
  // by Stride(), because stepping by 28 would drift into the padding from the second row on.
  EXPECT_GT(access->Stride(), 7 * 4);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 7; ++x) {
      uint32_t v;
      std::memcpy(&v, access->Data() + y * access->Stride() + 4 * x, 4);
      EXPECT_EQ(v, static_cast<uint32_t>(0xff000000 | y << 8 | x));
    }
}

// In a single NV12 texture the chroma plane starts right after the luma rows and shares their
// pitch. With height 4 it begins at 4 * StrideY() from the luma pointer.
TEST_F(DXBitmapStorageTest, Nv12ChromaFollowsTheLumaRows) {
  const dx::D3D11_TEXTURE2D_DESC desc{6,
                                      4,
                                      1,
                                      1,
                                      dx::DXGI_FORMAT_NV12,
                                      {1, 0},
                                      dx::D3D11_USAGE_STAGING,
                                      0,
                                      dx::D3D11_CPU_ACCESS_READ,
                                      0};
  dx::ComPtr<dx::ID3D11Texture2D> texture;
  ASSERT_EQ(device()->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()), win32::S_OK);
  auto storage = DXBitmapStorage::FromTexture(texture.Get());
  ASSERT_TRUE(storage);
  const NV12Access* access = storage->GetNV12Access();
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->DataUV(), access->DataY() + 4 * access->StrideY());
  EXPECT_EQ(access->StrideUV(), access->StrideY());
  // The texture is already mapped at this point, so the null comes from the format check and not
  // from a failed map.
  EXPECT_EQ(storage->GetI420Access(), nullptr);  // another format's slot

  // Mapped once: a later write mapping answers true without mapping again.
  const size_t maps = win32::sim::Calls("ID3D11DeviceContext::Map").size();
  EXPECT_TRUE(storage->MapForCopy());
  EXPECT_EQ(win32::sim::Calls("ID3D11DeviceContext::Map").size(), maps);
}

// A failed map must do three things: answer null, log the error and pass the queued debug-layer
// messages to the "dxdbg" component. The storage must also stay usable, which the second access
// proves.
TEST_F(DXBitmapStorageTest, FailedMapRelaysTheDebugMessagesAndUnmapsWhatWasMapped) {
  // Set before the device is made. The separate manager starts with an empty cache and so creates
  // a device of its own rather than returning the fixture's.
  dx::sim::SetDebugLayer(true);
  DxgiAdapterManager manager(owner_);
  auto debug = manager.GetAdapterDevice(test::kSimLuid);
  ASSERT_TRUE(debug);
  auto storage =
      DXBitmapStorage::Create(PixelFormat::I420, 4, 4, debug->device.Get(), dx::D3D11_USAGE_STAGING,
                              dx::D3D11_CPU_ACCESS_READ, 0, 0, false);
  ASSERT_TRUE(storage);
  dx::sim::AddDebugMessage(debug->device.Get(), {1, 1, 7, nullptr, 0}, "map refused");
  win32::sim::FailNext("ID3D11DeviceContext::Map", 0x887A0005);
  EXPECT_EQ(storage->GetI420Access(), nullptr);
  // 0x887A0005, DXGI's device-removed code, printed as a signed decimal.
  EXPECT_TRUE(Logged("Could not map texture: -2005270523"));
  EXPECT_TRUE(log_->Contains("D3D11 Debug: Category: 1, Severity: 1, ID: 7, Message: map refused",
                             "dxdbg"));
  // Nothing stays mapped: the next access maps all three planes afresh.
  EXPECT_NE(storage->GetI420Access(), nullptr);
}

TEST_F(DXBitmapStorageTest, MapFailingOnALaterPlaneUnmapsTheEarlierOnes) {
  auto storage = DXBitmapStorage::Create(PixelFormat::NV12, 4, 4, device(), dx::D3D11_USAGE_STAGING,
                                         dx::D3D11_CPU_ACCESS_READ, 0, 0, true);
  ASSERT_TRUE(storage);
  // The subject restricts the failure to the R8G8 chroma texture. The luma texture is mapped first
  // and succeeds, which leaves one mapping for the failure path to undo.
  win32::sim::FailNext("ID3D11DeviceContext::Map", 0x80070057,
                       {.subject = std::to_string(dx::DXGI_FORMAT_R8G8_UNORM)});
  EXPECT_FALSE(storage->MapForCPU());
  // The luma plane was let go: mapping it again directly succeeds, and so does the storage.
  dx::D3D11_MAPPED_SUBRESOURCE mapped{};
  // Goes past the storage to the raw context, since Direct3D 11 refuses to map a subresource that
  // is still mapped. A luma mapping left behind would fail here. The matching Unmap below is
  // needed before the storage maps the texture again.
  EXPECT_EQ(context_->Map(storage->GetTextures()[0].Get(), 0, dx::D3D11_MAP_READ, 0, &mapped),
            win32::S_OK);
  context_->Unmap(storage->GetTextures()[0].Get(), 0);
  const NV12Access* access = storage->GetNV12Access();
  ASSERT_NE(access, nullptr);
  EXPECT_NE(access->DataUV(), access->DataY() + 4 * access->StrideY());  // its own texture
}

// A cached staging copy can be handed out again once nobody else holds it. Five copies held
// together therefore need five textures. After they are let go, four come from the cache and one
// is made, for a total of six.
TEST_F(DXBitmapStorageTest, StagingCopiesAreRecycledUpToFour) {
  auto storage = Make(PixelFormat::BGRA, 16, 8);
  ASSERT_TRUE(storage);
  std::vector<std::shared_ptr<BitmapStorageInterface>> held;
  const size_t before = TexturesMade();
  for (int i = 0; i < 5; ++i) held.push_back(storage->CopyToCPUStorage());
  EXPECT_EQ(TexturesMade() - before, 5u);
  held.clear();
  // The four cached copies come back; a fifth held at once is new (and was never cached).
  for (int i = 0; i < 5; ++i) held.push_back(storage->CopyToCPUStorage());
  EXPECT_EQ(TexturesMade() - before, 6u);

  // The five copies are still held, so no cached one is free and the call must create a texture,
  // which is where the injected failure waits. Clearing the list first would let a recycled copy
  // answer instead.
  win32::sim::FailNext("ID3D11Device::CreateTexture2D", 0x8007000E);
  EXPECT_FALSE(storage->CopyToCPUStorage());
  EXPECT_TRUE(Logged("Could not create staging texture for CPU access"));
}

// Stale content is used on purpose: the recycled staging texture still holds ones, so rows that
// were not copied can be told apart from rows that were.
TEST_F(DXBitmapStorageTest, RegionCpuCopiesTakeTheWholeEvenRowsOfTheRegionsOnly) {
  auto storage = Make(PixelFormat::BGRA, 8, 10);
  ASSERT_TRUE(storage);
  FillBgra(*storage, [](int, int) { return 1u; });
  // Let go at once: the next copy recycles this staging storage, which holds the old picture.
  ASSERT_TRUE(storage->CopyToCPUStorage());
  // The smallest value written is 2, at pixel (0, 0), so no new pixel can be mistaken for the old
  // picture's 1.
  FillBgra(*storage, [](int x, int y) { return static_cast<uint32_t>(0x100 * y + x + 2); });
  // Rectangles are x, y, width, height. The first covers rows 3 and 4, the second row 9. The third
  // has no area, and its row 4 lies inside the first one's band, so it does not change the
  // expected rows.
  const std::vector<Rect> regions{{3, 3, 2, 2}, {0, 9, 1, 1}, {5, 4, 0, 0}};
  const size_t before = TexturesMade();
  auto copy = storage->CopyRegionsToCPUStorage(regions);
  ASSERT_TRUE(copy);
  // An unchanged count proves the staging texture was recycled. The expected value of 1 in
  // uncopied rows depends on that.
  EXPECT_EQ(TexturesMade(), before);
  EXPECT_EQ(copy->CopyRegionsToCPUStorage(regions), copy);  // a staging storage is its own copy
  const ARGB8Access* access = copy->GetARGB8Access();
  ASSERT_NE(access, nullptr);
  // Rows 2 to 5 (3 and 4 grown to even rows) and 8 to 9 (9, grown, and cut at the bottom), each
  // across its whole width; the other rows are what the recycled copy held.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 8; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      uint32_t v;
      std::memcpy(&v, access->Data() + y * access->Stride() + 4 * x, 4);
      const bool copied = (y >= 2 && y < 6) || y >= 8;
      EXPECT_EQ(v, copied ? static_cast<uint32_t>(0x100 * y + x + 2) : 1u);
    }
}

// Row 3 grows to the pair 2 and 3, which matches chroma row 3 / 2 = 1 exactly. Growing to even
// rows is what keeps luma and 4:2:0 chroma in step: without it, a chroma row would be updated with
// just one of its two luma rows.
TEST_F(DXBitmapStorageTest, RegionCpuCopiesOfSeparatePlanesTakeTheChromaRowsBeneath) {
  auto storage = Make(PixelFormat::I420, 8, 6, dx::D3D11_BIND_SHADER_RESOURCE, 0, true);
  ASSERT_TRUE(storage);
  const auto fill = [&](uint8_t value) {
    for (const auto& texture : storage->GetTextures())
      Upload(texture.Get(), [&](uint8_t* data, uint32_t pitch) {
        dx::D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        // Fills the full pitch, padding included, so every column of a row carries the same value
        // and one sample per row is enough to check it.
        for (dx::UINT y = 0; y < desc.Height; ++y) std::memset(data + y * pitch, value, pitch);
      });
  };
  fill(0x10);
  ASSERT_TRUE(storage->CopyToCPUStorage());
  fill(0x80);
  const Rect region{6, 3, 1, 1};
  auto copy = storage->CopyRegionsToCPUStorage(std::span<const Rect>(&region, 1));
  ASSERT_TRUE(copy);
  const I420Access* access = copy->GetI420Access();
  ASSERT_NE(access, nullptr);
  // Luma is read at column 0 although the region starts at x = 6, which shows that whole rows are
  // copied and not just the rectangle.
  for (int y = 0; y < 6; ++y)
    EXPECT_EQ(access->DataY()[y * access->StrideY()], y == 2 || y == 3 ? 0x80 : 0x10) << y;
  for (int y = 0; y < 3; ++y) {
    // U is read in its last column, 3, and V in its first, 0, so together they check both ends of
    // a chroma row.
    EXPECT_EQ(access->DataU()[y * access->StrideU() + 3], y == 1 ? 0x80 : 0x10) << y;
    EXPECT_EQ(access->DataV()[y * access->StrideV()], y == 1 ? 0x80 : 0x10) << y;
  }
}

TEST_F(DXBitmapStorageTest, RegionCopiesStayInsideTheDestination) {
  auto destination = Make(PixelFormat::BGRA, 8, 6);
  auto source = Make(PixelFormat::BGRA, 3, 2);
  ASSERT_TRUE(destination && source);
  FillBgra(*source, [](int x, int y) { return static_cast<uint32_t>(0x100 * y + x + 1); });
  // An exact fit: 5 + 3 = 8 columns and 4 + 2 = 6 rows reach the destination's edges without
  // crossing them. The source's last pixel (2, 1), holding 0x103, lands on (7, 5).
  EXPECT_TRUE(destination->CopyRegionFrom(*source, 5, 4));
  EXPECT_EQ(BgraAt(*destination, 5, 4), 1u);
  EXPECT_EQ(BgraAt(*destination, 7, 5), 0x103u);
  EXPECT_EQ(BgraAt(*destination, 4, 4), 0u);

  // One step too far in each direction: 6 + 3 = 9 exceeds the width 8, 5 + 2 = 7 exceeds the
  // height 6, and -1 lies left of the origin. The log is cleared on each pass because all three
  // expect the same text.
  for (auto [x, y] : {std::pair{6, 4}, std::pair{5, 5}, std::pair{-1, 0}}) {
    log_->Clear();
    EXPECT_FALSE(destination->CopyRegionFrom(*source, x, y));
    EXPECT_TRUE(Logged("Copy region out of bounds"));
  }
  auto other = Make(PixelFormat::I420, 3, 2);
  EXPECT_FALSE(destination->CopyRegionFrom(*other, 0, 0));
  EXPECT_TRUE(Logged("Pixel format mismatch: 11 vs 14"));
  // A full copy needs equal sizes, so the source that was just accepted as a region is refused
  // here.
  EXPECT_FALSE(destination->CopyFrom(*source));
  EXPECT_TRUE(Logged("Pixel size mismatch: (w:8, h:6) vs (w:3, h:2)"));

  // An NV12 storage of one texture cannot take the two planes of a separate-plane one.
  auto packed = Make(PixelFormat::NV12, 8, 6);
  auto separate = Make(PixelFormat::NV12, 4, 2, dx::D3D11_BIND_SHADER_RESOURCE, 0, true);
  ASSERT_TRUE(packed && separate);
  log_->Clear();
  // The 4x2 source fits at (0, 0) and the pixel formats agree, so neither the bounds nor the
  // format explains the refusal. What differs is the number of textures, and it is reported
  // through the size message.
  EXPECT_FALSE(packed->CopyRegionFrom(*separate, 0, 0));
  EXPECT_TRUE(Logged("Pixel size mismatch: (w:8, h:6) vs (w:4, h:2)"));
}

// Uses an odd source width because there the plane size and the copied size differ: the 5-wide
// source has 3 chroma columns, but a region copy moves 5 >> 1 = 2 of them.
TEST_F(DXBitmapStorageTest, RegionCopyHalvesTheChromaOfFourTwoZeroFormats) {
  struct Case {
    PixelFormat format;
    bool separate;
  } cases[] = {{PixelFormat::I420, false}, {PixelFormat::P016, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    auto destination = Make(c.format, 8, 8, dx::D3D11_BIND_SHADER_RESOURCE, 0, c.separate);
    auto source = Make(c.format, 5, 4, dx::D3D11_BIND_SHADER_RESOURCE, 0, c.separate);
    ASSERT_TRUE(destination && source);
    const auto sourceTextures = source->GetTextures();
    // Starts at 1 to skip the luma texture. The 3 * 4 bytes cover three P016 pairs of 4 bytes. For
    // I420 the samples take 3 bytes and the rest falls into the row's padding.
    for (size_t i = 1; i < sourceTextures.size(); ++i)
      Upload(sourceTextures[i].Get(), [](uint8_t* data, uint32_t pitch) {
        for (int y = 0; y < 2; ++y) std::memset(data + y * pitch, 0x7f, 3 * 4);
      });
    ASSERT_TRUE(destination->CopyRegionFrom(*source, 2, 4));
    auto copy = destination->CopyToCPUStorage();
    ASSERT_TRUE(copy);
    const int bytes = c.format == PixelFormat::I420 ? 1 : 4;  // one chroma sample or pair
    const uint8_t* chroma;
    int64_t stride;
    if (c.format == PixelFormat::I420) {
      chroma = copy->GetI420Access()->DataU();
      stride = copy->GetI420Access()->StrideU();
    } else {
      chroma = copy->GetP016Access()->DataUV();
      stride = copy->GetP016Access()->StrideUV();
    }
    // Placed at (1, 2) in chroma samples, 5 >> 1 = 2 columns and 2 rows wide.
    EXPECT_EQ(chroma[2 * stride + 1 * bytes], 0x7f);
    EXPECT_EQ(chroma[3 * stride + 2 * bytes], 0x7f);
    // Column 3 is the first one past the copied pair, 1 + 2 = 3. The source's third chroma column
    // was filled too, so rounding the width up would put 0x7f here.
    EXPECT_EQ(chroma[2 * stride + 3 * bytes], 0);
    EXPECT_EQ(chroma[1 * stride + 1 * bytes], 0);
  }
}

// Covers both kinds of sharing, NT handles that the opener must close and legacy handles, first on
// success and then with each step of the open failing.
TEST_F(DXBitmapStorageTest, OpenOnAnotherDeviceSeesTheSamePixels) {
  // A manager of its own has an empty cache, so the same adapter yields a second device. The
  // inequality check below makes sure of that, as opening on the same device would prove nothing
  // about sharing.
  DxgiAdapterManager manager(owner_);
  auto other = manager.GetAdapterDevice(test::kSimLuid);
  ASSERT_TRUE(other);
  ASSERT_NE(other->device.Get(), device());
  for (dx::UINT misc : {dx::D3D11_RESOURCE_MISC_SHARED_NTHANDLE, dx::D3D11_RESOURCE_MISC_SHARED}) {
    SCOPED_TRACE(misc);
    auto source = Make(PixelFormat::BGRA, 4, 4, dx::D3D11_BIND_SHADER_RESOURCE, misc);
    ASSERT_TRUE(source);
    FillBgra(*source, [](int x, int y) { return static_cast<uint32_t>(x * 16 + y); });
    auto opened = DXBitmapStorage::OpenOnDevice(source, other->device.Get());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Device(), static_cast<dx::ID3D11Device*>(other->device.Get()));
    EXPECT_EQ(opened->GetPixelFormat(), PixelFormat::BGRA);
    // Pixel (3, 2) was filled with 3 * 16 + 2 = 50.
    EXPECT_EQ(BgraAt(*opened, 3, 2), 50u);
    // Writes on the first device show on the second: one memory.
    FillBgra(*source, [](int, int) { return 9u; });
    EXPECT_EQ(BgraAt(*opened, 3, 2), 9u);
  }
  // Every NT handle made for the open was closed.
  EXPECT_TRUE(win32::sim::OpenHandles().empty());

  auto unshared = Make(PixelFormat::BGRA, 4, 4);
  // A texture without a sharing flag is an expected case and gives an empty result without
  // logging, unlike the handle failures that follow.
  EXPECT_FALSE(DXBitmapStorage::OpenOnDevice(unshared, other->device.Get()));
  EXPECT_TRUE(log_->Messages("dxbmp").empty());

  auto nt = Make(PixelFormat::I420, 4, 4, dx::D3D11_BIND_SHADER_RESOURCE,
                 dx::D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  win32::sim::FailNext("IDXGIResource1::CreateSharedHandle", 0x80070057, {.count = 1});
  EXPECT_FALSE(DXBitmapStorage::OpenOnDevice(nt, other->device.Get()));
  EXPECT_TRUE(Logged("Could not create shared handle: -2147024809"));
  auto legacy =
      Make(PixelFormat::BGRA, 4, 4, dx::D3D11_BIND_SHADER_RESOURCE, dx::D3D11_RESOURCE_MISC_SHARED);
  win32::sim::FailNext("IDXGIResource::GetSharedHandle", 0x80070005);
  EXPECT_FALSE(DXBitmapStorage::OpenOnDevice(legacy, other->device.Get()));
  // -2147024891 is 0x80070005, access denied, as a signed decimal.
  EXPECT_TRUE(Logged("Could not get shared handle: -2147024891"));
  win32::sim::FailNext("ID3D11Device1::OpenSharedResource1", 0x80070057, {.subject = ""});
  EXPECT_FALSE(DXBitmapStorage::OpenOnDevice(nt, other->device.Get()));
  // In this last case the handle had already been created when the open was refused, so this
  // checks that the failure path closes it as well.
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

// The pool returns a wrapper whose storage type is not the texture type, so code that needs the
// textures has to unwrap it through GetDXBitmapStorage before casting.
TEST_F(DXBitmapStorageTest, PooledFactoryStoragesLeadBackToTheTextures) {
  PooledStorageFactory<DXBitmapFactory> factory(owner_);
  // The device and the description template are set before the first Create, because the inner
  // factory builds its textures from them.
  factory.Inner().SetDevice(device());
  factory.Inner().textureDescription.BindFlags =
      dx::D3D11_BIND_SHADER_RESOURCE | dx::D3D11_BIND_UNORDERED_ACCESS;
  auto pooled = factory.Create(PixelFormat::NV12, {16, 8}, {});
  ASSERT_TRUE(pooled);
  EXPECT_EQ(pooled->GetStorageType(), kPooledWrapperStorageType);
  auto texture =
      std::static_pointer_cast<DXBitmapStorage>(BitmapStorageInterface::GetDXBitmapStorage(pooled));
  ASSERT_TRUE(texture);
  dx::D3D11_TEXTURE2D_DESC desc = texture->Descriptions()[0];
  EXPECT_EQ(desc.Format, dx::DXGI_FORMAT_NV12);
  EXPECT_EQ(desc.BindFlags, 0x88u);
  pooled.reset();
  texture.reset();
  // Counted after both references are dropped. The next Create of the same format and size must
  // then be served from the pool, leaving the total as it was.
  const size_t made = TexturesMade();
  EXPECT_TRUE(factory.Create(PixelFormat::NV12, {16, 8}, {}));
  EXPECT_EQ(TexturesMade(), made);
}

}  // namespace
}  // namespace zarn
