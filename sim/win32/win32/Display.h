#pragma once

// The display system of the machine: monitors, their display adapters and their current modes.
// Every process under one root sees the same monitors; a monitor's pixels live in a frame buffer
// file that the GDI and duplication stand-ins read (see DisplaySim.h for the control side).

#include "win32/Messages.h"
#include "win32/Types.h"

namespace win32 {

constexpr DWORD ERROR_INVALID_MONITOR_HANDLE = 1461;

struct MONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};
constexpr DWORD MONITORINFOF_PRIMARY = 0x00000001;
constexpr size_t CCHDEVICENAME = 32;
struct MONITORINFOEXW : MONITORINFO {
  WCHAR szDevice[CCHDEVICENAME];
};
using LPMONITORINFO = MONITORINFO*;

using MONITORENUMPROC = BOOL (*)(HMONITOR monitor, HDC dc, RECT* rect, LPARAM data);

// Only a null device context and a null clip rectangle are modelled: every monitor in order,
// until the callback answers FALSE (the call then answers FALSE as well).
BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC callback, LPARAM data);
// `info->cbSize` must be the size of MONITORINFO or MONITORINFOEXW (the device name is filled
// only for the latter); a monitor that has gone fails with ERROR_INVALID_MONITOR_HANDLE.
BOOL GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info);

struct DISPLAY_DEVICEW {
  DWORD cb;
  WCHAR DeviceName[32];
  WCHAR DeviceString[128];
  DWORD StateFlags;
  WCHAR DeviceID[128];
  WCHAR DeviceKey[128];
};
constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;
constexpr DWORD DISPLAY_DEVICE_ACTIVE = 0x00000001;
constexpr DWORD DISPLAY_DEVICE_ATTACHED = 0x00000002;
constexpr DWORD EDD_GET_DEVICE_INTERFACE_NAME = 0x00000001;

// With a null device: the display adapters, one per monitor ("\\.\DISPLAYn"). With an adapter's
// name: its one monitor ("\\.\DISPLAYn\Monitor0"); EDD_GET_DEVICE_INTERFACE_NAME puts the
// monitor's interface path into DeviceID. Past the end: FALSE.
BOOL EnumDisplayDevicesW(LPCWSTR device, DWORD index, DISPLAY_DEVICEW* info, DWORD flags);

struct POINTL {
  LONG x;
  LONG y;
};
// The display members of the mode record, at the platform's offsets (220 bytes).
struct DEVMODEW {
  WCHAR dmDeviceName[32];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;
  WORD dmDriverExtra;
  DWORD dmFields;
  POINTL dmPosition;
  DWORD dmDisplayOrientation;
  DWORD dmDisplayFixedOutput;
  short dmColor;
  short dmDuplex;
  short dmYResolution;
  short dmTTOption;
  short dmCollate;
  WCHAR dmFormName[32];
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmDisplayFlags;
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
};
static_assert(sizeof(DEVMODEW) == 220);
constexpr DWORD ENUM_CURRENT_SETTINGS = 0xFFFFFFFF;
constexpr DWORD ENUM_REGISTRY_SETTINGS = 0xFFFFFFFE;
constexpr DWORD EDS_ROTATEDMODE = 0x00000004;
constexpr DWORD DM_POSITION = 0x00000020;
constexpr DWORD DM_DISPLAYORIENTATION = 0x00000080;
constexpr DWORD DM_BITSPERPEL = 0x00040000;
constexpr DWORD DM_PELSWIDTH = 0x00080000;
constexpr DWORD DM_PELSHEIGHT = 0x00100000;
constexpr DWORD DM_DISPLAYFREQUENCY = 0x00400000;

// Of an adapter's name: ENUM_CURRENT_SETTINGS, ENUM_REGISTRY_SETTINGS and the offered modes by
// index (FALSE past the last); an unknown adapter: FALSE. Flags 0 and EDS_ROTATEDMODE.
BOOL EnumDisplaySettingsW(LPCWSTR device, DWORD mode, DEVMODEW* devMode);
BOOL EnumDisplaySettingsExW(LPCWSTR device, DWORD mode, DEVMODEW* devMode, DWORD flags);

// ---- DPI ----

using DPI_AWARENESS_CONTEXT = struct DPI_AWARENESS_CONTEXT__*;
inline const DPI_AWARENESS_CONTEXT DPI_AWARENESS_CONTEXT_UNAWARE =
    reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<intptr_t>(-1));
inline const DPI_AWARENESS_CONTEXT DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 =
    reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<intptr_t>(-4));
enum MONITOR_DPI_TYPE { MDT_EFFECTIVE_DPI = 0, MDT_ANGULAR_DPI = 1, MDT_RAW_DPI = 2 };

// Exported by "shcore.dll" (found through GetProcAddress). Only MDT_EFFECTIVE_DPI is modelled:
// the monitor's scale for a per-monitor aware thread, 96 for any other; a monitor that has gone:
// E_INVALIDARG.
HRESULT GetDpiForMonitor(HMONITOR monitor, MONITOR_DPI_TYPE type, UINT* dpiX, UINT* dpiY);
// Exported by "user32.dll": the calling thread's previous context; null for an unknown one.
DPI_AWARENESS_CONTEXT SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT context);

// ---- Changing the display settings ----

constexpr DWORD CDS_UPDATEREGISTRY = 0x00000001;
constexpr DWORD CDS_SET_PRIMARY = 0x00000010;
constexpr DWORD CDS_NORESET = 0x10000000;
constexpr LONG DISP_CHANGE_SUCCESSFUL = 0;
constexpr LONG DISP_CHANGE_FAILED = -1;
constexpr LONG DISP_CHANGE_BADMODE = -2;
constexpr LONG DISP_CHANGE_BADPARAM = -5;

// Modelled: with an adapter's name, a mode whose size is set (DM_PELSWIDTH | DM_PELSHEIGHT,
// not zero) changes the display's mode to the offered mode of that size, depth and orientation
// (and refresh rate when DM_DISPLAYFREQUENCY is set; else DISP_CHANGE_BADMODE), saved to the
// registry only with CDS_UPDATEREGISTRY; the name and no mode puts the display's stored mode
// back. A mode whose fields are DM_POSITION (moves the display),
// DM_POSITION | DM_PELSWIDTH | DM_PELSHEIGHT with a zero size (detaches it) or none (with
// CDS_SET_PRIMARY: makes it primary); CDS_NORESET stages the change for this process until a
// call with neither a name nor a mode applies everything staged; such a call with nothing staged
// puts the settings stored in the registry back (detached displays return, the stored primary is
// primary again). An unknown adapter gives DISP_CHANGE_BADPARAM. Applying replaces the monitors
// as SetMonitors does; a detached display keeps its adapter's name.
LONG ChangeDisplaySettingsExW(LPCWSTR device, DEVMODEW* mode, HWND window, DWORD flags,
                              LPVOID parameter);

}  // namespace win32
