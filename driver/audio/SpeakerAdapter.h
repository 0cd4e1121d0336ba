#pragma once

// The speaker's adapter: the device-wide object that creates the endpoint's two filters (a
// topology filter and a WaveRT filter, each a port with one of our miniports), links them, keeps
// them in a cache by name, and books the device's power state. The miniports receive it as
// ISpeakerAdapter; the stream writes its engine events through it.

#include "driver/audio/KernelObject.h"
#include "wdk/Wdf.h"

namespace zarn::audiodriver {

struct EndpointFilterPair;

using PFNCREATEMINIPORT = NTSTATUS (*)(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer,
                                       POOL_FLAGS poolFlags, PUNKNOWN adapter, PVOID deviceContext,
                                       const EndpointFilterPair* pair);

struct ModeDefaultFormat {
  GUID Mode;
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* DefaultFormat;
};

enum PinKind : ULONG { kNoPin = 0, kBridgePin = 1, kSystemRenderPin = 2 };

struct PinFormatTable {
  ULONG Kind;
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* Formats;
  ULONG FormatCount;
  const ModeDefaultFormat* Modes;
  ULONG ModeCount;
};

// Direction 0: the topology output feeds the wave filter; 1: the wave output feeds the topology
// filter; other values are skipped.
struct PhysicalConnection {
  ULONG TopologyPin;
  ULONG WavePin;
  ULONG Direction;
};

struct InterfaceProperty {
  const void* Key;
  ULONG Type;
  ULONG BufferSize;
  PVOID Buffer;
};

struct EndpointFilterPair {
  ULONG DeviceType;  // 0: speaker
  PCWSTR TopologyName;
  PCWSTR TopologyTemplateName;
  PFNCREATEMINIPORT TopologyCreateCallback;
  const PCFILTER_DESCRIPTOR* TopologyDescriptor;
  ULONG TopologyInterfacePropertyCount;
  const InterfaceProperty* TopologyInterfaceProperties;
  PCWSTR WaveName;
  PCWSTR WaveTemplateName;
  PFNCREATEMINIPORT WaveCreateCallback;
  const PCFILTER_DESCRIPTOR* WaveDescriptor;
  ULONG WaveInterfacePropertyCount;
  const InterfaceProperty* WaveInterfaceProperties;
  USHORT MaxChannels;
  const PinFormatTable* PinFormats;
  ULONG PinFormatCount;
  const PhysicalConnection* Connections;
  ULONG ConnectionCount;
  ULONG Flags;
};

inline constexpr IID IID_ISpeakerAdapter = {
    0x7EDA2950, 0xBF9F, 0x11D0, {0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

struct ISpeakerAdapter : IUnknown {
  virtual NTSTATUS Initialize(PDEVICE_OBJECT deviceObject) = 0;
  virtual PDEVICE_OBJECT DeviceObject() = 0;
  virtual PDEVICE_OBJECT PhysicalDeviceObject() = 0;
  virtual WDFDEVICE FrameworkDevice() = 0;
  virtual void SetServiceGroup(PUNKNOWN serviceGroup) = 0;
  // The event goes to the port's event helper when one is stored; success without one.
  virtual NTSTATUS LogEngineEvent(ULONG eventCode, ULONGLONG data1, ULONGLONG data2,
                                  ULONGLONG data3, ULONGLONG data4) = 0;
  virtual void SetEventHelper(IPortClsEtwHelper* helper) = 0;
  virtual NTSTATUS CreateSubdevice(PIRP irp, PCWSTR name, PCWSTR templateName, REFCLSID portClass,
                                   REFCLSID miniportClass, PFNCREATEMINIPORT createCallback,
                                   ULONG propertyCount, const InterfaceProperty* properties,
                                   PVOID deviceContext, const EndpointFilterPair* pair,
                                   PRESOURCELIST resourceList, REFIID portInterfaceId,
                                   PUNKNOWN* portInterface, PUNKNOWN* portUnknown,
                                   PUNKNOWN* miniportUnknown) = 0;
  virtual NTSTATUS RemoveSubdevice(PUNKNOWN port) = 0;
  virtual NTSTATUS LinkFilters(PUNKNOWN topologyPort, PUNKNOWN wavePort,
                               const PhysicalConnection* connections, ULONG count) = 0;
  virtual NTSTATUS UnlinkFilters(PUNKNOWN topologyPort, PUNKNOWN wavePort,
                                 const PhysicalConnection* connections, ULONG count) = 0;
  virtual NTSTATUS InstallEndpoint(PIRP irp, const EndpointFilterPair* pair, PVOID deviceContext,
                                   PUNKNOWN* topologyPort, PUNKNOWN* wavePort,
                                   PUNKNOWN* topologyMiniport, PUNKNOWN* waveMiniport) = 0;
  virtual NTSTATUS RemoveEndpoint(const EndpointFilterPair* pair, PUNKNOWN topologyPort,
                                  PUNKNOWN wavePort) = 0;
  virtual NTSTATUS FindEndpointFilters(const EndpointFilterPair* pair, PUNKNOWN* topologyPort,
                                       PUNKNOWN* topologyMiniport, PUNKNOWN* wavePort,
                                       PUNKNOWN* waveMiniport) = 0;
  virtual NTSTATUS RequestIdlePower(const EndpointFilterPair* pair, BOOL enable) = 0;
  virtual void ReleaseSubdevices() = 0;
};

// The adapter with one reference, answered as `interfaceId`.
NTSTATUS CreateSpeakerAdapter(PUNKNOWN* unknown, REFIID interfaceId, PUNKNOWN outer,
                              POOL_FLAGS poolFlags);

// The driver's entry points.
NTSTATUS AddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartAdapter(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);
NTSTATUS PnpDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);
void UnloadDriver(PDRIVER_OBJECT driverObject);
// The endpoints in table order: the speaker.
NTSTATUS InstallSpeakerEndpoints(PDEVICE_OBJECT deviceObject, PIRP irp, ISpeakerAdapter* adapter);
const EndpointFilterPair& SpeakerEndpoint();

}  // namespace zarn::audiodriver

extern "C" wdk::NTSTATUS DriverEntry(wdk::PDRIVER_OBJECT driverObject,
                                     wdk::PUNICODE_STRING registryPath);
