#pragma once

// Setup and devices. INF files are read from disk (UTF-8 or UTF-16 with its byte order mark),
// with the %name% texts of their [Strings] section substituted; a bare INF name is looked up in
// the Windows INF folder. The device tree (devices/tree.json) and the driver store (the
// published Windows/INF/oem<N>.inf files) live under the root and are shared by every process;
// devices are root-enumerated and always present.
//
// The emulated pnputil (see ProcessesSim.h) understands "/add-driver <inf> [/install]", which
// publishes the INF as the next free oem<N>.inf (the name it already has when the same package
// was published before), and "/delete-driver <oem<N>.inf> [/uninstall] [/force]", which removes
// a published package; one still used by a device is removed only with /force (its devices lose
// their driver). Exit codes: 0, ERROR_FILE_NOT_FOUND for an unknown INF or package,
// ERROR_ACCESS_DENIED for a package in use, ERROR_INVALID_PARAMETER for other command lines.

#include "win32/Types.h"

namespace win32 {

// Setup API errors.
constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100;
constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101;
constexpr DWORD ERROR_LINE_NOT_FOUND = 0xE0000102;
constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;
constexpr DWORD ERROR_DEVINST_ALREADY_EXISTS = 0xE0000207;
constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// INF files.
using HINF = PVOID;
constexpr DWORD INF_STYLE_WIN4 = 0x2;

struct INFCONTEXT {
  PVOID Inf;
  PVOID CurrentInf;
  UINT Section;
  UINT Line;
};

// Only INF_STYLE_WIN4 without a class filter is modelled; an INF without a [Version] section
// holding Signature fails with ERROR_WRONG_INF_STYLE. INVALID_HANDLE_VALUE on failure.
HINF SetupOpenInfFileW(LPCWSTR fileName, LPCWSTR infClass, DWORD infStyle, UINT* errorLine);
void SetupCloseInfFile(HINF inf);
// The first line of the section with that key (ignoring case).
BOOL SetupFindFirstLineW(HINF inf, LPCWSTR section, LPCWSTR key, INFCONTEXT* context);
// Field 0 is the line's key, fields 1.. its comma-separated values. `size` and `required`
// count characters with the terminator.
BOOL SetupGetStringFieldW(INFCONTEXT* context, DWORD fieldIndex, LPWSTR buffer, DWORD size,
                          DWORD* required);

// Device information sets.
using HDEVINFO = PVOID;
using DI_FUNCTION = UINT;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};

struct SP_CLASSINSTALL_HEADER {
  DWORD cbSize;
  DI_FUNCTION InstallFunction;
};

struct SP_REMOVEDEVICE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD Scope;
  DWORD HwProfile;
};

constexpr DWORD DIGCF_DEFAULT = 0x1;
constexpr DWORD DIGCF_PRESENT = 0x2;
constexpr DWORD DIGCF_ALLCLASSES = 0x4;
constexpr DWORD DIGCF_PROFILE = 0x8;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
constexpr DWORD SPDRP_DEVICEDESC = 0x0;
constexpr DWORD SPDRP_HARDWAREID = 0x1;
constexpr DWORD DICD_GENERATE_ID = 0x1;
constexpr DI_FUNCTION DIF_REMOVE = 0x05;
constexpr DI_FUNCTION DIF_REGISTERDEVICE = 0x19;
constexpr DWORD DI_REMOVEDEVICE_GLOBAL = 0x1;
constexpr DWORD DI_REMOVEDEVICE_CONFIGSPECIFIC = 0x2;
constexpr DWORD MAX_CLASS_NAME_LEN = 32;
constexpr DWORD INSTALLFLAG_FORCE = 0x1;

// The present devices of every class (DIGCF_ALLCLASSES) or of one; with DIGCF_DEVICEINTERFACE
// the device interfaces of the class that a hosted driver serves now, from any process under
// the root. Enumerator filters are not modelled. INVALID_HANDLE_VALUE on failure.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
// FALSE with ERROR_NO_MORE_ITEMS past the last device.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data);
// SPDRP_HARDWAREID only, as REG_MULTI_SZ; `size` and `required` count bytes. A device without
// hardware ids fails with ERROR_INVALID_DATA.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property,
                                       DWORD* regType, BYTE* buffer, DWORD size, DWORD* required);
BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property,
                                       const BYTE* buffer, DWORD size);
// `size` and `required` count characters with the terminator.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* data, LPWSTR buffer, DWORD size,
                                 DWORD* required);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// The class ("Class") and class GUID ("ClassGuid") of the INF's [Version] section.
BOOL SetupDiGetINFClassW(LPCWSTR infName, GUID* classGuid, LPWSTR className, DWORD size,
                         DWORD* required);
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent);
// A new root-enumerated device "ROOT\<NAME>\<NNNN>"; only DICD_GENERATE_ID is modelled. It joins
// the device tree with DIF_REGISTERDEVICE.
BOOL SetupDiCreateDeviceInfoW(HDEVINFO set, LPCWSTR deviceName, const GUID* classGuid,
                              LPCWSTR description, HWND parent, DWORD flags, SP_DEVINFO_DATA* data);
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR instanceId, HWND parent, DWORD flags,
                            SP_DEVINFO_DATA* data);
// Only the remove parameters (global scope) are modelled.
BOOL SetupDiSetClassInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* data,
                                   SP_CLASSINSTALL_HEADER* params, DWORD size);
// DIF_REGISTERDEVICE and DIF_REMOVE.
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* data);

// Device interfaces of a set made with DIGCF_DEVICEINTERFACE. FALSE with ERROR_NO_MORE_ITEMS
// past the last one of the class.
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;  // sizeof the structure (with its one-character path)
  WCHAR DevicePath[1];
};
constexpr DWORD SPINT_ACTIVE = 0x1;
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* interfaceClass,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* data);
// The path CreateFileW opens the interface by. `size` and `required` count bytes; a null detail
// with size 0 asks for the size (FALSE with ERROR_INSUFFICIENT_BUFFER).
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size,
                                      DWORD* required, SP_DEVINFO_DATA* device);

// I/O control on an opened device interface: the hosted driver's request, with the caller's
// input and an output buffer of `outputSize` bytes; `returned` gets the bytes written. A driver
// status that fails gives FALSE with its Win32 error (STATUS_INVALID_DEVICE_REQUEST:
// ERROR_INVALID_FUNCTION, STATUS_BUFFER_TOO_SMALL: ERROR_INSUFFICIENT_BUFFER, ...); a driver
// that has gone, ERROR_GEN_FAILURE. Overlapped requests are not modelled.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                     DWORD outputSize, DWORD* returned, LPOVERLAPPED overlapped);

// Installs the INF's driver on every present device with the hardware id (ignoring case): the
// package is published to the driver store and the devices use it. Fails with
// ERROR_NO_SUCH_DEVINST without such a device and ERROR_NO_DRIVER_SELECTED when the INF does
// not name the id.
BOOL UpdateDriverForPlugAndPlayDevicesW(HWND parent, LPCWSTR hardwareId, LPCWSTR fullInfPath,
                                        DWORD installFlags, BOOL* rebootRequired);

}  // namespace win32
