// The port-class library's stand-in: the adapter's device and PnP requests, subdevices and
// physical connections, the topology and WaveRT ports with their optional services, and the
// WaveRT port stream's pages.

#include "wdk/PortCls.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wdk/WdkSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/ComClasses.h"
#include "win32/internal/Text.h"

namespace wdk {

// Pages handed out by PortStream. The heap block stands in for physical memory, and mapping hands
// out its address without copying. An MDL may have one mapping at a time, which `mapped` records.
struct MDL {
  std::unique_ptr<uint8_t[]> pages;
  SIZE_T size;
  bool mapped;
};

namespace {

using win32::detail::ApiCall;

class Port;

struct Subdevice {
  std::u16string name;
  Port* port;  // reference held
};

// One wire between two ports' pins, held as the ports' primary interfaces. No reference is held,
// so these pointers may only be compared, as NameOf and UnregisterPhysicalConnection do, and never
// called through.
struct Connection {
  PUNKNOWN from;
  ULONG fromPin;
  PUNKNOWN to;
  ULONG toPin;
};

// Everything the library knows about its one device, shared by all the functions below. The mutex
// is not recursive and is never held while driver code runs, because a driver's start routine or
// destructor calls back into functions here that lock it.
struct PortClsState {
  std::mutex mutex;
  PDRIVER_ADD_DEVICE addDevice = nullptr;
  // The one device: its physical and functional device objects (null without a device).
  std::unique_ptr<DEVICE_OBJECT> pdo;
  std::unique_ptr<DEVICE_OBJECT> fdo;
  // The functional device object points into this block, so the two are created together and the
  // object is reset before the block.
  std::unique_ptr<uint8_t[]> extension;
  PCPFNSTARTDEVICE start = nullptr;
  // Upper limit on registered subdevices, as given to PcAddAdapterDevice and checked by
  // PcRegisterSubdevice.
  ULONG maxObjects = 0;
  PUNKNOWN powerManagement = nullptr;  // reference held
  std::vector<Subdevice> subdevices;
  std::vector<Connection> connections;
  std::vector<std::string> interfaces;
  // Control side.
  std::vector<IID> absentServices;
  std::vector<std::string> serviceCalls;
  std::vector<sim::EngineEvent> engineEvents;
  // MDLs allocated and not yet freed. Membership is tested by address before an MDL is
  // dereferenced, so a pointer that was already freed is turned away without being read.
  std::set<const MDL*> liveMdls;
};

// The state is allocated once and never deleted, so it stays usable by whatever still runs while
// the process exits. The reset hook empties the control records alone; the device, its subdevices
// and the live MDLs survive a reset.
PortClsState& P() {
  static auto* state = [] {
    auto* p = new PortClsState;
    win32::detail::OnReset([p] {
      std::lock_guard lock(p->mutex);
      p->absentServices.clear();
      p->serviceCalls.clear();
      p->engineEvents.clear();
    });
    return p;
  }();
  return *state;
}

void RecordServiceCall(std::string text) {
  auto& p = P();
  std::lock_guard lock(p.mutex);
  p.serviceCalls.push_back(std::move(text));
}

// Takes the state's mutex, and Port::QueryInterface reaches it for the optional services, so those
// must not be queried while the mutex is held.
bool ServiceAbsent(const IID& iid) {
  auto& p = P();
  std::lock_guard lock(p.mutex);
  return std::find(p.absentServices.begin(), p.absentServices.end(), iid) !=
         p.absentServices.end();
}

// A topology or WaveRT port with every optional service a port may offer.
class Port final : public IPortTopology,
                   public IPortWaveRT,
                   public IPortEvents,
                   public IUnregisterSubdevice,
                   public IUnregisterPhysicalConnection,
                   public IPortClsEtwHelper,
                   public IPortClsRuntimePower,
                   public IPortClsStreamResourceManager2,
                   public IPortClsPower {
 public:
  explicit Port(bool wave) : wave_(wave) {}

  bool Wave() const { return wave_; }
  IMiniportWaveRT* WaveMiniport() const { return waveMiniport_; }
  const PCFILTER_DESCRIPTOR* Descriptor() const { return descriptor_; }
  PUNKNOWN MiniportUnknown() const { return miniportUnknown_; }
  IUnknown* Primary() { return static_cast<IPortTopology*>(this); }

  // The port lets go of its miniport (the subdevice is unregistered or the device goes), which
  // also ends the miniport's hold on the port's services.
  void DropMiniport() {
    // Each member is cleared before its Release runs. The miniport's destructor may release the
    // port's services and so come back here through Port::Release, and it must then find nothing
    // left to release twice.
    if (topologyMiniport_) std::exchange(topologyMiniport_, nullptr)->Release();
    if (waveMiniport_) std::exchange(waveMiniport_, nullptr)->Release();
    if (miniportUnknown_) std::exchange(miniportUnknown_, nullptr)->Release();
    // The descriptor came from the miniport's GetDescription, so it is not used once the miniport
    // has been let go.
    descriptor_ = nullptr;
    miniportHeld_ = 0;
  }

  // IUnknown
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    void* answer = nullptr;
    // The port's own identity is answered before ServiceAbsent is asked, so marking services
    // absent cannot hide the port itself. Each service needs its own cast because the port has
    // several interface bases, each at its own address.
    if (iid == IID_IUnknown || iid == IID_IPort) {
      answer = Primary();
    } else if (iid == IID_IPortTopology && !wave_) {
      answer = static_cast<IPortTopology*>(this);
    } else if (iid == IID_IPortWaveRT && wave_) {
      answer = static_cast<IPortWaveRT*>(this);
    } else if (ServiceAbsent(iid)) {
      answer = nullptr;
    } else if (iid == IID_IPortEvents) {
      answer = static_cast<IPortEvents*>(this);
    } else if (iid == IID_IUnregisterSubdevice) {
      answer = static_cast<IUnregisterSubdevice*>(this);
    } else if (iid == IID_IUnregisterPhysicalConnection) {
      answer = static_cast<IUnregisterPhysicalConnection*>(this);
    } else if (iid == IID_IPortClsEtwHelper) {
      answer = static_cast<IPortClsEtwHelper*>(this);
    } else if (iid == IID_IPortClsRuntimePower) {
      answer = static_cast<IPortClsRuntimePower*>(this);
    } else if (iid == IID_IPortClsStreamResourceManager) {
      answer = static_cast<IPortClsStreamResourceManager*>(this);
    } else if (iid == IID_IPortClsStreamResourceManager2) {
      answer = static_cast<IPortClsStreamResourceManager2*>(this);
    } else if (iid == IID_IPortClsPower) {
      answer = static_cast<IPortClsPower*>(this);
    }
    // Reached for an unknown interface, a service marked absent, or the interface of the other
    // port kind, such as IID_IPortTopology on a WaveRT port.
    if (!answer) return STATUS_INVALID_PARAMETER;
    AddRef();
    *object = answer;
    return STATUS_SUCCESS;
  }
  ULONG AddRef() override { return ++references_; }
  // Breaks the cycle in which the port holds the miniport and the miniport holds the port's
  // services. If the miniport took 2 references in Init, the count is 3 with the creator's; the
  // creator's Release leaves 2, equal to miniportHeld_, and the pair is taken apart.
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) {
      DropMiniport();
      delete this;
    } else if (left == miniportHeld_ && !registered_ && !dropping_) {
      // Only the miniport's own references to our services are left: nobody can reach the
      // pair any more, so the port lets go of the miniport and both go.
      dropping_ = true;
      // A temporary reference keeps the port alive while the miniport gives its references back.
      // In the example the count goes from 2 to 3, the miniport's two releases bring it to 1, and
      // the Release below reaches 0 and deletes the port.
      AddRef();
      DropMiniport();
      return Release();
    }
    return left;
  }
  void SetRegistered(bool registered) { registered_ = registered; }

  // IPort
  NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN miniport, PUNKNOWN adapter,
                PRESOURCELIST resources) override {
    ApiCall call(wave_ ? "IPortWaveRT::Init" : "IPortTopology::Init");
    if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
    // miniportUnknown_ is filled in last, so a value there means an earlier Init succeeded and a
    // second one is refused. After a failed Init it is null again, and the caller may retry.
    if (!deviceObject || !miniport || miniportUnknown_) return call.Return(STATUS_INVALID_PARAMETER);
    NTSTATUS status;
    // The count before the miniport sees the port. What it has grown by at the end is what the
    // miniport kept: from 1 to 3 gives a miniportHeld_ of 2. References taken and released again
    // within Init cancel out.
    const ULONG before = references_;
    if (wave_) {
      status = miniport->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<void**>(&waveMiniport_));
      // The miniport is initialised before its description is asked for, and each step runs only
      // if the one before it succeeded. The port passes itself in, and this is where the miniport
      // can query it for services.
      if (NT_SUCCESS(status)) status = waveMiniport_->Init(adapter, resources, this);
      if (NT_SUCCESS(status)) status = waveMiniport_->GetDescription(&descriptor_);
    } else {
      status = miniport->QueryInterface(IID_IMiniportTopology,
                                        reinterpret_cast<void**>(&topologyMiniport_));
      if (NT_SUCCESS(status)) status = topologyMiniport_->Init(adapter, resources, this);
      if (NT_SUCCESS(status)) status = topologyMiniport_->GetDescription(&descriptor_);
    }
    if (NT_SUCCESS(status))
      status = miniport->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&miniportUnknown_));
    if (!NT_SUCCESS(status)) {
      // Undoes whichever steps succeeded, so a failed port holds no miniport and
      // PcRegisterSubdevice will refuse it.
      DropMiniport();
    } else {
      miniportHeld_ = references_ - before;
    }
    return call.Return(status);
  }

  // IPortEvents
  void GenerateEventList(GUID*, ULONG, BOOL, ULONG, BOOL, ULONG) override {
    // The arguments are dropped and no event is raised; the call is only noted for
    // PortServiceCalls.
    RecordServiceCall("GenerateEventList");
  }

  // IUnregisterSubdevice
  NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN subdevice) override;

  // IUnregisterPhysicalConnection
  NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromPort,
                                        ULONG fromPin, PUNKNOWN toPort, ULONG toPin) override;

  // IPortClsEtwHelper
  NTSTATUS MiniportWriteEtwEvent(EPcMiniportEngineEvent type, ULONGLONG data1, ULONGLONG data2,
                                 ULONGLONG data3, ULONGLONG data4) override {
    auto& p = P();
    std::lock_guard lock(p.mutex);
    p.engineEvents.push_back({type, {data1, data2, data3, data4}});
    return STATUS_SUCCESS;
  }

  // IPortClsRuntimePower
  NTSTATUS RegisterPowerControlCallback(PDEVICE_OBJECT, PCPFNRUNTIME_POWER_CONTROL_CALLBACK callback,
                                        PVOID) override {
    RecordServiceCall("RegisterPowerControlCallback");
    // One callback per port at a time: a second registration fails until the first is
    // unregistered. Only the fact of registration is kept, not the function, so the callback is
    // not called from here.
    if (!callback || powerCallback_) return STATUS_INVALID_PARAMETER;
    powerCallback_ = true;
    return STATUS_SUCCESS;
  }
  NTSTATUS UnregisterPowerControlCallback(PDEVICE_OBJECT) override {
    RecordServiceCall("UnregisterPowerControlCallback");
    if (!powerCallback_) return STATUS_UNSUCCESSFUL;
    powerCallback_ = false;
    return STATUS_SUCCESS;
  }
  NTSTATUS SendPowerControl(PDEVICE_OBJECT, const GUID*, PVOID, SIZE_T, PVOID, SIZE_T,
                            SIZE_T* returned) override {
    RecordServiceCall("SendPowerControl");
    if (returned) *returned = 0;
    // No power framework listens to a root-enumerated device.
    return STATUS_NOT_SUPPORTED;
  }

  // IPortClsStreamResourceManager(2)
  NTSTATUS AddStreamResource(PUNKNOWN, PCSTREAMRESOURCE_DESCRIPTOR* resource,
                             PCSTREAMRESOURCE* handle) override {
    RecordServiceCall("AddStreamResource");
    return AddResource(resource, handle);
  }
  NTSTATUS RemoveStreamResource(PCSTREAMRESOURCE handle) override {
    RecordServiceCall("RemoveStreamResource");
    // Handles are compared as values and never dereferenced. Removing the same handle twice fails
    // the second time, because the first removal erased it.
    const auto it = std::find(resources_.begin(), resources_.end(), handle);
    if (it == resources_.end()) return STATUS_INVALID_PARAMETER;
    resources_.erase(it);
    return STATUS_SUCCESS;
  }
  NTSTATUS AddStreamResource2(PDEVICE_OBJECT pdo, PUNKNOWN, PCSTREAMRESOURCE_DESCRIPTOR* resource,
                              PCSTREAMRESOURCE* handle) override {
    RecordServiceCall("AddStreamResource2");
    if (!pdo) return STATUS_INVALID_PARAMETER;
    return AddResource(resource, handle);
  }

  // IPortClsPower
  NTSTATUS SetIdlePowerManagement(PDEVICE_OBJECT, BOOL enable) override {
    RecordServiceCall(std::string("SetIdlePowerManagement ") + (enable ? "1" : "0"));
    return STATUS_SUCCESS;
  }

 private:
  // Shared by both versions of the service. The handle is a counter value made to look like a
  // pointer: a port's first resource gets 1, the next 2. Numbers are not reused after removal, but
  // each port counts for itself, so a handle means something only to the port that gave it.
  NTSTATUS AddResource(PCSTREAMRESOURCE_DESCRIPTOR* resource, PCSTREAMRESOURCE* handle) {
    // An interrupt names its interrupt object, a thread its thread; resource sets are reserved.
    if (!resource || !handle || resource->Size != sizeof(PCSTREAMRESOURCE_DESCRIPTOR) ||
        (resource->Type == ePcStreamResourceInterrupt && !resource->Resource.Interrupt.Generic) ||
        (resource->Type == ePcStreamResourceThread && !resource->Resource.Thread) ||
        resource->Type > ePcStreamResourceThread)
      return STATUS_INVALID_PARAMETER;
    *handle = reinterpret_cast<PCSTREAMRESOURCE>(++nextResource_);
    resources_.push_back(*handle);
    return STATUS_SUCCESS;
  }

  const bool wave_;
  std::atomic<ULONG> references_{1};
  IMiniportTopology* topologyMiniport_ = nullptr;
  IMiniportWaveRT* waveMiniport_ = nullptr;
  PUNKNOWN miniportUnknown_ = nullptr;
  // Borrowed from the miniport, not owned. Null before Init and after DropMiniport, which callers
  // use as the sign that the port has no pins or properties to offer.
  PPCFILTER_DESCRIPTOR descriptor_ = nullptr;
  ULONG miniportHeld_ = 0;  // references the miniport took on the port's services in Init
  bool registered_ = false;
  // Set once Release has begun taking the pair apart. The miniport's own releases during that work
  // can bring the count to miniportHeld_ again, and this flag stops them from starting it a second
  // time.
  bool dropping_ = false;
  bool powerCallback_ = false;
  uintptr_t nextResource_ = 0;
  std::vector<PCSTREAMRESOURCE> resources_;
};

// The port a caller's unknown stands for (any of its interfaces), or null.
Port* PortOf(PUNKNOWN unknown) {
  if (!unknown) return nullptr;
  // Every interface of a port answers IID_IPort with the same primary interface.
  IPort* port = nullptr;
  if (!NT_SUCCESS(unknown->QueryInterface(IID_IPort, reinterpret_cast<void**>(&port))) || !port)
    return nullptr;
  // The reference is given back at once, so the result is borrowed and stays valid only as long as
  // the caller's own hold on the port. The cast below yields null for an object that answers
  // IID_IPort but is not a Port.
  port->Release();
  return dynamic_cast<Port*>(port);
}

NTSTATUS Port::UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN subdevice) {
  RecordServiceCall("UnregisterSubdevice");
  // Resolved before the lock is taken, since it calls QueryInterface on an object the driver
  // supplied.
  Port* port = PortOf(subdevice);
  auto& p = P();
  Port* removed = nullptr;
  {
    std::lock_guard lock(p.mutex);
    if (!deviceObject || deviceObject != p.fdo.get() || !port) return STATUS_INVALID_PARAMETER;
    const auto it = std::find_if(p.subdevices.begin(), p.subdevices.end(),
                                 [&](const Subdevice& s) { return s.port == port; });
    if (it == p.subdevices.end()) return STATUS_NOT_FOUND;
    removed = it->port;
    p.subdevices.erase(it);
  }
  // These run outside the lock because the miniport's destructor may call services that lock it.
  // The registration's reference goes last: it keeps the port alive while DropMiniport is working
  // on it.
  removed->SetRegistered(false);
  removed->DropMiniport();
  removed->Release();
  return STATUS_SUCCESS;
}

NTSTATUS Port::UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromPort,
                                            ULONG fromPin, PUNKNOWN toPort, ULONG toPin) {
  RecordServiceCall("UnregisterPhysicalConnection");
  Port* from = PortOf(fromPort);
  Port* to = PortOf(toPort);
  auto& p = P();
  std::lock_guard lock(p.mutex);
  if (!deviceObject || deviceObject != p.fdo.get() || !from || !to) return STATUS_INVALID_PARAMETER;
  // A connection is matched on both ports and both pins, in the direction it was registered. If
  // the same connection was registered twice, one call removes one of them.
  const auto it = std::find_if(p.connections.begin(), p.connections.end(), [&](const Connection& c) {
    return c.from == from->Primary() && c.fromPin == fromPin && c.to == to->Primary() &&
           c.toPin == toPin;
  });
  if (it == p.connections.end()) return STATUS_NOT_FOUND;
  p.connections.erase(it);
  return STATUS_SUCCESS;
}

// The port stream of one WaveRT stream: pages for its buffer.
class PortStream final : public IPortWaveRTStream {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IPortWaveRTStream) return STATUS_INVALID_PARAMETER;
    AddRef();
    *object = static_cast<IPortWaveRTStream*>(this);
    return STATUS_SUCCESS;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS, SIZE_T totalBytes) override {
    ApiCall call("AllocatePagesForMdl", win32::detail::CallText::Number(totalBytes));
    if (call.Fault() || totalBytes == 0) return call.Return<PMDL>(nullptr);
    // make_unique zeroes the pages, so a new buffer starts as zero bytes. The address limit is
    // ignored, and the MDL is entered in liveMdls before the caller sees it.
    auto* mdl = new MDL{std::make_unique<uint8_t[]>(totalBytes), totalBytes, false};
    auto& p = P();
    std::lock_guard lock(p.mutex);
    p.liveMdls.insert(mdl);
    return call.Return(mdl);
  }
  PVOID MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE) override {
    ApiCall call("MapAllocatedPages");
    // Live comes first so that the MDL is read only if it is still allocated. Mapping it a second
    // time without unmapping gives null.
    if (call.Fault() || !Live(mdl) || mdl->mapped) return call.Return<PVOID>(nullptr);
    mdl->mapped = true;
    return call.Return<PVOID>(mdl->pages.get());
  }
  void UnmapAllocatedPages(PVOID address, PMDL mdl) override {
    ApiCall call("UnmapAllocatedPages");
    // An address that is not the one MapAllocatedPages gave leaves the mapping as it was.
    if (Live(mdl) && mdl->mapped && address == mdl->pages.get()) mdl->mapped = false;
  }
  void FreePagesFromMdl(PMDL mdl) override {
    ApiCall call("FreePagesFromMdl");
    auto& p = P();
    {
      std::lock_guard lock(p.mutex);
      // Erasing from the set under the lock decides who deletes: of two calls for the same MDL,
      // one finds it and goes on to the delete, and the other returns.
      if (!p.liveMdls.erase(mdl)) return;
    }
    delete mdl;
  }

 private:
  static bool Live(PMDL mdl) {
    auto& p = P();
    std::lock_guard lock(p.mutex);
    return p.liveMdls.contains(mdl);
  }

  std::atomic<ULONG> references_{1};
};

// Unregisters everything the device still has; called as the device goes.
void ReleaseDevice() {
  auto& p = P();
  std::vector<Subdevice> subdevices;
  PUNKNOWN power;
  {
    std::lock_guard lock(p.mutex);
    subdevices.swap(p.subdevices);
    p.connections.clear();
    power = std::exchange(p.powerManagement, nullptr);
  }
  // All the miniports go while every port is still held, so a miniport that calls or releases
  // another subdevice's port on its way out finds it alive. The ports themselves are released in a
  // second pass.
  for (auto& s : subdevices) {
    s.port->SetRegistered(false);
    s.port->DropMiniport();
  }
  for (auto& s : subdevices) s.port->Release();
  if (power) power->Release();
}

}  // namespace

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING,
                                   PDRIVER_ADD_DEVICE addDevice) {
  ApiCall call("PcInitializeAdapterDriver");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!driverObject || !driverObject->DriverExtension || !addDevice)
    return call.Return(STATUS_INVALID_PARAMETER);
  driverObject->DriverExtension->AddDevice = addDevice;
  // Every kind of request goes to PcDispatchIrp at first. The driver may replace entries after
  // this call, and SendPnp goes through the table so that it reaches the replacement.
  for (auto& dispatch : driverObject->MajorFunction) dispatch = &PcDispatchIrp;
  driverObject->DriverUnload = [](PDRIVER_OBJECT) {};
  auto& p = P();
  std::lock_guard lock(p.mutex);
  p.addDevice = addDevice;
  return call.Return(STATUS_SUCCESS);
}

// Called by the driver from its AddDevice routine, while AddPnpDevice waits with the physical
// device object already in place. The start routine is only remembered here; it runs when
// IRP_MN_START_DEVICE arrives.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects,
                            ULONG deviceExtensionSize) {
  ApiCall call("PcAddAdapterDevice", {}, win32::detail::CallText::Number(maxObjects));
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  auto& p = P();
  std::lock_guard lock(p.mutex);
  if (!driverObject || !startDevice || !physicalDeviceObject ||
      physicalDeviceObject != p.pdo.get() || maxObjects == 0 ||
      (deviceExtensionSize && deviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE))
    return call.Return(STATUS_INVALID_PARAMETER);
  if (p.fdo) return call.Return(STATUS_INVALID_DEVICE_STATE);
  // An extension size of 0 means the port class's own size. A driver that wants room of its own
  // must ask for at least that much, and a smaller nonzero size was refused above.
  const ULONG size = deviceExtensionSize ? deviceExtensionSize : PORT_CLASS_DEVICE_EXTENSION_SIZE;
  p.extension = std::make_unique<uint8_t[]>(size);
  std::memset(p.extension.get(), 0, size);
  p.fdo = std::make_unique<DEVICE_OBJECT>(DEVICE_OBJECT{driverObject, p.extension.get()});
  p.start = startDevice;
  p.maxObjects = maxObjects;
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  ApiCall call("PcDispatchIrp");
  if (!deviceObject || !irp) return call.Return(STATUS_INVALID_PARAMETER);
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_SUCCESS;
  if (stack->MajorFunction != IRP_MJ_PNP) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else if (stack->MinorFunction == IRP_MN_START_DEVICE) {
    PCPFNSTARTDEVICE start;
    {
      // The start routine is copied out and called without the lock, because it registers
      // subdevices and connections, and those functions lock it themselves.
      auto& p = P();
      std::lock_guard lock(p.mutex);
      start = deviceObject == p.fdo.get() ? p.start : nullptr;
    }
    status = start ? start(deviceObject, irp, nullptr) : STATUS_INVALID_DEVICE_STATE;
  } else if (stack->MinorFunction == IRP_MN_STOP_DEVICE ||
             stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    // Stopping and removing both release the subdevices, connections and power management object.
    // The device objects and the start routine are kept, so a stopped device can be started again
    // and register the same names.
    ReleaseDevice();
  }
  // PnP requests of other minor kinds fall through to here and succeed without doing anything.
  irp->IoStatus.Status = status;
  return call.Return(status);
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject) {
  ApiCall call("PcRegisterAdapterPowerManagement");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  auto& p = P();
  PUNKNOWN power = nullptr;
  {
    // The lock is held for the check and again for the exchange, but not over QueryInterface in
    // between, which is the driver's code.
    std::lock_guard lock(p.mutex);
    if (!unknown || deviceObject != p.fdo.get()) return call.Return(STATUS_INVALID_PARAMETER);
  }
  const NTSTATUS status =
      unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<void**>(&power));
  if (!NT_SUCCESS(status)) return call.Return(status);
  PUNKNOWN old;
  {
    std::lock_guard lock(p.mutex);
    // The reference from QueryInterface passes to the state. Registering again replaces the
    // earlier object, which is released after the lock is dropped since that may run its
    // destructor.
    old = std::exchange(p.powerManagement, power);
  }
  if (old) old->Release();
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT deviceObject,
                                   PDEVICE_OBJECT* physicalDeviceObject) {
  ApiCall call("PcGetPhysicalDeviceObject");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  auto& p = P();
  std::lock_guard lock(p.mutex);
  if (!physicalDeviceObject || !deviceObject || deviceObject != p.fdo.get())
    return call.Return(STATUS_INVALID_PARAMETER);
  *physicalDeviceObject = p.pdo.get();
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS PcNewPort(IPort** port, REFCLSID classId) {
  ApiCall call("PcNewPort");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!port) return call.Return(STATUS_INVALID_PARAMETER);
  *port = nullptr;
  if (classId != CLSID_PortTopology && classId != CLSID_PortWaveRT)
    return call.Return(STATUS_INVALID_PARAMETER);
  // The new port's single reference belongs to the caller. Both kinds are returned through the
  // topology base, the same primary interface QueryInterface gives for IID_IPort; the caller gets
  // the WaveRT interface by querying for it.
  auto* object = new Port(classId == CLSID_PortWaveRT);
  *port = static_cast<IPortTopology*>(object);
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown) {
  ApiCall call("PcRegisterSubdevice");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!name) return call.Return(STATUS_INVALID_PARAMETER);
  call.SetSubject(win32::detail::ToUtf8(std::u16string_view(name)));
  Port* port = PortOf(unknown);
  auto& p = P();
  std::lock_guard lock(p.mutex);
  // MiniportUnknown is set only by a successful Init, so a port must be initialised before it is
  // registered.
  if (!deviceObject || deviceObject != p.fdo.get() || !port || !port->MiniportUnknown())
    return call.Return(STATUS_INVALID_PARAMETER);
  // The name is checked before the limit, so a duplicate name is reported as a collision even when
  // the table is full. With maxObjects of 2, a third subdevice with a new name is refused for lack
  // of resources.
  for (const auto& s : p.subdevices)
    if (s.name == name) return call.Return(STATUS_OBJECT_NAME_COLLISION);
  if (p.subdevices.size() >= p.maxObjects) return call.Return(STATUS_INSUFFICIENT_RESOURCES);
  // The registration holds a reference of its own, so the driver may release its pointer straight
  // afterwards. UnregisterSubdevice or ReleaseDevice gives it back.
  port->AddRef();
  port->SetRegistered(true);
  p.subdevices.push_back({name, port});
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromPort,
                                      ULONG fromPin, PUNKNOWN toPort, ULONG toPin) {
  ApiCall call("PcRegisterPhysicalConnection", {},
               win32::detail::CallText::Sum(fromPin, toPin));
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  Port* from = PortOf(fromPort);
  Port* to = PortOf(toPort);
  auto& p = P();
  std::lock_guard lock(p.mutex);
  if (!deviceObject || deviceObject != p.fdo.get() || !from || !to)
    return call.Return(STATUS_INVALID_PARAMETER);
  // A port without a descriptor has not been through Init, or has already let go of its miniport.
  // The ports need not be registered yet; until they are, PhysicalConnections shows their name as
  // "?".
  for (const Port* port : {from, to}) {
    const auto* descriptor = port->Descriptor();
    if (!descriptor) return call.Return(STATUS_INVALID_PARAMETER);
  }
  // Pins count from 0, so a filter with a PinCount of 2 accepts pins 0 and 1 and refuses 2.
  if (fromPin >= from->Descriptor()->PinCount || toPin >= to->Descriptor()->PinCount)
    return call.Return(STATUS_INVALID_PARAMETER);
  p.connections.push_back({from->Primary(), fromPin, to->Primary(), toPin});
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString,
                                   PUNICODE_STRING symbolicLinkName) {
  ApiCall call("IoRegisterDeviceInterface");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  auto& p = P();
  std::lock_guard lock(p.mutex);
  if (!physicalDeviceObject || physicalDeviceObject != p.pdo.get() || !interfaceClass ||
      !symbolicLinkName)
    return call.Return(STATUS_INVALID_PARAMETER);
  // Length counts bytes, not characters, hence the division by 2. A missing reference string
  // counts as an empty one, and the link then ends at the class.
  const std::u16string reference =
      referenceString && referenceString->Buffer
          ? std::u16string(referenceString->Buffer, referenceString->Length / 2)
          : std::u16string();
  const std::u16string link = u"\\??\\ROOT#MEDIA#0000#" +
                              win32::detail::ToUtf16(win32::detail::GuidText(*interfaceClass)) +
                              (reference.empty() ? u"" : u"\\" + reference);
  const std::string record = win32::detail::GuidText(*interfaceClass) + "\\" +
                             win32::detail::ToUtf8(reference);
  // Registering the same class and reference again adds no second record, but the caller still
  // gets a newly allocated link.
  if (std::find(p.interfaces.begin(), p.interfaces.end(), record) == p.interfaces.end())
    p.interfaces.push_back(record);
  // Room for the terminator is in MaximumLength but not in Length: a link of 60 characters gives a
  // Length of 120 and a MaximumLength of 122. The buffer belongs to the caller, who frees it with
  // RtlFreeUnicodeString.
  const size_t bytes = (link.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<WCHAR*>(std::malloc(bytes));
  std::memcpy(buffer, link.c_str(), bytes);
  *symbolicLinkName = UNICODE_STRING{static_cast<USHORT>(link.size() * 2),
                                     static_cast<USHORT>(bytes), buffer};
  return call.Return(STATUS_SUCCESS);
}

void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (!string) return;
  // Expects a buffer from malloc, as IoRegisterDeviceInterface allocates it. The string is then
  // emptied, so freeing it again passes null to free, which does nothing.
  std::free(string->Buffer);
  *string = {};
}

namespace sim {

namespace detail {

bool HasPnpDevice() {
  auto& p = P();
  std::lock_guard lock(p.mutex);
  return p.pdo != nullptr;
}

NTSTATUS AddPnpDevice(PDRIVER_OBJECT driverObject) {
  auto& p = P();
  {
    std::lock_guard lock(p.mutex);
    if (p.pdo) return STATUS_INVALID_DEVICE_STATE;
    // The physical device object must exist before AddDevice runs, because PcAddAdapterDevice
    // checks its argument against it. The lock is released first, since that function takes it.
    p.pdo = std::make_unique<DEVICE_OBJECT>(DEVICE_OBJECT{nullptr, nullptr});
  }
  const NTSTATUS status = driverObject->DriverExtension->AddDevice(driverObject, p.pdo.get());
  // Takes back whatever a failed AddDevice left behind, including a functional device object it
  // may have added, so that a later attempt is not refused as a second device.
  if (!NT_SUCCESS(status)) {
    std::lock_guard lock(p.mutex);
    p.fdo.reset();
    p.extension.reset();
    p.pdo.reset();
  }
  return status;
}

// Sends one PnP request through the driver's dispatch table and returns what the dispatch routine
// returned. The IRP lives on this stack frame, so the driver has to be done with it when the
// routine returns.
NTSTATUS SendPnp(PDRIVER_OBJECT driverObject, UCHAR minorFunction) {
  auto& p = P();
  PDEVICE_OBJECT fdo;
  {
    std::lock_guard lock(p.mutex);
    fdo = p.fdo.get();
  }
  if (!fdo) return STATUS_INVALID_DEVICE_STATE;
  IRP irp{{STATUS_SUCCESS, 0}, {IRP_MJ_PNP, minorFunction}, nullptr};
  const PDRIVER_DISPATCH dispatch = driverObject->MajorFunction[IRP_MJ_PNP];
  const NTSTATUS status = dispatch ? dispatch(fdo, &irp) : STATUS_INVALID_DEVICE_REQUEST;
  if (minorFunction == IRP_MN_REMOVE_DEVICE) {
    // Called even though PcDispatchIrp does the same, for a driver's own dispatch routine may not
    // have passed the request on. It comes before the lock, which it takes itself, and before the
    // device objects go, so the miniports are destroyed while those still exist.
    ReleaseDevice();
    std::lock_guard lock(p.mutex);
    p.fdo.reset();
    p.extension.reset();
    p.pdo.reset();
    p.start = nullptr;
    p.interfaces.clear();
  }
  return status;
}

}  // namespace detail

// Affects queries made from now on, on every port, until the reset hook clears the list. Service
// pointers a miniport already holds keep working.
void SetPortServiceAbsent(const IID& iid) {
  auto& p = P();
  std::lock_guard lock(p.mutex);
  p.absentServices.push_back(iid);
}

std::vector<std::string> PortServiceCalls() {
  auto& p = P();
  std::lock_guard lock(p.mutex);
  return p.serviceCalls;
}

std::vector<EngineEvent> EngineEvents() {
  auto& p = P();
  std::lock_guard lock(p.mutex);
  return p.engineEvents;
}

namespace {
// The caller must hold the state's mutex; locking it here as well would deadlock
// PhysicalConnections.
std::u16string NameOf(const PortClsState& p, PUNKNOWN port) {
  for (const auto& s : p.subdevices)
    if (s.port->Primary() == port) return s.name;
  return u"?";
}
// The port is returned without a reference and after the lock is dropped, so it may be used only
// while the subdevice stays registered.
Port* FindSubdevice(std::u16string_view name) {
  auto& p = P();
  std::lock_guard lock(p.mutex);
  for (const auto& s : p.subdevices)
    if (s.name == name) return s.port;
  return nullptr;
}
}  // namespace

PDEVICE_OBJECT DriverHost::AdapterDevice() {
  auto& p = P();
  std::lock_guard lock(p.mutex);
  return p.fdo.get();
}

std::vector<SubdeviceRecord> DriverHost::Subdevices() {
  auto& p = P();
  std::lock_guard lock(p.mutex);
  std::vector<SubdeviceRecord> records;
  for (const auto& s : p.subdevices)
    records.push_back({s.name, s.port->Wave() ? "wavert" : "topology"});
  return records;
}

std::vector<ConnectionRecord> DriverHost::PhysicalConnections() {
  auto& p = P();
  std::lock_guard lock(p.mutex);
  std::vector<ConnectionRecord> records;
  for (const auto& c : p.connections)
    records.push_back({NameOf(p, c.from), c.fromPin, NameOf(p, c.to), c.toPin});
  return records;
}

PropertyAnswer DriverHost::Property(std::u16string_view filter, const GUID& set, ULONG id,
                                    ULONG verb, std::vector<uint8_t> instance, ULONG valueSize,
                                    std::vector<uint8_t> value) {
  Port* port = FindSubdevice(filter);
  const PCFILTER_DESCRIPTOR* descriptor = port ? port->Descriptor() : nullptr;
  const PCAUTOMATION_TABLE* table = descriptor ? descriptor->AutomationTable : nullptr;
  const PCPROPERTY_ITEM* item = nullptr;
  // Only the filter's own automation table is searched, not those of its pins or nodes. The loop
  // runs to the end, so if two items share a set and id the later one answers.
  for (ULONG i = 0; table && i < table->PropertyCount; ++i)
    if (*table->Properties[i].Set == set && table->Properties[i].Id == id)
      item = &table->Properties[i];
  if (!item || !item->Handler) return {STATUS_NOT_FOUND, 0, {}};
  // Pads the input with zeros up to the size the handler is told it may write: 2 bytes of value
  // with a valueSize of 8 become an 8-byte buffer.
  value.resize(std::max<size_t>(value.size(), valueSize));
  PCPROPERTY_REQUEST request{};
  request.MajorTarget = port->MiniportUnknown();
  request.Node = PCFILTER_NODE;
  request.PropertyItem = item;
  request.Verb = verb;
  request.InstanceSize = static_cast<ULONG>(instance.size());
  request.Instance = instance.empty() ? nullptr : instance.data();
  request.ValueSize = valueSize;
  request.Value = valueSize ? value.data() : nullptr;
  PropertyAnswer answer;
  answer.status = item->Handler(&request);
  // Reports the size the handler set, which can exceed the bytes returned. With a valueSize of 0
  // the handler gets a null Value, and if it sets ValueSize to 16 the answer says 16 with no
  // bytes, which is how a caller asks how much room is needed.
  answer.valueSize = request.ValueSize;
  value.resize(std::min<size_t>(request.ValueSize, valueSize));
  answer.value = std::move(value);
  return answer;
}

std::unique_ptr<WaveRtStream> DriverHost::OpenStream(std::u16string_view filter, ULONG pin,
                                                     std::vector<uint8_t> format,
                                                     NTSTATUS* status) {
  NTSTATUS ignored;
  NTSTATUS& result = status ? *status : ignored;
  Port* port = FindSubdevice(filter);
  IMiniportWaveRT* miniport = port ? port->WaveMiniport() : nullptr;
  if (!miniport || format.size() < sizeof(KSDATAFORMAT)) {
    result = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  // The format as the port keeps it: aligned, and alive as long as the stream.
  auto* portStream = new PortStream;
  IMiniportWaveRTStream* stream = nullptr;
  result = miniport->NewStream(&stream, portStream, pin, FALSE,
                               reinterpret_cast<PKSDATAFORMAT>(format.data()));
  if (!NT_SUCCESS(result) || !stream) {
    // Gives up the creating reference; the pages object goes away here unless the miniport kept a
    // reference of its own.
    portStream->Release();
    return nullptr;
  }
  // The opened stream takes over the reference NewStream returned and adds its own to the port
  // stream, so the creating reference is released right after.
  auto opened = std::make_unique<WaveRtStream>(stream, portStream);
  portStream->Release();
  return opened;
}

NTSTATUS DriverHost::SetStreamState(WaveRtStream& stream, KSSTATE state) {
  // The state goes straight to the miniport's stream with no stepping through the states between,
  // so the caller must follow the order the driver expects. A stream without the notification
  // interface is refused.
  return stream.Notification() ? stream.Notification()->SetState(state) : STATUS_INVALID_PARAMETER;
}

WaveRtStream::WaveRtStream(IMiniportWaveRTStream* stream, IPortWaveRTStream* portStream)
    : stream_(stream), portStream_(portStream) {
  portStream_->AddRef();
  stream_->QueryInterface(IID_IMiniportWaveRTStreamNotification,
                          reinterpret_cast<void**>(&notification_));
  stream_->QueryInterface(IID_IMiniportWaveRTOutputStream, reinterpret_cast<void**>(&output_));
}

WaveRtStream::~WaveRtStream() {
  // The buffer is freed first, while the interfaces that free it are still held. The port stream
  // is released last, because the miniport's stream returns its pages through it.
  FreeBuffer();
  if (output_) output_->Release();
  if (notification_) notification_->Release();
  stream_->Release();
  portStream_->Release();
}

NTSTATUS WaveRtStream::AllocateBuffer(ULONG size, ULONG notifications) {
  // Must come before withNotification_ changes, for FreeBuffer uses that flag to free the old
  // buffer by the same interface that allocated it.
  FreeBuffer();
  ULONG offset = 0;
  MEMORY_CACHING_TYPE cache = MmNonCached;
  withNotification_ = notifications != 0;
  NTSTATUS status;
  if (withNotification_) {
    if (!notification_) return STATUS_NOT_SUPPORTED;
    // The driver may choose another size than the one asked for; size_ holds what it chose, and
    // Write and Take check against that.
    status = notification_->AllocateBufferWithNotification(notifications, size, &mdl_, &size_,
                                                           &offset, &cache);
  } else {
    status = stream_->AllocateAudioBuffer(size, &mdl_, &size_, &offset, &cache);
  }
  if (!NT_SUCCESS(status)) {
    mdl_ = nullptr;
    size_ = 0;
  }
  offset_ = NT_SUCCESS(status) ? offset : 0;
  return status;
}

NTSTATUS WaveRtStream::Write(ULONG offset, const uint8_t* data, size_t size) {
  if (!mdl_) return STATUS_INVALID_DEVICE_STATE;
  // Subtracting rather than adding keeps the check from overflowing. With a 1000-byte buffer,
  // offset 900 takes 100 bytes but not 101. The last test, widened to SIZE_T, makes sure the
  // driver's offset and size fit in the pages. Nothing wraps here, so a write past the end must be
  // split by the caller.
  if (offset > size_ || size > size_ - offset || SIZE_T{offset_} + size_ > mdl_->size)
    return STATUS_INVALID_PARAMETER;
  if (size) std::memcpy(mdl_->pages.get() + offset_ + offset, data, size);
  return STATUS_SUCCESS;
}

NTSTATUS WaveRtStream::Take(ULONG offset, uint8_t* data, size_t size) {
  if (!mdl_) return STATUS_INVALID_DEVICE_STATE;
  if (offset > size_ || size > size_ - offset || SIZE_T{offset_} + size_ > mdl_->size)
    return STATUS_INVALID_PARAMETER;
  if (size) {
    // Copies the bytes out and leaves zeros, so taking the same range again before anything new is
    // written yields zeros.
    uint8_t* at = mdl_->pages.get() + offset_ + offset;
    std::memcpy(data, at, size);
    std::memset(at, 0, size);
  }
  return STATUS_SUCCESS;
}

// Does nothing without a buffer, so AllocateBuffer and the destructor can call it unconditionally.
void WaveRtStream::FreeBuffer() {
  if (!mdl_) return;
  if (withNotification_) {
    notification_->FreeBufferWithNotification(mdl_, size_);
  } else {
    stream_->FreeAudioBuffer(mdl_, size_);
  }
  mdl_ = nullptr;
  size_ = 0;
}

// Counts the allocations of all streams in the process, not just this one, so a leak check has to
// allow for other streams that are still open.
int WaveRtStream::LivePageAllocations() const {
  auto& p = P();
  std::lock_guard lock(p.mutex);
  return static_cast<int>(p.liveMdls.size());
}

}  // namespace sim
}  // namespace wdk
