/*
 * Exercises the simulated AMF runtime the way an encoder would: load the library, fetch its entry
 * point, make a context on a Direct3D 11 device, initialise a component, then submit surfaces and
 * query buffers. The fixture installs the runtime and two adapters, and its Open helper must run
 * before Surface, which needs the device and context set there. Some tests steer the simulation
 * with scripted outputs and injected failures, then read back its records of calls and encodes.
 * The stream test runs one body over three codecs and hands the packets to a decoder.
 */
#include <gtest/gtest.h>

#include "dx/D3D11.h"
#include "dx/DxSim.h"
#include "dx/internal/Textures.h"
#include "gpu/Amf.h"
#include "gpu/GpuSim.h"
#include "testing/StreamCheck.h"
#include "win32/Loader.h"
#include "win32/LoaderSim.h"
#include "win32/SimCore.h"

namespace gpu {
namespace {

using namespace amf;

// Device compares only LowPart, so the two low parts must differ.
constexpr dx::LUID kAmd{0x3c, 0}, kNvidia{0x2b, 0};
constexpr int kSize = 64;

class AmfTest : public ::testing::Test {
 protected:
  AmfTest() {
    // The AMD adapter is second, so Device has to walk past index 0 to find it.
    dx::sim::SetAdapters({{kNvidia, 0x10de, u"Sim GPU", {}}, {kAmd, 0x1002, u"Sim AMD GPU", {}}});
    sim::InstallAmf();
  }
  // The fixture's references go before the count, which can reach zero only once nothing is held.
  // Locals of the test body are gone by now, so a leaked surface, buffer or component fails here.
  ~AmfTest() override {
    component_.Release();
    context_.Release();
    EXPECT_EQ(sim::AmfLiveObjects(), 0);
  }

  // The factory as an encoder gets it, or null.
  static AMFFactory* Load(uint64_t version = AMF_FULL_VERSION) {
    win32::HMODULE module = win32::LoadLibraryW(u"amfrt64.dll");
    if (!module) return nullptr;
    auto init = reinterpret_cast<AMFInit_Fn>(win32::GetProcAddress(module, "AMFInit"));
    AMFFactory* factory = nullptr;
    // A missing entry point and a refused version both end as null; init is tested before it is
    // called.
    return init && init(version, &factory) == AMF_OK ? factory : nullptr;
  }
  // The device of the adapter with `luid`.
  static dx::ComPtr<dx::ID3D11Device> Device(const dx::LUID& luid) {
    dx::ComPtr<dx::IDXGIFactory1> factory;
    dx::CreateDXGIFactory1(dx::IDXGIFactory1::kIid,
                           reinterpret_cast<void**>(factory.GetAddressOf()));
    // The loop has no bound of its own: it ends when EnumAdapters1 stops returning S_OK, and an
    // unknown LUID then yields an empty pointer.
    for (dx::UINT i = 0;; ++i) {
      dx::ComPtr<dx::IDXGIAdapter1> adapter;
      if (factory->EnumAdapters1(i, adapter.GetAddressOf()) != win32::S_OK) return {};
      dx::DXGI_ADAPTER_DESC1 desc{};
      adapter->GetDesc1(&desc);
      if (desc.AdapterLuid.LowPart != luid.LowPart) continue;
      dx::ComPtr<dx::ID3D11Device> device;
      // Direct3D accepts an explicit adapter only together with the UNKNOWN driver type.
      dx::D3D11CreateDevice(adapter.Get(), dx::D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                            dx::D3D11_SDK_VERSION, device.GetAddressOf(), nullptr, nullptr);
      return device;
    }
  }
  // A context on the AMD device and an initialised H.264 component.
  void Open(const wchar_t* component = L"AMFVideoEncoderVCE_AVC") {
    factory_ = Load();
    ASSERT_NE(factory_, nullptr);
    device_ = Device(kAmd);
    // The overloaded & drops what the pointer held and exposes its raw slot, so the reference
    // handed out is taken over without another Acquire.
    ASSERT_EQ(factory_->CreateContext(&context_), AMF_OK);
    ASSERT_EQ(context_->InitDX11(device_.Get(), AMF_DX11_0), AMF_OK);
    ASSERT_EQ(factory_->CreateComponent(context_.GetPtr(), component, &component_), AMF_OK);
    // These two are the first SetProperty calls of a test that uses Open, and
    // PropertiesAreRecordedAndReadBack looks for them at positions 0 and 1.
    component_->SetProperty(L"TargetBitrate", AMFVariantInt64(2'000'000));
    component_->SetProperty(L"FrameRate", AMFVariantRate(30, 1));
    ASSERT_EQ(component_->Init(AMF_SURFACE_BGRA, kSize, kSize), AMF_OK);
  }
  // Wraps a new texture filled with test pattern n. It checks with EXPECT because ASSERT works
  // only in functions returning void.
  AMFInterfacePtr_T<AMFSurface> Surface(int n = 0) {
    dx::ComPtr<dx::ID3D11Texture2D> texture;
    const auto pixels = testing::TestPattern(kSize, kSize, n);
    // Rows are packed without padding: 64 pixels of 4 bytes give a pitch of 256.
    dx::detail::MakeFilledTexture(device_.Get(), dx::DXGI_FORMAT_B8G8R8A8_UNORM, kSize, kSize,
                                  pixels.data(), kSize * 4, texture.GetAddressOf());
    AMFInterfacePtr_T<AMFSurface> surface;
    EXPECT_EQ(context_->CreateSurfaceFromDX11Native(texture.Get(), &surface, nullptr), AMF_OK);
    return surface;
  }

  // Declared first so that it is destroyed last, after the pointers below have let go of their
  // objects.
  win32::sim::ScopedSimRoot root_;
  AMFFactory* factory_ = nullptr;
  dx::ComPtr<dx::ID3D11Device> device_;
  AMFInterfacePtr_T<AMFContext> context_;
  AMFInterfacePtr_T<AMFComponent> component_;
};

TEST_F(AmfTest, LoadsOnlyWhenInstalledAndRefusesANewerInterface) {
  EXPECT_NE(Load(), nullptr);
  EXPECT_NE(Load(AMF_MAKE_FULL_VERSION(1, 4, 0, 0)), nullptr);
  EXPECT_EQ(Load(AMF_MAKE_FULL_VERSION(1, 5, 0, 1)), nullptr);
  EXPECT_EQ(Load(AMF_MAKE_FULL_VERSION(2, 0, 0, 0)), nullptr);
  win32::sim::FailNext("AMFInit", AMF_FAIL);
  EXPECT_EQ(Load(), nullptr);
  // Nothing installs the runtime again after this reset, so Load must come back empty.
  win32::sim::Reset();
  EXPECT_EQ(Load(), nullptr);
}

TEST_F(AmfTest, ContextsTakeOnlyAmdDevicesAtDirectX11AndComponentsAsScripted) {
  factory_ = Load();
  ASSERT_EQ(factory_->CreateContext(&context_), AMF_OK);
  AMFInterfacePtr_T<AMFComponent> component;
  EXPECT_EQ(factory_->CreateComponent(context_.GetPtr(), L"AMFVideoEncoderVCE_AVC", &component),
            AMF_NOT_INITIALIZED);
  // A refused InitDX11 does not spoil the context: the third call succeeds on the same one.
  EXPECT_EQ(context_->InitDX11(Device(kNvidia).Get(), AMF_DX11_0), AMF_NO_DEVICE);
  EXPECT_EQ(context_->InitDX11(Device(kAmd).Get(), AMF_DX9), AMF_NOT_SUPPORTED);
  EXPECT_EQ(context_->InitDX11(Device(kAmd).Get(), AMF_DX11_0), AMF_OK);
  for (const wchar_t* name :
       {L"AMFVideoEncoderVCE_AVC", L"AMFVideoEncoderHW_HEVC", L"AMFVideoEncoderHW_AV1"}) {
    // Taking &component releases the component made in the previous pass.
    EXPECT_EQ(factory_->CreateComponent(context_.GetPtr(), name, &component), AMF_OK);
  }
  EXPECT_EQ(
      factory_->CreateComponent(context_.GetPtr(), L"AMFVideoDecoderUVD_H264_AVC", &component),
      AMF_NOT_SUPPORTED);
  // Installing again with a list narrows what can be created, even through the factory and context
  // obtained earlier.
  sim::InstallAmf({.components = {L"AMFVideoEncoderVCE_AVC"}});
  EXPECT_EQ(factory_->CreateComponent(context_.GetPtr(), L"AMFVideoEncoderHW_HEVC", &component),
            AMF_NOT_SUPPORTED);
  EXPECT_EQ(factory_->CreateComponent(context_.GetPtr(), L"AMFVideoEncoderVCE_AVC", &component),
            AMF_OK);
}

TEST_F(AmfTest, PropertiesAreRecordedAndReadBack) {
  Open();
  AMFVariantStruct value;
  EXPECT_EQ(component_->GetProperty(L"MinQP", &value), AMF_NOT_FOUND);
  EXPECT_EQ(component_->SetProperty(L"MinQP", AMFVariantInt64(26)), AMF_OK);
  ASSERT_EQ(component_->GetProperty(L"MinQP", &value), AMF_OK);
  EXPECT_EQ(value.type, AMF_VARIANT_INT64);
  EXPECT_EQ(value.int64Value, 26);
  win32::sim::FailNext("SetProperty", AMF_INVALID_ARG);
  EXPECT_EQ(component_->SetProperty(L"EnforceHRD", AMFVariantBool(true)), AMF_INVALID_ARG);
  const auto calls = win32::sim::Calls("SetProperty");
  // Two calls come from Open and two from this test. The injected failure is recorded as well,
  // which is why EnforceHRD is the last entry.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].subject, "TargetBitrate");
  EXPECT_EQ(calls[0].args, "component int64:2000000");
  EXPECT_EQ(calls[1].args, "component rate:30/1");
  EXPECT_EQ(calls.back().subject, "EnforceHRD");
}

TEST(AmfVariantTest, ConvertsToAnInteger) {
  struct Case {
    AMFVariantStruct value;
    AMF_RESULT result;
    int64_t converted;
  };
  // Only the pointer is stored in the variant; string literals outlive the cases that refer to
  // them.
  const auto text = [](const char* t) {
    AMFVariantStruct v;
    v.type = AMF_VARIANT_STRING;
    v.stringValue = t;
    return v;
  };
  AMFVariantStruct real;
  real.type = AMF_VARIANT_DOUBLE;
  real.doubleValue = 26.9;
  // 26.9 is truncated, not rounded, to 26. "0x2A" is 2 * 16 + 10 = 42, while "0x" has no digits
  // left after its prefix and "4 2" stops the parse at the space.
  for (const Case& c : std::vector<Case>{{AMFVariantStruct{}, AMF_OK, 0},
                                         {AMFVariantBool(true), AMF_OK, 1},
                                         {AMFVariantInt64(-7), AMF_OK, -7},
                                         {real, AMF_OK, 26},
                                         {text("42"), AMF_OK, 42},
                                         {text("0x2A"), AMF_OK, 42},
                                         {text("0x"), AMF_INVALID_ARG, 0},
                                         {text("4 2"), AMF_INVALID_ARG, 0},
                                         {text(""), AMF_INVALID_ARG, 0},
                                         {AMFVariantRate(30, 1), AMF_INVALID_ARG, 0}}) {
    int64_t out = 0;
    EXPECT_EQ(AMFVariantToInt64(c.value, &out), c.result);
    // The converted value of a refused case is a filler and is not compared.
    if (c.result == AMF_OK) {
      EXPECT_EQ(out, c.converted);
    }
  }
}

TEST_F(AmfTest, OutputFollowsTheScriptThenTheSubmittedPicture) {
  Open();
  AMFInterfacePtr_T<AMFData> data;
  EXPECT_EQ(component_->QueryOutput(&data), AMF_REPEAT);  // nothing submitted
  auto surface = Surface();
  surface->SetProperty(L"ForcePictureType", AMFVariantInt64(2));
  surface->SetProperty(L"StatisticsFeedback", AMFVariantBool(true));
  surface->SetPts(500);
  ASSERT_EQ(component_->SubmitInput(surface.GetPtr()), AMF_OK);
  // One picture is waiting for its output, so a second is turned away; the single encode counted
  // below shows that it left no trace.
  EXPECT_EQ(component_->SubmitInput(surface.GetPtr()), AMF_INPUT_FULL);
  // The script is used up before the picture is delivered: two repeats, one AMF_OK without data,
  // one error, and the fifth query returns the buffer.
  sim::ScriptAmfOutput({{sim::AmfOutput::Repeat, 0, 2},
                        {sim::AmfOutput::Nothing},
                        {sim::AmfOutput::Error, AMF_EOF}});
  EXPECT_EQ(component_->QueryOutput(&data), AMF_REPEAT);
  EXPECT_EQ(component_->QueryOutput(&data), AMF_REPEAT);
  EXPECT_EQ(component_->QueryOutput(&data), AMF_OK);
  EXPECT_FALSE(data);
  EXPECT_EQ(component_->QueryOutput(&data), AMF_EOF);
  ASSERT_EQ(component_->QueryOutput(&data), AMF_OK);
  ASSERT_TRUE(data);
  AMFInterfacePtr_T<AMFBuffer> buffer;
  ASSERT_EQ(data->QueryInterface(IID_AMFBuffer, reinterpret_cast<void**>(&buffer)), AMF_OK);
  EXPECT_GT(buffer->GetSize(), 0u);
  // The surface's timestamp travels through the encoder to the buffer.
  EXPECT_EQ(buffer->GetPts(), 500);
  AMFVariantStruct type, qp;
  ASSERT_EQ(buffer->GetProperty(L"OutputDataType", &type), AMF_OK);
  EXPECT_EQ(type.int64Value, 0);  // IDR
  EXPECT_EQ(buffer->GetProperty(L"StatisticsFeedbackAvgQP", &qp), AMF_OK);
  const auto encodes = sim::Encodes();
  ASSERT_EQ(encodes.size(), 1u);
  EXPECT_EQ(encodes[0].runtime, "amf");
  EXPECT_TRUE(encodes[0].keyFrame);
  // The reported quantizer must be the one in the simulation's own encode record.
  EXPECT_EQ(qp.int64Value, encodes[0].qp);
}

TEST_F(AmfTest, SurfacesComeOnlyFromTheContextsOwnBgraTextures) {
  Open();
  // The foreign texture has the right format and size, so its device is the only thing left to
  // refuse it for.
  auto other = Device(kNvidia);
  dx::ComPtr<dx::ID3D11Texture2D> foreign, nv12;
  const auto pixels = testing::TestPattern(kSize, kSize, 0);
  dx::detail::MakeFilledTexture(other.Get(), dx::DXGI_FORMAT_B8G8R8A8_UNORM, kSize, kSize,
                                pixels.data(), kSize * 4, foreign.GetAddressOf());
  AMFInterfacePtr_T<AMFSurface> surface;
  EXPECT_EQ(context_->CreateSurfaceFromDX11Native(foreign.Get(), &surface, nullptr),
            AMF_INVALID_ARG);
  EXPECT_EQ(context_->CreateSurfaceFromDX11Native(nullptr, &surface, nullptr), AMF_INVALID_POINTER);
  EXPECT_EQ(component_->Init(AMF_SURFACE_BGRA, kSize, kSize), AMF_ALREADY_INITIALIZED);
}

// Pairs a component id with the codec name that the decoder check and the test's name use.
struct StreamCase {
  const wchar_t* component;
  const char* codec;
};

class AmfStreamTest : public AmfTest, public ::testing::WithParamInterface<StreamCase> {};

// Twenty pictures, a key picture asked for at the tenth, decode in a standard decoder.
TEST_P(AmfStreamTest, EncodesDecodableStreams) {
  Open(GetParam().component);
  std::vector<std::vector<uint8_t>> packets, pictures;
  for (int n = 0; n < 20; ++n) {
    pictures.push_back(testing::TestPattern(kSize, kSize, n));
    auto surface = Surface(n);
    // The body does not know which codec it runs, so it sets the property of all three; the AV1
    // one takes 1 where the others take 2.
    if (n == 10) {
      surface->SetProperty(L"ForcePictureType", AMFVariantInt64(2));
      surface->SetProperty(L"HevcForcePictureType", AMFVariantInt64(2));
      surface->SetProperty(L"Av1ForceFrameType", AMFVariantInt64(1));
    }
    ASSERT_EQ(component_->SubmitInput(surface.GetPtr()), AMF_OK);
    AMFInterfacePtr_T<AMFData> data;
    // Each submit must yield its packet at once, which also frees the component for the next
    // picture.
    ASSERT_EQ(component_->QueryOutput(&data), AMF_OK);
    AMFInterfacePtr_T<AMFBuffer> buffer;
    ASSERT_EQ(data->QueryInterface(IID_AMFBuffer, reinterpret_cast<void**>(&buffer)), AMF_OK);
    const auto* bytes = static_cast<const uint8_t*>(buffer->GetNative());
    // The bytes are copied because buffer drops its reference at the end of the pass.
    packets.emplace_back(bytes, bytes + buffer->GetSize());
  }
  const auto encodes = sim::Encodes();
  ASSERT_EQ(encodes.size(), 20u);
  // No key picture was asked for at 0: a stream has to begin with one. Picture 5 shows that they
  // do not come unasked.
  EXPECT_TRUE(encodes[0].keyFrame);
  EXPECT_TRUE(encodes[10].keyFrame);
  EXPECT_FALSE(encodes[5].keyFrame);
  const auto check = testing::DecodeAndCompare(GetParam().codec, packets, pictures, kSize, kSize);
  EXPECT_EQ(check.error, "");
  EXPECT_EQ(check.decoded, 20);
  EXPECT_GE(check.minPsnr, 20.0);  // resembles the input (the host's tests hold it to 35 dB)
}

// The codec name becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, AmfStreamTest,
                         ::testing::Values(StreamCase{L"AMFVideoEncoderVCE_AVC", "h264"},
                                           StreamCase{L"AMFVideoEncoderHW_HEVC", "hevc"},
                                           StreamCase{L"AMFVideoEncoderHW_AV1", "av1"}),
                         [](const auto& info) { return std::string(info.param.codec); });

}  // namespace
}  // namespace gpu
