/*
 * Keeps a per-process tree of device nodes, software devices and device interfaces behind one
 * mutex, and answers the configuration manager and software device calls from it. SwDeviceCreate
 * adds a node and a device record under the lock, then starts a driver host and either runs the
 * callback on a new thread or leaves it queued for CompletePendingSwDevices. SwDeviceClose takes
 * the same pieces out again. Callbacks and the close observer run with the mutex released, since
 * it is not recursive and they may call back in. The sim functions fill the tree and choose how
 * later creations end; a reset leaves just the root node.
 */
#include "win32/DeviceNodes.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "win32/DeviceNodesSim.h"
#include "win32/Devices.h"
#include "win32/Errors.h"
#include "win32/Registry.h"
#include "win32/internal/Call.h"
#include "win32/internal/DeviceNodes.h"
#include "win32/internal/DriverHosts.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

// Numbering starts at 1 so that 0 can mean "not found" in FindNode and "no parent" in the root's
// own record.
constexpr DEVINST kRoot = 1;
const std::u16string kRootId = u"HTREE\\ROOT\\0";

// Nodes link upwards only: children are found by scanning for nodes whose parent is this number.
// The order of hardwareIds matters, because EnsureMonitorDevice compares just the first one.
struct Node {
  std::u16string instanceId;
  DEVINST parent = 0;
  std::vector<std::u16string> hardwareIds;
};

// Holds its own copy of what the callback will be told, so it can still be delivered after
// SwDeviceClose has erased the device. The context stays the caller's pointer and has to be valid
// until then.
struct PendingCompletion {
  HSWDEVICE device;
  SW_DEVICE_CREATE_CALLBACK callback;
  PVOID context;
  HRESULT result;
  std::u16string instanceId;
};

struct State {
  std::mutex mutex;
  std::map<DEVINST, Node> nodes;
  DEVINST nextNode = 2;
  std::map<std::u16string, std::u16string> interfaces;  // lower-case path → instance id
  // The node number stays in the record after a failed creation has lost its node, so check
  // `nodes` before using it. Numbers are not reused before a reset, so a stale one cannot hit
  // another node.
  std::map<uintptr_t, std::pair<sim::SwDeviceRecord, DEVINST>> devices;  // by handle
  // Handles are plain counters used as map keys and never dereferenced: the first is 0x5d000, the
  // next 0x5d001. Clear leaves the counter alone, so a handle from before a reset cannot match a
  // device created after it.
  uintptr_t nextDevice = 0x5d000;
  sim::SwCompletion completion = sim::SwCompletion::kOnTime;
  HRESULT result = S_OK;
  std::vector<PendingCompletion> pending;
  std::function<void(const sim::SwDeviceRecord&)> closeObserver;
  std::map<uintptr_t, detail::DriverHostProcess> driverHosts;  // by device handle

  // Back to the initial state. The caller holds the mutex, except on first use, when no other
  // thread can reach the state yet.
  void Clear() {
    // The hosted drivers end with their input.
    for (auto& [handle, host] : driverHosts) detail::StopDriverHost(host);
    driverHosts.clear();
    nodes = {{kRoot, Node{kRootId, 0, {}}}};
    nextNode = 2;
    interfaces.clear();
    devices.clear();
    completion = sim::SwCompletion::kOnTime;
    result = S_OK;
    // Callbacks still waiting are dropped without being run.
    pending.clear();
    closeObserver = nullptr;
  }
};

// The state is allocated once and not freed, so it stays usable while other static objects are
// destroyed. The static initialiser also registers the reset hook exactly once, even when several
// threads arrive first.
State& Tree() {
  static State* state = [] {
    auto* s = new State;
    s->Clear();
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->Clear();
    });
    return s;
  }();
  return *state;
}

// Folds A to Z only; other letters keep their case. Ids are folded when compared, interface paths
// before they are stored or looked up.
std::u16string Lower(std::u16string text) {
  for (auto& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

// Caller holds the mutex.
DEVINST FindNode(const State& s, const std::u16string& instanceId) {
  // Ids are stored as given and folded here for the comparison, so "swd\enum\a" finds
  // "SWD\Enum\a".
  for (const auto& [id, node] : s.nodes)
    if (Lower(node.instanceId) == Lower(instanceId)) return id;
  return 0;
}

// Removes the node and everything below it. Caller holds the mutex.
void RemoveNode(State& s, DEVINST node) {
  // The children are collected first because the recursive calls erase from the map this loop
  // walks, which would invalidate its iterator.
  std::vector<DEVINST> children;
  for (const auto& [id, n] : s.nodes)
    if (n.parent == node) children.push_back(id);
  for (DEVINST child : children) RemoveNode(s, child);
  s.nodes.erase(node);
}

// Reads strings until an empty one. For "HwId\0\0" it takes "HwId", moves on 5 characters to the
// second zero and stops. Null gives an empty list; a text without the final empty string would be
// read past its end.
std::vector<std::u16string> MultiString(LPCWSTR text) {
  std::vector<std::u16string> out;
  if (!text) return out;
  while (*text) {
    out.emplace_back(text);
    text += out.back().size() + 1;
  }
  return out;
}

// A null pointer may not be passed to the string constructor, so an optional text becomes an empty
// string here.
std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace

CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR interfacePath, const DEVPROPKEY* key,
                                            DEVPROPTYPE* type, BYTE* buffer, ULONG* size,
                                            ULONG flags) {
  detail::ApiCall call("CM_Get_Device_Interface_PropertyW");
  // A fault reported for the call comes back before the arguments are looked at; the other CM_
  // calls and SwDeviceCreate keep the same order.
  if (auto code = call.Fault()) return call.Return(static_cast<CONFIGRET>(*code));
  if (!interfacePath || !key || !type || !size) return call.Return(CR_INVALID_POINTER);
  call.SetSubject(detail::ToUtf8(interfacePath));
  if (flags != 0) return call.Return(CR_INVALID_FLAG);
  // The format id and the property number both have to match, so the key is compared as a whole.
  if (std::memcmp(key, &DEVPKEY_Device_InstanceId, sizeof(DEVPROPKEY)) != 0) {
    call.Unmodelled("device interface property other than the instance id");
    return call.Return(CR_CALL_NOT_IMPLEMENTED);
  }
  auto& s = Tree();
  std::lock_guard lock(s.mutex);
  const auto it = s.interfaces.find(Lower(interfacePath));
  if (it == s.interfaces.end()) return call.Return(CR_NO_SUCH_DEVICE_INTERFACE);
  // Bytes, with the terminator: "DISPLAY\X\1" has 11 characters, so (11 + 1) * 2 = 24.
  const ULONG needed = static_cast<ULONG>((it->second.size() + 1) * sizeof(WCHAR));
  *type = DEVPROP_TYPE_STRING;
  // A null buffer is a size query. The type has been written by now, so the caller learns both
  // type and size from the failing call.
  if (!buffer || *size < needed) {
    *size = needed;
    return call.Return(CR_BUFFER_SMALL);
  }
  std::memcpy(buffer, it->second.c_str(), needed);
  *size = needed;
  return call.Return(CR_SUCCESS);
}

namespace detail {

// The way in for code outside this family. Describe calls it with a device information set locked,
// so the lock order is set first, tree second; code holding the tree's mutex must not lock a set.
DWORD FindDevNode(const std::u16string& instanceId) {
  auto& s = Tree();
  std::lock_guard lock(s.mutex);
  return FindNode(s, instanceId);
}

}  // namespace detail

CONFIGRET CM_Locate_DevNodeW(DEVINST* node, LPCWSTR instanceId, ULONG flags) {
  detail::ApiCall call("CM_Locate_DevNodeW");
  if (auto code = call.Fault()) return call.Return(static_cast<CONFIGRET>(*code));
  if (!node) return call.Return(CR_INVALID_POINTER);
  if (flags != CM_LOCATE_DEVNODE_NORMAL) {
    call.Unmodelled("locate flags");
    return call.Return(CR_CALL_NOT_IMPLEMENTED);
  }
  auto& s = Tree();
  std::lock_guard lock(s.mutex);
  // A null or empty id asks for the root of the tree.
  const std::u16string id = instanceId && *instanceId ? std::u16string(instanceId) : kRootId;
  call.SetSubject(detail::ToUtf8(id));
  const DEVINST found = FindNode(s, id);
  if (!found) return call.Return(CR_NO_SUCH_DEVNODE);
  *node = found;
  return call.Return(CR_SUCCESS);
}

CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST node, ULONG flags) {
  detail::ApiCall call("CM_Get_Parent", {}, std::to_string(node));
  if (auto code = call.Fault()) return call.Return(static_cast<CONFIGRET>(*code));
  if (!parent) return call.Return(CR_INVALID_POINTER);
  if (flags != 0) return call.Return(CR_INVALID_FLAG);
  auto& s = Tree();
  std::lock_guard lock(s.mutex);
  const auto it = s.nodes.find(node);
  if (it == s.nodes.end()) return call.Return(CR_INVALID_DEVNODE);
  // The root is a valid node without a parent, which gets a different result from an unknown node
  // number.
  if (it->second.parent == 0) return call.Return(CR_NO_SUCH_DEVNODE);
  *parent = it->second.parent;
  return call.Return(CR_SUCCESS);
}

CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST node, ULONG property, ULONG* regType,
                                            PVOID buffer, ULONG* length, ULONG flags) {
  detail::ApiCall call("CM_Get_DevNode_Registry_PropertyW", {}, std::to_string(node));
  if (auto code = call.Fault()) return call.Return(static_cast<CONFIGRET>(*code));
  if (!length) return call.Return(CR_INVALID_POINTER);
  if (flags != 0) return call.Return(CR_INVALID_FLAG);
  if (property != CM_DRP_HARDWAREID) {
    call.Unmodelled("device registry property other than the hardware ids");
    return call.Return(CR_CALL_NOT_IMPLEMENTED);
  }
  auto& s = Tree();
  std::lock_guard lock(s.mutex);
  const auto it = s.nodes.find(node);
  if (it == s.nodes.end()) return call.Return(CR_INVALID_DEVNODE);
  // A node without hardware ids reports a missing value, not an empty list.
  if (it->second.hardwareIds.empty()) return call.Return(CR_NO_SUCH_VALUE);
  // Each id gets its own zero and the list one more: {"A", "BC"} becomes "A\0BC\0\0", 6 characters
  // or 12 bytes.
  std::u16string multi;
  for (const auto& id : it->second.hardwareIds) multi += id + u'\0';
  multi += u'\0';
  const ULONG needed = static_cast<ULONG>(multi.size() * sizeof(WCHAR));
  if (regType) *regType = REG_MULTI_SZ;
  if (!buffer || *length < needed) {
    *length = needed;
    return call.Return(CR_BUFFER_SMALL);
  }
  std::memcpy(buffer, multi.data(), needed);
  *length = needed;
  return call.Return(CR_SUCCESS);
}

// Returns S_OK as soon as the node exists; a configured failure reaches the caller through the
// callback alone. Only bad arguments, a fault, an unknown parent or a taken id fail the call
// itself.
HRESULT SwDeviceCreate(LPCWSTR enumeratorName, LPCWSTR parentDeviceInstance,
                       const SW_DEVICE_CREATE_INFO* info, ULONG propertyCount, const DEVPROPERTY*,
                       SW_DEVICE_CREATE_CALLBACK callback, PVOID context, HSWDEVICE* device) {
  detail::ApiCall call("SwDeviceCreate");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!enumeratorName || !parentDeviceInstance || !info || !callback || !device ||
      !info->pszInstanceId || info->cbSize != sizeof(SW_DEVICE_CREATE_INFO))
    return call.Return(E_INVALIDARG);
  // The caller's strings are copied, as the record outlives this call: SwDevices and the close
  // observer hand it out later. Container id, location and security descriptor are kept just as
  // "was given".
  sim::SwDeviceRecord record;
  record.enumerator = enumeratorName;
  record.parent = parentDeviceInstance;
  // Enumerator "Enum" and instance "a" give "SWD\Enum\a".
  record.instanceId = u"SWD\\" + record.enumerator + u"\\" + info->pszInstanceId;
  record.hardwareIds = MultiString(info->pszzHardwareIds);
  record.compatibleIds = MultiString(info->pszzCompatibleIds);
  record.hasContainerId = info->pContainerId != nullptr;
  record.capabilities = info->CapabilityFlags;
  record.description = Text(info->pszDeviceDescription);
  record.hasLocation = info->pszDeviceLocation != nullptr;
  record.hasSecurityDescriptor = info->pSecurityDescriptor != nullptr;
  record.propertyCount = propertyCount;
  call.SetSubject(detail::ToUtf8(record.instanceId));

  HSWDEVICE handle = nullptr;
  HRESULT result = S_OK;
  bool onTime = false;
  {
    auto& s = Tree();
    std::lock_guard lock(s.mutex);
    // The checks for parent and duplicate share one locked section with the insertion, so two
    // threads cannot both create the same id.
    const DEVINST parent = FindNode(s, record.parent);
    if (!parent) return call.Return(HRESULT_FROM_WIN32(ERROR_NO_SUCH_DEVINST));
    if (FindNode(s, record.instanceId))
      return call.Return(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    const DEVINST node = s.nextNode++;
    s.nodes[node] = Node{record.instanceId, parent, record.hardwareIds};
    handle = reinterpret_cast<HSWDEVICE>(s.nextDevice++);
    s.devices[reinterpret_cast<uintptr_t>(handle)] = {record, node};
    // The configured outcome is read once, under the lock. A later SetSwDeviceCompletion does not
    // change a creation already under way.
    result = s.result;
    onTime = s.completion == sim::SwCompletion::kOnTime;
    if (!onTime) s.pending.push_back({handle, callback, context, result, record.instanceId});
  }
  *device = handle;
  // Negative results are failures and get no driver. A pending creation that will succeed starts
  // its driver here, before its callback has run.
  if (result >= 0) {
    // The device's driver, when a package installs one, runs while the device exists.
    detail::DriverHostProcess host = detail::StartDriverHost(record.hardwareIds);
    if (host.pid > 0) {
      auto& s = Tree();
      std::lock_guard lock(s.mutex);
      s.driverHosts[reinterpret_cast<uintptr_t>(handle)] = host;
    }
  }
  if (onTime) {
    // The node goes before the callback runs, so the callback already finds it missing. The device
    // record stays until SwDeviceClose.
    if (result < 0) {
      auto& s = Tree();
      std::lock_guard lock(s.mutex);
      RemoveNode(s, s.devices[reinterpret_cast<uintptr_t>(handle)].second);
    }
    // The lambda may capture locals by reference because the thread is joined before they end. The
    // mutex is free, so the callback can use the device calls, but it must not wait for the
    // creating thread, which is blocked here.
    std::thread([&] { callback(handle, result, context, record.instanceId.c_str()); }).join();
  }
  return call.Return(S_OK);
}

// Takes the device's state out under the lock and does the slow or re-entrant work afterwards. An
// unknown or already closed handle changes nothing and tells no observer.
void SwDeviceClose(HSWDEVICE device) {
  detail::ApiCall call("SwDeviceClose");
  auto& s = Tree();
  sim::SwDeviceRecord closed;
  std::function<void(const sim::SwDeviceRecord&)> observer;
  detail::DriverHostProcess host;
  {
    std::lock_guard lock(s.mutex);
    const auto it = s.devices.find(reinterpret_cast<uintptr_t>(device));
    if (it == s.devices.end()) return;
    call.SetSubject(detail::ToUtf8(it->second.first.instanceId));
    // The node can be gone already: its creation failed, or closing a device above it took it
    // along.
    if (s.nodes.count(it->second.second)) RemoveNode(s, it->second.second);
    closed = std::move(it->second.first);
    s.devices.erase(it);
    // Copied so that it can run after the lock is released, even if another thread replaces the
    // observer meanwhile.
    observer = s.closeObserver;
    if (auto h = s.driverHosts.find(reinterpret_cast<uintptr_t>(device));
        h != s.driverHosts.end()) {
      host = h->second;
      s.driverHosts.erase(h);
    }
  }
  // The driver cleans its device up before the close returns.
  detail::StopDriverHost(host);
  // Outside the lock: the observer may look at the device nodes again.
  if (observer) observer(closed);
}

namespace detail {

// Places a monitor below the node whose first hardware id is `parentHardwareId`, adding what is
// missing. A repeated call updates the existing monitor and its interface instead of adding a
// second one.
void EnsureMonitorDevice(const std::u16string& interfacePath,
                         const std::u16string& monitorInstanceId,
                         const std::u16string& parentHardwareId) {
  auto& s = Tree();
  std::lock_guard lock(s.mutex);
  const std::u16string wanted = Lower(parentHardwareId);
  DEVINST parent = 0;
  for (const auto& [id, node] : s.nodes) {
    if (node.hardwareIds.empty() || Lower(node.hardwareIds.front()) != wanted) continue;
    // A software device is preferred over other nodes with the same id. With a "ROOT\" node as 2
    // and a "SWD\" node as 3, the loop first picks 2, then replaces it by 3 and stops.
    const bool software = Lower(node.instanceId).rfind(u"swd\\", 0) == 0;
    if (!parent || software) parent = id;
    if (software) break;
  }
  // With no matching adapter one is made below the root: "HwId" gives "ROOT\HwId\0000".
  if (!parent) {
    parent = s.nextNode++;
    s.nodes[parent] = Node{u"ROOT\\" + parentHardwareId + u"\\0000", kRoot, {parentHardwareId}};
  }
  if (const DEVINST monitor = FindNode(s, monitorInstanceId)) {
    // The monitor moves to the adapter found now, for example to a software device created since
    // the last call.
    s.nodes[monitor].parent = parent;
  } else {
    s.nodes[s.nextNode++] = Node{monitorInstanceId, parent, {u"MONITOR\\Default_Monitor"}};
  }
  s.interfaces[Lower(interfacePath)] = monitorInstanceId;
}

}  // namespace detail

namespace sim {

// Applies to creations from here on; those already queued keep the result they were created with.
void SetSwDeviceCompletion(SwCompletion completion, HRESULT result) {
  auto& s = Tree();
  std::lock_guard lock(s.mutex);
  s.completion = completion;
  s.result = result;
}

int CompletePendingSwDevices() {
  std::vector<PendingCompletion> pending;
  {
    auto& s = Tree();
    std::lock_guard lock(s.mutex);
    // The queue is emptied before a callback runs. A callback that creates another pending device
    // fills a fresh queue, which this call does not touch.
    pending.swap(s.pending);
    for (const auto& p : pending) {
      const auto it = s.devices.find(reinterpret_cast<uintptr_t>(p.device));
      // The device may have been closed while it was waiting, so both the record and its node are
      // looked up again.
      if (p.result < 0 && it != s.devices.end() && s.nodes.count(it->second.second))
        RemoveNode(s, it->second.second);
    }
  }
  // Runs unlocked and after the failed nodes have been removed, so each callback sees the final
  // tree.
  for (const auto& p : pending) p.callback(p.device, p.result, p.context, p.instanceId.c_str());
  return static_cast<int>(pending.size());
}

void SetSwDeviceCloseObserver(std::function<void(const SwDeviceRecord&)> observer) {
  auto& s = Tree();
  std::lock_guard lock(s.mutex);
  s.closeObserver = std::move(observer);
}

// A failed creation is listed too until its handle is closed. Handles count upwards, so the map's
// order is the order of creation.
std::vector<SwDeviceRecord> SwDevices() {
  auto& s = Tree();
  std::lock_guard lock(s.mutex);
  std::vector<SwDeviceRecord> out;
  for (const auto& [handle, device] : s.devices) out.push_back(device.first);
  return out;
}

bool AddDevNode(const std::u16string& instanceId, const std::u16string& parentInstanceId,
                const std::vector<std::u16string>& hardwareIds) {
  auto& s = Tree();
  std::lock_guard lock(s.mutex);
  const DEVINST parent = FindNode(s, parentInstanceId.empty() ? kRootId : parentInstanceId);
  // Refused without any change, so an existing node keeps its parent and hardware ids.
  if (!parent || FindNode(s, instanceId)) return false;
  s.nodes[s.nextNode++] = Node{instanceId, parent, hardwareIds};
  return true;
}

void AddDeviceInterface(const std::u16string& interfacePath, const std::u16string& instanceId) {
  auto& s = Tree();
  std::lock_guard lock(s.mutex);
  // Adding a path again, in whatever letter case, replaces the instance id it leads to.
  s.interfaces[Lower(interfacePath)] = instanceId;
}

}  // namespace sim
}  // namespace win32
