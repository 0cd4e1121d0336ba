/*
 * Emulates the platform's process calls on POSIX: starting, opening, polling, ending and
 * identifying processes. The launch calls do their own checks, fill a LaunchRequest and meet in
 * Launch, which either runs an emulated system program in-process or spawns a real child with its
 * identity and the root passed in the environment. A spawned child is recorded in a store file by
 * pid and start time, which lets ProcessById and NtQueryInformationProcess recognise it later.
 * Process handles refer to a ProcessObject, whose descriptor serves waiting and whose Poll settles
 * the exit code once.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/ProcessesSim.h"
#include "win32/SessionsSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Devices.h"
#include "win32/internal/Processes.h"
#include "win32/internal/Sessions.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"
#include "win32/internal/Tokens.h"

extern char** environ;

namespace win32 {
namespace {

// /proc/<pid>/stat field 22, to tell a recorded process from a later one with its pid; 0 when
// it cannot be read. A process that ends while its file is read makes the read fail (ESRCH):
// that means "gone", so plain reads are used (a stream's buffer throws on a failed read).
uint64_t StartTime(DWORD pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  char chunk[512];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
  ::close(fd);
  if (n < 0) return 0;
  // The second field is the program name in parentheses and may itself hold blanks or a closing
  // parenthesis, so the search is for the last one.
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  // With the name cut off, the first word is field 3, so field 22 is the twentieth word read.
  for (int k = 3; k <= 22 && fields >> field; ++k) {
    if (k == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

// Signal 0 only probes. EPERM means that the process exists under another account. An ended child
// that has not been reaped still counts as alive.
bool Alive(DWORD pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

std::string ProcessFile(DWORD pid) { return "processes/" + std::to_string(pid) + ".json"; }

// The state behind a process handle. A child is reaped with waitpid and gives its real exit
// status. Any other running process can only be watched until it disappears, and then reads as the
// code passed to Terminate on this object, or 0. Once exitCode_ is set it does not change.
class ProcessObject : public detail::KernelObject {
 public:
  ProcessObject(DWORD pid, bool child, sim::Identity identity)
      : pid_(pid), child_(child), identity_(std::move(identity)) {
    // A pidfd becomes readable when the process ends, which makes it fit for waiting. It is -1
    // when it cannot be opened, for example because the process is already gone.
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_t(pid), 0));
  }
  // A system program the stand-in ran in-process: it has ended with `exitCode`.
  ProcessObject(DWORD pid, sim::Identity identity, DWORD exitCode)
      : pid_(pid), child_(false), identity_(std::move(identity)), exitCode_(exitCode) {
    // An eventfd created with a count of 1 is readable at once, just as a pidfd is for an ended
    // process.
    fd_ = ::eventfd(1, EFD_CLOEXEC);
  }
  ~ProcessObject() override {
    if (fd_ >= 0) ::close(fd_);
    // The last handle to a child goes before the child ends: as on Windows the process goes
    // away once it ends, so it is reaped then rather than left a zombie for this process's
    // lifetime.
    if (child_ && !Poll()) {
      // The pid is copied because the object is gone while the thread runs. Detaching keeps the
      // destructor from blocking until the child ends, and the EINTR retry keeps an interrupted
      // wait from giving up on it.
      std::thread([pid = pid_t(pid_)] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  const char* Kind() const override { return "process"; }
  int WaitFd() const override { return fd_; }
  DWORD pid() const { return pid_; }
  const sim::Identity& identity() const { return identity_; }

  // The exit code once the process ended.
  std::optional<DWORD> Poll() {
    // Held across waitpid so that one caller reaps the child and stores the code. After that the
    // pid may be reused, so later calls must be answered from exitCode_.
    std::lock_guard lock(mutex_);
    if (exitCode_) return exitCode_;
    if (child_) {
      int status = 0;
      // WNOHANG gives 0 while the child still runs; neither branch below takes that, and the
      // result stays empty.
      const pid_t r = ::waitpid(pid_t(pid_), &status, WNOHANG);
      if (r == pid_t(pid_)) {
        // A normal exit gives its status. A death by signal gives the code passed to Terminate or,
        // without one, 128 plus the signal: a SIGKILL (9) from elsewhere reads as 137.
        if (WIFEXITED(status))
          exitCode_ = DWORD(WEXITSTATUS(status));
        else
          exitCode_ = terminateCode_.value_or(DWORD(128 + WTERMSIG(status)));
      } else if (r < 0) {
        exitCode_ = terminateCode_.value_or(0);  // reaped elsewhere
      }
    } else if (!Alive(pid_)) {
      exitCode_ = terminateCode_.value_or(0);
    }
    return exitCode_;
  }
  // Ends the process with SIGKILL, which carries no exit code, so the wanted code is stored for
  // Poll to report. It must be stored before the kill, or a Poll on another thread could see the
  // death first and settle on 137. A process that is already gone counts as success.
  bool Terminate(DWORD code) {
    {
      std::lock_guard lock(mutex_);
      // Also keeps the made-up pid of an emulated program, whose exit code is set from the start,
      // from ever reaching kill.
      if (exitCode_) return true;
      terminateCode_ = code;
    }
    return ::kill(pid_t(pid_), SIGKILL) == 0 || errno == ESRCH;
  }

 private:
  const DWORD pid_;
  const bool child_;
  const sim::Identity identity_;
  int fd_ = -1;
  // Guards exitCode_ and terminateCode_; the other members do not change after construction.
  std::mutex mutex_;
  std::optional<DWORD> exitCode_;
  std::optional<DWORD> terminateCode_;
};

// Gives hThread something to refer to. It has no state and no link to the process it was handed
// out with.
struct ThreadObject : detail::KernelObject {
  const char* Kind() const override { return "thread"; }
};

struct LaunchState {
  std::mutex mutex;
  std::vector<sim::LaunchRecord> launches;
};
// The list is made on first use and never freed, so the pointer held by the reset handler stays
// valid; a reset empties the list but keeps the object.
LaunchState& Launches() {
  static auto* state = [] {
    auto* s = new LaunchState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->launches.clear();
    });
    return s;
  }();
  return *state;
}

// Holds the blocks handed out by CreateEnvironmentBlock until DestroyEnvironmentBlock takes them
// back.
detail::BlockTracker& EnvironmentBlocks() {
  static detail::BlockTracker blocks("environment");
  return blocks;
}

// Takes the error as an argument because posix_spawn returns it instead of setting errno. Values
// without a case of their own become ERROR_GEN_FAILURE.
DWORD ErrnoToError(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// "K=V" entries of a platform environment block.
std::vector<std::string> ParseEnvironment(const void* block, bool unicode) {
  std::vector<std::string> out;
  if (unicode) {
    // Each entry ends in a zero and an empty entry closes the block, so a zero where an entry
    // would start ends the loop. The same holds for the narrow form below.
    for (auto* p = static_cast<const char16_t*>(block); *p;) {
      std::u16string entry(p);
      out.push_back(detail::ToUtf8(entry));
      p += entry.size() + 1;
    }
  } else {
    for (auto* p = static_cast<const char*>(block); *p;) {
      std::string entry(p);
      // Must come before the move, after which the entry's size can no longer be relied on.
      p += entry.size() + 1;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// Replaces the first entry of that name, or appends one when there is none. The prefix includes
// the equals sign, so setting DISPLAY leaves DISPLAY_X=1 alone. The comparison is case-sensitive.
void SetVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (auto& entry : env) {
    if (entry.rfind(prefix, 0) == 0) {
      entry = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

// The arguments that the launch calls hand to Launch. They fill it by position, so the order of
// the fields matters. The pointers are borrowed and need to last only for the call. The identity
// is the one the new process gets, and tokenOrigin is empty when no token was involved.
struct LaunchRequest {
  const char* api;
  sim::Identity identity;
  std::string tokenOrigin;
  LPCWSTR applicationName;
  LPWSTR commandLine;
  DWORD flags;
  LPVOID environment;
  LPCWSTR currentDirectory;
  STARTUPINFOW* startupInfo;
  PROCESS_INFORMATION* info;
};

// The handlers that run in place of system programs, and the source of their process ids. The
// mutex guards both.
struct SystemPrograms {
  std::mutex mutex;
  std::map<std::string, sim::SystemProgram> byName;  // lower-case file name
  DWORD nextPid = 0x40000000;                        // above any real process id
};
void AddDefaultPrograms(SystemPrograms& s) {
  // Clearing first makes a reset drop handlers that a test added as well as bring back those it
  // replaced or erased. The caller holds the mutex, or is the only one to know the object yet.
  s.byName.clear();
  s.byName["pnputil.exe"] = &detail::RunPnputil;
  // The installer, process killer, updater, file browser and service control tool the host
  // starts: recorded, never run.
  for (const char* name :
       {"msiexec.exe", "taskkill.exe", "zarnupdater.exe", "explorer.exe", "sc.exe"})
    s.byName[name] = [](const std::vector<std::string>&) -> DWORD { return 0; };
}
SystemPrograms& Programs() {
  static auto* state = [] {
    auto* s = new SystemPrograms;
    AddDefaultPrograms(*s);
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      AddDefaultPrograms(*s);
    });
    return s;
  }();
  return *state;
}

// Drops the directory and lowers the case, so /tools/SC.EXE becomes sc.exe and a program is
// matched wherever it lies.
std::string LowerName(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

struct LaunchRequest;
BOOL EmulatedLaunch(detail::ApiCall& call, const LaunchRequest& r, const std::string& program,
                    const std::vector<std::string>& argv, const sim::SystemProgram& run);

// Runs an emulated system program in place of starting it; nothing when `program` is none.
std::optional<BOOL> EmulatedProgram(detail::ApiCall& call, const LaunchRequest& r,
                                    const std::string& program,
                                    const std::vector<std::string>& argv) {
  sim::SystemProgram run;
  {
    auto& s = Programs();
    std::lock_guard lock(s.mutex);
    auto it = s.byName.find(LowerName(program));
    if (it == s.byName.end() || !it->second) return std::nullopt;
    // Copied so that the handler runs after the mutex is released. A handler that itself starts an
    // emulated program would otherwise lock the mutex twice.
    run = it->second;
  }
  return EmulatedLaunch(call, r, program, argv, run);
}

// The creation flags Launch accepts; any other bit fails the launch. Of these only
// CREATE_UNICODE_ENVIRONMENT changes what Launch does, by choosing how the environment block is
// read. The others are merely recorded.
constexpr DWORD kModelledFlags = DETACHED_PROCESS | CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS |
                                 IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS |
                                 CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                                 BELOW_NORMAL_PRIORITY_CLASS | ABOVE_NORMAL_PRIORITY_CLASS |
                                 CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW;

// Hands out the handles of a started process and records the start.
void Started(const LaunchRequest& r, const std::string& program,
             const std::vector<std::string>& argv, std::shared_ptr<ProcessObject> process) {
  const DWORD pid = process->pid();
  r.info->hProcess = detail::AddHandleAs<HANDLE>(process, r.api, program);
  r.info->hThread = detail::AddHandleAs<HANDLE>(std::make_shared<ThreadObject>(), r.api, program);
  r.info->dwProcessId = pid;
  // On Linux the first thread of a process has the process's own id, so the pid serves for both.
  r.info->dwThreadId = pid;
  sim::LaunchRecord record{r.api,
                           program,
                           detail::ToUtf8(detail::FromWide(r.commandLine)),
                           argv,
                           r.flags,
                           detail::ToUtf8(detail::FromWide(r.startupInfo->lpDesktop)),
                           r.identity.session,
                           r.identity.integrity,
                           r.identity.uiAccess,
                           r.identity.sid,
                           r.tokenOrigin,
                           pid};
  auto& launches = Launches();
  std::lock_guard lock(launches.mutex);
  // The oldest record makes room, so the list never grows past kKeptLaunches.
  if (launches.launches.size() == sim::kKeptLaunches)
    launches.launches.erase(launches.launches.begin());
  launches.launches.push_back(std::move(record));
}

// The common path of all launch calls. It checks the flags and pointers, settles the program path,
// tries the emulated programs and only then prepares a real spawn. An emulated program therefore
// returns before the directory and environment are looked at, and neither can make it fail.
BOOL Launch(detail::ApiCall& call, const LaunchRequest& r) {
  if (r.flags & ~kModelledFlags) {
    call.Unmodelled("creation flags 0x" + [&] {
      std::ostringstream s;
      s << std::hex << (r.flags & ~kModelledFlags);
      return s.str();
    }());
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!r.startupInfo || !r.info) return call.FailBool(ERROR_INVALID_PARAMETER);
  const std::u16string commandLine = detail::FromWide(r.commandLine);
  std::vector<std::string> argv = sim::SplitCommandLine(commandLine);
  std::string program;
  // A given application name decides what runs, while the arguments still come from the command
  // line, so argv[0] may differ from the program. Without a name, the first word of the command
  // line is the program.
  if (r.applicationName) {
    if (const DWORD e = detail::FilePath(r.applicationName, program)) return call.FailBool(e);
    if (argv.empty()) argv.push_back(program);
  } else {
    if (argv.empty()) return call.FailBool(ERROR_INVALID_PARAMETER);
    if (const DWORD e = detail::FilePath(detail::ToUtf16(argv[0]).c_str(), program))
      return call.FailBool(e);
  }
  call.SetSubject(program);
  if (auto emulated = EmulatedProgram(call, r, program, argv)) return *emulated;

  std::string directory;
  if (r.currentDirectory) {
    if (const DWORD e = detail::FilePath(r.currentDirectory, directory)) return call.FailBool(e);
  }

  std::vector<std::string> env;
  if (r.environment) {
    env = ParseEnvironment(r.environment, r.flags & CREATE_UNICODE_ENVIRONMENT);
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  // Set after the environment is assembled, so that these values win over inherited ones and over
  // those in the caller's block.
  SetVariable(env, "ZARN_SIM_IDENTITY", sim::EncodeIdentity(r.identity));
  SetVariable(env, "ZARN_SIM_ROOT", sim::Root().string());
  // The desktop the display stand-ins read, and the GPU the sim host installs, follow every
  // child, as the root does, even through an environment block made without them.
  for (const char* name : {"ZARN_SIM_DISPLAY", "DISPLAY", "XAUTHORITY", "ZARN_SIM_GPU"})
    if (const char* value = std::getenv(name)) SetVariable(env, name, value);
  // Both lists point into the strings of env and argv, so neither vector may change before the
  // spawn. The closing null pointers mark where each list ends.
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child would otherwise inherit the signals this thread blocks and those this process ignores.
  // It starts with an empty mask and default handling instead.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The change of directory takes place in the child, so this process's own working directory
  // stays as it is.
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // A launched process inherits no handle beyond the standard ones, as a Windows process does
  // unless handles are passed on explicitly: a listening socket of the parent left open in the
  // child would keep its port bound after the parent ended.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // The program is used as a path and PATH is not searched.
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) return call.FailBool(ErrnoToError(error));

  const DWORD childPid = DWORD(pid);
  // Written after the spawn, since pid and start time are not known earlier. The start time lets a
  // reader tell this child from a later process that got the same pid.
  detail::StoreFile(ProcessFile(childPid)).Update([&](std::string& text) {
    nlohmann::json j = {{"pid", childPid},
                        {"start", StartTime(childPid)},
                        {"program", program},
                        {"commandLine", detail::ToUtf8(commandLine)},
                        {"identity", sim::EncodeIdentity(r.identity)}};
    text = j.dump();
    return true;
  });

  // Marked as a child, so this object is the one that reaps it and learns its exit status.
  Started(r, program, argv, std::make_shared<ProcessObject>(childPid, true, r.identity));
  return call.Return(TRUE);
}

// Runs the handler to its end on the calling thread, so the process has already ended when the
// launch call returns. It gets an id from the counter and no store file; the handle and the launch
// record are all that is left of it.
BOOL EmulatedLaunch(detail::ApiCall& call, const LaunchRequest& r, const std::string& program,
                    const std::vector<std::string>& argv, const sim::SystemProgram& run) {
  // Handlers get the arguments without the program name. The test for an empty argv keeps the
  // start from running past the end.
  const std::vector<std::string> arguments(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const DWORD exitCode = run(arguments);
  DWORD pid = 0;
  {
    auto& s = Programs();
    std::lock_guard lock(s.mutex);
    pid = s.nextPid++;
  }
  Started(r, program, argv, std::make_shared<ProcessObject>(pid, r.identity, exitCode));
  return call.Return(TRUE);
}

// Checks a token for starting a process with it; ERROR_SUCCESS when it may be used.
DWORD UsableToken(const std::shared_ptr<detail::TokenObject>& token) {
  if (!token) return ERROR_INVALID_HANDLE;
  constexpr ACCESS_MASK needed = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY;
  // All three rights must be there; a single missing bit makes the comparison fail.
  if ((token->access & needed) != needed) return ERROR_ACCESS_DENIED;
  if (token->type != TokenPrimary) return ERROR_BAD_TOKEN_TYPE;
  return ERROR_SUCCESS;
}

}  // namespace

namespace detail {

// Tells whose process a pid is: this process's own identity, the recorded one for a process that
// was launched here, or the console session's user for any other live process. A pid that is not
// alive gives nothing.
std::optional<ProcessInfo> ProcessById(DWORD pid) {
  if (pid == GetCurrentProcessId()) return ProcessInfo{pid, sim::CurrentIdentity()};
  if (!Alive(pid)) return std::nullopt;
  const auto text = StoreFile(ProcessFile(pid)).Read();
  if (text && !text->empty()) {
    // Parsing without exceptions turns damaged text into a value that is not an object, so such a
    // record is passed over and the console rule below applies.
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object() && j.value("start", uint64_t{0}) == StartTime(pid)) {
      if (auto id = sim::DecodeIdentity(j.value("identity", ""))) return ProcessInfo{pid, *id};
    }
  }
  const auto console = ConsoleSession();
  sim::Session none;
  // Without a console session a default-made one is used, so a live process still gets an answer.
  return ProcessInfo{pid, sim::SessionUser(console ? *console : none)};
}

// For a real handle the identity is the one stored when the handle was made, so it can still be
// given after the process has ended, unlike a lookup by pid.
std::optional<ProcessInfo> ProcessOfHandle(HANDLE process) {
  if (process == GetCurrentProcess()) return ProcessById(DWORD(::getpid()));
  auto object = FindHandleAs<ProcessObject>(process);
  if (!object) return std::nullopt;
  return ProcessInfo{object->pid(), object->identity()};
}

}  // namespace detail

// The new process takes the caller's identity. The security attributes and the inherit flag are
// ignored; Launch closes descriptors from 3 upwards in a spawned child whatever the flag says.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID environment,
                    LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* info) {
  detail::ApiCall call("CreateProcessW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  return Launch(call, {"CreateProcessW",
                       sim::CurrentIdentity(),
                       {},
                       applicationName,
                       commandLine,
                       flags,
                       environment,
                       currentDirectory,
                       startupInfo,
                       info});
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  detail::ApiCall call("ShellExecuteExW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW) || !info->lpFile)
    return call.FailBool(ERROR_INVALID_PARAMETER);
  const std::u16string verb = info->lpVerb ? detail::FromWide(info->lpVerb) : u"open";
  // A verb other than open, or any mask bit besides SEE_MASK_NOCLOSEPROCESS, is refused as a whole
  // rather than carried out in part.
  if (verb != u"open" || (info->fMask & ~SEE_MASK_NOCLOSEPROCESS)) {
    call.Unmodelled("verb or mask");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  // The shell takes either separator in a path; the command line keeps the file as given.
  const std::u16string given = detail::FromWide(info->lpFile);
  std::u16string file = given;
  for (char16_t& c : file)
    if (c == u'\\') c = u'/';
  // The quotes keep blanks in the path inside the first word: the file /my apps/a.exe with the
  // parameter -x splits into two arguments, not three.
  std::u16string commandLine = u"\"" + given + u"\"";
  if (info->lpParameters && *info->lpParameters)
    commandLine += u" " + detail::FromWide(info->lpParameters);
  std::u16string directory = info->lpDirectory ? detail::FromWide(info->lpDirectory) : u"";
  for (char16_t& c : directory)
    if (c == u'\\') c = u'/';
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  const BOOL ok = Launch(call, {"ShellExecuteExW",
                                sim::CurrentIdentity(),
                                {},
                                file.c_str(),
                                commandLine.data(),
                                0,
                                nullptr,
                                directory.empty() ? nullptr : directory.c_str(),
                                &startup,
                                &started});
  // Launch has already reported the outcome through call, so plain values are returned from here
  // on.
  if (!ok) return FALSE;
  // The caller's structure receives no thread handle here, so it is closed at once. The process
  // handle is closed too unless the mask asks for it, and then the caller has to close it.
  CloseHandle(started.hThread);
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
    info->hProcess = started.hProcess;
  } else {
    CloseHandle(started.hProcess);
  }
  // Above 32: success.
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
  return TRUE;
}

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD flags,
                          LPVOID environment, LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                          PROCESS_INFORMATION* info) {
  detail::ApiCall call("CreateProcessAsUserW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto object = detail::FindHandleAs<detail::TokenObject>(token);
  if (const DWORD e = UsableToken(object)) return call.FailBool(e);
  const auto caller = sim::CurrentIdentity();
  // A token of the caller's own account and session needs no privilege; a difference in either one
  // does.
  if ((object->identity.sid != caller.sid || object->identity.session != caller.session) &&
      !detail::HoldsPrivilege(caller, "SeAssignPrimaryTokenPrivilege"))
    return call.FailBool(ERROR_PRIVILEGE_NOT_HELD);
  return Launch(call, {"CreateProcessAsUserW", object->identity, object->origin, applicationName,
                       commandLine, flags, environment, currentDirectory, startupInfo, info});
}

BOOL CreateProcessWithTokenW(HANDLE token, DWORD logonFlags, LPCWSTR applicationName,
                             LPWSTR commandLine, DWORD flags, LPVOID environment,
                             LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                             PROCESS_INFORMATION* info) {
  detail::ApiCall call("CreateProcessWithTokenW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  // Only checked: the logon flags are not passed on to Launch and change nothing else.
  if (logonFlags & ~(LOGON_WITH_PROFILE | LOGON_NETCREDENTIALS_ONLY))
    return call.FailBool(ERROR_INVALID_PARAMETER);
  auto object = detail::FindHandleAs<detail::TokenObject>(token);
  if (const DWORD e = UsableToken(object)) return call.FailBool(e);
  // Needed for any token, even one of the caller's own account, unlike in CreateProcessAsUserW.
  if (!detail::HoldsPrivilege(sim::CurrentIdentity(), "SeImpersonatePrivilege"))
    return call.FailBool(ERROR_PRIVILEGE_NOT_HELD);
  return Launch(call, {"CreateProcessWithTokenW", object->identity, object->origin, applicationName,
                       commandLine, flags, environment, currentDirectory, startupInfo, info});
}

HANDLE OpenProcess(ACCESS_MASK access, BOOL, DWORD processId) {
  detail::ApiCall call("OpenProcess", std::to_string(processId));
  if (auto code = call.Fault()) return call.FailNull<HANDLE>(*code);
  const auto process = detail::ProcessById(processId);
  if (!process) return call.FailNull<HANDLE>(ERROR_INVALID_PARAMETER);
  const auto caller = sim::CurrentIdentity();
  constexpr ACCESS_MASK limited = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
  // The limited rights are granted on any process. Anything beyond them on another account's
  // process takes the debug privilege, while processes of the caller's own account are open to it
  // in full.
  if (process->identity.sid != caller.sid && (access & ~limited) &&
      !detail::HoldsPrivilege(caller, "SeDebugPrivilege"))
    return call.FailNull<HANDLE>(ERROR_ACCESS_DENIED);
  // Opened as a non-child even when it is one, so this handle never takes the exit status away
  // from the handle the launch returned.
  auto object = std::make_shared<ProcessObject>(processId, false, process->identity);
  return call.Return(detail::AddHandleAs<HANDLE>(object, "OpenProcess", std::to_string(processId)));
}

// Polls without waiting: an ended process gives its settled code and a running one STILL_ACTIVE. A
// process terminated with that very value therefore looks as if it were still running.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  detail::ApiCall call("GetExitCodeProcess");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto object = detail::FindHandleAs<ProcessObject>(process);
  if (!object) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!exitCode) return call.FailBool(ERROR_INVALID_PARAMETER);
  *exitCode = object->Poll().value_or(STILL_ACTIVE);
  return call.Return(TRUE);
}

// Returns once the signal is sent, which may be before the process has ended; a caller that needs
// the end must wait on the handle. A process known to have ended counts as success and keeps its
// code.
BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  detail::ApiCall call("TerminateProcess");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto object = detail::FindHandleAs<ProcessObject>(process);
  if (!object) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!object->Terminate(exitCode)) return call.FailBool(ERROR_ACCESS_DENIED);
  return call.Return(TRUE);
}

// Reads the command line from the store file written at launch, not from the process itself, so a
// live process without a matching record gives STATUS_ACCESS_DENIED. Failures are told by the
// returned status alone, and the last error is not set here.
NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG informationClass, PVOID information,
                                   ULONG length, ULONG* returnLength) {
  if (informationClass != ProcessCommandLineInformation) return STATUS_INVALID_INFO_CLASS;
  DWORD pid = 0;
  if (process == GetCurrentProcess()) {
    pid = DWORD(::getpid());
  } else {
    auto object = detail::FindHandleAs<ProcessObject>(process);
    if (!object) return STATUS_INVALID_HANDLE;
    pid = object->pid();
  }
  if (!Alive(pid)) return STATUS_ACCESS_DENIED;
  const auto text = detail::StoreFile(ProcessFile(pid)).Read();
  if (!text || text->empty()) return STATUS_ACCESS_DENIED;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  // A record of an earlier process that had the same pid says nothing about this one.
  if (!j.is_object() || j.value("start", uint64_t{0}) != StartTime(pid) ||
      !j.contains("commandLine") || !j["commandLine"].is_string())
    return STATUS_ACCESS_DENIED;
  const std::u16string line = detail::ToUtf16(j["commandLine"].get<std::string>());
  const size_t bytes = line.size() * sizeof(WCHAR);
  // The length fields hold 16-bit byte counts, and MaximumLength includes the terminator: 0xFFFC +
  // 2 = 0xFFFE still fits.
  if (bytes > 0xFFFC) return STATUS_ACCESS_DENIED;
  // One buffer takes the structure, the characters and a terminating zero. A line of 3 characters
  // needs 6 + 2 = 8 bytes beyond the structure.
  const size_t needed = sizeof(UNICODE_STRING) + bytes + sizeof(WCHAR);
  // Stored before the size check, so a caller can ask with a null buffer, allocate that many bytes
  // and ask again.
  if (returnLength) *returnLength = ULONG(needed);
  if (!information || length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* out = static_cast<UNICODE_STRING*>(information);
  auto* chars =
      reinterpret_cast<WCHAR*>(static_cast<uint8_t*>(information) + sizeof(UNICODE_STRING));
  std::memcpy(chars, line.data(), bytes);
  chars[line.size()] = 0;
  out->Length = uint16_t(bytes);
  out->MaximumLength = uint16_t(bytes + sizeof(WCHAR));
  // Points into the caller's own buffer, so the string lasts as long as that memory and is not
  // freed separately.
  out->Buffer = chars;
  return STATUS_SUCCESS;
}

DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) return DWORD(::getpid());
  auto object = detail::FindHandleAs<ProcessObject>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return object->pid();
}

namespace {
// The ids are read from the kernel once per thread, as Windows reads them from the thread's own
// block without a system call; a fork's child reads them again.
std::atomic<unsigned> gForks{0};
struct CachedIds {
  // The largest unsigned value differs from the initial count of 0, so the first use on a thread
  // reads the ids.
  unsigned forks = ~0u;
  DWORD pid = 0;
  DWORD tid = 0;
};
// The handler registered here runs in the child after a fork and raises gForks. The copy the child
// inherited then carries an older count and is read again, while the parent's count does not move.
const CachedIds& Ids() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local CachedIds ids;
  const unsigned forks = gForks.load(std::memory_order_relaxed);
  if (ids.forks != forks) ids = {forks, DWORD(::getpid()), DWORD(::gettid())};
  return ids;
}
}  // namespace

DWORD GetCurrentProcessId() { return Ids().pid; }

namespace {
// A debugger a test attached (Reset() detaches it); otherwise the real tracer is looked at.
std::atomic<bool>& ScriptedDebugger() {
  // Never freed, so the pointer held by the reset handler stays valid.
  static auto* attached = [] {
    auto* flag = new std::atomic<bool>(false);
    detail::OnReset([flag] { flag->store(false); });
    return flag;
  }();
  return *attached;
}
}  // namespace

BOOL IsDebuggerPresent() {
  if (ScriptedDebugger().load()) return TRUE;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is 10 characters long, and atoi skips the blank space after it. The number is the
    // tracer's pid, with 0 for none.
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0 ? TRUE : FALSE;
  }
  return FALSE;
}
DWORD GetCurrentThreadId() { return Ids().tid; }

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  detail::ApiCall call("GetModuleFileNameW");
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(DWORD{0});
  }
  std::string file;
  if (module && module != GetModuleHandleW(nullptr)) {
    // A shared object's module is its load address (GetModuleHandleExW).
    Dl_info info{};
    std::error_code error;
    // dladdr accepts any address inside a shared object, so the base is compared as well: only the
    // load address itself counts as the module.
    if (::dladdr(module, &info) == 0 || info.dli_fbase != module || !info.dli_fname) {
      call.Unmodelled("module other than the executable or a shared object");
      SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      return call.Return(DWORD{0});
    }
    // When the path cannot be resolved, canonical reports through error and returns an empty path,
    // which the check below turns into ERROR_GEN_FAILURE.
    file = std::filesystem::canonical(info.dli_fname, error).string();
  } else {
    char path[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) file.assign(path, size_t(n));
  }
  if (file.empty()) {
    SetLastError(ERROR_GEN_FAILURE);
    return call.Return(DWORD{0});
  }
  const std::u16string wide = detail::ToUtf16(file);
  if (!fileName || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return call.Return(DWORD{0});
  }
  // The terminator needs room too: a path of 10 characters takes a size of 11. With a size of 5
  // the caller gets 4 characters and a zero, and the return value is 5.
  if (wide.size() + 1 > size) {
    std::memcpy(fileName, wide.data(), (size - 1) * sizeof(WCHAR));
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return call.Return(size);
  }
  detail::CopyOut(wide, fileName, size);
  SetLastError(ERROR_SUCCESS);
  return call.Return(DWORD(wide.size()));
}

// Copies this process's environment and puts in the user name and domain of the token's identity,
// or of the local system when there is no token. The caller owns the block and returns it through
// DestroyEnvironmentBlock.
BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL) {
  detail::ApiCall call("CreateEnvironmentBlock");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!environment) return call.FailBool(ERROR_INVALID_PARAMETER);
  sim::Identity id;
  if (token) {
    auto object = detail::FindHandleAs<detail::TokenObject>(token);
    if (!object) return call.FailBool(ERROR_INVALID_HANDLE);
    if (!(object->access & TOKEN_QUERY)) return call.FailBool(ERROR_ACCESS_DENIED);
    id = object->identity;
  } else {
    id = sim::LocalSystem();
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // This process's own identity does not belong in a block made for another user. Launch sets
    // the variable afresh for each child it spawns.
    if (std::string_view(*e).rfind("ZARN_SIM_IDENTITY=", 0) != 0) env.emplace_back(*e);
  }
  SetVariable(env, "USERNAME", id.user);
  SetVariable(env, "USERDOMAIN", id.domain);
  std::u16string block;
  for (const auto& e : env) {
    block += detail::ToUtf16(e);
    block += u'\0';
  }
  // Adds the empty entry at which ParseEnvironment stops. A=1 and B=2 make 4 + 4 + 1 = 9 units.
  block += u'\0';
  auto* out = new char16_t[block.size()];
  std::memcpy(out, block.data(), block.size() * sizeof(char16_t));
  EnvironmentBlocks().Add(out, "CreateEnvironmentBlock");
  *environment = out;
  return call.Return(TRUE);
}

BOOL DestroyEnvironmentBlock(LPVOID environment) {
  detail::ApiCall call("DestroyEnvironmentBlock");
  // The memory is freed only when the tracker gives up the pointer; otherwise the call fails and
  // the pointer is left alone.
  if (!environment || !EnvironmentBlocks().Remove(environment))
    return call.FailBool(ERROR_INVALID_PARAMETER);
  delete[] static_cast<char16_t*>(environment);
  return call.Return(TRUE);
}

namespace sim {

void SetDebuggerAttached(bool attached) { ScriptedDebugger().store(attached); }

// The name must be a bare file name, since launches are looked up by file name without the
// directory. An empty handler removes the entry, and a program of that name is then really
// spawned.
void SetSystemProgram(const std::string& name, SystemProgram handler) {
  auto& s = Programs();
  std::lock_guard lock(s.mutex);
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (handler) {
    s.byName[key] = std::move(handler);
  } else {
    s.byName.erase(key);
  }
}

std::vector<LaunchRecord> LaunchedProcesses() {
  auto& launches = Launches();
  std::lock_guard lock(launches.mutex);
  // The copy is made while the lock is held, so the caller can walk it while other threads go on
  // launching.
  return launches.launches;
}

// Splits a command line into UTF-8 arguments. The first word follows simpler rules than the rest;
// after it a blank ends an argument only outside quotes. An empty line gives an empty list.
std::vector<std::string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  // The program name: up to the closing quote, or the first blank; no escapes.
  if (i < line.size()) {
    std::u16string program;
    if (line[i] == u'"') {
      ++i;
      while (i < line.size() && line[i] != u'"') program += line[i++];
      if (i < line.size()) ++i;
    } else {
      while (i < line.size() && !blank(line[i])) program += line[i++];
    }
    // A line that starts with a blank gives an empty program name here, not the next word.
    out.push_back(detail::ToUtf8(program));
  }
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      // Backslashes are counted before they are used, because their meaning depends on whether a
      // quote follows the run.
      size_t slashes = 0;
      while (i < line.size() && line[i] == u'\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == u'"') {
        // Before a quote, two backslashes give one, and an odd one left over makes the quote
        // literal. Three and a quote give one backslash and a quote character; two and a quote
        // give one backslash, and the quote opens or closes the quoted part.
        arg.append(slashes / 2, u'\\');
        if (slashes % 2) {
          arg += u'"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg += u'"';  // "" inside quotes
          // Both quotes are used up and the quoted part goes on, so "a""b" is the single argument
          // a"b.
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        // Without a quote after them, backslashes stand for themselves, so \\host\share keeps all
        // three.
        arg.append(slashes, u'\\');
        // Tested again because the run of backslashes may have ended at a blank or at the end of
        // the line, and neither belongs to the argument.
        if (i < line.size() && (quoted || !blank(line[i]))) arg += line[i++];
      }
    }
    // Added even when it is empty, so a bare pair of quotes still counts as an argument.
    out.push_back(detail::ToUtf8(arg));
  }
  return out;
}

}  // namespace sim
}  // namespace win32
