/*
 * Sets out both directions of the driver's contract with its port. The miniport gives its tables
 * through GetDescription, and property requests come back through the handlers those tables name.
 * Setup has a fixed order: PcInitializeAdapterDriver, PcAddAdapterDevice from the add routine,
 * then in the start routine PcNewPort, IPort::Init and PcRegisterSubdevice for each subdevice, and
 * the physical connections last. Streams start at IMiniportWaveRT::NewStream, which hands the
 * miniport the port stream it takes buffer pages from. Reordering virtual methods or fields
 * changes the layout both sides rely on.
 */
#pragma once

// The port-class audio library: an adapter driver's device, its subdevices (a port with the
// driver's miniport) and the physical connections between them, the topology and WaveRT ports
// with the optional services a port may offer, and the WaveRT port stream that gives a stream's
// buffer its pages. Interfaces are C++ classes with the platform's method order; every failure
// is an NTSTATUS. A port's optional services can be made absent (PortClsSim.h): asking a port
// for one then fails with STATUS_INVALID_PARAMETER, as for any interface it does not have.

#include "wdk/Io.h"
#include "wdk/Kernel.h"
#include "wdk/Ks.h"
#include "win32/Com.h"

namespace wdk {

using IUnknown = win32::IUnknown;
using PUNKNOWN = IUnknown*;
inline constexpr IID IID_IUnknown = IUnknown::kIid;

// ---- Descriptors ----
struct PCPROPERTY_REQUEST;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PCPROPERTY_REQUEST* request);
// The item flags share the bit values of the KS verbs, so a request's Verb can be tested against
// an item's Flags without translation.
constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;
// One row of a property table: Set and Id name the property, Flags masks the verbs the handler
// accepts. Set is a pointer, so the GUID must live as long as the table.
struct PCPROPERTY_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNPROPERTY_HANDLER Handler;
};
// The item sizes are strides in bytes, which lets a driver append its own fields to an item. With
// 64-bit pointers a plain PCPROPERTY_ITEM takes 8 + 4 + 4 + 8 = 24 bytes, so item 2 starts at byte
// 48; a longer item needs its own size here.
struct PCAUTOMATION_TABLE {
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const void* Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const void* Events;
  ULONG Reserved;
};
// The global limit counts instances of the pin across all open filters, the other two within one
// filter.
struct PCPIN_DESCRIPTOR {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
};
struct PCNODE_DESCRIPTOR {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
};
// Stands for the filter itself where a node number is expected; the pin number beside it is then a
// filter pin, not a node pin.
constexpr ULONG PCFILTER_NODE = 0xFFFFFFFF;
// One link of the data path inside a filter. For example {PCFILTER_NODE, 0, 0, 1} leads from
// filter pin 0 into pin 1 of node 0.
struct PCCONNECTION_DESCRIPTOR {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};
// The arrays are referred to, not held, so they must stay valid while the port uses the
// descriptor. PinSize and NodeSize are strides, as in the automation table.
struct PCFILTER_DESCRIPTOR {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  ULONG PinSize;
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

// A property request as the port hands it to the item's handler.
struct PCPROPERTY_REQUEST {
  PUNKNOWN MajorTarget;  // the miniport
  // The stream for a request on a pin, null for one on the filter.
  PUNKNOWN MinorTarget;
  ULONG Node;
  const PCPROPERTY_ITEM* PropertyItem;
  // KSPROPERTY_TYPE_ bits; a handler that serves several verbs branches on them.
  ULONG Verb;
  ULONG InstanceSize;
  PVOID Instance;
  ULONG ValueSize;  // in: the room for the value; out: the bytes written or needed
  PVOID Value;
  PIRP Irp;
};

// ---- Memory of a WaveRT buffer ----
struct MDL;
using PMDL = MDL*;
using PHYSICAL_ADDRESS = LARGE_INTEGER;
enum MEMORY_CACHING_TYPE : uint32_t { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
// FifoSize is in bytes, while the two delays are in 100-ns units, so they cannot be added without
// converting the first by the stream's byte rate.
struct KSRTAUDIO_HWLATENCY {
  ULONG FifoSize;
  ULONG ChipsetDelay;
  ULONG CodecDelay;
};
// The frequency is Numerator / Denominator, which keeps fractional rates exact: 48,000,000 / 1001
// needs no rounding.
struct KSRTAUDIO_HWREGISTER {
  PVOID Register;
  ULONG Width;
  ULONGLONG Numerator;
  ULONGLONG Denominator;
  ULONG Accuracy;
};
// The values are the platform's own and leave gaps, so they must stay explicit.
enum INTERFACE_TYPE : int32_t { Isa = 1, PCIBus = 5 };
struct DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  INTERFACE_TYPE InterfaceType;
  ULONG DmaWidth;
  ULONG DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
};

// ---- Power ----
enum DEVICE_POWER_STATE : uint32_t {
  // Zero is not a working state: D0 is 1 and D3 is 4, so a zeroed POWER_STATE does not mean full
  // power.
  PowerDeviceUnspecified = 0,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum,
};
// Both members share the same four bytes and nothing records which was written; PowerDeviceD3 read
// through SystemState gives 4. The context of the call must tell which one applies.
union POWER_STATE {
  uint32_t SystemState;
  DEVICE_POWER_STATE DeviceState;
};
struct DEVICE_CAPABILITIES;

// ---- Interfaces ----
struct IResourceList;
using PRESOURCELIST = IResourceList*;

// Init ties the port to its miniport and must succeed before the port is registered as a
// subdevice.
struct IPort : IUnknown {
  virtual NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN miniport,
                        PUNKNOWN adapter, PRESOURCELIST resources) = 0;
};
// Adds no methods, but a distinct type keeps a topology miniport's Init from being given a WaveRT
// port.
struct IPortTopology : IPort {};
struct IPortWaveRT : IPort {};

struct IMiniport : IUnknown {
  // Hands out a pointer to the miniport's own descriptor, which the caller must not free.
  virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
  // An outputBufferLength of 0 asks just for the size, returned in resultantFormatLength.
  // STATUS_NOT_IMPLEMENTED leaves the intersection to the port's default handling.
  virtual NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange,
                                         PKSDATARANGE matchingDataRange, ULONG outputBufferLength,
                                         PVOID resultantFormat, ULONG* resultantFormatLength) = 0;
};
struct IMiniportTopology : IMiniport {
  virtual NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, IPortTopology* port) = 0;
};

struct IPortWaveRTStream : IUnknown {
  // Pages below `highestAddress` holding at least `totalBytes`, or null.
  virtual PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS highestAddress, SIZE_T totalBytes) = 0;
  // Gives the pages a kernel address. The order is allocate, map, unmap, free.
  virtual PVOID MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE cacheType) = 0;
  // Takes the address MapAllocatedPages returned together with the same MDL.
  virtual void UnmapAllocatedPages(PVOID baseAddress, PMDL mdl) = 0;
  // Any mapping must be gone first, or its address would refer to pages that have been given back.
  virtual void FreePagesFromMdl(PMDL mdl) = 0;
};
struct IMiniportWaveRTStream : IUnknown {
  virtual NTSTATUS SetFormat(PKSDATAFORMAT format) = 0;
  // KS moves a pin one step at a time through stop, acquire, pause and run, and back the same way.
  virtual NTSTATUS SetState(KSSTATE state) = 0;
  // The positions are byte offsets within the cyclic buffer, so they wrap at its end.
  virtual NTSTATUS GetPosition(KSAUDIO_POSITION* position) = 0;
  // The MDL describes whole pages, so the audio begins offsetFromFirstPage bytes into them. The
  // actual size may differ from the request, and the caller must go by actualSize: with 4096-byte
  // pages, 5000 bytes need two pages, 8192 bytes in all.
  virtual NTSTATUS AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize,
                                       ULONG* offsetFromFirstPage,
                                       MEMORY_CACHING_TYPE* cacheType) = 0;
  virtual void FreeAudioBuffer(PMDL mdl, ULONG size) = 0;
  virtual void GetHWLatency(KSRTAUDIO_HWLATENCY* latency) = 0;
  // Failure is an ordinary answer for hardware without a mappable register; the position then
  // comes from GetPosition.
  virtual NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* hwRegister) = 0;
  virtual NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* hwRegister) = 0;
};
// Adds event-driven buffers. Such a buffer goes back through FreeBufferWithNotification, not
// FreeAudioBuffer, so the owner has to remember which call made it.
struct IMiniportWaveRTStreamNotification : IMiniportWaveRTStream {
  // notificationCount is the number of events per pass through the buffer. For 48 kHz 16-bit
  // stereo, 3840 bytes last 20 ms, so a count of 2 signals every 1920 bytes, or 10 ms.
  virtual NTSTATUS AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize,
                                                  PMDL* mdl, ULONG* actualSize,
                                                  ULONG* offsetFromFirstPage,
                                                  MEMORY_CACHING_TYPE* cacheType) = 0;
  virtual void FreeBufferWithNotification(PMDL mdl, ULONG size) = 0;
  virtual NTSTATUS RegisterNotificationEvent(PKEVENT event) = 0;
  // Needs the same event pointer that was registered; unregister before the event's memory goes
  // away.
  virtual NTSTATUS UnregisterNotificationEvent(PKEVENT event) = 0;
};
// Derives from IUnknown rather than from the stream interface, so it is reached by QueryInterface
// and a stream may lack it.
struct IMiniportWaveRTOutputStream : IUnknown {
  // packetNumber counts on from the start of the stream and does not wrap with the buffer: with
  // two packets per buffer, packet 5 lies in the second half, since 5 mod 2 is 1.
  // endOfStreamLength matters just for the packet flagged as the last.
  virtual NTSTATUS SetWritePacket(ULONG packetNumber, ULONG flags, ULONG endOfStreamLength) = 0;
  virtual NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) = 0;
  virtual NTSTATUS GetPacketCount(ULONG* packetCount) = 0;
};
struct IMiniportWaveRT : IMiniport {
  virtual NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, IPortWaveRT* port) = 0;
  // On success the caller owns a reference to the new stream. A miniport stream that keeps
  // portStream for later page calls must hold its own reference.
  virtual NTSTATUS NewStream(IMiniportWaveRTStream** stream, IPortWaveRTStream* portStream,
                             ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat) = 0;
  virtual NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* description) = 0;
};
struct IMiniportAudioSignalProcessing : IUnknown {
  // numModes counts GUIDs, not bytes: the room on entry, the number of modes on return. A null
  // array asks for the number alone.
  virtual NTSTATUS GetModes(ULONG pin, GUID* signalProcessingModes, ULONG* numModes) = 0;
};

// Optional services of a port.
struct IPortEvents : IUnknown {
  // pinEvent and nodeEvent say whether pinId and nodeId count, which is needed because 0 is a
  // valid id for both.
  virtual void GenerateEventList(GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId,
                                 BOOL nodeEvent, ULONG nodeId) = 0;
};
// Obtained by querying the port; undoes PcRegisterSubdevice.
struct IUnregisterSubdevice : IUnknown {
  virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN subdevice) = 0;
};
// Undoes PcRegisterPhysicalConnection and identifies the connection by the same ports and pins in
// the same direction.
struct IUnregisterPhysicalConnection : IUnknown {
  virtual NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromPort,
                                                ULONG fromPin, PUNKNOWN toPort, ULONG toPin) = 0;
};
using EPcMiniportEngineEvent = ULONG;
struct IPortClsEtwHelper : IUnknown {
  virtual NTSTATUS MiniportWriteEtwEvent(EPcMiniportEngineEvent eventType, ULONGLONG data1,
                                         ULONGLONG data2, ULONGLONG data3, ULONGLONG data4) = 0;
};
using PCPFNRUNTIME_POWER_CONTROL_CALLBACK =
    NTSTATUS (*)(PVOID context, const GUID* powerControlCode, PVOID inBuffer, SIZE_T inSize,
                 PVOID outBuffer, SIZE_T outSize, SIZE_T* bytesReturned);
struct IPortClsRuntimePower : IUnknown {
  // The callback gets `context` back as given, so the context must stay valid until
  // UnregisterPowerControlCallback.
  virtual NTSTATUS RegisterPowerControlCallback(PDEVICE_OBJECT deviceObject,
                                                PCPFNRUNTIME_POWER_CONTROL_CALLBACK callback,
                                                PVOID context) = 0;
  virtual NTSTATUS UnregisterPowerControlCallback(PDEVICE_OBJECT deviceObject) = 0;
  // Carries a request out from the driver, with the buffers laid out as in the callback, which
  // carries requests in.
  virtual NTSTATUS SendPowerControl(PDEVICE_OBJECT deviceObject, const GUID* powerControlCode,
                                    PVOID inBuffer, SIZE_T inSize, PVOID outBuffer,
                                    SIZE_T outSize, SIZE_T* bytesReturned) = 0;
};
enum PCSTREAMRESOURCE_TYPE : uint32_t {
  ePcStreamResourceInterrupt = 0,
  ePcStreamResourceThread = 1,
  ePcStreamResourceSet = 2,
};
// Type decides which member of Resource is meaningful; set both together.
struct PCSTREAMRESOURCE_DESCRIPTOR {
  ULONG Size;
  ULONG Flags;
  PDEVICE_OBJECT Pdo;
  PCSTREAMRESOURCE_TYPE Type;
  union {
    struct {
      ULONG Version;
      PVOID Generic;
    } Interrupt;
    PVOID Thread;
    PVOID ResourceSet;
  } Resource;
};
// With 64-bit pointers: Size and Flags take 8 bytes, Pdo 8, Type 4 plus 4 of padding, and the
// union 16 (Version, padding, Generic), which makes 40. A changed field or packing stops the build
// here.
static_assert(sizeof(PCSTREAMRESOURCE_DESCRIPTOR) == 40);
using PCSTREAMRESOURCE = PVOID;
struct IPortClsStreamResourceManager : IUnknown {
  // The handle written here is the sole key RemoveStreamResource accepts, so keep it as long as
  // the resource is registered.
  virtual NTSTATUS AddStreamResource(PUNKNOWN unknown, PCSTREAMRESOURCE_DESCRIPTOR* resource,
                                     PCSTREAMRESOURCE* handle) = 0;
  virtual NTSTATUS RemoveStreamResource(PCSTREAMRESOURCE handle) = 0;
};
// Extends the first interface at its end, so a pointer to it also serves where the first is
// wanted. It has its own id, and a port may offer one without the other.
struct IPortClsStreamResourceManager2 : IPortClsStreamResourceManager {
  virtual NTSTATUS AddStreamResource2(PDEVICE_OBJECT pdo, PUNKNOWN unknown,
                                      PCSTREAMRESOURCE_DESCRIPTOR* resource,
                                      PCSTREAMRESOURCE* handle) = 0;
};
struct IPortClsPower : IUnknown {
  virtual NTSTATUS SetIdlePowerManagement(PDEVICE_OBJECT deviceObject, BOOL enable) = 0;
};
// Implemented on the driver's side, unlike the services above, and handed over through
// PcRegisterAdapterPowerManagement.
struct IAdapterPowerManagement : IUnknown {
  virtual void PowerChangeState(POWER_STATE newState) = 0;
  virtual NTSTATUS QueryPowerChangeState(POWER_STATE newState) = 0;
  virtual NTSTATUS QueryDeviceCapabilities(DEVICE_CAPABILITIES* capabilities) = 0;
};

// ---- Interface and class ids ----
inline constexpr GUID CLSID_PortTopology = {
    0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// Class ids select a port in PcNewPort; the IID_ values below go to QueryInterface. The two kinds
// are not interchangeable, though they share a type.
inline constexpr GUID CLSID_PortWaveRT = {
    0xCC9BE57A, 0xEB9E, 0x42B4, {0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA}};
inline constexpr IID IID_IPort = {
    0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr IID IID_IMiniport = {
    0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr IID IID_IPortTopology = {
    0xB4C90A30, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr IID IID_IMiniportTopology = {
    0xB4C90A31, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr IID IID_IPortWaveRT = {
    0x339FF909, 0x68A9, 0x4310, {0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD}};
inline constexpr IID IID_IMiniportWaveRT = {
    0x0F9FC4D6, 0x6061, 0x4F3C, {0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A}};
inline constexpr IID IID_IPortWaveRTStream = {
    0x1809CE5A, 0x64BC, 0x4E62, {0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93}};
inline constexpr IID IID_IMiniportWaveRTStream = {
    0x000AC9AB, 0xFAAB, 0x4F3D, {0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0}};
inline constexpr IID IID_IMiniportWaveRTStreamNotification = {
    0x23759128, 0x96F1, 0x423B, {0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C, 0xA1}};
inline constexpr IID IID_IMiniportWaveRTOutputStream = {
    0x3FDB1D37, 0x43D1, 0x4D0A, {0xA8, 0xC4, 0x8B, 0x84, 0x6A, 0x6A, 0x9C, 0x64}};
inline constexpr IID IID_IMiniportAudioSignalProcessing = {
    0x2C5DAC8C, 0xB0D0, 0x4F6A, {0x8F, 0x2A, 0x32, 0x2D, 0x2D, 0xF1, 0x1B, 0x2B}};
inline constexpr IID IID_IPortEvents = {
    0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr IID IID_IUnregisterSubdevice = {
    0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21}};
inline constexpr IID IID_IUnregisterPhysicalConnection = {
    0x6C38E231, 0x2A0D, 0x428D, {0x81, 0xF8, 0x07, 0xCC, 0x42, 0x8B, 0xB1, 0x64}};
inline constexpr IID IID_IPortClsEtwHelper = {
    0x63BB3AA6, 0x7F27, 0x4F64, {0x87, 0x07, 0x77, 0xA1, 0xBB, 0x5A, 0x81, 0xA0}};
inline constexpr IID IID_IPortClsRuntimePower = {
    0x42A21B3E, 0x5A89, 0x4C3F, {0xA6, 0x03, 0x6E, 0x4A, 0x7F, 0x1C, 0x14, 0x09}};
inline constexpr IID IID_IPortClsStreamResourceManager = {
    0xE8F5D2A9, 0x1A43, 0x45D5, {0x9E, 0x21, 0x33, 0x68, 0x5B, 0x0F, 0x74, 0x12}};
inline constexpr IID IID_IPortClsStreamResourceManager2 = {
    0x3A9C2B10, 0x5F47, 0x4E1B, {0xB2, 0x6E, 0x7C, 0x11, 0x85, 0x9A, 0x40, 0xD3}};
inline constexpr IID IID_IPortClsPower = {
    0xE3CAFD21, 0x31D9, 0x4C0A, {0x8C, 0x55, 0x0A, 0x94, 0x1B, 0x74, 0x93, 0x6C}};
inline constexpr IID IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};

// ---- The port library ----
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp,
                                      PRESOURCELIST resourceList);
// The default device extension: the port library's own 64 pointers.
constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 64 * sizeof(ULONG_PTR);

// Takes over the driver object's dispatch (PcDispatchIrp) and unload, and remembers the add
// routine, which the system calls for each new device.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                                   PDRIVER_ADD_DEVICE addDevice);
// Makes the functional device of `physicalDeviceObject` with room for `maxObjects` subdevices;
// the start routine runs when the device starts. An extension size of 0 is the default.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects,
                            ULONG deviceExtensionSize);
// Start runs the start routine; stop and removal unregister what the device still has.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject);
// Yields the device below the functional one, as needed for the `Pdo` and `pdo` arguments of the
// stream resource calls.
NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT deviceObject,
                                   PDEVICE_OBJECT* physicalDeviceObject);
// A topology or WaveRT port; another class fails with STATUS_INVALID_PARAMETER.
NTSTATUS PcNewPort(IPort** port, REFCLSID classId);
// At most the device's maximum (STATUS_INSUFFICIENT_RESOURCES beyond); a name already
// registered on the device fails with STATUS_OBJECT_NAME_COLLISION.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown);
// Register both ports as subdevices first. Data flows from fromPort to toPort, and the pins are
// filter pin numbers.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromPort,
                                      ULONG fromPin, PUNKNOWN toPort, ULONG toPin);

}  // namespace wdk
