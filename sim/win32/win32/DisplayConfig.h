#pragma once

// The display configuration API: the active paths of the display system (one per monitor: the
// source is the adapter "\\.\DISPLAYn", the target its monitor) and the per-path queries the
// capturers make (source names, SDR white level).

#include "win32/Display.h"
#include "win32/Security.h"
#include "win32/Types.h"

namespace win32 {

constexpr UINT QDC_ALL_PATHS = 0x00000001;
constexpr UINT QDC_ONLY_ACTIVE_PATHS = 0x00000002;

constexpr UINT DISPLAYCONFIG_PATH_ACTIVE = 0x00000001;
constexpr UINT DISPLAYCONFIG_PATH_MODE_IDX_INVALID = 0xFFFFFFFF;

constexpr UINT SDC_TOPOLOGY_SUPPLIED = 0x00000010;
constexpr UINT SDC_USE_SUPPLIED_DISPLAY_CONFIG = 0x00000020;
constexpr UINT SDC_APPLY = 0x00000080;
constexpr UINT SDC_SAVE_TO_DATABASE = 0x00000200;
constexpr UINT SDC_ALLOW_CHANGES = 0x00000400;
constexpr UINT SDC_ALLOW_PATH_ORDER_CHANGES = 0x00002000;

struct DISPLAYCONFIG_RATIONAL {
  UINT Numerator;
  UINT Denominator;
};
struct DISPLAYCONFIG_PATH_SOURCE_INFO {
  LUID adapterId;
  UINT id;
  UINT modeInfoIdx;
  UINT statusFlags;
};
struct DISPLAYCONFIG_PATH_TARGET_INFO {
  LUID adapterId;
  UINT id;
  UINT modeInfoIdx;
  UINT outputTechnology;
  UINT rotation;
  UINT scaling;
  DISPLAYCONFIG_RATIONAL refreshRate;
  UINT scanLineOrdering;
  BOOL targetAvailable;
  UINT statusFlags;
};
struct DISPLAYCONFIG_PATH_INFO {
  DISPLAYCONFIG_PATH_SOURCE_INFO sourceInfo;
  DISPLAYCONFIG_PATH_TARGET_INFO targetInfo;
  UINT flags;
};
static_assert(sizeof(DISPLAYCONFIG_PATH_INFO) == 72);

constexpr UINT DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE = 1;
constexpr UINT DISPLAYCONFIG_MODE_INFO_TYPE_TARGET = 2;
struct DISPLAYCONFIG_SOURCE_MODE {
  UINT width;
  UINT height;
  UINT pixelFormat;
  POINTL position;
};
struct DISPLAYCONFIG_MODE_INFO {
  UINT infoType;
  UINT id;
  LUID adapterId;
  union {
    DISPLAYCONFIG_SOURCE_MODE sourceMode;
    BYTE targetMode[48];  // the target's video signal; not modelled (zero)
  };
};
static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) == 64);

constexpr UINT DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME = 1;
constexpr UINT DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME = 2;
constexpr UINT DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL = 11;
struct DISPLAYCONFIG_DEVICE_INFO_HEADER {
  UINT type;
  UINT size;
  LUID adapterId;
  UINT id;
};
struct DISPLAYCONFIG_SOURCE_DEVICE_NAME {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  WCHAR viewGdiDeviceName[CCHDEVICENAME];
};
struct DISPLAYCONFIG_TARGET_DEVICE_NAME {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  UINT flags;
  UINT outputTechnology;
  WORD edidManufactureId;
  WORD edidProductCodeId;
  UINT connectorInstance;
  WCHAR monitorFriendlyDeviceName[64];
  WCHAR monitorDevicePath[128];
};
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == 84);
// SDRWhiteLevel in thousandths of 80 nits: 1000 is 80 nits.
struct DISPLAYCONFIG_SDR_WHITE_LEVEL {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  ULONG SDRWhiteLevel;
};

// The display scale of a source, in steps relative to its recommended scale. These two request
// types are outside the documented set (negative codes): GET answers the range and the current
// step, SET asks for a step.
constexpr UINT DISPLAYCONFIG_DEVICE_INFO_GET_DPI_SCALE = static_cast<UINT>(-3);
constexpr UINT DISPLAYCONFIG_DEVICE_INFO_SET_DPI_SCALE = static_cast<UINT>(-4);
struct DISPLAYCONFIG_SOURCE_DPI_SCALE_GET {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  int32_t minScaleRel;
  int32_t curScaleRel;
  int32_t maxScaleRel;
};
struct DISPLAYCONFIG_SOURCE_DPI_SCALE_SET {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  int32_t scaleRel;
};
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DPI_SCALE_GET) == 32);
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DPI_SCALE_SET) == 24);

// QDC_ONLY_ACTIVE_PATHS and QDC_ALL_PATHS are modelled. From the monitors: one active path and
// two modes (source, target) per monitor, and no inactive path. From a script (DisplaySim.h):
// its paths (active ones only, or all), one source mode per source of an active path.
LONG GetDisplayConfigBufferSizes(UINT flags, UINT* numPaths, UINT* numModes);
// Too small arrays: ERROR_INSUFFICIENT_BUFFER. `topology` must be null.
LONG QueryDisplayConfig(UINT flags, UINT* numPaths, DISPLAYCONFIG_PATH_INFO* paths, UINT* numModes,
                        DISPLAYCONFIG_MODE_INFO* modes, void* topology);
// The source name (by source id), the target name (by target id) and the SDR white level (by
// target id) are modelled; an id or adapter of no current path: ERROR_INVALID_PARAMETER; a wrong
// size: ERROR_INVALID_PARAMETER. The DPI scale of a monitor's source (by source id, without a
// script) answers the monitor's DpiSetup.
LONG DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* request);
// Only the DPI step of a monitor's source (by source id, without a script) is modelled: a step
// within the source's range becomes current (journalled, DpiScaleChanges); outside it:
// ERROR_INVALID_PARAMETER.
LONG DisplayConfigSetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* request);
// Needs SDC_APPLY. With SDC_USE_SUPPLIED_DISPLAY_CONFIG the supplied source modes move the
// monitors (by source id) to their positions; with SDC_TOPOLOGY_SUPPLIED a script's paths are
// switched on and off as supplied. Every call is journalled (DisplayConfigChanges).
LONG SetDisplayConfig(UINT numPaths, DISPLAYCONFIG_PATH_INFO* paths, UINT numModes,
                      DISPLAYCONFIG_MODE_INFO* modes, UINT flags);

}  // namespace win32
