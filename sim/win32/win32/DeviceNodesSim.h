#pragma once

// Control side of software devices and device nodes.

#include <functional>
#include <string>
#include <vector>

#include "win32/DeviceNodes.h"
#include "win32/SimCore.h"

namespace win32::sim {

enum class SwCompletion {
  kOnTime,   // the callback has run on another thread when SwDeviceCreate returns
  kPending,  // the callback waits for CompletePendingSwDevices (late, or never)
};
// How the following creations complete, and with which result. Until set: on time, S_OK.
void SetSwDeviceCompletion(SwCompletion completion, HRESULT result = 0);
// Runs the callbacks of pending creations, oldest first, on the calling thread; returns how
// many ran. The device of a failed creation is removed.
int CompletePendingSwDevices();

struct SwDeviceRecord {
  std::u16string enumerator = {};
  std::u16string parent = {};
  std::u16string instanceId = {};  // as created: "SWD\<enumerator>\<instance id>"
  std::vector<std::u16string> hardwareIds = {};
  std::vector<std::u16string> compatibleIds = {};
  bool hasContainerId = false;
  ULONG capabilities = 0;
  std::u16string description = {};
  bool hasLocation = false;
  bool hasSecurityDescriptor = false;
  ULONG propertyCount = 0;
};
// The software devices that exist now, in creation order.
std::vector<SwDeviceRecord> SwDevices();
// Called in this process after each SwDeviceClose that removed a device, outside the device
// family's lock, with the device as created; a test's double of the device's driver, which
// unloads with its device, hangs here. One observer; an empty function removes it, as does
// Reset().
void SetSwDeviceCloseObserver(std::function<void(const SwDeviceRecord&)> observer);

// Adds a device node below the node of `parentInstanceId` (empty: the root); false when the
// parent does not exist or the id is taken.
bool AddDevNode(const std::u16string& instanceId, const std::u16string& parentInstanceId,
                const std::vector<std::u16string>& hardwareIds);
// Adds a device interface of the node `instanceId` (which need not exist yet).
void AddDeviceInterface(const std::u16string& interfacePath, const std::u16string& instanceId);

}  // namespace win32::sim
