#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/Processes.h"
#include "win32/SyncSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Events.h"
#include "win32/internal/HandleTable.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace detail {

int KernelObject::WaitFd() const { return -1; }

bool KernelObject::TryAcquire() {
  const int fd = WaitFd();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  while (true) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace detail

namespace {

uint64_t Fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string HexOf(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A folder name for an object name: letters, digits and "_.-" as they are, other bytes as %XX;
// a long name is cut and given its hash, so that every name fits the file system.
std::string EscapeName(std::string_view name) {
  std::string out;
  for (const unsigned char c : name) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  if (out.size() > 200) out = out.substr(0, 150) + "~" + HexOf(Fnv1a(name));
  return out;
}

std::string UnescapeName(std::string_view folder) {
  std::string out;
  for (size_t k = 0; k < folder.size(); ++k) {
    if (folder[k] == '%' && k + 2 < folder.size()) {
      out += static_cast<char>(std::stoi(std::string(folder.substr(k + 1, 2)), nullptr, 16));
      k += 2;
    } else {
      out += folder[k];
    }
  }
  return out;
}

// Where a named object lives; the error of a name that cannot be used otherwise.
struct ObjectPath {
  std::filesystem::path dir;
  DWORD error = ERROR_SUCCESS;
};

ObjectPath PathOf(std::u16string_view wideName) {
  std::string name = detail::ToUtf8(wideName);
  std::string space = "Session" + std::to_string(sim::CurrentIdentity().session);
  if (name.rfind("Global\\", 0) == 0) {
    space = "Global";
    name = name.substr(7);
  } else if (name.rfind("Local\\", 0) == 0) {
    name = name.substr(6);
  }
  if (name.empty()) return {{}, ERROR_INVALID_NAME};
  if (name.find('\\') != std::string::npos) return {{}, ERROR_PATH_NOT_FOUND};
  return {sim::Root() / "objects" / space / EscapeName(name)};
}

// The abstract socket address one holder of a named event waits on.
sockaddr_un WakeAddress(const std::filesystem::path& dir, const std::string& holder,
                        socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "zarn-sim/event/" + HexOf(Fnv1a(dir.string())) + "/" + holder;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// Holds a flock for its lifetime.
class Flock {
 public:
  Flock(int fd, int operation) : fd_(fd) {
    while (::flock(fd_, operation) != 0 && errno == EINTR) {
    }
  }
  ~Flock() { ::flock(fd_, LOCK_UN); }
  Flock(const Flock&) = delete;
  Flock& operator=(const Flock&) = delete;

 private:
  int fd_;
};

void Drain(int fd, bool socket) {
  char buffer[64];
  while (true) {
    const ssize_t n = socket ? ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)
                             : ::read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// An event. Unnamed: state in memory, an eventfd to wait on. Named: the state is the file
// <dir>/state ("1"/"0" signalled, "m"/"a" manual or auto reset) under a flock of its own; every
// process holding the event keeps a shared flock on <dir>/ref, and each holder waits on an
// abstract datagram socket listed as <dir>/w/<pid>-<n>, which SetEvent pokes after changing
// the state. A waiter re-reads the state whenever its socket is readable.
class EventObject : public detail::KernelObject {
 public:
  // Unnamed.
  EventObject(bool manual, bool initial) : manual_(manual), signalled_(initial) {
    wakeFd_ = ::eventfd(initial ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  // Named: Create() or Open() before use.
  explicit EventObject(std::filesystem::path dir) : dir_(std::move(dir)) {}

  ~EventObject() override {
    if (!marker_.empty()) ::unlink((dir_ / "w" / marker_).c_str());
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (stateFd_ >= 0) ::close(stateFd_);
    if (refFd_ >= 0) ::close(refFd_);  // lets go of this process's reference
  }

  const char* Kind() const override { return "event"; }
  int WaitFd() const override { return wakeFd_; }
  bool Named() const { return !dir_.empty(); }

  // Takes a reference under the guard lock: creates the event when nobody holds it (`created`
  // true), otherwise joins the existing one. `mustExist` refuses to create. ERROR_SUCCESS or
  // the error to report.
  DWORD Join(bool manual, bool initial, bool mustExist, bool& created) {
    if (!detail::EnsureDir(dir_ / "w")) return ERROR_PATH_NOT_FOUND;
    const int guard = ::open((dir_ / "guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (guard < 0) return ERROR_ACCESS_DENIED;
    DWORD result = ERROR_SUCCESS;
    {
      Flock guarded(guard, LOCK_EX);
      refFd_ = ::open((dir_ / "ref").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      stateFd_ = ::open((dir_ / "state").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (refFd_ < 0 || stateFd_ < 0) {
        result = ERROR_ACCESS_DENIED;
      } else if (::flock(refFd_, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: a new event, unless only an existing one was wanted.
        if (mustExist) {
          ::flock(refFd_, LOCK_UN);
          result = ERROR_FILE_NOT_FOUND;
        } else {
          created = true;
          WriteState(initial, manual);
          RemoveStaleHolders();
          ::flock(refFd_, LOCK_SH);
        }
      } else {
        created = false;
        ::flock(refFd_, LOCK_SH);
      }
      if (result == ERROR_SUCCESS) result = ListenForWakes();
    }
    ::close(guard);
    // A signalled event must wake a new holder's waits too.
    if (result == ERROR_SUCCESS && ReadState().first) Poke(marker_);
    return result;
  }

  // `was` (when given) tells whether the event was signalled already.
  bool Set(bool* was = nullptr) {
    if (!Named()) {
      std::lock_guard lock(mutex_);
      if (was) *was = signalled_;
      signalled_ = true;
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
      return true;
    }
    {
      std::lock_guard lock(mutex_);
      Flock locked(stateFd_, LOCK_EX);
      const auto [signalled, manual] = ReadStateLocked();
      if (was) *was = signalled;
      // Signalled already: nothing changes, and every holder waiting meanwhile was woken when it
      // became so (a wait reads the state before it sleeps), so nobody is woken again.
      if (signalled) return true;
      WriteState(true, manual);
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "w", ec))
      Poke(entry.path().filename().string());
    return true;
  }

  bool Reset() {
    if (!Named()) {
      std::lock_guard lock(mutex_);
      signalled_ = false;
      Drain(wakeFd_, false);
      return true;
    }
    std::lock_guard lock(mutex_);
    Flock locked(stateFd_, LOCK_EX);
    WriteState(false, ReadStateLocked().second);
    return true;
  }

  bool TryAcquire() override {
    if (!Named()) {
      std::lock_guard lock(mutex_);
      if (signalled_ && manual_) return true;
      const bool taken = signalled_;
      signalled_ = false;
      Drain(wakeFd_, false);
      return taken;
    }
    // The threads of this process share one descriptor, and so one flock: the mutex keeps a
    // reader from draining a wake-up that a Set on another thread sent after the read, which
    // would leave the waiter asleep on a signalled event.
    std::lock_guard lock(mutex_);
    Flock locked(stateFd_, LOCK_EX);
    const auto [signalled, manual] = ReadStateLocked();
    if (signalled && manual) return true;
    if (signalled) WriteState(false, manual);
    Drain(wakeFd_, true);
    return signalled;
  }

 private:
  std::pair<bool, bool> ReadState() {
    Flock locked(stateFd_, LOCK_SH);
    return ReadStateLocked();
  }
  std::pair<bool, bool> ReadStateLocked() {
    char state[2] = {'0', 'a'};
    [[maybe_unused]] auto n = ::pread(stateFd_, state, sizeof state, 0);
    return {state[0] == '1', state[1] == 'm'};
  }
  void WriteState(bool signalled, bool manual) {
    const char state[2] = {signalled ? '1' : '0', manual ? 'm' : 'a'};
    [[maybe_unused]] auto n = ::pwrite(stateFd_, state, sizeof state, 0);
  }

  // Holders left behind by processes that ended without closing.
  void RemoveStaleHolders() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "w", ec))
      std::filesystem::remove(entry.path(), ec);
  }

  DWORD ListenForWakes() {
    static std::atomic<uint64_t> serial{0};
    wakeFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (wakeFd_ < 0) return ERROR_NO_SYSTEM_RESOURCES;
    const std::string holder = std::to_string(::getpid()) + "-" + std::to_string(++serial);
    socklen_t length = 0;
    const sockaddr_un address = WakeAddress(dir_, holder, length);
    if (::bind(wakeFd_, reinterpret_cast<const sockaddr*>(&address), length) != 0)
      return ERROR_NO_SYSTEM_RESOURCES;
    const int marker = ::open((dir_ / "w" / holder).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker < 0) return ERROR_ACCESS_DENIED;
    ::close(marker);
    marker_ = holder;
    return ERROR_SUCCESS;
  }

  // Wakes one holder; forgets a holder whose socket is gone.
  void Poke(const std::string& holder) {
    socklen_t length = 0;
    const sockaddr_un address = WakeAddress(dir_, holder, length);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const char byte = 1;
    const ssize_t n =
        ::sendto(fd, &byte, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address), length);
    if (n < 0 && errno == ECONNREFUSED) ::unlink((dir_ / "w" / holder).c_str());
    ::close(fd);
  }

  // Unnamed: guards the state; named: serialises this process's threads over the state file.
  std::mutex mutex_;
  bool manual_ = false;
  bool signalled_ = false;
  // Named.
  std::filesystem::path dir_;
  int refFd_ = -1;
  int stateFd_ = -1;
  std::string marker_;
  int wakeFd_ = -1;
};

// The named events this process holds, by folder, so that handles of one process share one
// object.
struct NamedEvents {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<EventObject>> byDir;
};
NamedEvents& NamedEventTable() {
  static auto* events = new NamedEvents;
  return *events;
}

std::shared_ptr<EventObject> EventOf(HANDLE handle) {
  return detail::FindHandleAs<EventObject>(handle);
}

// Creates or opens a named event; nullptr with `error` set when it fails.
std::shared_ptr<EventObject> JoinNamed(const std::filesystem::path& dir, bool manual, bool initial,
                                       bool mustExist, bool& created, DWORD& error) {
  auto& named = NamedEventTable();
  std::lock_guard lock(named.mutex);
  if (auto existing = named.byDir[dir.string()].lock()) {
    created = false;
    return existing;
  }
  auto event = std::make_shared<EventObject>(dir);
  error = event->Join(manual, initial, mustExist, created);
  if (error != ERROR_SUCCESS) return nullptr;
  named.byDir[dir.string()] = event;
  return event;
}

// A mutex: ownership by thread within the process, and across processes an exclusive flock
// on <dir>/mutex that the process holds while one of its threads owns the mutex.
class MutexObject : public detail::KernelObject {
 public:
  explicit MutexObject(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~MutexObject() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const char* Kind() const override { return "mutex"; }

  DWORD Open() {
    if (dir_.empty()) return ERROR_SUCCESS;
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    fd_ = ::open((dir_ / "mutex").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return fd_ < 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  }

  DWORD Wait(DWORD milliseconds) {
    const DWORD me = GetCurrentThreadId();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock lock(mutex_);
    while (true) {
      if (owner_ == me) {
        ++count_;
        return WAIT_OBJECT_0;
      }
      if (owner_ == 0 && (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) == 0)) {
        owner_ = me;
        count_ = 1;
        return WAIT_OBJECT_0;
      }
      if (milliseconds != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  bool Release() {
    std::lock_guard lock(mutex_);
    if (owner_ != GetCurrentThreadId()) return false;
    if (--count_ == 0) {
      owner_ = 0;
      if (fd_ >= 0) ::flock(fd_, LOCK_UN);
      changed_.notify_all();
    }
    return true;
  }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  DWORD owner_ = 0;
  int count_ = 0;
};

// The named mutexes this process holds, by folder.
struct NamedMutexes {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<MutexObject>> byDir;
};
NamedMutexes& NamedMutexTable() {
  static auto* mutexes = new NamedMutexes;
  return *mutexes;
}

// Waits on `polls` until `acquire` takes one of their objects (its WAIT_OBJECT_0 + index) or
// `milliseconds` pass (WAIT_TIMEOUT); WAIT_FAILED with ERROR_GEN_FAILURE when poll fails.
DWORD PollUntilAcquired(std::vector<pollfd>& polls, DWORD milliseconds,
                        const std::function<std::optional<DWORD>()>& acquire) {
  if (auto index = acquire()) return *index;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return WAIT_TIMEOUT;
      timeout = static_cast<int>(left);
    }
    for (auto& p : polls) p.revents = 0;
    const int n = ::poll(polls.data(), polls.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return WAIT_FAILED;
    }
    if (n > 0) {
      if (auto index = acquire()) return *index;
    }
  }
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  detail::ApiCall call("WaitForSingleObject", {}, std::to_string(milliseconds));
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(WAIT_FAILED);
  }
  auto object = detail::FindHandle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return call.Return(WAIT_FAILED);
  }
  call.SetSubject(object->Kind());
  if (auto mutex = std::dynamic_pointer_cast<MutexObject>(object))
    return call.Return(mutex->Wait(milliseconds));
  const int fd = object->WaitFd();
  if (fd < 0) {
    call.Unmodelled(std::string("waiting on a ") + object->Kind());
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return call.Return(WAIT_FAILED);
  }
  std::vector<pollfd> polls{pollfd{fd, POLLIN, 0}};
  return call.Return(PollUntilAcquired(polls, milliseconds, [&]() -> std::optional<DWORD> {
    if (object->TryAcquire()) return WAIT_OBJECT_0;
    return std::nullopt;
  }));
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  const std::u16string wide = detail::FromWide(name);
  detail::ApiCall call("CreateEventW", detail::ToUtf8(wide));
  if (auto code = call.Fault()) return call.FailNull<HANDLE>(*code);
  if (wide.empty()) {
    auto event = std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE);
    if (event->WaitFd() < 0) return call.FailNull<HANDLE>(ERROR_NO_SYSTEM_RESOURCES);
    SetLastError(ERROR_SUCCESS);
    return call.Return(detail::AddHandleAs<HANDLE>(event, "CreateEventW"));
  }
  const ObjectPath path = PathOf(wide);
  if (path.error) return call.FailNull<HANDLE>(path.error);
  bool created = false;
  DWORD error = ERROR_SUCCESS;
  auto event =
      JoinNamed(path.dir, manualReset != FALSE, initialState != FALSE, false, created, error);
  if (!event) return call.FailNull<HANDLE>(error);
  SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return call.Return(detail::AddHandleAs<HANDLE>(event, "CreateEventW", detail::ToUtf8(wide)));
}

HANDLE OpenEventW(ACCESS_MASK, BOOL, LPCWSTR name) {
  const std::u16string wide = detail::FromWide(name);
  detail::ApiCall call("OpenEventW", detail::ToUtf8(wide));
  if (auto code = call.Fault()) return call.FailNull<HANDLE>(*code);
  if (wide.empty()) return call.FailNull<HANDLE>(ERROR_INVALID_PARAMETER);
  const ObjectPath path = PathOf(wide);
  if (path.error) return call.FailNull<HANDLE>(path.error);
  bool created = false;
  DWORD error = ERROR_SUCCESS;
  auto event = JoinNamed(path.dir, false, false, true, created, error);
  if (!event) return call.FailNull<HANDLE>(error);
  return call.Return(detail::AddHandleAs<HANDLE>(event, "OpenEventW", detail::ToUtf8(wide)));
}

namespace detail {
std::optional<bool> SetEventWasSignalled(HANDLE handle) {
  detail::ApiCall call("SetEvent");
  if (auto code = call.Fault()) {
    call.FailBool(*code);
    return std::nullopt;
  }
  auto event = EventOf(handle);
  if (!event) {
    call.FailBool(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  bool was = false;
  if (!event->Set(&was)) {
    call.Return(FALSE);
    return std::nullopt;
  }
  call.Return(TRUE);
  return was;
}
}  // namespace detail

BOOL SetEvent(HANDLE handle) { return detail::SetEventWasSignalled(handle) ? TRUE : FALSE; }

BOOL ResetEvent(HANDLE handle) {
  detail::ApiCall call("ResetEvent");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto event = EventOf(handle);
  if (!event) return call.FailBool(ERROR_INVALID_HANDLE);
  return call.Return(event->Reset() ? TRUE : FALSE);
}

// ---- Waiting on several objects ----

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  detail::ApiCall call("WaitForMultipleObjects", {},
                       std::to_string(count) + " " + std::to_string(milliseconds));
  auto fail = [&](DWORD error) {
    SetLastError(error);
    return call.Return(WAIT_FAILED);
  };
  if (auto code = call.Fault()) return fail(*code);
  if (waitAll) {
    call.Unmodelled("waiting for all");
    return fail(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::shared_ptr<detail::KernelObject>> objects;
  std::vector<pollfd> polls;
  for (DWORD i = 0; i < count; ++i) {
    auto object = detail::FindHandle(handles[i]);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    const int fd = object->WaitFd();
    if (fd < 0) {
      call.Unmodelled(std::string("waiting on a ") + object->Kind());
      return fail(ERROR_CALL_NOT_IMPLEMENTED);
    }
    objects.push_back(std::move(object));
    polls.push_back(pollfd{fd, POLLIN, 0});
  }
  auto acquire = [&]() -> std::optional<DWORD> {
    for (DWORD i = 0; i < count; ++i)
      if (objects[i]->TryAcquire()) return WAIT_OBJECT_0 + i;
    return std::nullopt;
  };
  return call.Return(PollUntilAcquired(polls, milliseconds, acquire));
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  const std::u16string wide = detail::FromWide(name);
  detail::ApiCall call("CreateMutexW", detail::ToUtf8(wide));
  if (auto code = call.Fault()) return call.FailNull<HANDLE>(*code);
  std::shared_ptr<MutexObject> mutex;
  bool existed = false;
  if (wide.empty()) {
    mutex = std::make_shared<MutexObject>(std::filesystem::path());
  } else {
    const ObjectPath path = PathOf(wide);
    if (path.error) return call.FailNull<HANDLE>(path.error);
    auto& table = NamedMutexTable();
    std::lock_guard lock(table.mutex);
    mutex = table.byDir[path.dir.string()].lock();
    existed = mutex != nullptr;
    if (!mutex) {
      mutex = std::make_shared<MutexObject>(path.dir);
      if (const DWORD error = mutex->Open()) return call.FailNull<HANDLE>(error);
      table.byDir[path.dir.string()] = mutex;
    }
  }
  if (initialOwner && !existed) mutex->Wait(0);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return call.Return(detail::AddHandleAs<HANDLE>(mutex, "CreateMutexW", detail::ToUtf8(wide)));
}

BOOL ReleaseMutex(HANDLE handle) {
  detail::ApiCall call("ReleaseMutex");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto mutex = detail::FindHandleAs<MutexObject>(handle);
  if (!mutex) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!mutex->Release()) return call.FailBool(ERROR_NOT_OWNER);
  return call.Return(TRUE);
}

namespace sim {

std::vector<NamedObject> NamedObjects() {
  std::vector<NamedObject> out;
  std::error_code ec;
  for (const auto& space : std::filesystem::directory_iterator(Root() / "objects", ec)) {
    for (const auto& object : std::filesystem::directory_iterator(space.path(), ec)) {
      const int guard = ::open((object.path() / "guard").c_str(), O_RDONLY | O_CLOEXEC);
      if (guard < 0) continue;
      const int ref = ::open((object.path() / "ref").c_str(), O_RDONLY | O_CLOEXEC);
      bool held = false;
      if (ref >= 0) {
        // Held by some process when an exclusive lock cannot be had.
        Flock guarded(guard, LOCK_EX);
        held = ::flock(ref, LOCK_EX | LOCK_NB) != 0;
        ::close(ref);
      }
      ::close(guard);
      if (held) {
        out.push_back(
            {space.path().filename().string(), UnescapeName(object.path().filename().string())});
      }
    }
  }
  return out;
}

bool SignalNamed(const std::u16string& name) {
  const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (!event) return false;
  const bool set = SetEvent(event) != FALSE;
  CloseHandle(event);
  return set;
}

}  // namespace sim
}  // namespace win32
