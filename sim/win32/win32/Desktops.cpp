/*
 * Models desktops, window stations and the owners of windows on top of the shared sessions table.
 * Opened desktops and stations are named objects in the handle table, while the startup ones are
 * fixed handles outside it that each lookup treats apart. The current desktop is kept per thread
 * and the current station per process under gStationMutex; in both, null stands for the startup
 * one. Shell windows are not objects at all: their handles encode the session id, and other
 * windows go to a resolver registered from elsewhere.
 */
#include <strings.h>

#include <cstring>
#include <mutex>

#include "win32/Desktops.h"
#include "win32/Errors.h"
#include "win32/Processes.h"
#include "win32/SessionsSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/HandleTable.h"
#include "win32/internal/Processes.h"
#include "win32/internal/Sas.h"
#include "win32/internal/Sessions.h"
#include "win32/internal/Text.h"
#include "win32/internal/Tokens.h"
#include "win32/internal/Windows.h"

namespace win32 {
namespace {

// Keeps only a name, copied when the desktop is opened, so a later switch of the input desktop
// does not change what an open handle refers to.
struct DesktopObject : detail::KernelObject {
  const char* Kind() const override { return "desktop"; }
  std::string name;
};

// Shell windows are named by their session: a fixed base plus four times the session id.
constexpr uintptr_t kShellWindowBase = 0x7E000000;

// Guards gResolver, which may be replaced while another thread is looking up a window.
std::mutex gResolverMutex;
std::function<DWORD(HWND, DWORD*)> gResolver;

// The process's startup desktop: a fixed handle outside the table, never closed.
const HDESK kStartupDesktop = reinterpret_cast<HDESK>(uintptr_t{0x7D000000});

// The desktop this thread was moved to; null: the startup desktop.
thread_local HDESK tThreadDesktop = nullptr;

// Null for an unknown handle or one of another kind. The startup desktop is built once and is
// named "Default" whichever desktop has the input.
std::shared_ptr<DesktopObject> FindDesktop(HDESK handle) {
  if (handle == kStartupDesktop) {
    static const auto startup = [] {
      auto desktop = std::make_shared<DesktopObject>();
      desktop->name = "Default";
      return desktop;
    }();
    return startup;
  }
  return detail::FindHandleAs<DesktopObject>(handle);
}

// The secure desktop is open to LocalSystem only.
bool MayOpen(const std::string& name) {
  // Names compare without regard to case, so "WINLOGON" is guarded too. What decides is whether
  // the caller's identity holds SeTcbPrivilege; other names are open to everyone.
  return ::strcasecmp(name.c_str(), "Winlogon") != 0 ||
         detail::HoldsPrivilege(sim::CurrentIdentity(), "SeTcbPrivilege");
}

// ---- Window stations ----

struct StationObject : detail::KernelObject {
  const char* Kind() const override { return "window station"; }
  std::string name;
};

// The process's startup station: a fixed handle outside the table, never closed.
const HWINSTA kStartupStation = reinterpret_cast<HWINSTA>(uintptr_t{0x7D100000});

std::mutex gStationMutex;
HWINSTA gStation = nullptr;

// The station the process was moved to; null: the startup station. Hold gStationMutex.
HWINSTA& ProcessStation() {
  // Registers the reset callback once, on first use. The function returns a reference to the
  // variable itself, so the lock must cover the use of the result and not just the call.
  static const bool registered = [] {
    detail::OnReset([] {
      std::lock_guard lock(gStationMutex);
      gStation = nullptr;
    });
    return true;
  }();
  (void)registered;
  return gStation;
}

std::string StartupStationName() {
  // Follows the current identity at each call, so the startup handle's name changes when the
  // identity becomes a service or stops being one.
  return sim::CurrentIdentity().service ? "Service-0x0-3e7$" : "WinSta0";
}

// An empty name means the handle is unknown; SetProcessWindowStation relies on that to refuse it.
// Takes no lock of its own.
std::string StationName(HWINSTA handle) {
  if (handle == kStartupStation) return StartupStationName();
  const auto station = detail::FindHandleAs<StationObject>(handle);
  return station ? station->name : std::string();
}

}  // namespace

namespace detail {

std::string CurrentStationName() {
  // The mutex is not recursive, so this must not be called by code that already holds it.
  std::lock_guard lock(gStationMutex);
  return StationName(ProcessStation() ? ProcessStation() : kStartupStation);
}

std::string CurrentDesktopName() {
  const auto desktop = FindDesktop(tThreadDesktop ? tThreadDesktop : kStartupDesktop);
  // Empty when the handle this thread was moved to is no longer in the table.
  return desktop ? desktop->name : std::string();
}

void SetWindowOwnerResolver(std::function<DWORD(HWND, DWORD*)> resolver) {
  std::lock_guard lock(gResolverMutex);
  gResolver = std::move(resolver);
}
}  // namespace detail

HDESK OpenInputDesktop(DWORD flags, BOOL, ACCESS_MASK) {
  detail::ApiCall call("OpenInputDesktop");
  if (auto code = call.Fault()) return call.FailNull<HDESK>(*code);
  if (flags != 0) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.FailNull<HDESK>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto caller = sim::CurrentIdentity();
  const auto session = detail::FindSession(caller.session);
  if (!session) return call.FailNull<HDESK>(ERROR_INVALID_HANDLE);
  // Set before the access check, so a refused call still names the desktop it was about.
  call.SetSubject(session->inputDesktop);
  if (!MayOpen(session->inputDesktop)) return call.FailNull<HDESK>(ERROR_ACCESS_DENIED);
  auto desktop = std::make_shared<DesktopObject>();
  desktop->name = session->inputDesktop;
  return call.Return(detail::AddHandleAs<HDESK>(desktop, "OpenInputDesktop", desktop->name));
}

HDESK OpenDesktopW(LPCWSTR name, DWORD flags, BOOL, ACCESS_MASK) {
  detail::ApiCall call("OpenDesktopW");
  if (auto code = call.Fault()) return call.FailNull<HDESK>(*code);
  if (name == nullptr) return call.FailNull<HDESK>(ERROR_INVALID_PARAMETER);
  const std::string wanted = detail::ToUtf8(name);
  call.SetSubject(wanted);
  if (flags != 0) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.FailNull<HDESK>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto session = detail::FindSession(sim::CurrentIdentity().session);
  std::string found;
  // The session's input desktop joins the three fixed names, so a desktop with a name of its own
  // can be opened while it has the input. Without a session that entry is empty and is skipped.
  for (const std::string& known :
       {std::string("Default"), std::string("Winlogon"), std::string("Screen-saver"),
        session ? session->inputDesktop : std::string()}) {
    // Takes the known spelling, not the caller's: "winlogon" finds "Winlogon". The last match
    // wins, so the session's spelling goes before the fixed one.
    if (!known.empty() && ::strcasecmp(known.c_str(), wanted.c_str()) == 0) found = known;
  }
  if (found.empty()) return call.FailNull<HDESK>(ERROR_FILE_NOT_FOUND);
  if (!MayOpen(found)) return call.FailNull<HDESK>(ERROR_ACCESS_DENIED);
  auto desktop = std::make_shared<DesktopObject>();
  desktop->name = found;
  return call.Return(detail::AddHandleAs<HDESK>(desktop, "OpenDesktopW", desktop->name));
}

BOOL CloseDesktop(HDESK desktop) {
  detail::ApiCall call("CloseDesktop");
  if (auto code = call.Fault()) return call.FailBool(*code);
  // Succeeds without closing anything, as the startup desktop has no entry in the table to remove.
  if (desktop == kStartupDesktop) return call.Return(TRUE);
  if (!detail::FindHandleAs<DesktopObject>(desktop)) return call.FailBool(ERROR_INVALID_HANDLE);
  // Closing the desktop this thread is on puts the thread back on the startup desktop instead of
  // leaving it with a dead handle.
  if (desktop == tThreadDesktop) tThreadDesktop = nullptr;
  detail::RemoveHandle(desktop);
  return call.Return(TRUE);
}

HDESK GetThreadDesktop(DWORD threadId) {
  detail::ApiCall call("GetThreadDesktop");
  if (auto code = call.Fault()) return call.FailNull<HDESK>(*code);
  // The current desktop is a thread_local, so another thread's value cannot be read from here.
  if (threadId != GetCurrentThreadId()) {
    call.Unmodelled("another thread");
    return call.FailNull<HDESK>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  return call.Return(tThreadDesktop ? tThreadDesktop : kStartupDesktop);
}

BOOL SetThreadDesktop(HDESK desktop) {
  detail::ApiCall call("SetThreadDesktop");
  if (auto code = call.Fault()) return call.FailBool(*code);
  const auto object = FindDesktop(desktop);
  if (!object) return call.FailBool(ERROR_INVALID_HANDLE);
  call.SetSubject(object->name);
  // The startup desktop is stored as null, so a thread moved back to it is in the same state as
  // one that never moved.
  tThreadDesktop = desktop == kStartupDesktop ? nullptr : desktop;
  return call.Return(TRUE);
}

BOOL GetUserObjectInformationW(HDESK object, int index, PVOID info, DWORD length, DWORD* needed) {
  detail::ApiCall call("GetUserObjectInformationW", {}, "index " + std::to_string(index));
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto desktop = FindDesktop(object);
  if (!desktop) return call.FailBool(ERROR_INVALID_HANDLE);
  if (index != UOI_NAME) {
    call.Unmodelled("index " + std::to_string(index));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const auto name = detail::ToUtf16(desktop->name);
  const DWORD bytes = static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
  // Written before the buffer is checked, so a caller can ask with a null buffer first and then
  // allocate. "Default" needs (7 + 1) * 2 = 16 bytes, terminator included.
  if (needed) *needed = bytes;
  if (!info || length < bytes) return call.FailBool(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(info, name.c_str(), bytes);
  return call.Return(TRUE);
}

HWINSTA OpenWindowStationW(LPCWSTR name, BOOL, ACCESS_MASK) {
  detail::ApiCall call("OpenWindowStationW");
  if (auto code = call.Fault()) return call.FailNull<HWINSTA>(*code);
  if (name == nullptr) return call.FailNull<HWINSTA>(ERROR_INVALID_PARAMETER);
  const std::string wanted = detail::ToUtf8(name);
  call.SetSubject(wanted);
  // The only station that can be opened by name, in any case; a service's own station is reached
  // through its startup handle.
  if (::strcasecmp(wanted.c_str(), "WinSta0") != 0)
    return call.FailNull<HWINSTA>(ERROR_FILE_NOT_FOUND);
  auto station = std::make_shared<StationObject>();
  station->name = "WinSta0";
  return call.Return(detail::AddHandleAs<HWINSTA>(station, "OpenWindowStationW", station->name));
}

HWINSTA GetProcessWindowStation() {
  detail::ApiCall call("GetProcessWindowStation");
  if (auto code = call.Fault()) return call.FailNull<HWINSTA>(*code);
  std::lock_guard lock(gStationMutex);
  return call.Return(ProcessStation() ? ProcessStation() : kStartupStation);
}

BOOL SetProcessWindowStation(HWINSTA station) {
  detail::ApiCall call("SetProcessWindowStation");
  if (auto code = call.Fault()) return call.FailBool(*code);
  const std::string name = StationName(station);
  if (name.empty()) return call.FailBool(ERROR_INVALID_HANDLE);
  call.SetSubject(name);
  std::lock_guard lock(gStationMutex);
  ProcessStation() = station == kStartupStation ? nullptr : station;
  return call.Return(TRUE);
}

BOOL CloseWindowStation(HWINSTA station) {
  detail::ApiCall call("CloseWindowStation");
  if (auto code = call.Fault()) return call.FailBool(*code);
  std::lock_guard lock(gStationMutex);
  // Unlike CloseDesktop, which moves the thread back, closing the station in use is refused.
  if (station == kStartupStation || station == ProcessStation()) return call.FailBool(ERROR_BUSY);
  if (!detail::FindHandleAs<StationObject>(station)) return call.FailBool(ERROR_INVALID_HANDLE);
  detail::RemoveHandle(station);
  return call.Return(TRUE);
}

HWND GetShellWindow() {
  detail::ApiCall call("GetShellWindow");
  if (auto code = call.Fault()) return call.FailNull<HWND>(*code);
  const DWORD id = sim::CurrentIdentity().session;
  const auto session = detail::FindSession(id);
  // A session without a shell is an ordinary answer: null is returned through Return, not as a
  // failure.
  if (!session || session->shellPid == 0) return call.Return(HWND{nullptr});
  // Session 1 gives 0x7E000004, and GetWindowThreadProcessId undoes the same sum, so the two must
  // change together.
  return call.Return(reinterpret_cast<HWND>(kShellWindowBase + 4 * uintptr_t{id}));
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) {
  detail::ApiCall call("GetWindowThreadProcessId");
  const auto value = reinterpret_cast<uintptr_t>(window);
  // Accepts session ids 0 to 0xFFFF and only multiples of 4: 0x7E000008 is session 2, while
  // 0x7E000006 is no shell window. A session that is gone or has no shell falls through to the
  // resolver.
  if (value >= kShellWindowBase && value < kShellWindowBase + 4 * 0x10000 && value % 4 == 0) {
    const auto session = detail::FindSession(DWORD((value - kShellWindowBase) / 4));
    if (session && session->shellPid) {
      if (processId) *processId = session->shellPid;
      return call.Return(session->shellPid);  // its main thread
    }
  }
  std::function<DWORD(HWND, DWORD*)> resolver;
  {
    // Copied under the lock and called outside it, so the resolver may take locks of its own or
    // even replace itself without a deadlock.
    std::lock_guard lock(gResolverMutex);
    resolver = gResolver;
  }
  if (resolver) {
    // A thread id of 0 means the resolver does not know the window either, and the call ends in
    // the failure below.
    if (const DWORD thread = resolver(window, processId)) return call.Return(thread);
  }
  if (processId) *processId = 0;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return call.Return(DWORD{0});
}

}  // namespace win32
