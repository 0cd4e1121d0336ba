#pragma once

// The driver framework's objects, driver and device. Every object has a parent (the driver for
// a device, the device for its children); deleting an object deletes its children first, each
// one's cleanup callback running before its contexts are freed. Contexts are zero-filled blocks
// of a named type, found by type.

#include <cstddef>

#include "wdk/Io.h"
#include "wdk/Types.h"

namespace wdk {

// ---- Objects and contexts ----
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
  ULONG Size;
  const char* ContextName;
  size_t ContextSize;
  const WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
};

using PFN_WDF_OBJECT_CONTEXT_CLEANUP = void (*)(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = void (*)(WDFOBJECT object);

enum WDF_EXECUTION_LEVEL : uint32_t {
  WdfExecutionLevelInvalid = 0,
  WdfExecutionLevelInheritFromParent,
  WdfExecutionLevelPassive,
  WdfExecutionLevelDispatch,
};
enum WDF_SYNCHRONIZATION_SCOPE : uint32_t {
  WdfSynchronizationScopeInvalid = 0,
  WdfSynchronizationScopeInheritFromParent,
  WdfSynchronizationScopeDevice,
  WdfSynchronizationScopeQueue,
  WdfSynchronizationScopeNone,
};

struct WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  WDFOBJECT ParentObject;
  size_t ContextSizeOverride;
  const WDF_OBJECT_CONTEXT_TYPE_INFO* ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

inline void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES* attributes) {
  *attributes = {};
  attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
  attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}
constexpr WDF_OBJECT_ATTRIBUTES* WDF_NO_OBJECT_ATTRIBUTES = nullptr;
constexpr WDFOBJECT* WDF_NO_HANDLE = nullptr;

// The context of `type` on the object, or null when it has none.
void* WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* type);
// Adds a context of another type after creation (STATUS_OBJECT_NAME_EXISTS when it has one).
NTSTATUS WdfObjectAllocateContext(WDFOBJECT object, const WDF_OBJECT_ATTRIBUTES* attributes,
                                  void** context);
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
// Deletes the object and its children (cleanup callbacks first, children before parents).
void WdfObjectDelete(WDFOBJECT object);

// Declares `type` as a context type: its type information and the accessor `accessor`.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                               \
  inline const ::wdk::WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##type##_TYPE_INFO = {            \
      sizeof(::wdk::WDF_OBJECT_CONTEXT_TYPE_INFO), #type, sizeof(type), nullptr};        \
  inline const ::wdk::WDF_OBJECT_CONTEXT_TYPE_INFO* WDF_GET_CONTEXT_TYPE_INFO_##type() { \
    return &WDF_##type##_TYPE_INFO;                                                      \
  }                                                                                      \
  inline type* accessor(::wdk::WDFOBJECT handle) {                                       \
    return static_cast<type*>(                                                           \
        ::wdk::WdfObjectGetTypedContextWorker(handle, &WDF_##type##_TYPE_INFO));         \
  }
#define WDF_DECLARE_CONTEXT_TYPE(type) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, WdfObjectGet_##type)
#define WDF_TYPE_NAME_TO_TYPE_INFO(type) (&WDF_##type##_TYPE_INFO)
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, type) \
  do {                                                            \
    ::wdk::WDF_OBJECT_ATTRIBUTES_INIT(attributes);                \
    (attributes)->ContextTypeInfo = &WDF_##type##_TYPE_INFO;      \
  } while (0)
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(attributes, type) \
  ((attributes)->ContextTypeInfo = &WDF_##type##_TYPE_INFO)

// ---- Driver ----
using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER driver);
struct WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
};
inline void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD add) {
  *config = {};
  config->Size = sizeof(WDF_DRIVER_CONFIG);
  config->EvtDriverDeviceAdd = add;
}
constexpr ULONG WdfDriverInitNonPnpDriver = 0x1;
constexpr ULONG WdfDriverInitNoDispatchOverride = 0x2;
// One driver object per loaded driver (STATUS_INVALID_DEVICE_STATE for a second one).
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                         const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DRIVER_CONFIG* config,
                         WDFDRIVER* driver);

// Miniport mode, for a driver whose port library owns the dispatch: the framework device of a
// device object the driver did not make with the framework, and the driver's unload (which
// deletes the framework driver).
NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER driver, const WDF_OBJECT_ATTRIBUTES* attributes,
                                 PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT attachedDeviceObject,
                                 PDEVICE_OBJECT pdo, WDFDEVICE* device);
void WdfDriverMiniportUnload(WDFDRIVER driver);

// ---- Device and power ----
enum WDF_POWER_DEVICE_STATE : uint32_t {
  WdfPowerDeviceInvalid = 0,
  WdfPowerDeviceD0,
  WdfPowerDeviceD1,
  WdfPowerDeviceD2,
  WdfPowerDeviceD3,
  WdfPowerDeviceD3Final,
  WdfPowerDevicePrepareForHibernation,
  WdfPowerDeviceMaximum,
};
using PFN_WDF_DEVICE_D0_ENTRY = NTSTATUS (*)(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous);
using PFN_WDF_DEVICE_D0_EXIT = NTSTATUS (*)(WDFDEVICE device, WDF_POWER_DEVICE_STATE target);
using PFN_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS (*)(WDFDEVICE, WDFOBJECT, WDFOBJECT);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS (*)(WDFDEVICE, WDFOBJECT);
using PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED = NTSTATUS (*)(WDFDEVICE device,
                                                                     WDF_POWER_DEVICE_STATE);
using PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED = NTSTATUS (*)(WDFDEVICE device,
                                                                    WDF_POWER_DEVICE_STATE);
struct WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
  PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
  PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
  PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
  PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
};
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  *callbacks = {};
  callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit,
                                            const WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);
// Makes the device from its init structure, which it consumes (`*deviceInit` becomes null). A
// device name is unique on the machine (every process under the root): a name another device
// holds fails with STATUS_OBJECT_NAME_COLLISION and leaves the init structure to the caller.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, const WDF_OBJECT_ATTRIBUTES* attributes,
                         WDFDEVICE* device);

// The device is a filter in its stack (a filter driver's device add calls it first).
void WdfFdoInitSetFilter(PWDFDEVICE_INIT deviceInit);

// ---- Device init: requests, file objects, name and security ----
// Every request of the device gets the attributes' context.
void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT deviceInit,
                                       const WDF_OBJECT_ATTRIBUTES* attributes);
using PFN_WDF_DEVICE_FILE_CREATE = void (*)(WDFDEVICE device, WDFREQUEST request,
                                            WDFFILEOBJECT file);
using PFN_WDF_FILE_CLEANUP = void (*)(WDFFILEOBJECT file);
using PFN_WDF_FILE_CLOSE = void (*)(WDFFILEOBJECT file);
enum WDF_TRI_STATE : uint32_t { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };
enum WDF_FILEOBJECT_CLASS : uint32_t {
  WdfFileObjectInvalid = 0,
  WdfFileObjectNotRequired = 1,
  WdfFileObjectWdfCanUseFsContext = 2,
  WdfFileObjectWdfCanUseFsContext2 = 3,
  WdfFileObjectWdfCannotUseFsContexts = 4,
};
struct WDF_FILEOBJECT_CONFIG {
  ULONG Size;
  PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
  PFN_WDF_FILE_CLOSE EvtFileClose;
  PFN_WDF_FILE_CLEANUP EvtFileCleanup;
  WDF_TRI_STATE AutoForwardCleanupClose;
  WDF_FILEOBJECT_CLASS FileObjectClass;
};
inline void WDF_FILEOBJECT_CONFIG_INIT(WDF_FILEOBJECT_CONFIG* config,
                                       PFN_WDF_DEVICE_FILE_CREATE create, PFN_WDF_FILE_CLOSE close,
                                       PFN_WDF_FILE_CLEANUP cleanup) {
  *config = {};
  config->Size = sizeof(WDF_FILEOBJECT_CONFIG);
  config->EvtDeviceFileCreate = create;
  config->EvtFileClose = close;
  config->EvtFileCleanup = cleanup;
  config->AutoForwardCleanupClose = WdfUseDefault;
  config->FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
}
// A create callback must complete its request; without one every open succeeds.
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit,
                                      const WDF_FILEOBJECT_CONFIG* config,
                                      const WDF_OBJECT_ATTRIBUTES* attributes);
// The device's name ("\Device\..."); null clears it.
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING name);
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;
void WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT deviceInit, ULONG characteristics,
                                     BOOLEAN orInValues);
// Who may open the device: a DACL in SDDL ("D:P(A;;GA;;;SY)..."), checked against the token of
// every open (DriverHost::OpenFile). Allow (A) and deny (D) entries for the SIDs SY, BA, WD, AU,
// IU, BU and "S-1-..." are understood; a text of another form fails with
// STATUS_INVALID_PARAMETER.
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING sddl);

// ---- Device interfaces ----
// Registered and enabled at once; another of the same class and reference string fails with
// STATUS_OBJECT_NAME_COLLISION.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClass,
                                        PCUNICODE_STRING referenceString);

// ---- Queues and requests ----
enum WDF_IO_QUEUE_DISPATCH_TYPE : uint32_t {
  WdfIoQueueDispatchInvalid = 0,
  WdfIoQueueDispatchSequential,
  WdfIoQueueDispatchParallel,
  WdfIoQueueDispatchManual,
};
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void (*)(WDFQUEUE queue, WDFREQUEST request,
                                                    size_t outputLength, size_t inputLength,
                                                    ULONG ioControlCode);
using PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE = void (*)(WDFQUEUE queue, WDFREQUEST request);
struct WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  BOOLEAN AllowZeroLengthRequests;
  BOOLEAN DefaultQueue;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoInternalDeviceControl;
  // A request waiting in the queue (forwarded to a manual one) that is cancelled goes here; without
  // it the queue completes the request with STATUS_CANCELLED itself. Deleting a queue cancels its
  // waiting requests.
  PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
};
inline void WDF_IO_QUEUE_CONFIG_INIT(WDF_IO_QUEUE_CONFIG* config,
                                     WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
  *config = {};
  config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
  config->DispatchType = dispatch;
  config->PowerManaged = WdfUseDefault;
}
inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(WDF_IO_QUEUE_CONFIG* config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
  WDF_IO_QUEUE_CONFIG_INIT(config, dispatch);
  config->DefaultQueue = TRUE;
}
// A sequential queue presents its next request only when the one before is completed (or
// forwarded); a parallel queue presents each at once, on the requester's thread; a manual queue
// presents none: the driver takes them with WdfIoQueueRetrieveNextRequest. A second default
// queue fails with STATUS_INVALID_DEVICE_STATE.
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG* config,
                          const WDF_OBJECT_ATTRIBUTES* attributes, WDFQUEUE* queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);
// STATUS_NO_MORE_ENTRIES when the manual queue is empty.
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* request);
// Moves an uncompleted request to a manual queue (the sending queue is then free for its next).
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE queue);

// Buffered I/O: the input and the output share one system buffer of the larger of the two
// lengths, which holds the input when the request arrives. Less than `minimumLength` bytes (or
// none) fails with STATUS_BUFFER_TOO_SMALL.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumLength, PVOID* buffer,
                                       size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumLength, PVOID* buffer,
                                        size_t* length);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request);
// A request is completed once; a second completion is recorded (DriverHost::DoubleCompletions)
// and ignored.
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
// A request the driver holds may be cancelled by its sender once marked: the routine runs (once)
// and must complete it. Marking a request already cancelled answers STATUS_CANCELLED and runs
// nothing; unmarking one whose routine has run (or runs) answers STATUS_CANCELLED.
using PFN_WDF_REQUEST_CANCEL = void (*)(WDFREQUEST request);
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL cancel);
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request);

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT file);

// ---- Spin locks ----
// Acquiring a lock the thread holds, or two locks in the opposite order of an earlier nesting,
// is recorded (DriverHost::LockOrderViolations); the first would hang the system, so the sim
// records it and goes on without taking the lock again.
NTSTATUS WdfSpinLockCreate(const WDF_OBJECT_ATTRIBUTES* attributes, WDFSPINLOCK* lock);
void WdfSpinLockAcquire(WDFSPINLOCK lock);
void WdfSpinLockRelease(WDFSPINLOCK lock);

}  // namespace wdk
