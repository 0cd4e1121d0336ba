/*
 * Brings up a port class audio driver and builds its speaker endpoint from two filters, topology
 * and wave. DriverEntry sets up the framework and the port library. AddAdapterDevice then names
 * StartAdapter as the start routine, which creates the adapter, installs and links the filters,
 * and parks the adapter in the device extension. The adapter caches the ports and miniports it
 * makes, and lookups, power changes and teardown walk that list. PnpDispatch takes the adapter
 * back out on stop or removal. ReleaseSubdevices has to run before the last Release, because the
 * destructor does not empty the cache.
 */
#include "driver/audio/SpeakerAdapter.h"

#include <cstring>
#include <string_view>

#include "driver/audio/SpeakerTopologyMiniport.h"
#include "driver/audio/SpeakerWaveMiniport.h"

namespace zarn::audiodriver {
namespace {

constexpr size_t kMaxSubdeviceName = 260;  // characters, terminator included
// The adapter's place in the port library's device extension: its sixth pointer.
constexpr size_t kAdapterSlot = 5;

// The unload routine that the port library put in the driver object, kept so that UnloadDriver can
// call it after taking its place.
PDRIVER_UNLOAD gPortClsUnload = nullptr;
// Set by DriverEntry before any device is started; Initialize needs it to create the framework
// device object.
WDFDRIVER gWdfDriver = nullptr;

PVOID* AdapterSlot(PDEVICE_OBJECT deviceObject) {
  return static_cast<PVOID*>(deviceObject->DeviceExtension) + kAdapterSlot;
}

// One installed filter in the adapter's circular list. An entry owns a reference on each non-null
// interface pointer and gives them up in FreeEntry. `power` is null when the miniport does not
// offer power management.
struct SubdeviceEntry {
  SubdeviceEntry* next;
  SubdeviceEntry* previous;
  WCHAR name[kMaxSubdeviceName];
  PUNKNOWN port;
  PUNKNOWN miniport;
  IAdapterPowerManagement* power;
};

// Queries `unknown` for `iid` into `*out` (typed).
template <class T>
NTSTATUS Query(PUNKNOWN unknown, REFIID iid, T** out) {
  *out = nullptr;
  // A failed query leaves `*out` null because it is cleared first. `iid` must be the identifier of
  // T, since the cast hides a mismatch from the compiler.
  return unknown->QueryInterface(iid, reinterpret_cast<void**>(out));
}

template <class T>
void ReleaseAndClear(T*& p) {
  // The pointer is cleared before Release runs, so code reached from a destructor cannot find the
  // old value in it.
  if (p) std::exchange(p, nullptr)->Release();
}

// Placeholder callback for CheckPortServices, which registers it and takes it away again at once.
NTSTATUS AlwaysNotImplemented(PVOID, const GUID*, PVOID, SIZE_T, PVOID, SIZE_T, SIZE_T*) {
  return STATUS_NOT_IMPLEMENTED;
}

// The object shared by both filters of an endpoint. It has two interface bases, each with its own
// IUnknown, so code here casts to ISpeakerAdapter wherever one definite IUnknown is wanted.
class SpeakerAdapter final
    : public KernelObject<ISpeakerAdapter, IAdapterPowerManagement> {
 public:
  // An empty list is a head that points at itself, so inserting and unlinking need no null checks.
  SpeakerAdapter() { cache_.next = cache_.previous = &cache_; }
  ~SpeakerAdapter() override {
    ReleaseAndClear(eventHelper_);
    ReleaseAndClear(serviceGroup_);
    // A device object made with WdfDeviceMiniportCreate is not deleted by the framework on its
    // own; the driver has to do it.
    if (wdfDevice_) WdfObjectDelete(std::exchange(wdfDevice_, nullptr));
  }

  NTSTATUS NonDelegatingQueryInterface(const IID& iid, void** object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    void* answer = nullptr;
    // IUnknown is answered with the same base as ISpeakerAdapter, so each query for it gives the
    // same pointer, as COM identity demands.
    if (iid == IID_IUnknown || iid == IID_ISpeakerAdapter) {
      answer = static_cast<ISpeakerAdapter*>(this);
    } else if (iid == IID_IAdapterPowerManagement) {
      answer = static_cast<IAdapterPowerManagement*>(this);
    }
    return Answer(answer, object);
  }

  // ---- ISpeakerAdapter ----
  NTSTATUS Initialize(PDEVICE_OBJECT deviceObject) override {
    // Meant for a freshly created adapter: the interface pointers are set to null without a
    // Release, and the list head is reset without freeing entries.
    deviceObject_ = deviceObject;
    serviceGroup_ = nullptr;
    eventHelper_ = nullptr;
    powerState_ = PowerDeviceD0;
    cache_.next = cache_.previous = &cache_;
    NTSTATUS status = PcGetPhysicalDeviceObject(deviceObject, &physicalDeviceObject_);
    // The framework device rides on a device object owned by the port library, so it is created in
    // miniport form, without framework dispatching.
    if (NT_SUCCESS(status))
      status = WdfDeviceMiniportCreate(gWdfDriver, WDF_NO_OBJECT_ATTRIBUTES, deviceObject,
                                       nullptr, nullptr, &wdfDevice_);
    return status;
  }
  PDEVICE_OBJECT DeviceObject() override { return deviceObject_; }
  PDEVICE_OBJECT PhysicalDeviceObject() override { return physicalDeviceObject_; }
  WDFDEVICE FrameworkDevice() override { return wdfDevice_; }
  void SetServiceGroup(PUNKNOWN serviceGroup) override {
    ReleaseAndClear(serviceGroup_);
    serviceGroup_ = serviceGroup;
    if (serviceGroup_) serviceGroup_->AddRef();
  }
  NTSTATUS LogEngineEvent(ULONG eventCode, ULONGLONG data1, ULONGLONG data2, ULONGLONG data3,
                          ULONGLONG data4) override {
    // Events logged before CheckPortServices has supplied a helper are dropped and reported as
    // success, so callers need not test for one.
    return eventHelper_ ? eventHelper_->MiniportWriteEtwEvent(eventCode, data1, data2, data3, data4)
                        : STATUS_SUCCESS;
  }
  void SetEventHelper(IPortClsEtwHelper* helper) override {
    ReleaseAndClear(eventHelper_);
    eventHelper_ = helper;
    if (eventHelper_) eventHelper_->AddRef();
  }

  // Creates, initialises and registers one filter. The caller receives its own references through
  // the out pointers it passes, and null ones are skipped.
  NTSTATUS CreateSubdevice(PIRP irp, PCWSTR name, PCWSTR templateName, REFCLSID portClass,
                           REFCLSID miniportClass, PFNCREATEMINIPORT createCallback,
                           ULONG propertyCount, const InterfaceProperty*, PVOID deviceContext,
                           const EndpointFilterPair* pair, PRESOURCELIST resourceList,
                           REFIID portInterfaceId, PUNKNOWN* portInterface, PUNKNOWN* portUnknown,
                           PUNKNOWN* miniportUnknown) override {
    // Template copying and interface properties are for endpoints that have them; the
    // speaker's filters have neither.
    if (templateName || propertyCount) return STATUS_NOT_IMPLEMENTED;
    // Lengths are in bytes without the terminator: "WaveSpeaker" has 11 characters, which gives
    // 22.
    UNICODE_STRING reference{static_cast<USHORT>(std::char_traits<char16_t>::length(name) * 2),
                             static_cast<USHORT>(std::char_traits<char16_t>::length(name) * 2),
                             const_cast<WCHAR*>(name)};
    UNICODE_STRING symbolicLink{};
    NTSTATUS status = IoRegisterDeviceInterface(physicalDeviceObject_, &KSCATEGORY_AUDIO,
                                                &reference, &symbolicLink);
    if (!NT_SUCCESS(status)) return status;
    // Only the registration matters here; the returned link name is not used, but its buffer
    // belongs to the caller and has to be freed.
    RtlFreeUnicodeString(&symbolicLink);

    IPort* port = nullptr;
    PUNKNOWN miniport = nullptr;
    status = PcNewPort(&port, portClass);
    if (NT_SUCCESS(status)) {
      if (createCallback) {
        // The adapter goes in as the miniport's unknown adapter, and `pair` tells the callback
        // which endpoint it is building for.
        status = createCallback(&miniport, miniportClass, nullptr, POOL_FLAG_NON_PAGED,
                                static_cast<ISpeakerAdapter*>(this), deviceContext, pair);
      } else {
        status = STATUS_NOT_IMPLEMENTED;  // every filter of ours has its own miniport
      }
    }
    // The port must be bound to its miniport before it is registered, because registration exposes
    // the filter to the system.
    if (NT_SUCCESS(status))
      status = port->Init(deviceObject_, irp, miniport, static_cast<ISpeakerAdapter*>(this),
                          resourceList);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(deviceObject_, name, port);
    if (NT_SUCCESS(status) && portUnknown) status = Query(port, IID_IUnknown, portUnknown);
    if (NT_SUCCESS(status) && portInterface) status = Query(port, portInterfaceId, portInterface);
    if (NT_SUCCESS(status) && miniportUnknown)
      status = Query(miniport, IID_IUnknown, miniportUnknown);
    // The local references go on success and failure alike. After success the port and miniport
    // live on through the references handed out and those held by the port library.
    ReleaseAndClear(port);
    ReleaseAndClear(miniport);
    return status;
  }

  NTSTATUS RemoveSubdevice(PUNKNOWN port) override {
    // A null port counts as already removed, which lets RemoveEndpoint pass on whatever it was
    // given.
    if (!port) return STATUS_SUCCESS;
    IUnregisterSubdevice* unregister = nullptr;
    NTSTATUS status = Query(port, IID_IUnregisterSubdevice, &unregister);
    if (NT_SUCCESS(status)) {
      status = unregister->UnregisterSubdevice(deviceObject_, port);
      unregister->Release();
    }
    return status;
  }

  // Registers each connection from its source filter to its sink: Direction 0 runs from topology
  // to wave, 1 from wave to topology. Other values are passed over.
  NTSTATUS LinkFilters(PUNKNOWN topologyPort, PUNKNOWN wavePort,
                       const PhysicalConnection* connections, ULONG count) override {
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
      const PhysicalConnection& c = connections[i];
      if (c.Direction == 0) {
        status = PcRegisterPhysicalConnection(deviceObject_, topologyPort, c.TopologyPin, wavePort,
                                              c.WavePin);
      } else if (c.Direction == 1) {
        status = PcRegisterPhysicalConnection(deviceObject_, wavePort, c.WavePin, topologyPort,
                                              c.TopologyPin);
      }
    }
    // Rolls back over the whole array, including connections never registered. The result of the
    // rollback is ignored so that the caller sees the original error.
    if (!NT_SUCCESS(status)) UnlinkFilters(topologyPort, wavePort, connections, count);
    return status;
  }

  NTSTATUS UnlinkFilters(PUNKNOWN topologyPort, PUNKNOWN wavePort,
                         const PhysicalConnection* connections, ULONG count) override {
    IUnregisterPhysicalConnection* unregister = nullptr;
    NTSTATUS status = Query(topologyPort, IID_IUnregisterPhysicalConnection, &unregister);
    if (!NT_SUCCESS(status)) return status;
    // A failure does not end the loop, so the remaining connections are still taken down. The
    // status returned is that of the last one tried.
    for (ULONG i = 0; i < count; ++i) {
      const PhysicalConnection& c = connections[i];
      if (c.Direction == 0) {
        status = unregister->UnregisterPhysicalConnection(deviceObject_, topologyPort,
                                                          c.TopologyPin, wavePort, c.WavePin);
      } else if (c.Direction == 1) {
        status = unregister->UnregisterPhysicalConnection(deviceObject_, wavePort, c.WavePin,
                                                          topologyPort, c.TopologyPin);
      }
    }
    unregister->Release();
    return status;
  }

  // Installs topology first, then wave, then links them. A filter already in the cache is reused,
  // and only filters created by this call are undone if a later step fails. Any out pointer may be
  // null.
  NTSTATUS InstallEndpoint(PIRP irp, const EndpointFilterPair* pair, PVOID deviceContext,
                           PUNKNOWN* topologyPortOut, PUNKNOWN* wavePortOut,
                           PUNKNOWN* topologyMiniportOut, PUNKNOWN* waveMiniportOut) override {
    for (PUNKNOWN* out : {topologyPortOut, wavePortOut, topologyMiniportOut, waveMiniportOut})
      if (out) *out = nullptr;
    PUNKNOWN topologyPort = nullptr, topologyMiniport = nullptr;
    PUNKNOWN wavePort = nullptr, waveMiniport = nullptr;
    bool topologyCreated = false, waveCreated = false;
    NTSTATUS status = STATUS_SUCCESS;

    // On a hit the locals receive counted references, just as they do from CreateSubdevice, so the
    // releases at the end fit both cases.
    if (!TakeCached(pair->TopologyName, &topologyPort, &topologyMiniport)) {
      topologyCreated = true;
      status = CreateSubdevice(irp, pair->TopologyName, pair->TopologyTemplateName,
                               CLSID_PortTopology, CLSID_PortTopology,
                               pair->TopologyCreateCallback, pair->TopologyInterfacePropertyCount,
                               pair->TopologyInterfaceProperties, deviceContext, pair, nullptr,
                               IID_IPortTopology, nullptr, &topologyPort, &topologyMiniport);
      // The cache takes references of its own, which keep the filter findable after the locals are
      // released.
      if (NT_SUCCESS(status)) status = AddCacheEntry(pair->TopologyName, topologyPort, topologyMiniport);
    }
    if (NT_SUCCESS(status)) {
      if (TakeCached(pair->WaveName, &wavePort, &waveMiniport)) {
        status = STATUS_SUCCESS;
      } else {
        waveCreated = true;
        status = CreateSubdevice(irp, pair->WaveName, pair->WaveTemplateName, CLSID_PortWaveRT,
                                 CLSID_PortWaveRT, pair->WaveCreateCallback,
                                 pair->WaveInterfacePropertyCount, pair->WaveInterfaceProperties,
                                 deviceContext, pair, nullptr, IID_IPortWaveRT, nullptr, &wavePort,
                                 &waveMiniport);
        if (NT_SUCCESS(status)) status = AddCacheEntry(pair->WaveName, wavePort, waveMiniport);
      }
    }
    if (NT_SUCCESS(status) && topologyPort && wavePort)
      status = LinkFilters(topologyPort, wavePort, pair->Connections, pair->ConnectionCount);

    if (NT_SUCCESS(status)) {
      const std::pair<PUNKNOWN*, PUNKNOWN> outs[] = {{topologyPortOut, topologyPort},
                                                     {wavePortOut, wavePort},
                                                     {topologyMiniportOut, topologyMiniport},
                                                     {waveMiniportOut, waveMiniport}};
      for (const auto& [out, value] : outs) {
        if (out && value) {
          // The caller gets a separate reference, because the local one is dropped below.
          value->AddRef();
          *out = value;
        }
      }
    } else {
      // A failure before CreateSubdevice hands out the port leaves it null, and there is nothing
      // to undo. Otherwise the local reference keeps the port alive while it is unregistered and
      // its cache entry goes.
      if (topologyCreated && topologyPort) {
        RemoveSubdevice(topologyPort);
        RemoveCacheEntry(pair->TopologyName);
      }
      if (waveCreated && wavePort) {
        RemoveSubdevice(wavePort);
        RemoveCacheEntry(pair->WaveName);
      }
    }
    ReleaseAndClear(topologyPort);
    ReleaseAndClear(topologyMiniport);
    ReleaseAndClear(wavePort);
    ReleaseAndClear(waveMiniport);
    return status;
  }

  // Works in the reverse order of InstallEndpoint: links, wave, topology. Individual failures are
  // ignored so that each step is tried. The caller must hold its own port references throughout,
  // since the cache's are dropped before the ports are unregistered.
  NTSTATUS RemoveEndpoint(const EndpointFilterPair* pair, PUNKNOWN topologyPort,
                          PUNKNOWN wavePort) override {
    if (topologyPort && wavePort)
      UnlinkFilters(topologyPort, wavePort, pair->Connections, pair->ConnectionCount);
    RemoveCacheEntry(pair->WaveName);
    RemoveSubdevice(wavePort);
    RemoveCacheEntry(pair->TopologyName);
    RemoveSubdevice(topologyPort);
    return STATUS_SUCCESS;
  }

  // Passing null for both pointers of a filter skips its lookup. References returned belong to the
  // caller.
  NTSTATUS FindEndpointFilters(const EndpointFilterPair* pair, PUNKNOWN* topologyPort,
                               PUNKNOWN* topologyMiniport, PUNKNOWN* wavePort,
                               PUNKNOWN* waveMiniport) override {
    if (topologyPort || topologyMiniport) {
      if (!Lookup(pair->TopologyName, topologyPort, topologyMiniport))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (wavePort || waveMiniport) {
      if (!Lookup(pair->WaveName, wavePort, waveMiniport)) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_SUCCESS;
  }

  // Counts requests to keep idle power management off, and calls the port only when the count
  // leaves or returns to 0. Two calls with `enable` false take it 0, 1, 2 and only the first
  // reaches the port; two with `enable` true take it 2, 1, 0 and only the last does.
  NTSTATUS RequestIdlePower(const EndpointFilterPair* pair, BOOL enable) override {
    PUNKNOWN wavePort = nullptr;
    NTSTATUS status = FindEndpointFilters(pair, nullptr, nullptr, &wavePort, nullptr);
    if (!NT_SUCCESS(status)) return status;
    IPortClsPower* power = nullptr;
    status = Query(wavePort, IID_IPortClsPower, &power);
    wavePort->Release();
    if (!NT_SUCCESS(status)) return status;
    if (enable) {
      // A release without a request before it leaves the count at 0 rather than wrapping.
      if (idleRequests_ > 0 && --idleRequests_ == 0)
        status = power->SetIdlePowerManagement(deviceObject_, TRUE);
    } else {
      if (idleRequests_ == 0) status = power->SetIdlePowerManagement(deviceObject_, FALSE);
      ++idleRequests_;
    }
    power->Release();
    return status;
  }

  // FreeEntry unlinks the entry it frees, so the head's `next` moves on until the list is empty.
  // This drops references only; it does not unregister the subdevices.
  void ReleaseSubdevices() override {
    while (cache_.next != &cache_) FreeEntry(cache_.next);
  }

  // ---- IAdapterPowerManagement ----
  void PowerChangeState(POWER_STATE newState) override {
    // Entries are appended at the tail, so miniports hear of the change in the order they were
    // installed.
    for (SubdeviceEntry* e = cache_.next; e != &cache_; e = e->next)
      if (e->power) e->power->PowerChangeState(newState);
    // Only D0 to D3 are recorded; PowerDeviceUnspecified and PowerDeviceMaximum fall outside that
    // range and leave the last known state in place.
    if (newState.DeviceState != powerState_ && newState.DeviceState >= PowerDeviceD0 &&
        newState.DeviceState <= PowerDeviceD3)
      powerState_ = newState.DeviceState;
  }
  NTSTATUS QueryPowerChangeState(POWER_STATE newState) override {
    for (SubdeviceEntry* e = cache_.next; e != &cache_; e = e->next) {
      if (!e->power) continue;
      const NTSTATUS status = e->power->QueryPowerChangeState(newState);
      // The first miniport to refuse decides the answer, and those after it are not asked.
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }
  // Success with the structure untouched accepts the capabilities as they were passed in.
  NTSTATUS QueryDeviceCapabilities(DEVICE_CAPABILITIES*) override { return STATUS_SUCCESS; }

  DEVICE_POWER_STATE PowerState() const { return powerState_; }

 private:
  // Exact, case-sensitive match on the name. The walk stops at the head, whose own empty name is
  // never compared. The pointer returned carries no reference.
  SubdeviceEntry* Find(PCWSTR name) {
    for (SubdeviceEntry* e = cache_.next; e != &cache_; e = e->next)
      if (std::u16string_view(e->name) == std::u16string_view(name)) return e;
    return nullptr;
  }

  // References to the cached port and miniport of `name` when it has both.
  bool TakeCached(PCWSTR name, PUNKNOWN* port, PUNKNOWN* miniport) {
    SubdeviceEntry* e = Find(name);
    // An entry missing either interface counts as a miss, so InstallEndpoint creates the filter
    // instead of linking half of one.
    if (!e || !e->port || !e->miniport) return false;
    e->port->AddRef();
    e->miniport->AddRef();
    *port = e->port;
    *miniport = e->miniport;
    return true;
  }

  // Unlike TakeCached, this accepts an entry with a null interface and lets the caller leave out
  // either result.
  bool Lookup(PCWSTR name, PUNKNOWN* port, PUNKNOWN* miniport) {
    SubdeviceEntry* e = Find(name);
    if (!e) return false;
    if (port) {
      *port = e->port;
      if (*port) (*port)->AddRef();
    }
    if (miniport) {
      *miniport = e->miniport;
      if (*miniport) (*miniport)->AddRef();
    }
    return true;
  }

  // Appends an entry without looking for an existing one of the same name; InstallEndpoint calls
  // it only after TakeCached has missed.
  NTSTATUS AddCacheEntry(PCWSTR name, PUNKNOWN port, PUNKNOWN miniport) {
    // ExAllocatePool2 returns zeroed memory by default, so `power` is null even when there is no
    // miniport to query.
    auto* e = static_cast<SubdeviceEntry*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(SubdeviceEntry), kAdapterPoolTag));
    if (!e) return STATUS_INSUFFICIENT_RESOURCES;
    const size_t length = std::char_traits<char16_t>::length(name);
    // The terminator needs a place too: 259 characters fit, 260 are refused.
    if (length >= kMaxSubdeviceName) {
      ExFreePoolWithTag(e, kAdapterPoolTag);
      return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(e->name, name, (length + 1) * sizeof(WCHAR));
    e->port = port;
    if (port) port->AddRef();
    e->miniport = miniport;
    if (miniport) {
      miniport->AddRef();
      if (!NT_SUCCESS(Query(miniport, IID_IAdapterPowerManagement, &e->power))) e->power = nullptr;
    }
    // Links the entry in just before the head. With an empty list `cache_.previous` is the head
    // itself, so the same four assignments cover that case.
    e->previous = cache_.previous;
    e->next = &cache_;
    cache_.previous->next = e;
    cache_.previous = e;
    return STATUS_SUCCESS;
  }

  NTSTATUS RemoveCacheEntry(PCWSTR name) {
    SubdeviceEntry* e = Find(name);
    if (!e) return STATUS_OBJECT_NAME_NOT_FOUND;
    FreeEntry(e);
    return STATUS_SUCCESS;
  }

  void FreeEntry(SubdeviceEntry* e) {
    // Unlinking comes before the releases, so the list never shows an entry whose interfaces are
    // already gone.
    e->previous->next = e->next;
    e->next->previous = e->previous;
    ReleaseAndClear(e->power);
    ReleaseAndClear(e->miniport);
    ReleaseAndClear(e->port);
    e->name[0] = 0;
    ExFreePoolWithTag(e, kAdapterPoolTag);
  }

  PUNKNOWN serviceGroup_ = nullptr;
  PDEVICE_OBJECT deviceObject_ = nullptr;
  PDEVICE_OBJECT physicalDeviceObject_ = nullptr;
  WDFDEVICE wdfDevice_ = nullptr;
  DEVICE_POWER_STATE powerState_ = PowerDeviceUnspecified;
  IPortClsEtwHelper* eventHelper_ = nullptr;
  // Outstanding requests to keep idle power management off; see RequestIdlePower.
  ULONG idleRequests_ = 0;
  // Only its links are used; its name and interface pointers stay empty.
  SubdeviceEntry cache_ = {};  // list head
};

// The endpoint's filters, asked in turn for the port services the driver uses once at start.
NTSTATUS CheckPortServices(PDEVICE_OBJECT deviceObject, ISpeakerAdapter* adapter, PUNKNOWN wavePort) {
  IPortClsEtwHelper* helper = nullptr;
  if (NT_SUCCESS(Query(wavePort, IID_IPortClsEtwHelper, &helper))) {
    // The adapter takes its own reference, so the one from the query can be released right after.
    adapter->SetEventHelper(helper);
    helper->Release();
  }
  IPortClsRuntimePower* runtimePower = nullptr;
  if (NT_SUCCESS(Query(wavePort, IID_IPortClsRuntimePower, &runtimePower))) {
    SIZE_T returned = 0;
    const NTSTATUS status = runtimePower->SendPowerControl(deviceObject, nullptr, nullptr, 0,
                                                           nullptr, 0, &returned);
    // A port that merely lacks support for the request still gets the callback test; any other
    // error skips it.
    if (NT_SUCCESS(status) || status == STATUS_NOT_IMPLEMENTED || status == STATUS_NOT_SUPPORTED) {
      if (NT_SUCCESS(runtimePower->RegisterPowerControlCallback(deviceObject, &AlwaysNotImplemented,
                                                                nullptr)))
        runtimePower->UnregisterPowerControlCallback(deviceObject);
    }
    runtimePower->Release();
  }
  PCSTREAMRESOURCE_DESCRIPTOR resource{};
  resource.Size = sizeof(resource);
  resource.Pdo = adapter->PhysicalDeviceObject();
  resource.Type = ePcStreamResourceThread;
  resource.Resource.Thread = reinterpret_cast<PVOID>(&resource);  // stands for this thread
  IPortClsStreamResourceManager* manager = nullptr;
  if (NT_SUCCESS(Query(wavePort, IID_IPortClsStreamResourceManager, &manager))) {
    PCSTREAMRESOURCE handle = nullptr;
    if (NT_SUCCESS(manager->AddStreamResource(nullptr, &resource, &handle)))
      manager->RemoveStreamResource(handle);
    manager->Release();
  }
  IPortClsStreamResourceManager2* manager2 = nullptr;
  if (NT_SUCCESS(Query(wavePort, IID_IPortClsStreamResourceManager2, &manager2))) {
    PCSTREAMRESOURCE handle = nullptr;
    if (NT_SUCCESS(manager2->AddStreamResource2(adapter->PhysicalDeviceObject(), nullptr,
                                                &resource, &handle)))
      manager2->RemoveStreamResource(handle);
    manager2->Release();
  }
  // Every one of these services is optional: a port without them still makes an endpoint.
  return STATUS_SUCCESS;
}

const PhysicalConnection kSpeakerConnections[] = {{0, 1, 1}};

// The two filter names serve both as subdevice names and as cache keys, so they must differ.
// Neither filter gives a template name or interface properties, because CreateSubdevice turns
// those down.
const EndpointFilterPair kSpeakerPair = {
    0,
    u"TopologySpeaker",
    nullptr,
    &CreateTopologyMiniport,
    &kTopologyFilterDescriptor,
    0,
    nullptr,
    u"WaveSpeaker",
    nullptr,
    &CreateWaveMiniport,
    &kWaveFilterDescriptor,
    0,
    nullptr,
    2,
    kSpeakerPinFormats,
    2,
    kSpeakerConnections,
    1,
    0,
};

// InstallSpeakerEndpoints installs each pair listed here. Another pair would also need a higher
// subdevice limit in AddAdapterDevice.
const EndpointFilterPair* const kRenderEndpoints[] = {&kSpeakerPair};

}  // namespace

const EndpointFilterPair& SpeakerEndpoint() { return kSpeakerPair; }

NTSTATUS CreateSpeakerAdapter(PUNKNOWN* unknown, REFIID interfaceId, PUNKNOWN outer,
                              POOL_FLAGS poolFlags) {
  if (!unknown) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* adapter = SpeakerAdapter::Create<SpeakerAdapter>(poolFlags, kAdapterPoolTag, outer);
  if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status =
      adapter->NonDelegatingQueryInterface(interfaceId, reinterpret_cast<void**>(unknown));
  // Drops the creation reference. After a successful query the caller's is the only one left;
  // after a failed one the adapter is destroyed here.
  adapter->NonDelegatingRelease();
  return status;
}

NTSTATUS InstallSpeakerEndpoints(PDEVICE_OBJECT deviceObject, PIRP irp, ISpeakerAdapter* adapter) {
  NTSTATUS status = STATUS_SUCCESS;
  for (const EndpointFilterPair* pair : kRenderEndpoints) {
    PUNKNOWN topologyPort = nullptr, wavePort = nullptr;
    status = adapter->InstallEndpoint(irp, pair, nullptr, &topologyPort, &wavePort, nullptr,
                                      nullptr);
    if (NT_SUCCESS(status) && wavePort) status = CheckPortServices(deviceObject, adapter, wavePort);
    // These were needed only for the service checks; the cache keeps the filters from here on.
    ReleaseAndClear(topologyPort);
    ReleaseAndClear(wavePort);
    // Endpoints installed before the failure stay cached; StartAdapter releases them on its error
    // path.
    if (!NT_SUCCESS(status)) break;
  }
  return status;
}

NTSTATUS AddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  // The 2 is the most subdevices the device may register: one topology and one wave filter for the
  // single endpoint. The 0 asks for the port library's default device extension size.
  return PcAddAdapterDevice(driverObject, physicalDeviceObject, &StartAdapter, 2, 0);
}

// Two references exist while this runs: `created`, released at the end on each path past creation,
// and `adapter`, which either moves into the device extension or is released on failure.
NTSTATUS StartAdapter(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST) {
  PUNKNOWN created = nullptr;
  NTSTATUS status = CreateSpeakerAdapter(&created, IID_ISpeakerAdapter, nullptr,
                                         POOL_FLAG_NON_PAGED);
  if (!NT_SUCCESS(status)) return status;
  ISpeakerAdapter* adapter = nullptr;
  status = Query(created, IID_ISpeakerAdapter, &adapter);
  if (NT_SUCCESS(status)) status = adapter->Initialize(deviceObject);
  // Registered before the endpoints, so power changes reach the adapter from the moment its
  // filters exist.
  if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(adapter, deviceObject);
  if (NT_SUCCESS(status)) status = InstallSpeakerEndpoints(deviceObject, irp, adapter);
  if (NT_SUCCESS(status)) {
    // The extension keeps the query's reference until PnP takes it out.
    PVOID previous = InterlockedExchangePointer(AdapterSlot(deviceObject), adapter);
    // Covers a start that finds an adapter still in the slot: the old one is emptied and released
    // once the new one is in place.
    if (previous) {
      static_cast<ISpeakerAdapter*>(previous)->ReleaseSubdevices();
      static_cast<ISpeakerAdapter*>(previous)->Release();
    }
  } else if (adapter) {
    adapter->ReleaseSubdevices();
    adapter->Release();
  }
  created->Release();
  return status;
}

// Handles stop and removal before the port library does, because the device extension may be gone
// once a remove request has been dispatched.
NTSTATUS PnpDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_STOP_DEVICE ||
      minor == IRP_MN_SURPRISE_REMOVAL) {
    // The exchange gives the adapter to just one request. When a surprise removal is followed by a
    // remove, the second finds null and has nothing to release.
    auto* adapter =
        static_cast<ISpeakerAdapter*>(InterlockedExchangePointer(AdapterSlot(deviceObject), nullptr));
    if (adapter) {
      adapter->ReleaseSubdevices();
      adapter->Release();
    }
  }
  return PcDispatchIrp(deviceObject, irp);
}

// The port library goes first, while the framework still exists, and the framework driver object
// last. Clearing each global keeps it from being used again.
void UnloadDriver(PDRIVER_OBJECT driverObject) {
  if (gPortClsUnload) std::exchange(gPortClsUnload, nullptr)(driverObject);
  if (gWdfDriver) WdfDriverMiniportUnload(std::exchange(gWdfDriver, nullptr));
}

}  // namespace zarn::audiodriver

extern "C" wdk::NTSTATUS DriverEntry(wdk::PDRIVER_OBJECT driverObject,
                                     wdk::PUNICODE_STRING registryPath) {
  using namespace zarn::audiodriver;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, nullptr);
  // Keeps the framework from taking over the dispatch table, which belongs to the port library in
  // this driver.
  config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
  config.DriverPoolTag = kAdapterPoolTag;
  NTSTATUS status = WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                                    &gWdfDriver);
  if (NT_SUCCESS(status)) status = PcInitializeAdapterDriver(driverObject, registryPath, &AddAdapterDevice);
  if (!NT_SUCCESS(status)) {
    // A driver created with no dispatch override gets no framework unload of its own, so it has to
    // be undone by hand when startup fails.
    if (gWdfDriver) WdfDriverMiniportUnload(std::exchange(gWdfDriver, nullptr));
    return status;
  }
  // These changes must follow PcInitializeAdapterDriver, which fills in the dispatch table and
  // unload routine; made earlier, they would be overwritten. PnpDispatch passes each request on,
  // so the port library's own handling is kept.
  driverObject->MajorFunction[IRP_MJ_PNP] = &PnpDispatch;
  gPortClsUnload = driverObject->DriverUnload;
  driverObject->DriverUnload = &UnloadDriver;
  return STATUS_SUCCESS;
}
