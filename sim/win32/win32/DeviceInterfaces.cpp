#include "win32/internal/DeviceInterfaces.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "win32/Devices.h"
#include "win32/internal/Call.h"
#include "win32/internal/ComClasses.h"
#include "win32/internal/HandleTable.h"
#include "win32/internal/Text.h"
#include "win32/internal/Tokens.h"

namespace win32 {
namespace detail {
namespace {

// A request on the wire (one datagram each way): 'O' and the identity, answered by the status;
// 'I', the code, the output capacity and the input, answered by the status, the information
// and the output.
constexpr size_t kMaxDatagram = 1 << 20;

std::filesystem::path Folder() { return sim::Root() / "device-interfaces"; }

struct Served {
  std::shared_ptr<DeviceInterfaceServer> server;
  std::filesystem::path record;
  std::string socket;
  int listener = -1;
  int stop[2] = {-1, -1};
  std::thread acceptor;
  std::mutex mutex;
  // Each connection's descriptor and thread. A connection that has ended stays until the next
  // one is accepted, which joins its thread and only then closes its descriptor (so that one is
  // never shut down after another connection has taken its number): a client that opens and
  // closes handles for hours leaves no threads or descriptors behind.
  std::vector<std::pair<int, std::thread>> connections;
  std::vector<int> ended;  // descriptors of connections whose thread is ending
  // Handles of the serving process itself call the server on their own thread, as a request
  // runs in its caller's context: calls hold `lifetime` shared, the interface's end takes it
  // whole, closes the driver's handles in `direct` and sets `gone`.
  pid_t pid = 0;
  std::shared_mutex lifetime;
  bool gone = false;
  std::set<void*> direct;
};

std::mutex gMutex;
std::map<int, std::shared_ptr<Served>> gServed;  // by registration id
int gNextId = 1;

bool SendAll(int fd, const std::string& datagram) {
  return ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(datagram.size());
}

std::optional<std::string> Receive(int fd) {
  // Each thread receives into one buffer of the largest size, made once and never cleared:
  // filling a fresh megabyte for every request cost more than the request itself.
  static thread_local const std::unique_ptr<char[]> buffer(new char[kMaxDatagram]);
  const ssize_t n = ::recv(fd, buffer.get(), kMaxDatagram, 0);
  if (n <= 0) return std::nullopt;
  return std::string(buffer.get(), static_cast<size_t>(n));
}

template <class T>
void Put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
template <class T>
bool Take(std::string_view& in, T& value) {
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  in.remove_prefix(sizeof value);
  return true;
}

void ServeConnection(std::shared_ptr<Served> served, int fd) {
  void* file = nullptr;
  bool open = false;
  while (auto datagram = Receive(fd)) {
    std::string_view in(*datagram);
    std::string reply;
    if (!open && in.starts_with("O")) {
      const auto identity = sim::DecodeIdentity(in.substr(1));
      const NTSTATUS status = identity ? served->server->Open(*identity, &file)
                                       : static_cast<NTSTATUS>(STATUS_ACCESS_DENIED);
      open = NT_SUCCESS(status);
      Put(reply, status);
    } else if (open && in.starts_with("I")) {
      in.remove_prefix(1);
      ULONG code = 0;
      uint64_t capacity = 0;
      if (!Take(in, code) || !Take(in, capacity)) break;
      std::vector<uint8_t> input(in.begin(), in.end());
      std::vector<uint8_t> output;
      ULONG_PTR information = 0;
      const NTSTATUS status =
          served->server->Ioctl(file, code, input, static_cast<size_t>(capacity), output,
                                information);
      Put(reply, status);
      Put(reply, static_cast<uint64_t>(information));
      reply.append(output.begin(), output.end());
    } else {
      break;  // not a request of this protocol: the connection goes
    }
    if (!SendAll(fd, reply)) break;
  }
  if (open) served->server->Close(file);
  std::lock_guard lock(served->mutex);
  served->ended.push_back(fd);  // the thread's last use of the lock
}

// Under the lock: joins the connections that have ended and closes their descriptors.
void ReapEnded(Served& served) {
  for (int fd : served.ended) {
    const auto it = std::find_if(served.connections.begin(), served.connections.end(),
                                 [fd](const auto& c) { return c.first == fd; });
    if (it == served.connections.end()) continue;
    it->second.join();
    ::close(fd);
    served.connections.erase(it);
  }
  served.ended.clear();
}

void Accept(std::shared_ptr<Served> served) {
  for (;;) {
    pollfd fds[2] = {{served->listener, POLLIN, 0}, {served->stop[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(served->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(served->mutex);
    ReapEnded(*served);
    served->connections.emplace_back(fd, std::thread(ServeConnection, served, fd));
  }
}

// A client's open handle: one connection, or in the serving process the driver's handle.
struct DeviceFile : KernelObject {
  const char* Kind() const override { return "device"; }
  ~DeviceFile() override {
    if (fd >= 0) ::close(fd);
    if (served) {
      std::shared_lock lock(served->lifetime);
      bool close = false;
      {
        std::lock_guard guard(served->mutex);
        close = !served->gone && served->direct.erase(driverFile) > 0;
      }
      if (close) served->server->Close(driverFile);
    }
  }
  int fd = -1;
  std::shared_ptr<Served> served;
  void* driverFile = nullptr;
  // The requests of one handle go one at a time, as on a handle opened for synchronous I/O:
  // two threads sharing the connection would otherwise take each other's replies.
  std::mutex requests;
};

}  // namespace

DWORD ErrorOfStatus(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_INVALID_DEVICE_REQUEST:
      return ERROR_INVALID_FUNCTION;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case STATUS_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case static_cast<NTSTATUS>(0xC0000272):  // STATUS_NO_MATCH
      return ERROR_NO_MATCH;
    case static_cast<NTSTATUS>(0xC0000184):  // STATUS_INVALID_DEVICE_STATE
      return ERROR_BAD_COMMAND;
    case static_cast<NTSTATUS>(0xC000009A):  // STATUS_INSUFFICIENT_RESOURCES
      return ERROR_NO_SYSTEM_RESOURCES;
    case static_cast<NTSTATUS>(0xC0000225):  // STATUS_NOT_FOUND
      return ERROR_NOT_FOUND;
    case static_cast<NTSTATUS>(0xC0000035):  // STATUS_OBJECT_NAME_COLLISION
      return ERROR_ALREADY_EXISTS;
    case static_cast<NTSTATUS>(0xC000003C):  // STATUS_DATA_OVERRUN
    case static_cast<NTSTATUS>(0xC000003D):  // STATUS_DATA_LATE_ERROR
      return ERROR_IO_DEVICE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

int RegisterDeviceInterface(const GUID& interfaceClass, const std::string& devicePath,
                            std::shared_ptr<DeviceInterfaceServer> server) {
  auto served = std::make_shared<Served>();
  served->server = std::move(server);
  int id;
  {
    std::lock_guard lock(gMutex);
    id = gNextId++;
  }
  std::error_code ec;
  std::filesystem::create_directories(Folder(), ec);
  const std::string name = std::to_string(::getpid()) + "-" + std::to_string(id);
  served->socket = (Folder() / (name + ".sock")).string();
  served->record = Folder() / (name + ".interface");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (served->socket.size() >= sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path, served->socket.c_str(), served->socket.size() + 1);
  served->listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (served->listener < 0) return 0;
  ::unlink(served->socket.c_str());
  if (::bind(served->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(served->listener, 16) != 0 || ::pipe2(served->stop, O_CLOEXEC) != 0) {
    ::close(served->listener);
    return 0;
  }
  {
    std::ofstream record(served->record);
    record << GuidText(interfaceClass) << '\n' << devicePath << '\n' << served->socket << '\n';
  }
  served->pid = ::getpid();
  served->acceptor = std::thread(Accept, served);
  std::lock_guard lock(gMutex);
  gServed[id] = served;
  return id;
}

void UnregisterDeviceInterface(int id) {
  std::shared_ptr<Served> served;
  {
    std::lock_guard lock(gMutex);
    const auto it = gServed.find(id);
    if (it == gServed.end()) return;
    served = it->second;
    gServed.erase(it);
  }
  std::error_code ec;
  std::filesystem::remove(served->record, ec);
  {
    // Waits for this process's calls in progress; its handles fail from now on.
    std::unique_lock lifetime(served->lifetime);
    std::set<void*> direct;
    {
      std::lock_guard lock(served->mutex);
      served->gone = true;
      direct.swap(served->direct);
    }
    for (void* file : direct) served->server->Close(file);
  }
  const char stop = 1;
  [[maybe_unused]] const ssize_t written = ::write(served->stop[1], &stop, 1);
  served->acceptor.join();
  ::close(served->listener);
  ::unlink(served->socket.c_str());
  std::vector<std::pair<int, std::thread>> connections;
  {
    std::lock_guard lock(served->mutex);
    connections.swap(served->connections);
    served->ended.clear();
  }
  // Each connection's thread sees its end, closes the driver's handle and goes.
  for (auto& [fd, thread] : connections) ::shutdown(fd, SHUT_RDWR);
  for (auto& [fd, thread] : connections) {
    thread.join();
    ::close(fd);
  }
  ::close(served->stop[0]);
  ::close(served->stop[1]);
}

std::vector<DeviceInterfaceRecord> DeviceInterfaces(const std::optional<GUID>& interfaceClass) {
  std::vector<DeviceInterfaceRecord> records;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(Folder(), ec)) {
    if (entry.path().extension() != ".interface") continue;
    // A record of a process that has ended no longer counts.
    const std::string stem = entry.path().stem().string();
    const long pid = std::atol(stem.substr(0, stem.find('-')).c_str());
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) continue;
    std::ifstream in(entry.path());
    std::string key;
    DeviceInterfaceRecord record;
    if (!std::getline(in, key) || !std::getline(in, record.devicePath) ||
        !std::getline(in, record.socket))
      continue;
    const auto guid = ParseGuid(key);
    if (!guid) continue;
    record.interfaceClass = *guid;
    if (interfaceClass && !(*guid == *interfaceClass)) continue;
    records.push_back(std::move(record));
  }
  return records;
}

namespace {

// The interface listening on `socket` when this process serves it (not a parent's copy after
// fork).
std::shared_ptr<Served> ServedHere(const std::string& socket) {
  std::lock_guard lock(gMutex);
  for (const auto& [id, served] : gServed)
    if (served->socket == socket && served->pid == ::getpid()) return served;
  return nullptr;
}

}  // namespace

// Opens a device interface by its path for the calling thread's identity; null with the last
// error set otherwise.
HANDLE OpenDeviceInterface(const std::string& path) {
  std::optional<DeviceInterfaceRecord> found;
  for (auto& record : DeviceInterfaces(std::nullopt))
    if (ToUtf16(record.devicePath).size() == ToUtf16(path).size() &&
        strcasecmp(record.devicePath.c_str(), path.c_str()) == 0)
      found = record;
  if (!found) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (auto served = ServedHere(found->socket)) {
    auto file = std::make_shared<DeviceFile>();
    DWORD error = ERROR_FILE_NOT_FOUND;  // the interface went meanwhile
    {
      std::shared_lock lifetime(served->lifetime);
      if (!served->gone) {
        const NTSTATUS status = served->server->Open(EffectiveIdentity(), &file->driverFile);
        error = ErrorOfStatus(status);
        if (NT_SUCCESS(status)) {
          std::lock_guard lock(served->mutex);
          served->direct.insert(file->driverFile);
          file->served = served;
        }
      }
    }
    if (!file->served) {
      SetLastError(error);
      return nullptr;
    }
    return AddHandleAs<HANDLE>(file, "CreateFileW", path);
  }
  auto file = std::make_shared<DeviceFile>();
  file->fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, found->socket.c_str(),
              std::min(found->socket.size() + 1, sizeof address.sun_path - 1));
  std::optional<std::string> reply;
  if (file->fd >= 0 &&
      ::connect(file->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      SendAll(file->fd, "O" + sim::EncodeIdentity(EffectiveIdentity())))
    reply = Receive(file->fd);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  std::string_view in = reply ? std::string_view(*reply) : std::string_view();
  if (!reply || !Take(in, status)) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // the serving process has gone
    return nullptr;
  }
  if (!NT_SUCCESS(status)) {
    SetLastError(ErrorOfStatus(status));
    return nullptr;
  }
  return AddHandleAs<HANDLE>(file, "CreateFileW", path);
}

}  // namespace detail

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                     DWORD outputSize, DWORD* returned, LPOVERLAPPED overlapped) {
  detail::ApiCall call("DeviceIoControl", {}, detail::CallText::Number(code));
  if (auto fault = call.Fault()) return call.FailBool(*fault);
  if (overlapped) {
    call.Unmodelled("overlapped");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto file = detail::FindHandleAs<detail::DeviceFile>(device);
  if (!file) return call.FailBool(ERROR_INVALID_HANDLE);
  std::string request = "I";
  detail::Put(request, static_cast<ULONG>(code));
  detail::Put(request, static_cast<uint64_t>(output ? outputSize : 0));
  if (input && inputSize) request.append(static_cast<const char*>(input), inputSize);
  std::optional<std::string> reply;
  {
    std::lock_guard lock(file->requests);
    if (file->served) {
      std::shared_lock lifetime(file->served->lifetime);
      if (!file->served->gone) {
        const auto* bytes = static_cast<const uint8_t*>(input);
        const std::vector<uint8_t> in(bytes, bytes + (input ? inputSize : 0));
        std::vector<uint8_t> out;
        ULONG_PTR information = 0;
        const NTSTATUS status = file->served->server->Ioctl(
            file->driverFile, code, in, output ? outputSize : 0, out, information);
        reply.emplace();
        detail::Put(*reply, status);
        detail::Put(*reply, static_cast<uint64_t>(information));
        reply->append(out.begin(), out.end());
      }
    } else if (detail::SendAll(file->fd, request)) {
      reply = detail::Receive(file->fd);
    }
  }
  std::string_view in = reply ? std::string_view(*reply) : std::string_view();
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t information = 0;
  if (!reply || !detail::Take(in, status) || !detail::Take(in, information))
    return call.FailBool(ERROR_GEN_FAILURE);  // the device has gone
  if (returned) *returned = static_cast<DWORD>(in.size());
  if (output && !in.empty()) std::memcpy(output, in.data(), std::min<size_t>(in.size(), outputSize));
  if (!NT_SUCCESS(status)) return call.FailBool(detail::ErrorOfStatus(status));
  return call.Return(TRUE);
}

}  // namespace win32
