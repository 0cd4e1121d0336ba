/*
 * Models the Windows module loader on a table of modules keyed by lower-case name. Loading finds
 * an entry, gives it a made-up handle and counts the load; GetProcAddress and FreeLibrary then
 * find the entry again by that handle. An entry answers either from a table of simulated functions
 * or, when it has a soname, from a real shared library opened with dlopen. The sim functions at
 * the end change the table for tests, and a reset puts the built-in entries back. One mutex guards
 * this state, and the helpers that take LoaderState expect the caller to see to the locking.
 */
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "win32/Accounts.h"
#include "win32/Audio.h"
#include "win32/DeviceNodes.h"
#include "win32/Display.h"
#include "win32/Errors.h"
#include "win32/Files.h"
#include "win32/Input.h"
#include "win32/LoaderSim.h"
#include "win32/Messages.h"
#include "win32/Processes.h"
#include "win32/Sas.h"
#include "win32/Sessions.h"
#include "win32/internal/Call.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Once dl is set, functions come from the real library and exports is not consulted. The handle is
// 0 until the first load and then stays, even when loads falls back to 0.
struct Module {
  std::string name;
  std::map<std::string, FARPROC> exports;
  std::string soname;  // a real library behind the name
  std::string folder;  // where it lives when not in the system directory
  void* dl = nullptr;
  int loads = 0;
  uintptr_t handle = 0;
};

struct LoaderState {
  std::mutex mutex;
  std::map<std::string, Module> modules;  // by lower-case name
  std::set<std::string> hiddenModules;
  std::set<std::pair<std::string, std::string>> hiddenExports;
  // A reset does not rewind this, so a handle obtained before the reset cannot match a module
  // loaded after it.
  uintptr_t nextHandle = 0x7f0000000000;
};

// Stands for the executable itself, which has no entry in the module table.
constexpr uintptr_t kMainModule = 0x400000;

// Indexing creates a missing entry, so the functions of one module may be added in several places.
// The keys must be lower case, because lookups use the lowered name. The entries start with no
// loads and no handle.
void AddBuiltins(LoaderState& s) {
  s.modules["advapi32.dll"].name = "advapi32.dll";
  s.modules["advapi32.dll"].exports["CreateProcessWithTokenW"] =
      reinterpret_cast<FARPROC>(&CreateProcessWithTokenW);
  s.modules["advapi32.dll"].exports["LogonUserExExW"] = reinterpret_cast<FARPROC>(&LogonUserExExW);
  s.modules["wtsapi32.dll"].name = "wtsapi32.dll";
  s.modules["wtsapi32.dll"].exports["WTSQueryUserToken"] =
      reinterpret_cast<FARPROC>(&WTSQueryUserToken);
  s.modules["wtsapi32.dll"].exports["WTSQuerySessionInformationW"] =
      reinterpret_cast<FARPROC>(&WTSQuerySessionInformationW);
  s.modules["cfgmgr32.dll"].name = "cfgmgr32.dll";
  s.modules["cfgmgr32.dll"].exports["SwDeviceCreate"] = reinterpret_cast<FARPROC>(&SwDeviceCreate);
  s.modules["cfgmgr32.dll"].exports["SwDeviceClose"] = reinterpret_cast<FARPROC>(&SwDeviceClose);
  s.modules["user32.dll"].name = "user32.dll";
  s.modules["user32.dll"].exports["CreateSyntheticPointerDevice"] =
      reinterpret_cast<FARPROC>(&CreateSyntheticPointerDevice);
  s.modules["user32.dll"].exports["InjectSyntheticPointerInput"] =
      reinterpret_cast<FARPROC>(&InjectSyntheticPointerInput);
  s.modules["user32.dll"].exports["DestroySyntheticPointerDevice"] =
      reinterpret_cast<FARPROC>(&DestroySyntheticPointerDevice);
  s.modules["user32.dll"].exports["SetThreadDpiAwarenessContext"] =
      reinterpret_cast<FARPROC>(&SetThreadDpiAwarenessContext);
  s.modules["shcore.dll"].name = "shcore.dll";
  s.modules["shcore.dll"].exports["GetDpiForMonitor"] =
      reinterpret_cast<FARPROC>(&GetDpiForMonitor);
  s.modules["mfplat.dll"].name = "mfplat.dll";
  s.modules["mfplat.dll"].exports["MFStartup"] = reinterpret_cast<FARPROC>(&MFStartup);
  s.modules["user32.dll"].exports["ChangeWindowMessageFilterEx"] =
      reinterpret_cast<FARPROC>(&ChangeWindowMessageFilterEx);
  s.modules["user32.dll"].exports["ChangeWindowMessageFilter"] =
      reinterpret_cast<FARPROC>(&ChangeWindowMessageFilter);
  s.modules["sas.dll"].name = "sas.dll";
  s.modules["sas.dll"].exports["SendSAS"] = reinterpret_cast<FARPROC>(&SendSAS);
  // Libraries the host loads when it first needs them: Debian's (bookworm's majors).
  for (const auto& [name, soname] :
       {std::pair<const char*, const char*>{"avutil-57.dll", "libavutil.so.57"},
        {"swresample-4.dll", "libswresample.so.4"},
        {"libcurl.dll", "libcurl.so.4"},
        {"rtaudio.dll", "librtaudio.so.6"}}) {
    s.modules[name].name = name;
    // Just notes the soname; the library is opened by the first Load, so one that is not installed
    // matters only when it is asked for.
    s.modules[name].soname = soname;
  }
}

LoaderState& Loader() {
  // Built once, even when several threads arrive together, and never deleted, so it stays usable
  // while the process exits.
  static auto* state = [] {
    auto* s = new LoaderState;
    AddBuiltins(*s);
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      // A real library stays mapped: as on Windows, where another module's reference keeps a DLL
      // loaded, the host may hold its functions for the process (libcurl's, for one), and a reset
      // between tests must not pull them away. A later load opens it again, which only counts.
      s->modules.clear();
      s->hiddenModules.clear();
      s->hiddenExports.clear();
      AddBuiltins(*s);
    });
    return s;
  }();
  return *state;
}

// GetSystemDirectoryW returns the length without the terminator, or the size needed when the
// buffer is too small, hence the n >= 1024 test. On failure the empty path equals no absolute
// folder. Load calls this with the loader mutex held, so nothing it reaches may enter this loader
// again.
std::filesystem::path SystemDirectory() {
  WCHAR buffer[1024];
  const UINT n = GetSystemDirectoryW(buffer, 1024);
  return n == 0 || n >= 1024 ? std::filesystem::path()
                             : std::filesystem::path(detail::ToUtf8({buffer, n}));
}

// Shared end of both load calls, which have already dealt with injected faults. A bare name is
// looked up directly and its folder is not checked; a path must also name the folder the module
// lives in.
HMODULE Load(detail::ApiCall& call, LPCWSTR fileName) {
  std::string path;
  if (const DWORD e = detail::FilePath(fileName, path)) return call.FailNull<HMODULE>(e);
  call.SetSubject(path);
  std::string name = path;
  std::optional<std::filesystem::path> folder;
  if (path.find('/') != std::string::npos) {
    // A load by path: only from the module's own folder, never relative.
    const std::filesystem::path p(path);
    if (!p.is_absolute()) return call.FailNull<HMODULE>(ERROR_MOD_NOT_FOUND);
    // Normalising first lets different spellings of a folder match: /a/b/../Foo.dll gives folder
    // /a and name Foo.dll, which is looked up as foo.dll.
    folder = p.lexically_normal().parent_path();
    name = p.filename().string();
  }
  auto& s = Loader();
  std::lock_guard lock(s.mutex);
  const std::string key = Lower(name);
  auto it = s.modules.find(key);
  if (it == s.modules.end() || s.hiddenModules.count(key))
    return call.FailNull<HMODULE>(ERROR_MOD_NOT_FOUND);
  Module& m = it->second;
  // An empty m.folder means the system directory. A registered folder should have no trailing
  // slash, since /a/ and /a compare as different paths even when normalised.
  if (folder && *folder != (m.folder.empty() ? SystemDirectory()
                                             : std::filesystem::path(m.folder).lexically_normal()))
    return call.FailNull<HMODULE>(ERROR_MOD_NOT_FOUND);
  if (!m.soname.empty() && !m.dl) {
    // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
    // library's symbols from satisfying other libraries. A failure leaves the count and handle
    // untouched, so a later load tries again.
    m.dl = ::dlopen(m.soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.dl) return call.FailNull<HMODULE>(ERROR_MOD_NOT_FOUND);
  }
  // Handles are given out in order of first load, 0x7f0000000000 and then 0x7f0000010000, and a
  // reload gets the same one.
  if (!m.handle) {
    m.handle = s.nextHandle;
    s.nextHandle += 0x10000;
  }
  ++m.loads;
  return call.Return(reinterpret_cast<HMODULE>(m.handle));
}

// The caller must hold the mutex, and the pointer is good only while the entry stays in the table.
// A module whose loads have all been freed is not found, though it still has its handle, and a
// null handle matches nothing.
Module* FindModule(LoaderState& s, HMODULE module) {
  for (auto& [key, m] : s.modules)
    if (m.handle && m.handle == reinterpret_cast<uintptr_t>(module) && m.loads > 0) return &m;
  return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
  detail::ApiCall call("LoadLibraryW");
  if (auto code = call.Fault()) return call.FailNull<HMODULE>(*code);
  return Load(call, fileName);
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags) {
  detail::ApiCall call("LoadLibraryExW");
  if (auto code = call.Fault()) return call.FailNull<HMODULE>(*code);
  // Accepts flags of 0 or LOAD_LIBRARY_SEARCH_SYSTEM32. The flag is recorded with the call but not
  // passed to Load, so the lookup is the same as for LoadLibraryW.
  if (reserved || (flags & ~LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.FailNull<HMODULE>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  call.SetArgs("flags " + std::to_string(flags));
  return Load(call, fileName);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  detail::ApiCall call("GetProcAddress", procName ? procName : "");
  if (auto code = call.Fault()) return call.FailNull<FARPROC>(*code);
  if (!procName || reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    call.Unmodelled("by ordinal");
    return call.FailNull<FARPROC>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  auto& s = Loader();
  std::lock_guard lock(s.mutex);
  Module* m = FindModule(s, module);
  if (!m) return call.FailNull<FARPROC>(ERROR_MOD_NOT_FOUND);
  // Comes before both kinds of lookup, so an export can be hidden in a real library as well as in
  // a simulated one. The function name has to match in case; the module name does not.
  if (s.hiddenExports.count({Lower(m->name), procName}))
    return call.FailNull<FARPROC>(ERROR_PROC_NOT_FOUND);
  if (m->dl) {
    void* symbol = ::dlsym(m->dl, procName);
    if (!symbol) return call.FailNull<FARPROC>(ERROR_PROC_NOT_FOUND);
    return call.Return(reinterpret_cast<FARPROC>(symbol));
  }
  auto it = m->exports.find(procName);
  if (it == m->exports.end()) return call.FailNull<FARPROC>(ERROR_PROC_NOT_FOUND);
  return call.Return(it->second);
}

BOOL FreeLibrary(HMODULE module) {
  detail::ApiCall call("FreeLibrary");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto& s = Loader();
  std::lock_guard lock(s.mutex);
  Module* m = FindModule(s, module);
  if (!m) return call.FailBool(ERROR_INVALID_HANDLE);
  // Cannot go below 0, because FindModule returns only modules with a load left. At 0 the handle
  // stops working, but a real library stays open, so function pointers taken from it remain valid.
  --m->loads;
  return call.Return(TRUE);
}

// Does not add a load. The name is looked up whole, without splitting off a folder, and hidden
// modules are not consulted, so one loaded before it was hidden is still found.
HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  detail::ApiCall call("GetModuleHandleW");
  if (!moduleName) return call.Return(reinterpret_cast<HMODULE>(kMainModule));
  auto& s = Loader();
  std::lock_guard lock(s.mutex);
  auto it = s.modules.find(Lower(detail::ToUtf8(moduleName)));
  if (it == s.modules.end() || it->second.loads == 0)
    return call.FailNull<HMODULE>(ERROR_MOD_NOT_FOUND);
  return call.Return(reinterpret_cast<HMODULE>(it->second.handle));
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
  detail::ApiCall call("GetModuleHandleExW");
  // Cleared before the first failure return, so a caller never reads a stale handle after an
  // error.
  if (module) *module = nullptr;
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!module) return call.FailBool(ERROR_INVALID_PARAMETER);
  // Exactly this pair of flags is supported. With it, moduleName is an address inside a module and
  // not a string, and the caller gets no reference to free.
  if (flags !=
      (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  // The shared object holding the address: the executable's module handle for the executable,
  // else the object's load address, as a module handle is on Windows.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(moduleName), &info) == 0 || !info.dli_fname)
    return call.FailBool(ERROR_MOD_NOT_FOUND);
  std::error_code error;
  // Resolving symbolic links makes the object's path comparable with the target of /proc/self/exe.
  // The error_code overloads report failure without throwing.
  const auto object = std::filesystem::canonical(info.dli_fname, error);
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  *module = object == executable ? reinterpret_cast<HMODULE>(kMainModule)
                                 : reinterpret_cast<HMODULE>(info.dli_fbase);
  return call.Return(TRUE);
}

namespace sim {

// Replaces the name and exports of an existing entry but keeps its handle and load count, so a
// program that already loaded the module sees the new functions.
void RegisterModule(const std::string& name, std::map<std::string, FARPROC> exports) {
  auto& s = Loader();
  std::lock_guard lock(s.mutex);
  Module& m = s.modules[Lower(name)];
  m.name = name;
  m.exports = std::move(exports);
}

void MapRealLibrary(const std::string& name, const std::string& soname, const std::string& folder) {
  auto& s = Loader();
  std::lock_guard lock(s.mutex);
  // A name with a slash is ignored and the table stays as it was. dlopen would take such a name as
  // a file path instead of searching for the library.
  if (soname.find('/') != std::string::npos) return;  // bare sonames only
  Module& m = s.modules[Lower(name)];
  m.name = name;
  m.soname = soname;
  m.folder = folder;
}

// Stops new loads until the next reset; handles already given out go on working. The module need
// not be in the table.
void HideModule(const std::string& name) {
  auto& s = Loader();
  std::lock_guard lock(s.mutex);
  s.hiddenModules.insert(Lower(name));
}

void HideExport(const std::string& module, const std::string& procName) {
  auto& s = Loader();
  std::lock_guard lock(s.mutex);
  s.hiddenExports.insert({Lower(module), procName});
}

// Keyed by the name as it was registered, not by the lower-case key, with the number of loads not
// yet freed.
std::map<std::string, int> LoadedModules() {
  auto& s = Loader();
  std::lock_guard lock(s.mutex);
  std::map<std::string, int> out;
  for (const auto& [key, m] : s.modules)
    if (m.loads > 0) out[m.name] = m.loads;
  return out;
}

}  // namespace sim
}  // namespace win32
