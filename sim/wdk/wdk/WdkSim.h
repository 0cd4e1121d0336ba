#pragma once

// Control side of the driver frameworks' stand-in, for tests only. A DriverHost loads one
// driver in this process the way the system does: driver entry, device add, D0 entry, then
// what the class extension asks of it. Calls are journalled in win32::sim::Calls under their
// names ("IddCxMonitorCreate", "WdfObjectDelete" with the object's kind as subject, ...);
// faults use win32::sim::FailNext with the call's name and an NTSTATUS or HRESULT.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wdk/IddCx.h"
#include "wdk/Kernel.h"
#include "wdk/PortClsSim.h"
#include "wdk/UdeCx.h"
#include "wdk/WdfTimer.h"
#include "win32/SimCore.h"

namespace wdk::sim {

using win32::sim::ClearCalls;
using win32::sim::ClearFaults;
using win32::sim::FailNext;

// What the framework stub bound before calling DriverEntry: {"Wdf", 2, 25, 0} and
// {"IddCx", 1, 4, 25} (name, major, minor, function count).
struct Binding {
  std::string name = {};
  UINT major = 0;
  UINT minor = 0;
  UINT functions = 0;
};
std::vector<Binding> Bindings();

// The capabilities of the last IddCxAdapterInitAsync, with what its pointers named copied (the
// pointers themselves are stale after the call).
struct AdapterCapsRecord {
  IDDCX_ADAPTER_CAPS caps = {};
  std::u16string friendlyName = {};
  std::u16string modelName = {};
  std::u16string manufacturerName = {};
  IDDCX_ENDPOINT_VERSION hardwareVersion = {};
  IDDCX_ENDPOINT_VERSION firmwareVersion = {};
};
std::optional<AdapterCapsRecord> AdapterCaps();

// Wired: from now on an arrived monitor is also a monitor of the display system (the driver's
// adapter's, with the driver's preferred default mode), until it departs or the device goes.
// Reset() turns it off.
void SetWiredDisplay(bool wired);

struct MonitorState {
  IDDCX_MONITOR handle = nullptr;
  IDDCX_MONITOR_INFO info = {};
  bool arrived = false;
  IDDCX_SWAPCHAIN swapChain = nullptr;  // assigned now, or null
  int cursorSetups = 0;                 // IddCxMonitorSetupHardwareCursor calls that succeeded
  IDARG_IN_SETUP_HWCURSOR cursor = {};  // the last one
  int modeUpdates = 0;
  IDDCX_UPDATE_REASON updateReason = IDDCX_UPDATE_REASON_UNINITIALIZED;
  std::vector<IDDCX_TARGET_MODE> updatedModes = {};
};

struct SwapChainState {
  bool deleted = false;    // the driver deleted the object (WdfObjectDelete)
  bool deviceSet = false;  // IddCxSwapChainSetDevice succeeded
  LUID deviceLuid = {};    // the adapter of the device set
  int acquireCalls = 0;    // IddCxSwapChainReleaseAndAcquireBuffer calls, E_PENDING included
  int framesAcquired = 0;
  int framesFinished = 0;  // IddCxSwapChainFinishedProcessingFrame calls
  int framesWaiting = 0;   // fed and not yet acquired
  int surfacesAlive = 0;   // surfaces handed out and not yet released by the driver
};

struct DefaultModesAnswer {
  NTSTATUS status = STATUS_SUCCESS;
  UINT count = 0;
  UINT preferred = 0;
  std::vector<IDDCX_MONITOR_MODE> buffer = {};  // the whole buffer of `capacity` slots
};
struct TargetModesAnswer {
  NTSTATUS status = STATUS_SUCCESS;
  UINT count = 0;
  std::vector<IDDCX_TARGET_MODE> buffer = {};
};

// The answer to an I/O control request: how the driver completed it (STATUS_PENDING while it
// has not) and the output, as many bytes as the information says, within the output length.
struct IoctlResult {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::vector<uint8_t> output = {};
};

// The answer to a capability query of the USB class extension.
struct CapabilityAnswer {
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  ULONG resultLength = 0;
};

// Pool blocks of the tag still allocated ("<n> bytes not freed"), then every bad free since the
// last driver was loaded, for any tag.
std::vector<std::string> PoolLeaks(ULONG tag);
// Kernel handles (IoCreateSynchronizationEvent) not closed, by event name ("Global\X").
std::vector<std::string> OpenKernelHandles();
// What DbgPrint printed in this process since the last driver was loaded: the newest 64 KiB at
// least (the older output is let go, so that a long-running driver's log stays bounded).
std::string DebugLog();
// Takes a device name for as long as this process lives (or until Reset), as another driver's
// device would.
void ReserveDeviceName(std::u16string name);

// Kernel time (100 ns units) since the driver was loaded. AdvanceTime (PortClsSim.h) moves the
// one kernel clock on, firing the framework's timers and the kernel's in the order of their due
// times.
LONG64 TimeSinceLoad();

// An internal device control request as the class driver above the device sends it: the
// lengths and input value of its stack location, and its user buffer, which holds a transfer
// packet (HID_XFER_PACKET) over `report` with `reportId` when `packet` is set, else the output
// buffer of `outputLength` bytes.
struct InternalRequest {
  ULONG code = 0;
  size_t inputLength = 0;
  size_t outputLength = 0;
  ULONG_PTR value = 0;
  bool packet = false;
  std::vector<uint8_t> report = {};
  UCHAR reportId = 0;
};

// ---- The USB class extension's bus ----
// A plugged-in emulated device as the system enumerated it: its port, the descriptors the class
// extension answers for it, its strings by (index, language) and the addresses of its endpoints
// (0 the default one). While plugged in it is also a device of the sim/win32 device tree,
// "USB\VID_xxxx&PID_xxxx\<controller>&<port>" with the hardware ids
// "USB\VID_xxxx&PID_xxxx&REV_xxxx" and "USB\VID_xxxx&PID_xxxx".
struct UsbBusDevice {
  UDECXUSBDEVICE handle = nullptr;
  ULONG port = 0;  // USB 2.0 port, or the USB 3.0 one when that was given
  UDECX_USB_DEVICE_SPEED speed = UdecxUsbLowSpeed;
  std::vector<uint8_t> deviceDescriptor = {};
  std::vector<uint8_t> configuration = {};
  std::vector<std::pair<std::pair<UCHAR, USHORT>, std::u16string>> strings = {};
  std::vector<UCHAR> endpoints = {};
  std::string instanceId = {};
};
// Plugged-in devices by port.
std::vector<UsbBusDevice> UsbBus();

// A URB's outcome. `request` stays valid while it is pending (status STATUS_PENDING), for
// DriverHost::Urb and DriverHost::CancelUrb.
struct UrbResult {
  NTSTATUS status = STATUS_PENDING;
  USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
  ULONG bytes = 0;                // bytes completed
  std::vector<uint8_t> data = {}; // the transfer buffer afterwards
  WDFREQUEST request = nullptr;
};

using DriverEntryFunction = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
// The framework stub's entry (FxDriverEntryUm).
using StubEntryFunction = NTSTATUS (*)(PVOID loaderInterface, PVOID context,
                                       PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

class DriverHost {
 public:
  // Loads the driver: calls its entry at once (EntryStatus()).
  DriverHost(DriverEntryFunction entry, std::string hardwareId);
  DriverHost(StubEntryFunction entry, std::string hardwareId);
  // Removes the device if there is one and unloads the driver (its driver object is deleted).
  ~DriverHost();
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  NTSTATUS EntryStatus() const { return entryStatus_; }
  // EvtDriverDeviceAdd for a new device of the hardware id. A device made by a failed add is
  // deleted again.
  NTSTATUS AddDevice();
  // The device, or null.
  WDFDEVICE Device();
  // The device enters D0 (from D3 final).
  NTSTATUS Start();
  // The device leaves D0 for D3 final (stop or removal comes next).
  NTSTATUS Stop();
  // The device goes away: its object and children are deleted, cleanup callbacks run.
  void Remove();

  // A handle to the device, opened with read and write access by the token's user (null: this
  // thread's identity); null with STATUS_ACCESS_DENIED when the device's SDDL refuses it,
  // STATUS_INVALID_DEVICE_STATE without a device.
  WDFFILEOBJECT OpenFile(HANDLE token = nullptr, NTSTATUS* status = nullptr);
  // A buffered I/O control request on the handle, through the device's default queue, on this
  // thread. A request the driver leaves uncompleted answers STATUS_PENDING and shows in
  // UncompletedRequests().
  IoctlResult Ioctl(WDFFILEOBJECT file, ULONG code, const std::vector<uint8_t>& input,
                    size_t outCapacity);
  // The handle's cleanup and close callbacks run and the file object goes.
  void CloseFile(WDFFILEOBJECT file);
  // The class extension asks the controller for a capability.
  CapabilityAnswer QueryUsbCapability(const GUID& capability);

  // Whether the device was made a filter (WdfFdoInitSetFilter).
  bool IsFilter();
  // The request, through the default queue's internal device control callback, on this thread.
  // The output is the packet's report buffer after the call, else as much of the output buffer
  // as the information says; STATUS_PENDING while the driver holds the request.
  IoctlResult InternalIoctl(const InternalRequest& request);
  // The HID class asks for the next input report with a buffer of `capacity` bytes
  // (IOCTL_HID_READ_REPORT); the read's number (from 0 for each loaded driver). Reads() gives
  // every read so far by number, STATUS_PENDING while it waits.
  size_t ReadReport(size_t capacity = 4);
  std::vector<IoctlResult> Reads();
  // The read `number` now; once it is over, the host forgets it (Reads() no longer lists it), so
  // that a class reading for hours keeps nothing of the reads it took. STATUS_INVALID_PARAMETER
  // for a read taken before or never sent.
  IoctlResult TakeRead(size_t number);

  // The USB stack sends a URB to an endpoint of a plugged-in device: a control transfer with
  // `setup` (its wLength is the buffer's size), or a transfer of `buffer` (its size is the
  // buffer's length; IN transfers read into it). STATUS_INVALID_PARAMETER for a device or
  // endpoint that is not there.
  UrbResult SubmitUrb(UDECXUSBDEVICE device, UCHAR endpoint,
                      std::optional<WDF_USB_CONTROL_SETUP_PACKET> setup,
                      std::vector<uint8_t> buffer);
  // A pending URB now; once completed the result is final and the handle goes.
  UrbResult Urb(WDFREQUEST request);
  // The sender cancels a pending URB; false when the driver holds it uncancelable.
  bool CancelUrb(WDFREQUEST request);
  // The stack resets the endpoint (its reset callback gets a request); the request's status.
  NTSTATUS ResetEndpoint(UDECXUSBDEVICE device, UCHAR endpoint);

  // Checks after a test: requests presented to the driver and never completed ("code 0x..."),
  // completions of a completed request, spin-lock misuse. Empty when all is well.
  std::vector<std::string> UncompletedRequests();
  std::vector<std::string> DoubleCompletions();
  std::vector<std::string> LockOrderViolations();
  std::vector<std::string> PoolLeaks(ULONG tag) { return sim::PoolLeaks(tag); }
  std::string DebugLog() { return sim::DebugLog(); }

  // What the device was created with: its name, its SDDL and its device interfaces
  // ("{class guid}\reference"). While the device is there its interfaces are served to every
  // process under the root: host code finds them with SetupDiGetClassDevsW
  // (DIGCF_DEVICEINTERFACE), opens them with CreateFileW under its own identity and sends
  // DeviceIoControl, each request running on a thread of this process; a handle's end (its
  // CloseHandle, or its process's death) closes the driver's file, and removal closes them all.
  std::u16string DeviceName();
  std::u16string DeviceSddl();
  std::vector<std::string> DeviceInterfaces();
  // The system finishes the adapter's initialisation with `status`
  // (EvtIddCxAdapterInitFinished); STATUS_INVALID_DEVICE_STATE without an adapter.
  NTSTATUS FinishAdapterInit(NTSTATUS status);
  NTSTATUS CommitModes();

  // Monitors created and not departed, in creation order.
  std::vector<MonitorState> Monitors();
  // The system asks a monitor for its default modes or target modes with a buffer of
  // `capacity` slots (0: the size query).
  DefaultModesAnswer GetDefaultModes(IDDCX_MONITOR monitor, UINT capacity);
  TargetModesAnswer QueryTargetModes(IDDCX_MONITOR monitor, UINT capacity);

  // The system assigns a new swap chain on the render adapter `luid` to the monitor
  // (EvtIddCxMonitorAssignSwapChain). The callback's status goes to `status` when given.
  IDDCX_SWAPCHAIN AssignSwapChain(IDDCX_MONITOR monitor, LUID luid, NTSTATUS* status = nullptr);
  NTSTATUS UnassignSwapChain(IDDCX_MONITOR monitor);
  // A new frame is presented (`frames` of them) and the new-frame event signalled.
  void FeedSwapChain(IDDCX_SWAPCHAIN swapChain, int frames = 1);
  // The swap chain answers `hr` to every acquisition from now on (and wakes its waiter).
  void FailSwapChain(IDDCX_SWAPCHAIN swapChain, HRESULT hr);
  SwapChainState SwapChain(IDDCX_SWAPCHAIN swapChain);
  // Waits until `done` holds for the swap chain's state (checked after every change), at most
  // `timeout`; false on time-out.
  bool WaitSwapChain(IDDCX_SWAPCHAIN swapChain,
                     const std::function<bool(const SwapChainState&)>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A port-class adapter (PcInitializeAdapterDriver): AddDevice calls its add routine, Start,
  // Stop and Remove send IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE and IRP_MN_REMOVE_DEVICE through
  // its IRP_MJ_PNP entry, Pnp any other minor code.
  NTSTATUS Pnp(UCHAR minorFunction);
  // The adapter's functional device object (its extension is the driver's), or null.
  PDEVICE_OBJECT AdapterDevice();
  std::vector<SubdeviceRecord> Subdevices();
  std::vector<ConnectionRecord> PhysicalConnections();
  // The port of the subdevice `filter` hands a property request to its miniport's handler for
  // (set, id) (STATUS_NOT_FOUND without such a filter or item).
  PropertyAnswer Property(std::u16string_view filter, const GUID& set, ULONG id, ULONG verb,
                          std::vector<uint8_t> instance, ULONG valueSize,
                          std::vector<uint8_t> value = {});
  // The WaveRT port of `filter` opens a stream on `pin` with the format (a KSDATAFORMAT and what
  // follows it); null with the miniport's status in `status` when it refuses.
  std::unique_ptr<WaveRtStream> OpenStream(std::u16string_view filter, ULONG pin,
                                           std::vector<uint8_t> format, NTSTATUS* status = nullptr);
  NTSTATUS SetStreamState(WaveRtStream& stream, KSSTATE state);
  void AdvanceTimer(KernelTime time) { AdvanceTime(time); }

 private:
  NTSTATUS entryStatus_ = STATUS_UNSUCCESSFUL;
  std::string hardwareId_;
};

}  // namespace wdk::sim
