/*
 * Exercises the simulated Direct3D and DXGI layer through the calls a real client makes, from
 * device creation to a compute dispatch that is read back. Every test starts from a fixture
 * holding a simulation root, one device and its context. Behaviour is scripted through free
 * functions rather than on the device, so a script has to be in place before the call it should
 * affect. Results are then judged by return codes, by mapped memory or by the simulator's own
 * counters.
 */
#include <gtest/gtest.h>

#include "dx/D3D11.h"
#include "dx/DxSim.h"
#include "dx/Dxgi.h"
#include "dx/ShaderModels.h"
#include "win32/DisplaySim.h"
#include "win32/LoaderSim.h"
#include "win32/SimCore.h"

namespace dx {
namespace {

class DxSimTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return from the enclosing function, which a constructor
  // does not allow. A failed creation is therefore reported but does not stop the test body.
  DxSimTest() {
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, device_.GetAddressOf(), nullptr,
                                context_.GetAddressOf()),
              win32::S_OK);
  }
  // Makes a texture with one mip level, one array slice and one sample. On failure the returned
  // pointer is null and the reason is in last_, which the next call overwrites.
  ComPtr<ID3D11Texture2D> Texture(DXGI_FORMAT format, UINT w, UINT h, D3D11_USAGE usage, UINT bind,
                                  UINT cpu, UINT misc = 0) {
    const D3D11_TEXTURE2D_DESC desc{w, h, 1, 1, format, {1, 0}, usage, bind, cpu, misc};
    ComPtr<ID3D11Texture2D> texture;
    last_ = device_->CreateTexture2D(&desc, nullptr, texture.GetAddressOf());
    return texture;
  }

  // Declared first so that it is constructed before the device and destroyed after it: members are
  // destroyed in reverse order, so the COM pointers let go while the root still exists.
  win32::sim::ScopedSimRoot root_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  HRESULT last_ = 0;
};

// The monitors the first adapter enumerates as its outputs, in order.
std::vector<HMONITOR> FirstAdapterOutputs() {
  // A new factory on each call makes the result reflect the adapters and outputs as they are now.
  ComPtr<IDXGIFactory1> factory;
  EXPECT_EQ(
      CreateDXGIFactory1(IDXGIFactory1::kIid, reinterpret_cast<void**>(factory.GetAddressOf())),
      win32::S_OK);
  ComPtr<IDXGIAdapter1> adapter;
  // An empty list can thus mean no adapter as well as an adapter without outputs.
  if (!factory || factory->EnumAdapters1(0, adapter.GetAddressOf()) != win32::S_OK) return {};
  std::vector<HMONITOR> out;
  // The first index that does not succeed ends the list: with two outputs, 0 and 1 are collected
  // and 2 stops the loop.
  for (UINT i = 0;; ++i) {
    ComPtr<IDXGIOutput> output;
    if (adapter->EnumOutputs(i, output.GetAddressOf()) != win32::S_OK) break;
    DXGI_OUTPUT_DESC desc{};
    EXPECT_EQ(output->GetDesc(&desc), win32::S_OK);
    out.push_back(desc.Monitor);
  }
  return out;
}

// The expected side of the comparisons, which are sensitive to order as well as content.
std::vector<HMONITOR> DisplayMonitors() {
  std::vector<HMONITOR> out;
  for (const auto& m : win32::sim::DisplaySystem()) out.push_back(m.handle);
  return out;
}

// Unscripted, the one adapter drives the monitors of the display system as they are at each
// enumeration (so desktop duplication finds an output for every monitor); a scripted list is
// kept as given, the default adapter's too.
TEST_F(DxSimTest, TheDefaultAdapterDrivesTheDisplaySystemsMonitors) {
  win32::sim::SetMonitors({{0, 0, 64, 48, true, 60, {}}});
  EXPECT_EQ(FirstAdapterOutputs(), DisplayMonitors());
  win32::sim::SetMonitors({{0, 0, 64, 48, true, 60, {}}, {64, 0, 32, 48, false, 60, {}}});
  const auto two = DisplayMonitors();
  // Must stop the test on a mismatch, since two[1] is read below.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(FirstAdapterOutputs(), two);
  // The low part comes first, so this is the default adapter's 0:0x2b.
  ASSERT_TRUE(sim::SetOutputs(LUID{0x2b, 0}, {two[1]}));
  EXPECT_EQ(FirstAdapterOutputs(), std::vector<HMONITOR>{two[1]});
  // An empty list is a script too: it means no outputs, not a return to following the display
  // system.
  ASSERT_TRUE(sim::SetOutputs(LUID{0x2b, 0}, {}));
  EXPECT_TRUE(FirstAdapterOutputs().empty());
  sim::SetAdapters({{LUID{0x2c, 0}, 0x1002, u"Scripted GPU", {}}});
  EXPECT_TRUE(FirstAdapterOutputs().empty());
}

TEST_F(DxSimTest, MapsHaveWidePitchesAndChromaAfterTheLumaRows) {
  auto staging = Texture(DXGI_FORMAT_NV12, 6, 4, D3D11_USAGE_STAGING, 0,
                         D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE);
  ASSERT_TRUE(staging);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_EQ(context_->Map(staging.Get(), 0, D3D11_MAP_READ_WRITE, 0, &mapped), win32::S_OK);
  // A pitch wider than the 6 bytes of a row exposes callers that assume tightly packed rows.
  EXPECT_GT(mapped.RowPitch, 6u);
  // NV12 stores chroma at half height, so 4 luma rows are followed by 2 chroma rows of the same
  // pitch.
  EXPECT_EQ(mapped.DepthPitch, mapped.RowPitch * (4 + 2));
  // Mapped twice, or mapped for reading without read access: refused.
  EXPECT_EQ(context_->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped), win32::E_INVALIDARG);
  context_->Unmap(staging.Get(), 0);
  auto gpu =
      Texture(DXGI_FORMAT_B8G8R8A8_UNORM, 4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0);
  EXPECT_EQ(context_->Map(gpu.Get(), 0, D3D11_MAP_READ, 0, &mapped), win32::E_INVALIDARG);
}

TEST_F(DxSimTest, TextureRulesAndScriptedRefusals) {
  // NV12 halves chroma in both directions, so an odd width is refused.
  EXPECT_FALSE(Texture(DXGI_FORMAT_NV12, 5, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0));
  // A staging texture cannot be bound to the pipeline.
  EXPECT_FALSE(Texture(DXGI_FORMAT_B8G8R8A8_UNORM, 4, 4, D3D11_USAGE_STAGING,
                       D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_READ));
  // One past the Direct3D 11 limit of 16384 texels per side.
  EXPECT_FALSE(Texture(DXGI_FORMAT_B8G8R8A8_UNORM, 16385, 4, D3D11_USAGE_DEFAULT, 0, 0));
  sim::RefuseTextures(D3D11_BIND_UNORDERED_ACCESS, D3D11_RESOURCE_MISC_SHARED);
  EXPECT_FALSE(Texture(DXGI_FORMAT_B8G8R8A8_UNORM, 4, 4, D3D11_USAGE_DEFAULT,
                       D3D11_BIND_UNORDERED_ACCESS, 0, D3D11_RESOURCE_MISC_SHARED));
  EXPECT_EQ(last_, win32::E_INVALIDARG);
  // Same bind flag but not shared: a refusal applies only when both flag sets match.
  EXPECT_TRUE(Texture(DXGI_FORMAT_B8G8R8A8_UNORM, 4, 4, D3D11_USAGE_DEFAULT,
                      D3D11_BIND_UNORDERED_ACCESS, 0));
  // The description below is acceptable in itself, so the failure can come only from this injected
  // fault.
  win32::sim::FailNext("ID3D11Device::CreateTexture2D", 0x8007000E);
  EXPECT_FALSE(Texture(DXGI_FORMAT_B8G8R8A8_UNORM, 4, 4, D3D11_USAGE_DEFAULT, 0, 0));
  EXPECT_EQ(last_, static_cast<HRESULT>(0x8007000E));
}

TEST_F(DxSimTest, QueriesAnswerNotYetAsScripted) {
  const D3D11_QUERY_DESC desc{D3D11_QUERY_EVENT, 0};
  ComPtr<ID3D11Query> query;
  ASSERT_EQ(device_->CreateQuery(&desc, query.GetAddressOf()), win32::S_OK);
  // Set before End, from which the polls are counted: two answers of S_FALSE, then S_OK.
  sim::SetQueryPending(2);
  context_->End(query.Get());
  BOOL done = FALSE;
  EXPECT_EQ(context_->GetData(query.Get(), &done, sizeof done, 0), win32::S_FALSE);
  EXPECT_EQ(context_->GetData(query.Get(), &done, sizeof done, 0), win32::S_FALSE);
  EXPECT_EQ(context_->GetData(query.Get(), &done, sizeof done, 0), win32::S_OK);
  EXPECT_TRUE(done);
}

TEST_F(DxSimTest, ShadersNeedARegisteredModel) {
  // Well-formed placeholder bytecode whose name has no model behind it; it is refused at creation,
  // before any dispatch.
  const std::string unknown = PlaceholderBytecode("nothing_registered");
  ComPtr<ID3D11ComputeShader> shader;
  EXPECT_EQ(
      device_->CreateComputeShader(unknown.data(), unknown.size(), nullptr, shader.GetAddressOf()),
      win32::E_INVALIDARG);
  EXPECT_EQ(device_->CreateComputeShader("DXBC", 4, nullptr, shader.GetAddressOf()),
            win32::E_INVALIDARG);

  // A model sees its constants and writes through the bound view.
  RegisterComputeModel("sim_test_fill", 4, 4, 1, [](ShaderResources& r, UINT x, UINT y, UINT) {
    UINT size = 0;
    const uint8_t* constants = r.Constants(0, &size);
    // The byte 77 becomes 77/255 here, and the R8_UNORM target scales it back to 77.
    r.Store(0, x, y, {constants[0] / 255.0f, 0, 0, 0});
  });
  const std::string fill = PlaceholderBytecode("sim_test_fill");
  ASSERT_EQ(device_->CreateComputeShader(fill.data(), fill.size(), nullptr, shader.GetAddressOf()),
            win32::S_OK);
  auto target =
      Texture(DXGI_FORMAT_R8_UNORM, 6, 3, D3D11_USAGE_DEFAULT, D3D11_BIND_UNORDERED_ACCESS, 0);
  ComPtr<ID3D11UnorderedAccessView> view;
  ASSERT_EQ(device_->CreateUnorderedAccessView(target.Get(), nullptr, view.GetAddressOf()),
            win32::S_OK);
  // Constant buffer sizes are multiples of 16 bytes, so the single byte used travels in a 16-byte
  // buffer.
  const D3D11_BUFFER_DESC bufferDesc{16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
  const uint8_t bytes[16] = {77};
  const D3D11_SUBRESOURCE_DATA initial{bytes, 0, 0};
  ComPtr<ID3D11Buffer> constants;
  ASSERT_EQ(device_->CreateBuffer(&bufferDesc, &initial, constants.GetAddressOf()), win32::S_OK);
  context_->CSSetShader(shader.Get(), nullptr, 0);
  ID3D11Buffer* buffers[] = {constants.Get()};
  context_->CSSetConstantBuffers(0, 1, buffers);
  ID3D11UnorderedAccessView* views[] = {view.Get()};
  context_->CSSetUnorderedAccessViews(0, 1, views, nullptr);
  context_->Dispatch(2, 1, 1);  // 8 x 4 threads over 6 x 3 pixels: the rest are dropped

  // The target has default usage and no CPU access, so its pixels are read through a staging copy
  // of the same size and format.
  auto readback =
      Texture(DXGI_FORMAT_R8_UNORM, 6, 3, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
  context_->CopyResource(readback.Get(), target.Get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_EQ(context_->Map(readback.Get(), 0, D3D11_MAP_READ, 0, &mapped), win32::S_OK);
  const auto* p = static_cast<const uint8_t*>(mapped.pData);
  EXPECT_EQ(p[0], 77);
  // The last pixel, x 5 and y 2, is written by the second thread group, which covers x 4 to 7.
  EXPECT_EQ(p[2 * mapped.RowPitch + 5], 77);
  EXPECT_EQ(p[6], 0);  // past the row: untouched
  context_->Unmap(readback.Get(), 0);
}

TEST_F(DxSimTest, ModulesResolveUnlessHiddenAndObjectsAreFreed) {
  auto module = win32::LoadLibraryExW(u"D3D11.dll", nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_TRUE(module);
  EXPECT_TRUE(win32::GetProcAddress(module, "D3D11CreateDevice"));
  win32::FreeLibrary(module);
  win32::sim::HideModule("DXGI.dll");
  EXPECT_FALSE(win32::LoadLibraryW(u"DXGI.dll"));

  // The fixture's own references have to go first, or the live count could not reach zero.
  device_.Reset();
  context_.Reset();
  EXPECT_EQ(sim::LiveObjects(), 0);
  // Counts creations, so releasing the fixture's device does not lower it.
  EXPECT_EQ(sim::DevicesCreated(), 1);
}

}  // namespace
}  // namespace dx
