#pragma once

// Software devices and the configuration manager's device nodes. The tree is per process: a
// root node "HTREE\ROOT\0", the software devices this process created (instance id
// "SWD\<enumerator>\<instance id>", children of the parent they name) and the nodes and
// device interfaces that tests add (DeviceNodesSim.h). A software device lives until
// SwDeviceClose, when it goes with every node below it. SwDeviceCreate and SwDeviceClose are
// exports of "cfgmgr32.dll" (looked up through the loader); the CM_ calls are linked.

#include "win32/Types.h"

namespace win32 {

// Configuration manager results.
using CONFIGRET = DWORD;
using DEVINST = DWORD;
using DEVPROPTYPE = ULONG;
constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_CALL_NOT_IMPLEMENTED = 0x34;
constexpr CONFIGRET CR_NO_SUCH_DEVICE_INTERFACE = 0x37;

constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0x0;
constexpr ULONG CM_DRP_HARDWAREID = 0x2;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x12;

struct DEVPROPKEY {
  GUID fmtid;
  ULONG pid;
};
// The device instance id of a device interface's device.
inline constexpr DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}}, 256};

// The instance id of the interface's device, as DEVPROP_TYPE_STRING; `size` counts bytes with
// the terminator (CR_BUFFER_SMALL and the size needed when the buffer is short or null).
CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR interfacePath, const DEVPROPKEY* key,
                                            DEVPROPTYPE* type, BYTE* buffer, ULONG* size,
                                            ULONG flags);
CONFIGRET CM_Locate_DevNodeW(DEVINST* node, LPCWSTR instanceId, ULONG flags);
CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST node, ULONG flags);
// CM_DRP_HARDWAREID only: a multi-string; `length` counts bytes (CR_BUFFER_SMALL with the
// length needed when the buffer is short or null).
CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST node, ULONG property, ULONG* regType,
                                            PVOID buffer, ULONG* length, ULONG flags);

// Software devices.
struct HSWDEVICE__;
using HSWDEVICE = HSWDEVICE__*;
struct DEVPROPERTY;

constexpr DWORD SWDeviceCapabilitiesNone = 0x0;
constexpr DWORD SWDeviceCapabilitiesRemovable = 0x1;
constexpr DWORD SWDeviceCapabilitiesSilentInstall = 0x2;
constexpr DWORD SWDeviceCapabilitiesNoDisplayInUI = 0x4;
constexpr DWORD SWDeviceCapabilitiesDriverRequired = 0x8;

struct SW_DEVICE_CREATE_INFO {
  ULONG cbSize;
  LPCWSTR pszInstanceId;
  LPCWSTR pszzHardwareIds;    // double-NUL terminated
  LPCWSTR pszzCompatibleIds;  // double-NUL terminated
  const GUID* pContainerId;
  ULONG CapabilityFlags;
  LPCWSTR pszDeviceDescription;
  LPCWSTR pszDeviceLocation;
  const void* pSecurityDescriptor;
};

using SW_DEVICE_CREATE_CALLBACK = void (*)(HSWDEVICE device, HRESULT createResult, PVOID context,
                                           LPCWSTR deviceInstanceId);

// Starts creating the device and returns; the callback reports the outcome later, on another
// thread (see SetSwDeviceCompletion). Properties are not modelled. A second device with the same
// instance id fails with HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS).
HRESULT SwDeviceCreate(LPCWSTR enumeratorName, LPCWSTR parentDeviceInstance,
                       const SW_DEVICE_CREATE_INFO* createInfo, ULONG propertyCount,
                       const DEVPROPERTY* properties, SW_DEVICE_CREATE_CALLBACK callback,
                       PVOID context, HSWDEVICE* device);
// Removes the device (even while its creation is pending) and frees the handle.
void SwDeviceClose(HSWDEVICE device);

}  // namespace win32
