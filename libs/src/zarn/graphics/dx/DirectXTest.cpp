/*
 * Checks the DirectX set-up, the device cache, the adapter look-ups and the debug message relay
 * against simulated DXGI and D3D11 with two adapters, each driving one monitor. A test arranges
 * the simulator, calls the code, then judges it by the returned device, the simulator's counters
 * and the captured log lines. A fault set with FailNext is meant for the next call of the named
 * API, so it has to be set right before the step under test. The device manager's lines are looked
 * up under "dxfac", those of the free functions under "dxdev" and "dxdbg".
 */
#include "zarn/graphics/dx/DirectX.h"

#include <gtest/gtest.h>

#include "dx/DxSim.h"
#include "win32/LoaderSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

// The low part comes first in the initializer, while DescribeDevice prints the high part first and
// both in hex: kLuidB reads "1:51". Its nonzero high part shows that both halves are carried
// through.
constexpr dx::LUID kLuidA{0x2b, 0};
constexpr dx::LUID kLuidB{0x51, 1};
const auto kMonitor1 = reinterpret_cast<win32::HMONITOR>(uintptr_t{0x10001});
const auto kMonitor2 = reinterpret_cast<win32::HMONITOR>(uintptr_t{0x10002});

class DirectXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: kLuidA is enumerated first, which the vendor search test relies on.
    dx::sim::SetAdapters({{kLuidA, 0x1002, u"Sim Radeon", {kMonitor1}},
                          {kLuidB, 0x10de, u"Sim GeForce", {kMonitor2}}});
  }
  bool Logged(const std::string& text, const std::string& component = "dxfac") {
    return log_->Contains(text, component);
  }

  // Members are built in this order, so the log capture is in place before the owner component is
  // created, and they are destroyed in reverse.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
  LogComponentPtr owner_ = Logger::Instance()->CreateComponent("dxtest", {});
};

TEST_F(DirectXTest, InitDirectXResolvesEntryPointsAndAsksForRealtimeScheduling) {
  InitDirectX();
  EXPECT_TRUE(DirectXEntryPointsResolved());
  EXPECT_EQ(dx::sim::SchedulingPriorityClass(), 5);

  // A refused class is only logged: desktop duplication stays available.
  win32::sim::FailNext("D3DKMTSetProcessSchedulingPriorityClass", 0xC0000061);
  // InitDirectX runs several times here, although a process calls it once, and each run resolves
  // the entry points afresh. That is why hiding one module below turns the earlier true result
  // into false.
  InitDirectX();
  EXPECT_TRUE(DirectXEntryPointsResolved());
  EXPECT_TRUE(log_->Contains("Could not increate process scheduling pri", "dxdev"));

  win32::sim::HideModule("D3D11.dll");
  InitDirectX();
  EXPECT_FALSE(DirectXEntryPointsResolved());
}

// The cache belongs to one manager: the repeated request to the first returns the same device,
// while the second creates its own. Three requests therefore make two devices.
TEST_F(DirectXTest, OneDevicePerLuidAndManager) {
  DxgiAdapterManager first(owner_), second(owner_);
  auto a = first.GetAdapterDevice(kLuidB);
  auto b = first.GetAdapterDevice(kLuidB);
  auto c = second.GetAdapterDevice(kLuidB);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->device.Get(), b->device.Get());
  EXPECT_NE(a->device.Get(), c->device.Get());
  EXPECT_EQ(dx::sim::DevicesCreated(), 2);
  EXPECT_TRUE(Logged("Initialized adapter: Sim GeForce"));

  // Set up for use from several threads and ahead of other GPU clients.
  EXPECT_TRUE(dx::sim::MultithreadProtected(a->device.Get()));
  EXPECT_EQ(dx::sim::GpuThreadPriority(a->device.Get()), 7);
  EXPECT_EQ(dx::sim::MaximumFrameLatency(a->device.Get()), 1u);
  const auto calls = win32::sim::Calls("D3D11CreateDevice");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].args, "flags 0");  // no debug layer
}

// An AdapterDevice holds its own references, so the copy still creates textures once the manager's
// scope has ended. Releasing the texture and then the copy must bring the live object count to
// zero, which would expose a reference leaked by the manager.
TEST_F(DirectXTest, DevicesOutliveTheirManager) {
  std::optional<DxgiAdapterManager::AdapterDevice> kept;
  {
    DxgiAdapterManager manager(owner_);
    kept = manager.GetAdapterDevice(kLuidA);
  }
  ASSERT_TRUE(kept);
  dx::ComPtr<dx::ID3D11Texture2D> texture;
  const dx::D3D11_TEXTURE2D_DESC desc{8,
                                      8,
                                      1,
                                      1,
                                      dx::DXGI_FORMAT_B8G8R8A8_UNORM,
                                      {1, 0},
                                      dx::D3D11_USAGE_DEFAULT,
                                      dx::D3D11_BIND_SHADER_RESOURCE,
                                      0,
                                      0};
  EXPECT_EQ(kept->device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()), win32::S_OK);
  texture.Reset();
  kept.reset();
  EXPECT_EQ(dx::sim::LiveObjects(), 0);
}

TEST_F(DirectXTest, UnknownLuidLogsTheEndOfTheEnumeration) {
  DxgiAdapterManager manager(owner_);
  EXPECT_FALSE(manager.GetAdapterDevice(dx::LUID{0x99, 0}));
  // The look-up walks the adapters until the enumeration itself reports its end: -2005270526 is
  // 0x887A0002, DXGI_ERROR_NOT_FOUND, printed as a signed number.
  EXPECT_TRUE(Logged("EnumAdapters1 failed: -2005270526"));
  EXPECT_TRUE(Logged("CreateFromLUID failed"));
  EXPECT_EQ(dx::sim::DevicesCreated(), 0);
}

// Losing the factory or the device ends the request with nothing. Failing to raise the GPU
// priority or to limit the frame latency is logged, but the device is still handed out.
TEST_F(DirectXTest, FailedSetupStepsAreLogged) {
  struct Case {
    const char* api;
    uint32_t code;
    const char* line;
    bool device;
  } cases[] = {
      {"CreateDXGIFactory1", 0x80004005, "CreateDXGIFactory1 failed: -2147467259", false},
      {"D3D11CreateDevice", 0x887A002D, "D3D11CreateDevice failed: -2005270483", false},
      {"IDXGIDevice::SetGPUThreadPriority", 0x80070005, "Could not set gpu pri: -2147024891", true},
      {"IDXGIDevice1::SetMaximumFrameLatency", 0x80070057,
       "Could not set frame latency: -2147024809", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    // Each case needs a new manager. One that already held a device for kLuidA would answer from
    // its cache and never reach the failing call.
    DxgiAdapterManager manager(owner_);
    win32::sim::FailNext(c.api, c.code);
    EXPECT_EQ(manager.GetAdapterDevice(kLuidA).has_value(), c.device);
    EXPECT_TRUE(Logged(c.line));
  }
}

TEST_F(DirectXTest, RemovedAdapterIsDroppedAndGetsANewDeviceWhenBack) {
  DxgiAdapterManager manager(owner_);
  // This copy keeps the old device alive to the end of the test, so the new device cannot reuse
  // its address and the pointer comparison below is meaningful.
  auto before = manager.GetAdapterDevice(kLuidA);
  ASSERT_TRUE(before);
  dx::sim::RemoveAdapter(kLuidA);
  // No explicit clean-up call is needed: the look-up itself drops the dead cache entry, then fails
  // to find the adapter again.
  EXPECT_FALSE(manager.GetAdapterDevice(kLuidA));
  EXPECT_TRUE(Logged("Removing dead adapter"));
  EXPECT_TRUE(Logged("CreateFromLUID failed"));

  dx::sim::RestoreAdapter(kLuidA);
  auto after = manager.GetAdapterDevice(kLuidA);
  ASSERT_TRUE(after);
  EXPECT_NE(after->device.Get(), before->device.Get());
  EXPECT_EQ(dx::sim::DevicesCreated(), 2);

  // An adapter that cannot describe itself is dead too.
  win32::sim::FailNext("IDXGIAdapter::GetDesc", 0x887A0005);
  // The same "Removing dead adapter" line was logged earlier in this test, so without clearing the
  // log the check below would pass on the old one.
  log_->Clear();
  manager.RemoveDeadAdapters();
  EXPECT_TRUE(Logged("GetDesc failed: -2005270523"));
  EXPECT_TRUE(Logged("Removing dead adapter"));
}

TEST_F(DirectXTest, VendorSearchTakesTheFirstListedAdapterWithADevice) {
  DxgiAdapterManager manager(owner_);
  // An empty vendor list is answered before a factory is created, and without a log line.
  EXPECT_FALSE(manager.GetAdapterDeviceForVendors({}));
  EXPECT_TRUE(log_->Messages("dxfac").empty());
  EXPECT_TRUE(win32::sim::Calls("CreateDXGIFactory1").empty());

  // Enumeration order beats list order: 0x10de is listed first, yet the Radeon with 0x1002 is
  // returned because it is enumerated first.
  auto entry = manager.GetAdapterDeviceForVendors({0x10de, 0x1002});
  ASSERT_TRUE(entry);
  EXPECT_EQ(DxgiAdapterManager::DescribeDevice(entry->device.Get()), "Sim Radeon (LUID: 0:2b)");

  // The only listed adapter yields no device: the search ends without one.
  DxgiAdapterManager other(owner_);
  win32::sim::FailNext("D3D11CreateDevice", 0x887A0005);
  EXPECT_FALSE(other.GetAdapterDeviceForVendors({0x10de}));
  EXPECT_TRUE(Logged("Could not find  adapter with vendor id"));
  // Neither simulated adapter has vendor 0x8086, so the search has to go through the whole
  // enumeration. The two faults below then hit the enumeration and the factory creation of such a
  // search.
  EXPECT_FALSE(other.GetAdapterDeviceForVendors({0x8086}));

  win32::sim::FailNext("IDXGIFactory::EnumAdapters", 0x80004005);
  EXPECT_FALSE(other.GetAdapterDeviceForVendors({0x8086}));
  EXPECT_TRUE(Logged("EnumAdapters failed: -2147467259"));
  win32::sim::FailNext("CreateDXGIFactory1", 0x80004005);
  EXPECT_FALSE(other.GetAdapterDeviceForVendors({0x8086}));
  EXPECT_TRUE(Logged("CreateDXGIFractory failed: -2147467259"));
}

TEST_F(DirectXTest, MonitorFindsTheAdapterThatDrivesIt) {
  const auto luid = GetAdapterLuidForHmonitor(kMonitor2);
  ASSERT_TRUE(luid);
  EXPECT_TRUE(*luid == kLuidB);
  EXPECT_FALSE(GetAdapterLuidForHmonitor(reinterpret_cast<win32::HMONITOR>(uintptr_t{0x777})));

  DxgiAdapterManager manager(owner_);
  auto entry = manager.GetAdapterDeviceForMonitor(kMonitor1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(DxgiAdapterManager::DescribeDevice(entry->device.Get()), "Sim Radeon (LUID: 0:2b)");
  EXPECT_FALSE(manager.GetAdapterDeviceForMonitor(nullptr));
  EXPECT_TRUE(Logged("GetAdapterLuidForHmonitor failed"));

  // An enumeration that keeps failing ends the search.
  win32::sim::FailAlways("IDXGIFactory1::EnumAdapters1", 0x80004005);
  EXPECT_FALSE(GetAdapterLuidForHmonitor(kMonitor1));
  // FailAlways stays in force until cleared, unlike FailNext, and would otherwise still be active
  // for the factory case below.
  win32::sim::ClearFaults();

  win32::sim::FailNext("CreateDXGIFactory1", 0x80004005);
  EXPECT_FALSE(GetAdapterLuidForHmonitor(kMonitor1));
  // The free function prints the HRESULT unsigned: 0x80004005 is 2147500037 here but -2147467259
  // in the manager's lines.
  EXPECT_TRUE(log_->Contains("CreateDXGIFactory1 failed: 2147500037", "dxdev"));
}

TEST_F(DirectXTest, DescribeDeviceNamesTheFailingStep) {
  EXPECT_EQ(DxgiAdapterManager::DescribeDevice(nullptr), "NULL device");
  DxgiAdapterManager manager(owner_);
  auto entry = manager.GetAdapterDevice(kLuidB);
  ASSERT_TRUE(entry);
  EXPECT_EQ(DxgiAdapterManager::DescribeDevice(entry->device.Get()), "Sim GeForce (LUID: 1:51)");
  // Both faults hit the same healthy device in turn. Its description names the step that failed,
  // with the code in hex, instead of returning an empty text.
  win32::sim::FailNext("IDXGIDevice::GetAdapter", 0x887A0005);
  EXPECT_EQ(DxgiAdapterManager::DescribeDevice(entry->device.Get()),
            "Unknown adapter (GetAdapter failed: 0x887a0005)");
  win32::sim::FailNext("IDXGIAdapter::GetDesc", 0x80004005);
  EXPECT_EQ(DxgiAdapterManager::DescribeDevice(entry->device.Get()),
            "Unknown adapter (GetDesc failed: 0x80004005)");
}

TEST_F(DirectXTest, DebugMessagesAreRelayedOnceAndCleared) {
  DxgiAdapterManager manager(owner_);
  auto plain = manager.GetAdapterDevice(kLuidA);
  ASSERT_TRUE(plain);
  LogD3D11DebugMessages(plain->device.Get());  // no debug layer: nothing
  EXPECT_TRUE(log_->Messages("dxdbg").empty());

  dx::sim::SetDebugLayer(true);
  // The first manager would return its cached device for kLuidA, which was created without the
  // debug layer, so a second manager is needed to get a new one.
  DxgiAdapterManager debugManager(owner_);
  auto debug = debugManager.GetAdapterDevice(kLuidA);
  ASSERT_TRUE(debug);
  dx::sim::AddDebugMessage(debug->device.Get(), {10, 3, 2097, nullptr, 0}, "a warning");
  dx::sim::AddDebugMessage(debug->device.Get(), {10, 1, 42, nullptr, 0}, "an error");
  LogD3D11DebugMessages(debug->device.Get());
  // The second relay finds nothing left. Comparing the complete message list, and not just
  // searching it, proves that each message was logged once and in order.
  LogD3D11DebugMessages(debug->device.Get());
  EXPECT_EQ(log_->Messages("dxdbg"),
            (std::vector<std::string>{
                "D3D11 Debug: Category: 10, Severity: 3, ID: 2097, Message: a warning",
                "D3D11 Debug: Category: 10, Severity: 1, ID: 42, Message: an error"}));
}

}  // namespace
}  // namespace zarn
