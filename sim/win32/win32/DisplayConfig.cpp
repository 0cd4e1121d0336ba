#include "win32/DisplayConfig.h"

#include <algorithm>
#include <cstring>

#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/internal/Call.h"
#include "win32/internal/Display.h"

namespace win32 {
namespace {

constexpr UINT kTargetIdBase = 0x100;

}  // namespace

LONG GetDisplayConfigBufferSizes(UINT flags, UINT* numPaths, UINT* numModes) {
  detail::ApiCall call("GetDisplayConfigBufferSizes", {}, "flags " + std::to_string(flags));
  if (auto code = call.Fault()) return call.Return(static_cast<LONG>(*code));
  if (numPaths == nullptr || numModes == nullptr)
    return call.Return(static_cast<LONG>(ERROR_INVALID_PARAMETER));
  if (flags != QDC_ONLY_ACTIVE_PATHS) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.Return(static_cast<LONG>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  const auto monitors = detail::CurrentMonitors();
  *numPaths = static_cast<UINT>(monitors.size());
  *numModes = static_cast<UINT>(monitors.size() * 2);
  return call.Return(static_cast<LONG>(ERROR_SUCCESS));
}

LONG QueryDisplayConfig(UINT flags, UINT* numPaths, DISPLAYCONFIG_PATH_INFO* paths, UINT* numModes,
                        DISPLAYCONFIG_MODE_INFO* modes, void* topology) {
  detail::ApiCall call("QueryDisplayConfig", {}, "flags " + std::to_string(flags));
  if (auto code = call.Fault()) return call.Return(static_cast<LONG>(*code));
  if (numPaths == nullptr || numModes == nullptr || paths == nullptr || modes == nullptr ||
      topology != nullptr)
    return call.Return(static_cast<LONG>(ERROR_INVALID_PARAMETER));
  if (flags != QDC_ONLY_ACTIVE_PATHS) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.Return(static_cast<LONG>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  const auto monitors = detail::CurrentMonitors();
  if (*numPaths < monitors.size() || *numModes < monitors.size() * 2)
    return call.Return(static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER));
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    const UINT index = static_cast<UINT>(i);
    DISPLAYCONFIG_PATH_INFO& path = paths[i];
    std::memset(&path, 0, sizeof(path));
    path.sourceInfo = {sim::kDisplayAdapterLuid, index, 2 * index, 1};
    path.targetInfo.adapterId = sim::kDisplayAdapterLuid;
    path.targetInfo.id = kTargetIdBase + index;
    path.targetInfo.modeInfoIdx = 2 * index + 1;
    path.targetInfo.refreshRate = {m.setup.refreshHz, 1};
    path.targetInfo.targetAvailable = TRUE;
    path.flags = 1;  // active
    DISPLAYCONFIG_MODE_INFO& source = modes[2 * i];
    std::memset(&source, 0, sizeof(source));
    source.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
    source.id = index;
    source.adapterId = sim::kDisplayAdapterLuid;
    source.sourceMode = {static_cast<UINT>(m.setup.width),
                         static_cast<UINT>(m.setup.height),
                         4,
                         {m.setup.x, m.setup.y}};
    DISPLAYCONFIG_MODE_INFO& target = modes[2 * i + 1];
    std::memset(&target, 0, sizeof(target));
    target.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
    target.id = kTargetIdBase + index;
    target.adapterId = sim::kDisplayAdapterLuid;
  }
  *numPaths = static_cast<UINT>(monitors.size());
  *numModes = static_cast<UINT>(monitors.size() * 2);
  return call.Return(static_cast<LONG>(ERROR_SUCCESS));
}

LONG DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* request) {
  detail::ApiCall call("DisplayConfigGetDeviceInfo");
  if (auto code = call.Fault()) return call.Return(static_cast<LONG>(*code));
  if (request == nullptr) return call.Return(static_cast<LONG>(ERROR_INVALID_PARAMETER));
  call.SetArgs("type " + std::to_string(request->type) + " id " + std::to_string(request->id));
  const auto monitors = detail::CurrentMonitors();
  const bool ourAdapter = request->adapterId == sim::kDisplayAdapterLuid;
  switch (request->type) {
    case DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME: {
      if (request->size != sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) || !ourAdapter ||
          request->id >= monitors.size())
        return call.Return(static_cast<LONG>(ERROR_INVALID_PARAMETER));
      auto* name = reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(request);
      std::memset(name->viewGdiDeviceName, 0, sizeof(name->viewGdiDeviceName));
      const auto& device = monitors[request->id].device;
      std::memcpy(name->viewGdiDeviceName, device.data(),
                  std::min<size_t>(device.size(), CCHDEVICENAME - 1) * sizeof(WCHAR));
      return call.Return(static_cast<LONG>(ERROR_SUCCESS));
    }
    case DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL: {
      if (request->size != sizeof(DISPLAYCONFIG_SDR_WHITE_LEVEL) || !ourAdapter ||
          request->id < kTargetIdBase || request->id - kTargetIdBase >= monitors.size())
        return call.Return(static_cast<LONG>(ERROR_INVALID_PARAMETER));
      reinterpret_cast<DISPLAYCONFIG_SDR_WHITE_LEVEL*>(request)->SDRWhiteLevel =
          monitors[request->id - kTargetIdBase].setup.sdrWhiteLevel;
      return call.Return(static_cast<LONG>(ERROR_SUCCESS));
    }
    default:
      call.Unmodelled("type " + std::to_string(request->type));
      return call.Return(static_cast<LONG>(ERROR_CALL_NOT_IMPLEMENTED));
  }
}

}  // namespace win32
