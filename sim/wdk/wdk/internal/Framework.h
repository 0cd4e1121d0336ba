#pragma once

// What the class extensions' stand-ins need of the framework's objects and requests beyond the
// drivers' own calls: objects of their own kinds with the framework's lifetime rules, and
// requests they create and present to a driver's queue as the system would.

#include <functional>
#include <optional>

#include "wdk/UdeCx.h"

namespace wdk::detail {

// A new object of `kind` under `parent` (a live object), with the attributes' context and
// cleanup; `onDelete` runs when it is deleted (also with its parent). Null when the parent is not
// live or the attributes are malformed.
WDFOBJECT NewObject(const char* kind, WDFOBJECT parent, const WDF_OBJECT_ATTRIBUTES* attributes,
                    std::function<void()> onDelete);
// The live object's parent, when it is of `kind`; null otherwise.
WDFOBJECT ParentIfKind(WDFOBJECT object, const char* kind);

// A new request of the device with the internal I/O control `code`; `onDelete` runs when it
// goes. Null without a device.
WDFREQUEST NewRequest(ULONG code, std::function<void()> onDelete);
// Presents the request to the queue: at once on this thread for a sequential or parallel queue
// (EvtIoInternalDeviceControl; a queue without one completes it with
// STATUS_INVALID_DEVICE_REQUEST), into its waiting list for a manual one.
void PresentInternalRequest(WDFQUEUE queue, WDFREQUEST request);
// How the request was completed: its status and information; nothing while it is not.
std::optional<std::pair<NTSTATUS, ULONG_PTR>> RequestOutcome(WDFREQUEST request);
// The sender cancels the request: taken out of the manual queue it waits in (its queue's
// cancel callback runs, or it completes with STATUS_CANCELLED), or its cancel routine runs when
// the driver marked it cancelable. False when neither applies (it stays with the driver).
bool CancelRequest(WDFREQUEST request);
// The controller's emulation settings (ports), when the device has them.
std::optional<UDECX_WDF_DEVICE_CONFIG> UsbControllerConfig();

// The framework's timers run on the kernel clock: the earliest due time of a waiting one, and
// firing the one due then on the advancing thread (nothing when it was stopped meanwhile).
std::optional<LONGLONG> NextWdfTimerDue();
void FireWdfTimer(LONGLONG due);

}  // namespace wdk::detail
