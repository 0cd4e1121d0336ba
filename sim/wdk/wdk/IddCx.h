#pragma once

// The indirect display class extension: device and adapter initialisation (the adapter's
// initialisation finishes later, when the system says so), monitors (create, arrival,
// departure), their modes, the hardware cursor, and swap chains. Monitor and swap-chain calls
// answer NTSTATUS, the swap chain's frame calls HRESULT.

#include "dx/Dxgi.h"
#include "wdk/Wdf.h"

namespace wdk {

ZARN_WDK_DECLARE_HANDLE(IDDCX_ADAPTER);
ZARN_WDK_DECLARE_HANDLE(IDDCX_MONITOR);
ZARN_WDK_DECLARE_HANDLE(IDDCX_SWAPCHAIN);

constexpr HRESULT E_PENDING = static_cast<HRESULT>(0x8000000A);

// ---- Video signals ----
struct DISPLAYCONFIG_RATIONAL {
  UINT32 Numerator;
  UINT32 Denominator;
};
struct DISPLAYCONFIG_2DREGION {
  UINT32 cx;
  UINT32 cy;
};
constexpr UINT32 DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE = 1;
struct DISPLAYCONFIG_VIDEO_SIGNAL_INFO {
  UINT64 pixelRate;
  DISPLAYCONFIG_RATIONAL hSyncFreq;
  DISPLAYCONFIG_RATIONAL vSyncFreq;
  DISPLAYCONFIG_2DREGION activeSize;
  DISPLAYCONFIG_2DREGION totalSize;
  union {
    struct {
      UINT32 videoStandard : 16;
      UINT32 vSyncFreqDivider : 6;
      UINT32 reserved : 10;
    } AdditionalSignalInfo;
    UINT32 videoStandard;
  };
  UINT32 scanLineOrdering;
};
static_assert(sizeof(DISPLAYCONFIG_VIDEO_SIGNAL_INFO) == 48);
struct DISPLAYCONFIG_TARGET_MODE {
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO targetVideoSignalInfo;
};

// ---- Modes ----
enum IDDCX_MONITOR_MODE_ORIGIN : uint32_t {
  IDDCX_MONITOR_MODE_ORIGIN_UNINITIALIZED = 0,
  IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR = 1,
  IDDCX_MONITOR_MODE_ORIGIN_DRIVER = 2,
};
struct IDDCX_MONITOR_MODE {
  UINT Size;
  IDDCX_MONITOR_MODE_ORIGIN Origin;
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO MonitorVideoSignalInfo;
};
struct IDDCX_TARGET_MODE {
  UINT Size;
  DISPLAYCONFIG_TARGET_MODE TargetVideoSignalInfo;
  UINT64 RequiredBandwidth;
};

// ---- Adapter ----
struct IDDCX_ENDPOINT_VERSION {
  UINT Size;
  UINT MajorVer;
  UINT MinorVer;
  UINT Build;
  UINT64 SKU;
};
enum IDDCX_TRANSMISSION_TYPE : uint32_t {
  IDDCX_TRANSMISSION_TYPE_UNINITIALIZED = 0,
  IDDCX_TRANSMISSION_TYPE_WIRED_USB = 1,
  IDDCX_TRANSMISSION_TYPE_WIRELESS_MIRACAST = 2,
  IDDCX_TRANSMISSION_TYPE_WIRED_OTHER = 3,
  IDDCX_TRANSMISSION_TYPE_WIRELESS_OTHER = 4,
  IDDCX_TRANSMISSION_TYPE_NETWORK_OTHER = 5,
};
enum IDDCX_FEATURE_IMPLEMENTATION : uint32_t {
  IDDCX_FEATURE_IMPLEMENTATION_UNINITIALIZED = 0,
  IDDCX_FEATURE_IMPLEMENTATION_NONE = 1,
  IDDCX_FEATURE_IMPLEMENTATION_HARDWARE = 2,
  IDDCX_FEATURE_IMPLEMENTATION_SOFTWARE = 3,
};
struct IDDCX_ENDPOINT_DIAGNOSTIC_INFO {
  UINT Size;
  IDDCX_TRANSMISSION_TYPE TransmissionType;
  PCWSTR pEndPointFriendlyName;
  PCWSTR pEndPointModelName;
  PCWSTR pEndPointManufacturerName;
  IDDCX_ENDPOINT_VERSION* pHardwareVersion;
  IDDCX_ENDPOINT_VERSION* pFirmwareVersion;
  IDDCX_FEATURE_IMPLEMENTATION GammaSupport;
};
struct IDDCX_ADAPTER_CAPS {
  UINT Size;
  UINT Flags;
  UINT64 MaxDisplayPipelineRate;
  UINT MaxMonitorsSupported;
  IDDCX_ENDPOINT_DIAGNOSTIC_INFO EndPointDiagnostics;
  UINT StaticDesktopReencodeFrameCount;
};
struct IDARG_IN_ADAPTER_INIT {
  WDFDEVICE WdfDevice;
  IDDCX_ADAPTER_CAPS* pCaps;
  WDF_OBJECT_ATTRIBUTES* ObjectAttributes;
};
struct IDARG_OUT_ADAPTER_INIT {
  IDDCX_ADAPTER AdapterObject;
};
struct IDARG_IN_ADAPTER_INIT_FINISHED {
  NTSTATUS AdapterInitStatus;
};
struct IDARG_IN_COMMITMODES {
  UINT PathCount;
  const void* pPaths;  // the committed paths are not modelled: always none
};

// ---- Monitors ----
constexpr UINT32 DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI = 5;
enum IDDCX_MONITOR_DESCRIPTION_TYPE : uint32_t {
  IDDCX_MONITOR_DESCRIPTION_TYPE_UNINITIALIZED = 0,
  IDDCX_MONITOR_DESCRIPTION_TYPE_EDID = 1,
};
struct IDDCX_MONITOR_DESCRIPTION {
  UINT Size;
  IDDCX_MONITOR_DESCRIPTION_TYPE Type;
  UINT DataSize;
  PVOID pData;
};
struct IDDCX_MONITOR_INFO {
  UINT Size;
  UINT32 MonitorType;
  UINT ConnectorIndex;
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  GUID MonitorContainerId;
};
struct IDARG_IN_MONITORCREATE {
  WDF_OBJECT_ATTRIBUTES* ObjectAttributes;
  IDDCX_MONITOR_INFO* pMonitorInfo;
};
struct IDARG_OUT_MONITORCREATE {
  IDDCX_MONITOR MonitorObject;
};
struct IDARG_OUT_MONITORARRIVAL {
  LUID OsAdapterLuid;
  UINT OsTargetId;
};
struct IDARG_IN_PARSEMONITORDESCRIPTION {
  UINT MonitorDescriptionBufferSize;
  const void* pMonitorDescription;
  UINT MonitorModeBufferInputCount;
  IDDCX_MONITOR_MODE* pMonitorModes;
};
struct IDARG_OUT_PARSEMONITORDESCRIPTION {
  UINT MonitorModeBufferOutputCount;
  UINT PreferredMonitorModeIdx;
};
struct IDARG_IN_GETDEFAULTDESCRIPTIONMODES {
  UINT DefaultMonitorModeBufferInputCount;
  IDDCX_MONITOR_MODE* pDefaultMonitorModes;
};
struct IDARG_OUT_GETDEFAULTDESCRIPTIONMODES {
  UINT DefaultMonitorModeBufferOutputCount;
  UINT PreferredMonitorModeIdx;
};
struct IDARG_IN_QUERYTARGETMODES {
  IDDCX_MONITOR_DESCRIPTION MonitorDescription;
  UINT TargetModeBufferInputCount;
  IDDCX_TARGET_MODE* pTargetModes;
};
struct IDARG_OUT_QUERYTARGETMODES {
  UINT TargetModeBufferOutputCount;
};
struct IDARG_IN_SETSWAPCHAIN {
  IDDCX_SWAPCHAIN hSwapChain;
  HANDLE hNextSurfaceAvailable;  // auto-reset, signalled when a frame may be waiting
  LUID RenderAdapterLuid;
};

// ---- Hardware cursor ----
enum IDDCX_XOR_CURSOR_SUPPORT : uint32_t {
  IDDCX_XOR_CURSOR_SUPPORT_UNINITIALIZED = 0,
  IDDCX_XOR_CURSOR_SUPPORT_NONE = 1,
  IDDCX_XOR_CURSOR_SUPPORT_FULL = 2,
  IDDCX_XOR_CURSOR_SUPPORT_EMULATION = 3,
};
struct IDDCX_CURSOR_CAPS {
  UINT Size;
  IDDCX_XOR_CURSOR_SUPPORT ColorXorCursorSupport;
  BOOL AlphaCursorSupport;
  UINT MaxX;
  UINT MaxY;
};
struct IDARG_IN_SETUP_HWCURSOR {
  IDDCX_CURSOR_CAPS CursorInfo;
  HANDLE hNewCursorDataAvailable;
};

// ---- Mode updates ----
enum IDDCX_UPDATE_REASON : uint32_t {
  IDDCX_UPDATE_REASON_UNINITIALIZED = 0,
  IDDCX_UPDATE_REASON_POWER_CONSTRAINTS = 1,
  IDDCX_UPDATE_REASON_BANDWIDTH_CONSTRAINTS = 2,
  IDDCX_UPDATE_REASON_PHYSICAL_LINK_CHANGE = 3,
  IDDCX_UPDATE_REASON_CHANGE_IN_MONITOR_DESCRIPTION = 4,
  IDDCX_UPDATE_REASON_OTHER = 5,
};
struct IDARG_IN_UPDATEMODES {
  IDDCX_UPDATE_REASON Reason;
  UINT TargetModeCount;
  IDDCX_TARGET_MODE* pTargetModes;
};

// ---- Swap chains ----
struct IDARG_IN_SWAPCHAINSETDEVICE {
  dx::IDXGIDevice* pDevice;
};
struct IDDCX_METADATA {
  UINT Size;
  UINT PresentationFrameNumber;
  UINT DirtyRectCount;
  UINT MoveRegionCount;
  UINT64 PresentDisplayQPCTime;
  dx::IDXGIResource* pSurface;  // one reference, which the driver releases
};
struct IDARG_OUT_RELEASEANDACQUIREBUFFER {
  IDDCX_METADATA MetaData;
};

// ---- Client configuration ----
using PFN_IDD_CX_DEVICE_IO_CONTROL = void (*)(WDFDEVICE, WDFOBJECT, size_t, size_t, ULONG);
using PFN_IDD_CX_PARSE_MONITOR_DESCRIPTION = NTSTATUS (*)(const IDARG_IN_PARSEMONITORDESCRIPTION*,
                                                          IDARG_OUT_PARSEMONITORDESCRIPTION*);
using PFN_IDD_CX_ADAPTER_INIT_FINISHED = NTSTATUS (*)(IDDCX_ADAPTER,
                                                      const IDARG_IN_ADAPTER_INIT_FINISHED*);
using PFN_IDD_CX_ADAPTER_COMMIT_MODES = NTSTATUS (*)(IDDCX_ADAPTER, const IDARG_IN_COMMITMODES*);
using PFN_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES =
    NTSTATUS (*)(IDDCX_MONITOR, const IDARG_IN_GETDEFAULTDESCRIPTIONMODES*,
                 IDARG_OUT_GETDEFAULTDESCRIPTIONMODES*);
using PFN_IDD_CX_MONITOR_QUERY_TARGET_MODES = NTSTATUS (*)(IDDCX_MONITOR,
                                                           const IDARG_IN_QUERYTARGETMODES*,
                                                           IDARG_OUT_QUERYTARGETMODES*);
using PFN_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN = NTSTATUS (*)(IDDCX_MONITOR,
                                                         const IDARG_IN_SETSWAPCHAIN*);
using PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN = NTSTATUS (*)(IDDCX_MONITOR);

struct IDD_CX_CLIENT_CONFIG {
  ULONG Size;
  PFN_IDD_CX_DEVICE_IO_CONTROL EvtIddCxDeviceIoControl;
  PFN_IDD_CX_PARSE_MONITOR_DESCRIPTION EvtIddCxParseMonitorDescription;
  PFN_IDD_CX_ADAPTER_INIT_FINISHED EvtIddCxAdapterInitFinished;
  PFN_IDD_CX_ADAPTER_COMMIT_MODES EvtIddCxAdapterCommitModes;
  PFN_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES EvtIddCxMonitorGetDefaultDescriptionModes;
  PFN_IDD_CX_MONITOR_QUERY_TARGET_MODES EvtIddCxMonitorQueryTargetModes;
  PFN_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN EvtIddCxMonitorAssignSwapChain;
  PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN EvtIddCxMonitorUnassignSwapChain;
};
inline void IDD_CX_CLIENT_CONFIG_INIT(IDD_CX_CLIENT_CONFIG* config) {
  *config = {};
  config->Size = sizeof(IDD_CX_CLIENT_CONFIG);
}

// The callbacks the device will have; before WdfDeviceCreate. The mandatory ones (adapter
// init finished, commit modes, both mode queries, assign and unassign) must be set
// (STATUS_INVALID_PARAMETER).
NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT deviceInit, const IDD_CX_CLIENT_CONFIG* config);
// After WdfDeviceCreate, for a device whose init was configured (STATUS_INVALID_PARAMETER).
NTSTATUS IddCxDeviceInitialize(WDFDEVICE device);
// Starts the adapter's initialisation: the adapter object exists at once (a child of the
// device); EvtIddCxAdapterInitFinished follows when the system finishes it.
NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in, IDARG_OUT_ADAPTER_INIT* out);
// A monitor object (a child of the adapter), not yet arrived.
NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER adapter, const IDARG_IN_MONITORCREATE* in,
                            IDARG_OUT_MONITORCREATE* out);
NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR monitor, IDARG_OUT_MONITORARRIVAL* out);
// The monitor departs and its object is deleted (its swap chain unassigned first).
NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR monitor);
NTSTATUS IddCxMonitorSetupHardwareCursor(IDDCX_MONITOR monitor, const IDARG_IN_SETUP_HWCURSOR* in);
NTSTATUS IddCxMonitorUpdateModes(IDDCX_MONITOR monitor, const IDARG_IN_UPDATEMODES* in);

HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN swapChain, const IDARG_IN_SWAPCHAINSETDEVICE* in);
// The next frame (S_OK, its surface in the metadata), E_PENDING when none has come, or the
// failure the swap chain reports. The previous frame is released by this call.
HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN swapChain,
                                              IDARG_OUT_RELEASEANDACQUIREBUFFER* out);
HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN swapChain);

}  // namespace wdk
