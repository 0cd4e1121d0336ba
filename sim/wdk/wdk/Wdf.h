#pragma once

// The driver framework's objects, driver and device. Every object has a parent (the driver for
// a device, the device for its children); deleting an object deletes its children first, each
// one's cleanup callback running before its contexts are freed. Contexts are zero-filled blocks
// of a named type, found by type.

#include <cstddef>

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
// One driver object per loaded driver (STATUS_INVALID_DEVICE_STATE for a second one).
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                         const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DRIVER_CONFIG* config,
                         WDFDRIVER* driver);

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
struct WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
  PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
  PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
};
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  *callbacks = {};
  callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit,
                                            const WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);
// Makes the device from its init structure, which it consumes (`*deviceInit` becomes null).
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, const WDF_OBJECT_ATTRIBUTES* attributes,
                         WDFDEVICE* device);

}  // namespace wdk
