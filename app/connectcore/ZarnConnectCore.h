#pragma once

// The exports of the ZarnConnectCore library, which the host program loads and calls.

#include <cstdint>

extern "C" {

// Runs the process: the role the command line chooses, on the calling thread, which becomes
// the Qt main thread. Returns the process exit code. With `perfTraceOptOut` no performance
// trace starts, whatever the log rules say.
int StartConnectApp(int argc, char** argv, bool perfTraceOptOut);
// From any thread: asks the running role's event loop to return. Does nothing before the
// application object exists.
void StopConnectApp();
// The service control handler's events. Only power events (control code 13) with the event
// type 4 (suspend) or 18 (automatic resume) do anything: they emit the process's power
// notifications. `eventData` and `context` are not used.
void ServiceControlCallback(uint32_t controlCode, uint32_t eventType, void* eventData,
                            void* context);
// Stores the event that the service role sets once it has started (a win32 event handle).
void SetServiceInitCompleteEvent(void* event);

}  // extern "C"

using StartConnectAppFunction = int (*)(int, char**, bool);
using StopConnectAppFunction = void (*)();
using ServiceControlCallbackFunction = void (*)(uint32_t, uint32_t, void*, void*);
using SetServiceInitCompleteEventFunction = void (*)(void*);
