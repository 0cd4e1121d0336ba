/*
 * Tests the simulated driver framework by loading a small display driver into it and checking what
 * the framework calls back and when. DriverEntry registers Add, which sets up the callbacks and
 * creates the device. Starting the device runs D0, which asks for an adapter, and Finished creates
 * two monitors once the host reports the adapter ready. The callbacks report through file-level
 * globals that the fixture resets before each test. Tests therefore drive the host in the order
 * AddDevice, Start, FinishAdapterInit before they use a monitor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dx/D3D11.h"
#include "wdk/WdkSim.h"
#include "win32/SimCore.h"
#include "win32/Sync.h"

// A driver loaded through the framework stub, recording what the framework makes it do.
struct DeviceContext {
  int value;
};
WDF_DECLARE_CONTEXT_TYPE(DeviceContext)
struct MonitorContext {
  int value;
};
WDF_DECLARE_CONTEXT_TYPE(MonitorContext)

extern "C" wdk::NTSTATUS FxDriverEntryUm(wdk::PVOID, wdk::PVOID, wdk::PDRIVER_OBJECT,
                                         wdk::PUNICODE_STRING);

namespace {

using namespace wdk;

// Tests compare this log as a whole, in order, so a new push_back in a callback changes their
// expected lists.
std::vector<std::string> gEvents;
IDDCX_ADAPTER gAdapter = nullptr;
// Starts as a failure so that reading STATUS_SUCCESS proves Finished ran.
NTSTATUS gFinishedStatus = STATUS_UNSUCCESSFUL;
// Index 0 holds the monitor with value 1 and index 1 the one with value 2. Handles stay here after
// a monitor departs.
std::vector<IDDCX_MONITOR> gMonitors;

// Reads the context during cleanup, so the context must outlive this callback.
void DeviceCleanup(WDFOBJECT object) {
  gEvents.push_back("device cleanup " + std::to_string(WdfObjectGet_DeviceContext(object)->value));
}
void MonitorCleanup(WDFOBJECT object) {
  gEvents.push_back("monitor cleanup " +
                    std::to_string(WdfObjectGet_MonitorContext(object)->value));
}
NTSTATUS Finished(IDDCX_ADAPTER adapter, const IDARG_IN_ADAPTER_INIT_FINISHED* in) {
  gFinishedStatus = in->AdapterInitStatus;
  for (int uid : {1, 2}) {
    WDF_OBJECT_ATTRIBUTES attributes;
    // The initializer must run before the cleanup callback is set, since it resets the whole
    // structure.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MonitorContext);
    attributes.EvtCleanupCallback = &MonitorCleanup;
    IDDCX_MONITOR_INFO info{};
    info.Size = sizeof(info);
    info.ConnectorIndex = static_cast<UINT>(uid);
    IDARG_IN_MONITORCREATE create{&attributes, &info};
    IDARG_OUT_MONITORCREATE out{};
    if (!NT_SUCCESS(IddCxMonitorCreate(adapter, &create, &out))) return STATUS_SUCCESS;
    // MonitorCleanup prints this value, which is how the log tells the two monitors apart.
    WdfObjectGet_MonitorContext(out.MonitorObject)->value = uid;
    IDARG_OUT_MONITORARRIVAL arrival{};
    IddCxMonitorArrival(out.MonitorObject, &arrival);
    gMonitors.push_back(out.MonitorObject);
  }
  return STATUS_SUCCESS;
}
NTSTATUS Commit(IDDCX_ADAPTER, const IDARG_IN_COMMITMODES*) { return STATUS_SUCCESS; }
NTSTATUS Modes(IDDCX_MONITOR, const IDARG_IN_GETDEFAULTDESCRIPTIONMODES*,
               IDARG_OUT_GETDEFAULTDESCRIPTIONMODES*) {
  return STATUS_SUCCESS;
}
NTSTATUS Targets(IDDCX_MONITOR, const IDARG_IN_QUERYTARGETMODES*, IDARG_OUT_QUERYTARGETMODES*) {
  return STATUS_SUCCESS;
}
NTSTATUS Assign(IDDCX_MONITOR, const IDARG_IN_SETSWAPCHAIN*) {
  gEvents.push_back("assign");
  return STATUS_SUCCESS;
}
NTSTATUS Unassign(IDDCX_MONITOR) {
  gEvents.push_back("unassign");
  return STATUS_SUCCESS;
}
// Only requests the adapter. The handle is recorded at once, but monitors wait until the host
// finishes the initialization and Finished runs.
NTSTATUS D0(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  IDDCX_ADAPTER_CAPS caps{};
  caps.Size = sizeof(caps);
  caps.MaxMonitorsSupported = 8;
  caps.EndPointDiagnostics.Size = sizeof(caps.EndPointDiagnostics);
  IDARG_IN_ADAPTER_INIT in{device, &caps, nullptr};
  IDARG_OUT_ADAPTER_INIT out{};
  const NTSTATUS status = IddCxAdapterInitAsync(&in, &out);
  gAdapter = out.AdapterObject;
  return status;
}
NTSTATUS Add(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS power;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&power);
  power.EvtDeviceD0Entry = &D0;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &power);
  IDD_CX_CLIENT_CONFIG config;
  IDD_CX_CLIENT_CONFIG_INIT(&config);
  config.EvtIddCxAdapterInitFinished = &Finished;
  config.EvtIddCxAdapterCommitModes = &Commit;
  config.EvtIddCxMonitorGetDefaultDescriptionModes = &Modes;
  config.EvtIddCxMonitorQueryTargetModes = &Targets;
  config.EvtIddCxMonitorAssignSwapChain = &Assign;
  config.EvtIddCxMonitorUnassignSwapChain = &Unassign;
  // Must precede WdfDeviceCreate, which consumes the init structure.
  NTSTATUS status = IddCxDeviceInitConfig(init, &config);
  if (!NT_SUCCESS(status)) return status;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
  attributes.EvtCleanupCallback = &DeviceCleanup;
  WDFDEVICE device;
  status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;
  // Comes back as "device cleanup 42" when the device is deleted.
  WdfObjectGet_DeviceContext(device)->value = 42;
  // A context of another type is absent until allocated.
  if (WdfObjectGet_MonitorContext(device)) return STATUS_UNSUCCESSFUL;
  return IddCxDeviceInitialize(device);
}

}  // namespace

// Stands outside the unnamed namespace to keep external linkage. The first test passes
// FxDriverEntryUm instead and still expects "entry" in the log.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  gEvents.push_back("entry");
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, &Add);
  return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

namespace {

// Resetting in the constructor also discards cleanup events that the previous test's host logged
// while it was being destroyed.
class WdkSimTest : public ::testing::Test {
 protected:
  WdkSimTest() {
    gEvents.clear();
    gMonitors.clear();
    gAdapter = nullptr;
    gFinishedStatus = STATUS_UNSUCCESSFUL;
  }
  // Built before the constructor body and destroyed after the test body, so it outlives each
  // test's local host.
  win32::sim::ScopedSimRoot root_;
};

TEST_F(WdkSimTest, TheStubBindsTheFrameworksAndTheAdapterFinishesLater) {
  sim::DriverHost host(&FxDriverEntryUm, "ZarnVirtualMonitors");
  EXPECT_EQ(host.EntryStatus(), STATUS_SUCCESS);
  const auto bindings = sim::Bindings();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].name, "Wdf");
  EXPECT_EQ(bindings[0].minor, 25u);
  EXPECT_EQ(bindings[1].name, "IddCx");
  EXPECT_EQ(bindings[1].major, 1u);
  EXPECT_EQ(bindings[1].minor, 4u);
  EXPECT_EQ(bindings[1].functions, 25u);
  EXPECT_EQ(gEvents, std::vector<std::string>{"entry"});

  // Without a device there is no adapter initialization to finish.
  EXPECT_EQ(host.FinishAdapterInit(STATUS_SUCCESS), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  ASSERT_NE(gAdapter, nullptr);
  // D0 has already run here, yet no monitor exists because Finished is still outstanding.
  EXPECT_TRUE(host.Monitors().empty());
  EXPECT_EQ(host.FinishAdapterInit(STATUS_SUCCESS), STATUS_SUCCESS);
  EXPECT_EQ(gFinishedStatus, STATUS_SUCCESS);
  const auto monitors = host.Monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(monitors[0].arrived);
  EXPECT_EQ(monitors[1].info.ConnectorIndex, 2u);
}

TEST_F(WdkSimTest, SwapChainsArePendingUntilAFrameIsFed) {
  sim::DriverHost host(&DriverEntry, "ZarnVirtualMonitors");
  host.AddDevice();
  host.Start();
  host.FinishAdapterInit(STATUS_SUCCESS);
  const IDDCX_SWAPCHAIN chain = host.AssignSwapChain(gMonitors[0], LUID{0x2b, 0});
  ASSERT_NE(chain, nullptr);
  IDARG_OUT_RELEASEANDACQUIREBUFFER out{};
  // Without a device the swap chain cannot give frames.
  EXPECT_EQ(IddCxSwapChainReleaseAndAcquireBuffer(chain, &out), win32::E_INVALIDARG);

  dx::ComPtr<dx::ID3D11Device> device;
  ASSERT_EQ(dx::D3D11CreateDevice(nullptr, dx::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                  dx::D3D11_SDK_VERSION, device.GetAddressOf(), nullptr, nullptr),
            win32::S_OK);
  dx::ComPtr<dx::IDXGIDevice> dxgi;
  ASSERT_EQ(device.As(&dxgi), win32::S_OK);
  const IDARG_IN_SWAPCHAINSETDEVICE set{dxgi.Get()};
  ASSERT_EQ(IddCxSwapChainSetDevice(chain, &set), win32::S_OK);
  EXPECT_EQ(IddCxSwapChainReleaseAndAcquireBuffer(chain, &out), E_PENDING);

  // One feed makes one frame available: the next acquire succeeds and the one after it is pending
  // again.
  host.FeedSwapChain(chain);
  EXPECT_EQ(IddCxSwapChainReleaseAndAcquireBuffer(chain, &out), win32::S_OK);
  ASSERT_NE(out.MetaData.pSurface, nullptr);
  EXPECT_EQ(host.SwapChain(chain).surfacesAlive, 1);
  // The acquired surface carries a reference that the caller must drop; surfacesAlive goes from 1
  // to 0 only because of this call.
  out.MetaData.pSurface->Release();
  EXPECT_EQ(IddCxSwapChainFinishedProcessingFrame(chain), win32::S_OK);
  EXPECT_EQ(IddCxSwapChainReleaseAndAcquireBuffer(chain, &out), E_PENDING);
  auto state = host.SwapChain(chain);
  EXPECT_EQ(state.surfacesAlive, 0);
  EXPECT_EQ(state.framesAcquired, 1);
  EXPECT_EQ(state.framesFinished, 1);
  // Unsuccessful calls count too: one without a device, one pending, one with the frame and one
  // pending again make 4, while framesAcquired is 1.
  EXPECT_EQ(state.acquireCalls, 4);

  host.FailSwapChain(chain, win32::E_FAIL);
  EXPECT_EQ(IddCxSwapChainReleaseAndAcquireBuffer(chain, &out), win32::E_FAIL);
  WdfObjectDelete(chain);
  // The host still reports on a chain after its deletion, although calls on the handle now fail.
  EXPECT_TRUE(host.SwapChain(chain).deleted);
  EXPECT_EQ(IddCxSwapChainFinishedProcessingFrame(chain), win32::E_INVALIDARG);
}

TEST_F(WdkSimTest, DeparturesAndRemovalDeleteChildrenFirstAndUnassignSwapChains) {
  {
    // The inner scope destroys the host, and with it the device, before the final checks.
    sim::DriverHost host(&DriverEntry, "ZarnVirtualMonitors");
    host.AddDevice();
    host.Start();
    host.FinishAdapterInit(STATUS_SUCCESS);
    host.AssignSwapChain(gMonitors[0], LUID{0x2b, 0});
    host.AssignSwapChain(gMonitors[1], LUID{0x2b, 0});
    // Drops "entry" and the two "assign" events so that the next comparison sees the departure
    // alone.
    gEvents.clear();

    EXPECT_EQ(IddCxMonitorDeparture(gMonitors[1]), STATUS_SUCCESS);
    EXPECT_EQ(gEvents, (std::vector<std::string>{"unassign", "monitor cleanup 2"}));
    EXPECT_EQ(host.Monitors().size(), 1u);
    // The handle is stale after the first departure, so a second one is rejected.
    EXPECT_EQ(IddCxMonitorDeparture(gMonitors[1]), STATUS_INVALID_PARAMETER);

    // The injected failure leaves monitor 1 in place with its swap chain, which the teardown below
    // then has to unassign.
    win32::sim::FailNext("IddCxMonitorDeparture", 0xC0000001u);
    EXPECT_EQ(IddCxMonitorDeparture(gMonitors[0]), static_cast<NTSTATUS>(0xC0000001));
    EXPECT_EQ(host.Monitors().size(), 1u);
    gEvents.clear();
  }
  // Monitor 1 is cleaned up before its parent device. Monitor 2 is absent because it departed
  // earlier and must not be cleaned up twice.
  EXPECT_EQ(gEvents,
            (std::vector<std::string>{"unassign", "monitor cleanup 1", "device cleanup 42"}));
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

}  // namespace
