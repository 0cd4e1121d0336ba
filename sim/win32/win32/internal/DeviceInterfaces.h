#pragma once

// Device interfaces that a driver hosted in some process (a test's DriverHost, the driver-host
// program) serves to every process under the root: host code finds them with the setup calls,
// opens them with CreateFileW and talks to them with DeviceIoControl. Each registered interface
// is a file under the root naming its class, its device path and the socket the serving
// process listens on; each open handle is one connection, whose end (CloseHandle, or the
// client's death) closes the driver's handle. A handle of the serving process itself calls the
// server on the caller's thread, as a request runs in its caller's context. Internal.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win32/SimCore.h"
#include "win32/Types.h"

namespace win32::detail {

// What the serving process does with its clients' requests, on a thread of the connection (or
// the calling thread of the serving process).
class DeviceInterfaceServer {
 public:
  virtual ~DeviceInterfaceServer() = default;
  // A handle for the client's identity: STATUS_SUCCESS and the driver's file, or a failure.
  virtual NTSTATUS Open(const sim::Identity& identity, void** file) = 0;
  virtual NTSTATUS Ioctl(void* file, ULONG code, const std::vector<uint8_t>& input,
                         size_t outCapacity, std::vector<uint8_t>& output,
                         ULONG_PTR& information) = 0;
  virtual void Close(void* file) = 0;
};

// Serves the interface from this process until it is unregistered; 0 when it cannot listen.
int RegisterDeviceInterface(const GUID& interfaceClass, const std::string& devicePath,
                            std::shared_ptr<DeviceInterfaceServer> server);
// Stops serving: every open connection and handle of this process is closed (Close runs for
// each) before it returns; calls in progress end first.
void UnregisterDeviceInterface(int id);

struct DeviceInterfaceRecord {
  GUID interfaceClass = {};
  std::string devicePath;  // "\\?\root#..."
  std::string socket;
};
// The interfaces served now, of the class when given.
std::vector<DeviceInterfaceRecord> DeviceInterfaces(const std::optional<GUID>& interfaceClass);

// Opens a served interface by its device path (ignoring case) for the calling thread's identity;
// null with the last error otherwise (ERROR_FILE_NOT_FOUND, or the driver's refusal).
HANDLE OpenDeviceInterface(const std::string& path);

// The Win32 error of an NTSTATUS a driver answers.
DWORD ErrorOfStatus(NTSTATUS status);

}  // namespace win32::detail
