/*
 * Tests the two GPU converters on one simulated device: the compute shader converter, which
 * changes pixel format, tone maps and rotates, and the render target converter, which rotates by
 * drawing. A test fills a source frame, converts it, copies the result back to CPU memory and
 * compares it with values worked out independently. Other tests count the simulated API calls to
 * show which path was taken, or inject faults and look for the log line. Both converters have to
 * be initialised first, which the fixture does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "win32/TimeSim.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/graphics/dx/D3D11PixelConverter.h"
#include "zarn/graphics/dx/D3D11RenderTargetConverter.h"
#include "zarn/graphics/dx/testing/DxTestHelpers.h"

namespace zarn {
namespace {

// The compute path reads its source through a shader resource view and writes its destination
// through an unordered access view. Drawing needs the render target flag as well, so frames used
// by both converters take kAllBind.
constexpr dx::UINT kShaderBind = dx::D3D11_BIND_SHADER_RESOURCE | dx::D3D11_BIND_UNORDERED_ACCESS;
constexpr dx::UINT kAllBind = kShaderBind | dx::D3D11_BIND_RENDER_TARGET;

class PixelConverterTest : public test::DxTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(converter_.Init(device()));
    ASSERT_TRUE(rotator_.Init(device()));
  }
  bool Logged(const std::string& text, const std::string& component = "dxtest.pc_dx") {
    return log_->Contains(text, component);
  }
  size_t CallCount(const char* api) { return win32::sim::Calls(api).size(); }

  // Reports a failed creation with EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  BitmapBuffer Frame(PixelFormat format, int32_t width, int32_t height, dx::UINT bind = kAllBind) {
    auto storage = Make(format, width, height, bind);
    EXPECT_TRUE(storage);
    return BitmapBuffer(storage);
  }
  // The cast is unchecked, so the frame must hold DirectX storage; the CPU memory frames in the
  // tests below must not be passed here.
  static DXBitmapStorage& Storage(const BitmapBuffer& frame) {
    return static_cast<DXBitmapStorage&>(*frame.GetStorage());
  }
  // Luma and chroma of an NV12 frame's pixel.
  static std::array<int, 3> Nv12At(const BitmapBuffer& frame, int x, int y) {
    auto copy = Storage(frame).CopyToCPUStorage();
    const NV12Access* a = copy->GetNV12Access();
    // U and V are interleaved at half resolution: pixel (3, 3) finds its pair in row 1 at byte 2.
    // The whole frame is copied on each call, which suits checking single pixels but not a full
    // image.
    const uint8_t* uv = a->DataUV() + (y / 2) * a->StrideUV() + (x / 2) * 2;
    return {a->DataY()[y * a->StrideY() + x], uv[0], uv[1]};
  }

  // Both log under owner_, inherited from the base fixture and therefore constructed before them.
  D3D11PixelConverter converter_{owner_};
  D3D11RenderTargetConverter rotator_{owner_};
};

TEST_F(PixelConverterTest, WhiteAndBlackBecomeFullRangeYuv) {
  for (uint32_t pixel : {0xffffffffu, 0xff000000u}) {
    SCOPED_TRACE(pixel);
    auto source = Frame(PixelFormat::BGRA, 4, 4);
    FillBgra(Storage(source), [&](int, int) { return pixel; });
    auto nv12 = Frame(PixelFormat::NV12, 4, 4, kShaderBind);
    ASSERT_TRUE(converter_.Convert(source, nv12, 0));
    // Full range means white is 255 and not 235, as the luma weights add up to 1. For grey the
    // chroma weights cancel out, leaving 0.5, and 127.5 is stored as 128.
    const int luma = pixel == 0xffffffffu ? 255 : 0;
    EXPECT_EQ(Nv12At(nv12, 3, 3), (std::array<int, 3>{luma, 128, 128}));

    auto ayuv = Frame(PixelFormat::AYUV, 4, 4, kShaderBind);
    ASSERT_TRUE(converter_.Convert(source, ayuv, 0));
    auto copy = Storage(ayuv).CopyToCPUStorage();
    const uint8_t* p = copy->GetAYUVAccess()->Data();
    EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}),
              (std::array<int, 4>{128, 128, luma, 255}));  // V, U, Y, alpha
  }
}

TEST_F(PixelConverterTest, Nv12OfARandomFrameMatchesTheReference) {
  constexpr int kW = 1920, kH = 1080;
  std::vector<uint32_t> image(kW * kH);
  // The fixed seed gives the same image on each run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  for (auto& p : image) p = random() | 0xff000000u;
  auto source = Frame(PixelFormat::BGRA, kW, kH);
  FillBgra(Storage(source), [&](int x, int y) { return image[y * kW + x]; });
  auto nv12 = Frame(PixelFormat::NV12, kW, kH, kShaderBind);
  ASSERT_TRUE(converter_.Convert(source, nv12, 0));
  converter_.WaitForCompletion();

  // Shifts 16, 8 and 0 pick red, green and blue from a 0xAARRGGBB pixel.
  auto rgb = [&](int x, int y, int shift) { return ((image[y * kW + x] >> shift) & 0xff) / 255.0; };
  auto copy = Storage(nv12).CopyToCPUStorage();
  const NV12Access* a = copy->GetNV12Access();
  ASSERT_NE(a, nullptr);
  int worst = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // These are the BT.709 weights, computed here in double precision apart from the shader's
      // own constants.
      const double luma = 0.2126 * rgb(x, y, 16) + 0.7152 * rgb(x, y, 8) + 0.0722 * rgb(x, y, 0);
      worst = std::max(worst, std::abs(a->DataY()[y * a->StrideY() + x] -
                                       static_cast<int>(std::lround(luma * 255))));
    }
  for (int y = 0; y < kH; y += 2)
    for (int x = 0; x < kW; x += 2) {
      // Chroma is taken from the average RGB of the 2 x 2 block, in the same order as the shader:
      // average first, then matrix and the 0.5 offset.
      double r = 0, g = 0, b = 0;
      for (auto [dx_, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
        r += rgb(x + dx_, y + dy, 16) / 4;
        g += rgb(x + dx_, y + dy, 8) / 4;
        b += rgb(x + dx_, y + dy, 0) / 4;
      }
      const double u = -0.1146 * r - 0.3854 * g + 0.5 * b + 0.5;
      const double v = 0.5 * r - 0.4542 * g - 0.0458 * b + 0.5;
      // x is even here, so it already equals (x / 2) * 2, the byte offset of the pair.
      const uint8_t* uv = a->DataUV() + (y / 2) * a->StrideUV() + x;
      worst = std::max({worst, std::abs(uv[0] - static_cast<int>(std::lround(u * 255))),
                        std::abs(uv[1] - static_cast<int>(std::lround(v * 255)))});
    }
  // One step of tolerance absorbs the rounding difference between the float conversion and the
  // double reference.
  EXPECT_LE(worst, 1);
}

TEST_F(PixelConverterTest, HdrIsToneMappedAtTheSdrWhiteLevel) {
  struct Case {
    float white;
    uint16_t half;  // the scRGB value as a half float
    int expected;
  } cases[] = {
      {1.0f, 0x3C00, 255},  // 1.0
      {1.0f, 0x3400, 137},  // 0.25: sRGB 0.5371
      {1.0f, 0xB800, 0},    // -0.5
      {3.0f, 0x4200, 255},  // 3.0
      {3.0f, 0x4600, 255},  // 6.0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.half);
    auto source = Frame(PixelFormat::RGBA16Float, 2, 2);
    Upload(Storage(source).GetTextures()[0].Get(), [&](uint8_t* data, uint32_t pitch) {
      // Three equal half floats and an alpha of 1.0, 8 bytes per pixel. Rows are addressed by
      // pitch because a mapped texture may pad them.
      const uint16_t pixel[4] = {c.half, c.half, c.half, 0x3C00};
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) std::memcpy(data + y * pitch + 8 * x, pixel, 8);
    });
    auto destination = Frame(PixelFormat::BGRA, 2, 2, kShaderBind);
    // The level has to be set before Convert, and it stays on the converter, so each case sets its
    // own.
    converter_.SetSdrWhiteLevel(c.white);
    ASSERT_TRUE(converter_.Convert(source, destination, 0));
    const uint32_t out = BgraAt(Storage(destination), 1, 1);
    EXPECT_EQ(static_cast<int>(out & 0xff), c.expected);
    EXPECT_EQ(static_cast<int>((out >> 16) & 0xff), c.expected);
    EXPECT_EQ(out >> 24, 255u);
  }
}

TEST_F(PixelConverterTest, RotationMapsTheSameWayInBothConverters) {
  constexpr int kW = 6, kH = 4;
  auto source = Frame(PixelFormat::BGRA, kW, kH);
  // Each pixel encodes its own position, x in the low byte and y in the next, so a wrong result
  // shows which source pixel was read instead.
  auto pixel = [](int x, int y) { return static_cast<uint32_t>(0xff000000 | y << 8 | x); };
  FillBgra(Storage(source), pixel);
  // A quarter turn swaps the destination's width and height. The expected mapping is written out
  // per angle; 45 is not a supported turn and has to behave like 0, with the size unchanged.
  struct Case {
    int rotation;
    int width, height;
    std::function<std::pair<int, int>(int, int)> from;  // destination -> source pixel
  } cases[] = {
      {90, kH, kW,
       [](int x, int y) {
         return std::pair{y, kH - 1 - x};
       }},
      {180, kW, kH,
       [](int x, int y) {
         return std::pair{kW - 1 - x, kH - 1 - y};
       }},
      {270, kH, kW,
       [](int x, int y) {
         return std::pair{kW - 1 - y, x};
       }},
      {45, kW, kH,
       [](int x, int y) {
         return std::pair{x, y};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    auto computed = Frame(PixelFormat::BGRA, c.width, c.height);
    auto drawn = Frame(PixelFormat::BGRA, c.width, c.height);
    ASSERT_TRUE(converter_.Convert(source, computed, c.rotation));
    // Both converters get the same source and angle, and each result is compared with the expected
    // mapping, so they cannot drift apart unnoticed.
    ASSERT_TRUE(rotator_.Rotate(Storage(source).GetTextures()[0].Get(),
                                Storage(drawn).GetTextures()[0].Get(), c.rotation));
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const auto [sx, sy] = c.from(x, y);
        EXPECT_EQ(BgraAt(Storage(computed), x, y), pixel(sx, sy)) << x << "," << y;
        EXPECT_EQ(BgraAt(Storage(drawn), x, y), pixel(sx, sy)) << x << "," << y;
      }
  }
  // 90 degrees: the source's bottom-left corner lands at the origin.
  EXPECT_EQ(pixel(0, kH - 1), 0xff000300u);
}

// The drawn triangle covers the target whatever its size, so the rotator also scales. Here each
// source pixel fills a 2 x 2 block: at 180 degrees destination (0, 0) shows source (3, 1) and (7,
// 3) shows (0, 0). Exact equality rules out blending between neighbours.
TEST_F(PixelConverterTest, RenderTargetOfAnotherSizeIsFilledByPointSampling) {
  auto source = Frame(PixelFormat::BGRA, 4, 2);
  auto pixel = [](int x, int y) { return static_cast<uint32_t>(0xff000000 | y << 8 | x); };
  FillBgra(Storage(source), pixel);
  auto destination = Frame(PixelFormat::BGRA, 8, 4);
  ASSERT_TRUE(rotator_.Rotate(Storage(source).GetTextures()[0].Get(),
                              Storage(destination).GetTextures()[0].Get(), 180));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(BgraAt(Storage(destination), x, y), pixel(3 - x / 2, 1 - y / 2)) << x << "," << y;
}

TEST_F(PixelConverterTest, RotationZeroIsOneCopy) {
  auto source = Frame(PixelFormat::BGRA, 4, 2);
  FillBgra(Storage(source), [](int x, int y) { return static_cast<uint32_t>(x + 10 * y); });
  auto computed = Frame(PixelFormat::BGRA, 4, 2, kShaderBind);
  // Without the render target flag a draw into this frame would fail, so success depends on the
  // copy path.
  auto drawn = Frame(PixelFormat::BGRA, 4, 2, dx::D3D11_BIND_SHADER_RESOURCE);  // no target flag
  // Cleared after the source is filled, so that the counts below cover the two conversions alone:
  // one copy each and no dispatch, draw or unordered access view.
  win32::sim::ClearCalls();
  ASSERT_TRUE(converter_.Convert(source, computed, 0));
  ASSERT_TRUE(rotator_.Rotate(Storage(source).GetTextures()[0].Get(),
                              Storage(drawn).GetTextures()[0].Get(), 0));
  EXPECT_EQ(CallCount("ID3D11DeviceContext::CopyResource"), 2u);
  EXPECT_EQ(CallCount("ID3D11DeviceContext::Dispatch"), 0u);
  EXPECT_EQ(CallCount("ID3D11DeviceContext::Draw"), 0u);
  EXPECT_EQ(CallCount("ID3D11Device3::CreateUnorderedAccessView1"), 0u);
  // The source pixel at (3, 1) is 3 + 10 * 1 = 13.
  EXPECT_EQ(BgraAt(Storage(computed), 3, 1), 13u);
  EXPECT_EQ(BgraAt(Storage(drawn), 3, 1), 13u);
}

// Every refusal must come with its own log line and leave the GPU untouched. The second case would
// qualify for a plain copy, with equal formats and no rotation, yet it is refused: the access flag
// is checked before that shortcut. In the messages, 103 is the DXGI number of NV12 and 24 that of
// the 10-bit RGB format behind AB30.
TEST_F(PixelConverterTest, RefusalsComeBeforeAnyGpuWork) {
  auto source = Frame(PixelFormat::BGRA, 8, 4);
  auto noUav = Frame(PixelFormat::NV12, 8, 4, dx::D3D11_BIND_SHADER_RESOURCE);
  // The last argument asks for an NV12 frame made of two textures, one per plane, which the
  // converter does not take as a source.
  auto twoPlanes = BitmapBuffer(Make(PixelFormat::NV12, 8, 4, kShaderBind, 0, true));
  auto heap = BitmapBuffer(CPUMemoryBitmapStorageFactory().Create(PixelFormat::BGRA, {8, 4}, {}));
  auto half = Frame(PixelFormat::RGBA16Float, 8, 4);
  auto ab30 = Frame(PixelFormat::AB30, 8, 4);
  auto nv12 = Frame(PixelFormat::NV12, 8, 4, kShaderBind);
  auto bgra = Frame(PixelFormat::BGRA, 8, 4, kShaderBind);
  struct Case {
    BitmapBuffer from, to;
    int rotation;
    std::string line;
  } cases[] = {
      {source, noUav, 0, "Destination texture must have D3D11_BIND_UNORDERED_ACCESS bind flag"},
      {source, Frame(PixelFormat::BGRA, 8, 4, dx::D3D11_BIND_SHADER_RESOURCE), 0,
       "Destination texture must have D3D11_BIND_UNORDERED_ACCESS bind flag"},
      {twoPlanes, nv12, 0, "Source and destination must have exactly one texture each."},
      {heap, nv12, 0, "Source or destination storage is not DXBitmapStorage."},
      {source, nv12, 90, "Destination size mismatch. Expected: 4x8, Actual: 8x4"},
      {half, nv12, 0, "Float16 source only supports B8G8R8A8_UNORM dest, got 103"},
      {source, ab30, 0,
       "Unsupported destination format 24. Supported formats: DXGI_FORMAT_NV12, "
       "DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_AYUV"},
      {ab30, bgra, 0, "Unsupported source format: 24"},
  };
  win32::sim::ClearCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_FALSE(converter_.Convert(c.from, c.to, c.rotation));
    EXPECT_TRUE(Logged(c.line));
  }
  // Checked once after the loop, so the zero counts hold for all the refused conversions together.
  EXPECT_EQ(CallCount("ID3D11DeviceContext::Dispatch"), 0u);
  EXPECT_EQ(CallCount("ID3D11DeviceContext::CopyResource"), 0u);

  // A quarter turn of 1920 x 1080 needs a 1080 x 1920 destination, although format and flags are
  // fine here.
  auto big = Frame(PixelFormat::BGRA, 1920, 1080);
  EXPECT_FALSE(converter_.Convert(big, Frame(PixelFormat::BGRA, 1920, 1080, kShaderBind), 90));
  EXPECT_TRUE(Logged("Destination size mismatch. Expected: 1080x1920, Actual: 1920x1080"));
}

// Each case breaks one API call with 0x80070057, printed as -2147024809. A failed shader resource
// view gives two lines, one from the helper and one from its caller. The frames and the converter
// are reused, so a failed conversion must also leave them fit for the next attempt.
TEST_F(PixelConverterTest, FailedViewsAndMapsAreReported) {
  auto source = Frame(PixelFormat::BGRA, 8, 4);
  auto nv12 = Frame(PixelFormat::NV12, 8, 4, kShaderBind);
  struct Case {
    const char* api;
    std::vector<std::string> lines;
  } cases[] = {
      {"ID3D11Device3::CreateUnorderedAccessView1",
       {"Failed to create Y-plane UAV for NV12. HR=-2147024809"}},
      {"ID3D11Device3::CreateShaderResourceView1",
       {"Failed to create SRV. HR=-2147024809",
        "Failed to create source SRV in ConvertARGB8ToNV12 method."}},
      {"ID3D11DeviceContext::Map", {"Failed to map constant buffer. HR=-2147024809"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    win32::sim::FailNext(c.api, 0x80070057);
    EXPECT_FALSE(converter_.Convert(source, nv12, 0));
    for (const auto& line : c.lines) EXPECT_TRUE(Logged(line)) << line;
  }
}

TEST_F(PixelConverterTest, NewStoragesComeFromThePool) {
  auto source = Frame(PixelFormat::BGRA, 8, 4);
  FillBgra(Storage(source), [](int, int) { return 0xffffffffu; });
  auto first =
      converter_.ConvertToNewStorage(source, PixelFormat::AYUV, converter_.OutputFactory());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetSize(), (Size{8, 4}));
  EXPECT_EQ(first->GetPixelFormat(), PixelFormat::AYUV);
  first.reset();
  // Counting starts after the AYUV frame. The second conversion creates a texture, and so does the
  // third, because the second is still in use. Once both are released the fourth takes one back,
  // hence two creations for three NV12 conversions.
  const size_t made = CallCount("ID3D11Device::CreateTexture2D");
  auto second =
      converter_.ConvertToNewStorage(source, PixelFormat::NV12, converter_.OutputFactory());
  ASSERT_TRUE(second);
  auto third =
      converter_.ConvertToNewStorage(source, PixelFormat::NV12, converter_.OutputFactory());
  second.reset();
  third.reset();
  EXPECT_TRUE(
      converter_.ConvertToNewStorage(source, PixelFormat::NV12, converter_.OutputFactory()));
  EXPECT_EQ(CallCount("ID3D11Device::CreateTexture2D") - made, 2u);

  auto heap = BitmapBuffer(CPUMemoryBitmapStorageFactory().Create(PixelFormat::BGRA, {8, 4}, {}));
  EXPECT_FALSE(converter_.ConvertToNewStorage(heap, PixelFormat::NV12, converter_.OutputFactory()));
  EXPECT_TRUE(Logged("Source storage is not DXBitmapStorage. Cannot convert."));
  auto twoPlanes = BitmapBuffer(Make(PixelFormat::NV12, 8, 4, kShaderBind, 0, true));
  EXPECT_FALSE(
      converter_.ConvertToNewStorage(twoPlanes, PixelFormat::NV12, converter_.OutputFactory()));
  EXPECT_TRUE(Logged("Source must have exactly one texture for conversion."));
  // Here the source is fine, but no storage of the requested format can be made for the
  // destination.
  EXPECT_FALSE(
      converter_.ConvertToNewStorage(source, PixelFormat::I420_12bit, converter_.OutputFactory()));
  EXPECT_TRUE(Logged("Failed to create destination storage."));
}

TEST_F(PixelConverterTest, WaitsEndAndAreBounded) {
  // The hook does nothing: the two waits that time out below poll 500000 times each, and a poll
  // that finds the GPU busy sleeps.
  win32::sim::SetSleepHook([](win32::DWORD) {});
  dx::sim::SetQueryPending(3);
  win32::sim::ClearCalls();
  converter_.WaitForCompletion();
  rotator_.WaitForCompletion();
  // Each converter polls four times, three answers of "not yet" and one of "done", so two
  // converters make 8.
  EXPECT_EQ(CallCount("ID3D11DeviceContext::GetData"), 8u);

  // A device that never finishes cannot hold its caller.
  dx::sim::SetQueryPending(-1);
  converter_.WaitForCompletion();
  rotator_.WaitForCompletion();
  EXPECT_TRUE(Logged("GPU flush timed out after 500000 iterations"));
  EXPECT_TRUE(Logged("GPU flush timed out after 500000 iterations", "dxtest.pc_rt"));

  // Ends the never-finishing state first, so that the next wait meets the injected error and not
  // another time-out.
  dx::sim::SetQueryPending(0);
  win32::sim::FailNext("ID3D11DeviceContext::GetData", 0x887A0005);
  converter_.WaitForCompletion();
  EXPECT_TRUE(Logged("Failed to query GPU completion status. HR=-2005270523"));

  // Never initialised: nothing to wait for.
  win32::sim::ClearCalls();
  D3D11PixelConverter idle(owner_);
  D3D11RenderTargetConverter idleRotator(owner_);
  idle.WaitForCompletion();
  idleRotator.WaitForCompletion();
  EXPECT_EQ(CallCount("ID3D11DeviceContext::GetData"), 0u);
}

// The same object is initialised again after each failure. Reaching the query fault shows that the
// compute shader which failed before was created on the second attempt, and the rotator's final
// Init shows that a failed one does not spoil it.
TEST_F(PixelConverterTest, InitFailuresAreReported) {
  D3D11PixelConverter converter(owner_);
  EXPECT_FALSE(converter.Init(nullptr));
  EXPECT_TRUE(Logged("Init failed: Invalid arguments provided."));
  win32::sim::FailNext("ID3D11Device::CreateComputeShader", 0x80070057);
  EXPECT_FALSE(converter.Init(device()));
  EXPECT_TRUE(
      Logged("Failed to create NV12 Compute Shader from pre-compiled blob. HR=-2147024809"));
  win32::sim::FailNext("ID3D11Device::CreateQuery", 0x80070057);
  EXPECT_FALSE(converter.Init(device()));
  EXPECT_TRUE(Logged("Failed to create event query. HR=-2147024809"));

  D3D11RenderTargetConverter rotator(owner_);
  EXPECT_FALSE(rotator.Init(nullptr));
  EXPECT_TRUE(Logged("Init failed: Invalid device.", "dxtest.pc_rt"));
  win32::sim::FailNext("ID3D11Device::CreatePixelShader", 0x80070057);
  EXPECT_FALSE(rotator.Init(device()));
  EXPECT_TRUE(Logged("Failed to create pixel shader. HR=-2147024809", "dxtest.pc_rt"));
  EXPECT_TRUE(rotator.Init(device()));
  EXPECT_FALSE(rotator.Rotate(nullptr, nullptr, 90));
  EXPECT_TRUE(Logged("Rotate failed: null texture.", "dxtest.pc_rt"));
  auto source = Frame(PixelFormat::BGRA, 4, 4);
  // No fault is injected for this case: the texture itself lacks the render target flag. The angle
  // has to be nonzero, since a rotation of 0 would take the copy path and succeed.
  auto noTarget = Frame(PixelFormat::BGRA, 4, 4, kShaderBind);
  EXPECT_FALSE(rotator.Rotate(Storage(source).GetTextures()[0].Get(),
                              Storage(noTarget).GetTextures()[0].Get(), 90));
  EXPECT_TRUE(Logged("Failed to create dest RTV. HR=-2147024809", "dxtest.pc_rt"));
}

}  // namespace
}  // namespace zarn
