/*
 * Carries out Win32 file, directory search and file mapping calls on POSIX files. Names are
 * translated by detail::FilePath; an opened file, search or mapping becomes a kernel object behind
 * a handle, which later calls look up again by handle and type. A mapping keeps a descriptor of
 * its own, and views stand in a shared table by base address, so file handle, mapping handle and
 * view can be given up in any order. The calls that return a path share one rule for buffer sizes,
 * kept in PathOut.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include "win32/Errors.h"
#include "win32/FilesSim.h"
#include "win32/Handles.h"
#include "win32/internal/Call.h"
#include "win32/internal/DeviceInterfaces.h"
#include "win32/internal/HandleTable.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

// `creating` separates two meanings of ENOENT: with O_CREAT a missing file would simply have been
// made, so what is missing must be a directory on the way to it.
DWORD ErrnoToError(int error, bool creating) {
  switch (error) {
    case ENOENT:
      return creating ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Owns an open descriptor, which is closed when the last shared reference goes. A call that has
// looked the object up holds such a reference, so its descriptor stays open even if another thread
// removes the handle meanwhile.
class FileObject : public detail::KernelObject {
 public:
  FileObject(int fd, std::string path, bool deleteOnClose, bool writable)
      : fd_(fd), path_(std::move(path)), deleteOnClose_(deleteOnClose), writable_(writable) {}
  ~FileObject() override {
    ::close(fd_);
    // The file keeps its name until the object itself dies, which can be later than the removal of
    // its handle.
    if (deleteOnClose_) ::unlink(path_.c_str());
  }
  const char* Kind() const override { return "file"; }
  int fd() const { return fd_; }
  bool writable() const { return writable_; }

 private:
  const int fd_;
  const std::string path_;
  const bool deleteOnClose_;
  // Remembered from the open, so that SetEndOfFile and CreateFileMappingW can refuse a read-only
  // file with ERROR_ACCESS_DENIED before they try anything.
  const bool writable_;
};

// Owns either a duplicate of a file's descriptor or an anonymous memory file, so it stays usable
// after the file handle is closed. The size is fixed at creation and bounds the views made from
// it.
class MappingObject : public detail::KernelObject {
 public:
  MappingObject(int fd, uint64_t size, bool writable) : fd_(fd), size_(size), writable_(writable) {}
  ~MappingObject() override { ::close(fd_); }
  const char* Kind() const override { return "mapping"; }
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  bool writable() const { return writable_; }

 private:
  const int fd_;
  const uint64_t size_;
  const bool writable_;
};

// The views now mapped. UnmapViewOfFile is given no length although munmap needs one, and
// VirtualQuery has to find the view around an address; the ordered map serves both.
struct ViewState {
  std::mutex mutex;
  std::map<uintptr_t, size_t> views;  // base → length
};
ViewState& Views() {
  // Built on first use and never deleted, because both hooks keep a raw pointer to it.
  static auto* state = [] {
    auto* s = new ViewState;
    detail::OnListResources([s](std::vector<detail::Resource>& out) {
      std::lock_guard lock(s->mutex);
      for (const auto& [base, length] : s->views)
        out.push_back({base, "view", "MapViewOfFileEx", std::to_string(length) + " bytes"});
    });
    // After a reset, UnmapViewOfFile no longer knows the earlier views and answers
    // ERROR_INVALID_ADDRESS for them.
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->views.clear();  // forgotten, not unmapped: their users may still read them
    });
    return s;
  }();
  return *state;
}

std::mutex gTempMutex;
// Guarded by gTempMutex. Empty means that no path is set and GetTempPathW works out the user's own
// directory.
std::string gTempPath;

size_t PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// Exists for its initialiser, which registers the reset hook during static initialisation; the
// value itself is not read.
[[maybe_unused]] const bool gRegistered = [] {
  detail::OnReset([] {
    std::lock_guard lock(gTempMutex);
    gTempPath.clear();
  });
  return true;
}();

// Copies a path and its terminator out as the size-returning calls do.
DWORD PathOut(const std::string& path, LPWSTR buffer, DWORD size) {
  const auto wide = detail::ToUtf16(path);
  // Success returns the length without the terminator, a missing or short buffer the size needed
  // with it. For a path of 10 characters, size 10 returns 11 and writes nothing, while size 11
  // returns 10. A result below `size` therefore means that the path was copied.
  if (!buffer || size < wide.size() + 1) return static_cast<DWORD>(wide.size() + 1);
  detail::CopyOut(wide, buffer, size);
  return static_cast<DWORD>(wide.size());
}

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, ACCESS_MASK access, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
  detail::ApiCall call("CreateFileW");
  // A device interface's path (from SetupDiGetDeviceInterfaceDetailW) opens the device.
  if (fileName && std::u16string_view(fileName).starts_with(u"\\\\?\\")) {
    const std::string device = detail::ToUtf8(fileName);
    call.SetSubject(device);
    if (auto code = call.Fault()) {
      SetLastError(*code);
      return call.Return(INVALID_HANDLE_VALUE);
    }
    HANDLE handle = detail::OpenDeviceInterface(device);
    // Failure of CreateFileW is INVALID_HANDLE_VALUE, not null, so a null handle has to be
    // replaced.
    return call.Return(handle ? handle : INVALID_HANDLE_VALUE);
  }
  std::string path;
  // A bad name is held back until the subject is set and the fault has been asked for, so an
  // injected fault wins over the name's own error.
  const DWORD nameError = detail::FilePath(fileName, path);
  call.SetSubject(path);
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(INVALID_HANDLE_VALUE);
  }
  if (nameError) {
    SetLastError(nameError);
    return call.Return(INVALID_HANDLE_VALUE);
  }
  // Requests outside these two masks are refused instead of ignored. Of the accepted flags only
  // FILE_FLAG_DELETE_ON_CLOSE has an effect below; the attributes are taken and dropped, as are
  // DELETE and SYNCHRONIZE in the access mask.
  constexpr DWORD modelledFlags = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                                  FILE_FLAG_DELETE_ON_CLOSE;
  constexpr ACCESS_MASK modelledAccess = GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE;
  if ((flags & ~modelledFlags) || (access & ~modelledAccess) || templateFile) {
    call.Unmodelled("flags " + std::to_string(flags) + " access " + std::to_string(access));
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return call.Return(INVALID_HANDLE_VALUE);
  }
  const bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
  // POSIX needs an access mode in any case, so a request with neither read nor write, such as
  // DELETE alone, opens the file read-only.
  int oflags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  switch (disposition) {
    case CREATE_NEW:
      // O_EXCL makes the test for an existing file and its creation one step, so of two callers
      // racing for a name one gets ERROR_FILE_EXISTS.
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      oflags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return call.Return(INVALID_HANDLE_VALUE);
  }
  // POSIX leaves O_TRUNC on a read-only open unspecified, so this is refused before open() can
  // touch the file.
  if ((oflags & O_TRUNC) && !write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return call.Return(INVALID_HANDLE_VALUE);
  }
  struct stat before {};
  // Has to be asked before open(), since afterwards O_CREAT has made the file exist in either
  // case.
  const bool existed = ::stat(path.c_str(), &before) == 0;
  const int fd = ::open(path.c_str(), oflags, 0600);
  if (fd < 0) {
    SetLastError(ErrnoToError(errno, oflags & O_CREAT));
    return call.Return(INVALID_HANDLE_VALUE);
  }
  auto file = std::make_shared<FileObject>(fd, path, flags & FILE_FLAG_DELETE_ON_CLOSE, write);
  HANDLE handle = detail::AddHandleAs<HANDLE>(file, "CreateFileW", path);
  // These two dispositions succeed whether or not the file was there and tell the caller which
  // through the last error. It is therefore set on success too, and ERROR_SUCCESS replaces any
  // older value.
  const bool reportsExisting = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return call.Return(handle);
}

// The file of a synchronous read or write; null with `error` set otherwise.
static std::shared_ptr<FileObject> FileForIo(detail::ApiCall& call, HANDLE handle, void* overlapped,
                                             DWORD& error) {
  if (auto code = call.Fault()) {
    error = *code;
    return nullptr;
  }
  // The lookup comes before the overlapped test, so a bad handle gives ERROR_INVALID_HANDLE even
  // when both are wrong.
  auto file = detail::FindHandleAs<FileObject>(handle);
  error = file ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  if (file && overlapped) {
    call.Unmodelled("overlapped");
    error = ERROR_CALL_NOT_IMPLEMENTED;
    return nullptr;
  }
  return file;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, DWORD* read, void* overlapped) {
  detail::ApiCall call("ReadFile");
  DWORD error = ERROR_SUCCESS;
  auto file = FileForIo(call, handle, overlapped, error);
  if (!file) return call.FailBool(error);
  ssize_t n;
  do {
    // A signal can interrupt the read before any data arrives; that is a reason to repeat it, not
    // an error.
    n = ::read(file->fd(), buffer, toRead);
  } while (n < 0 && errno == EINTR);
  // The file object keeps its descriptor open, so EBADF here points to a file opened without read
  // access.
  if (n < 0) return call.FailBool(errno == EBADF ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
  // At the end of the file this is 0 and the call still succeeds, which is how a caller notices
  // the end.
  if (read) *read = static_cast<DWORD>(n);
  return call.Return(TRUE);
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, DWORD* written, void* overlapped) {
  detail::ApiCall call("WriteFile");
  DWORD error = ERROR_SUCCESS;
  auto file = FileForIo(call, handle, overlapped, error);
  if (!file) return call.FailBool(error);
  size_t done = 0;
  // One write() may take only part of the data. If 4 of 10 bytes are taken, `done` becomes 4 and
  // the next round offers the remaining 6 from offset 4. A request for 0 bytes skips the loop and
  // succeeds.
  while (done < toWrite) {
    const ssize_t n = ::write(file->fd(), static_cast<const char*>(buffer) + done, toWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return call.FailBool(errno == EBADF ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
    done += static_cast<size_t>(n);
  }
  // Set only once everything is written; a failure partway leaves it alone.
  if (written) *written = toWrite;
  return call.Return(TRUE);
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod) {
  detail::ApiCall call("SetFilePointerEx", {}, std::to_string(distance.QuadPart));
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto file = detail::FindHandleAs<FileObject>(handle);
  if (!file) return call.FailBool(ERROR_INVALID_HANDLE);
  // The value -1 stands for an unknown move method, which is refused before lseek sees it.
  const int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
                     : moveMethod == FILE_CURRENT ? SEEK_CUR
                     : moveMethod == FILE_END     ? SEEK_END
                                                  : -1;
  if (whence < 0) return call.FailBool(ERROR_INVALID_PARAMETER);
  // The result is the new offset from the start of the file, so a distance of 0 with FILE_CURRENT
  // just reports the position. EINVAL is what lseek gives for a target before the start.
  const off_t at = ::lseek(file->fd(), distance.QuadPart, whence);
  if (at < 0) return call.FailBool(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ERROR_GEN_FAILURE);
  if (newPosition) newPosition->QuadPart = at;
  return call.Return(TRUE);
}

BOOL SetEndOfFile(HANDLE handle) {
  detail::ApiCall call("SetEndOfFile");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto file = detail::FindHandleAs<FileObject>(handle);
  if (!file) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!file->writable()) return call.FailBool(ERROR_ACCESS_DENIED);
  // The current position becomes the file's length. With the position at 100, a file of 200 bytes
  // is cut to 100 and one of 40 bytes grows to 100, filled with zeros.
  const off_t at = ::lseek(file->fd(), 0, SEEK_CUR);
  if (at < 0 || ::ftruncate(file->fd(), at) != 0)
    return call.FailBool(errno == ENOSPC || errno == EFBIG ? ERROR_NOT_ENOUGH_MEMORY
                                                           : ERROR_GEN_FAILURE);
  return call.Return(TRUE);
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
  detail::ApiCall call("GetFileSizeEx");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto file = detail::FindHandleAs<FileObject>(handle);
  if (!file) return call.FailBool(ERROR_INVALID_HANDLE);
  struct stat info {};
  if (!size || ::fstat(file->fd(), &info) != 0) return call.FailBool(ERROR_INVALID_PARAMETER);
  size->QuadPart = info.st_size;
  return call.Return(TRUE);
}

BOOL DeleteFileW(LPCWSTR fileName) {
  detail::ApiCall call("DeleteFileW");
  std::string path;
  const DWORD nameError = detail::FilePath(fileName, path);
  call.SetSubject(path);
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (nameError) return call.FailBool(nameError);
  // Nothing is being created, so a missing name is ERROR_FILE_NOT_FOUND.
  if (::unlink(path.c_str()) != 0) return call.FailBool(ErrnoToError(errno, false));
  return call.Return(TRUE);
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  detail::ApiCall call("GetTempPathW");
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(DWORD{0});
  }
  std::string path;
  {
    // Copied under the lock, so that the directory work below runs without it.
    std::lock_guard lock(gTempMutex);
    path = gTempPath;
  }
  // Only the default directory is created here; a path from SetTempPath is used as given. An
  // identity without a user name falls back to its SID as the folder name.
  if (path.empty()) {
    const auto id = sim::CurrentIdentity();
    const auto dir =
        sim::Root() / "users" / (id.user.empty() ? id.sid : id.user) / "AppData" / "Local" / "Temp";
    if (!detail::EnsureDir(dir)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return call.Return(DWORD{0});
    }
    path = dir.string();
  }
  // GetTempPathW returns its path with a closing separator, and callers append a file name
  // directly. The path is not empty at this point, so back() is valid.
  if (path.back() != '/') path += '/';
  return call.Return(PathOut(path, buffer, size));
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  detail::ApiCall call("GetSystemDirectoryW");
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(UINT{0});
  }
  const auto dir = sim::Root() / "Windows" / "System32";
  detail::EnsureDir(dir);
  return call.Return(PathOut(dir.string(), buffer, size));
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  detail::ApiCall call("GetWindowsDirectoryW");
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(UINT{0});
  }
  const auto dir = sim::Root() / "Windows";
  detail::EnsureDir(dir);
  return call.Return(PathOut(dir.string(), buffer, size));
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
  detail::ApiCall call("GetFullPathNameW");
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(DWORD{0});
  }
  std::string path;
  if (const DWORD e = detail::FilePath(fileName, path)) {
    SetLastError(e);
    return call.Return(DWORD{0});
  }
  call.SetSubject(path);
  std::error_code ec;
  std::filesystem::path full(path);
  if (full.is_relative()) full = std::filesystem::current_path(ec) / full;
  // Works on the text alone: "/a/../b" becomes "/b" without a look at the disk, so the file need
  // not exist.
  full = full.lexically_normal();
  std::string text = full.string();
  // Without its closing slash a directory gets one spelling whichever way it was written; the root
  // "/" must keep its only character.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  const DWORD length = PathOut(text, buffer, size);
  if (filePart) {
    *filePart = nullptr;
    // Holds just when PathOut has copied the path; otherwise the buffer contains nothing to point
    // into.
    if (buffer && length < size) {
      const auto slash = text.rfind('/');
      // The pointer must advance by UTF-16 units, not bytes: in "/tmp/ü/a" the part before the
      // name is 8 bytes of UTF-8 but 7 units. The root has nothing after its slash, so its file
      // part stays null.
      if (slash != std::string::npos && slash + 1 < text.size())
        *filePart = buffer + detail::ToUtf16(text.substr(0, slash + 1)).size();
    }
  }
  return call.Return(length);
}

namespace {

// A running search. The matches are collected and sorted once, so files that come or go later do
// not shift it; `next` is the index of the entry to hand out next.
class FindObject : public detail::KernelObject {
 public:
  const char* Kind() const override { return "find"; }
  std::vector<std::filesystem::directory_entry> entries;
  size_t next = 0;
};

std::string Upper(std::string text) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char for
  // bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "*" any run, "?" one character; letters match ignoring case.
bool Matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  // The star either matches nothing more or takes one character and stays in force. For "*.txt"
  // and "a.txt", ".txt" fails against "a.txt", so the star takes the "a", and then ".txt" matches.
  if (pattern[0] == '*')
    return Matches(pattern.substr(1), name) || (!name.empty() && Matches(pattern, name.substr(1)));
  if (name.empty()) return false;
  const bool same = pattern[0] == '?' || std::toupper(static_cast<unsigned char>(pattern[0])) ==
                                             std::toupper(static_cast<unsigned char>(name[0]));
  return same && Matches(pattern.substr(1), name.substr(1));
}

void FillFindData(const std::filesystem::directory_entry& entry, WIN32_FIND_DATAW* data) {
  *data = WIN32_FIND_DATAW{};
  // The overloads with an error code do not throw, which matters if an entry has vanished since it
  // was listed.
  std::error_code ec;
  data->dwFileAttributes =
      entry.is_directory(ec) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  const uint64_t size = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
  // The size is split into two 32-bit halves: 5 GiB, 0x140000000, gives 1 and 0x40000000.
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  // cFileName is a fixed array, so a longer name is cut to leave room for the terminator.
  const auto name = detail::ToUtf16(entry.path().filename().string()).substr(0, MAX_PATH - 1);
  detail::CopyOut(name, data->cFileName, MAX_PATH);
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  detail::ApiCall call("FindFirstFileW");
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(INVALID_HANDLE_VALUE);
  }
  std::string path;
  if (const DWORD e = detail::FilePath(pattern, path)) {
    SetLastError(e);
    return call.Return(INVALID_HANDLE_VALUE);
  }
  call.SetSubject(path);
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return call.Return(INVALID_HANDLE_VALUE);
  }
  const std::filesystem::path full(path);
  // Wildcards count only in the last component. The rest is taken literally as the directory, and
  // a bare pattern searches the current one.
  const std::string namePattern = full.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(full.parent_path().empty() ? "." : full.parent_path(), ec);
  if (ec) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return call.Return(INVALID_HANDLE_VALUE);
  }
  auto find = std::make_shared<FindObject>();
  for (const auto& entry : it) {
    if (Matches(namePattern, entry.path().filename().string())) find->entries.push_back(entry);
  }
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return call.Return(INVALID_HANDLE_VALUE);
  }
  // The iterator promises no order, so sorting by name without regard to case makes the results
  // repeatable.
  std::sort(find->entries.begin(), find->entries.end(), [](const auto& a, const auto& b) {
    return Upper(a.path().filename().string()) < Upper(b.path().filename().string());
  });
  // The first match is delivered here, so FindNextFileW begins with the second. The check for an
  // empty list above makes this access valid.
  FillFindData(find->entries[find->next++], data);
  return call.Return(detail::AddHandleAs<HANDLE>(find, "FindFirstFileW", path));
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data) {
  detail::ApiCall call("FindNextFileW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto find = detail::FindHandleAs<FindObject>(handle);
  if (!find) return call.FailBool(ERROR_INVALID_HANDLE);
  if (!data) return call.FailBool(ERROR_INVALID_PARAMETER);
  if (find->next >= find->entries.size()) return call.FailBool(ERROR_NO_MORE_FILES);
  FillFindData(find->entries[find->next++], data);
  return call.Return(TRUE);
}

BOOL FindClose(HANDLE handle) {
  detail::ApiCall call("FindClose");
  if (!detail::FindHandleAs<FindObject>(handle)) return call.FailBool(ERROR_INVALID_HANDLE);
  detail::RemoveHandle(handle);
  return call.Return(TRUE);
}

HANDLE CreateFileMappingW(HANDLE handle, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD high,
                          DWORD low, LPCWSTR name) {
  detail::ApiCall call("CreateFileMappingW");
  if (auto code = call.Fault()) return call.FailNull<HANDLE>(*code);
  if (name || (protect != PAGE_READONLY && protect != PAGE_READWRITE)) {
    call.Unmodelled(name ? "named mapping" : "protection " + std::to_string(protect));
    return call.FailNull<HANDLE>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const bool writable = protect == PAGE_READWRITE;
  // Widened before the shift, because shifting a 32-bit value by 32 bits is undefined.
  uint64_t size = (uint64_t{high} << 32) | low;
  int fd = -1;
  // This handle value asks for memory without a file behind it. There is then no file size to fall
  // back on, so 0 is refused, and the new memory file starts empty and must be given its length.
  if (handle == INVALID_HANDLE_VALUE) {
    if (size == 0) return call.FailNull<HANDLE>(ERROR_INVALID_PARAMETER);
    fd = ::memfd_create("zarn-section", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) {
      if (fd >= 0) ::close(fd);
      return call.FailNull<HANDLE>(ERROR_NOT_ENOUGH_MEMORY);
    }
  } else {
    auto file = detail::FindHandleAs<FileObject>(handle);
    if (!file) return call.FailNull<HANDLE>(ERROR_INVALID_HANDLE);
    if (writable && !file->writable()) return call.FailNull<HANDLE>(ERROR_ACCESS_DENIED);
    struct stat info {};
    if (::fstat(file->fd(), &info) != 0) return call.FailNull<HANDLE>(ERROR_GEN_FAILURE);
    // A size of 0 means the file's present size, which an empty file cannot supply.
    if (size == 0) {
      if (info.st_size == 0) return call.FailNull<HANDLE>(ERROR_FILE_INVALID);
      size = uint64_t(info.st_size);
    } else if (size > uint64_t(info.st_size)) {
      // The file grows to the mapping's size, as the platform does.
      if (!writable) return call.FailNull<HANDLE>(ERROR_ACCESS_DENIED);
      if (::ftruncate(file->fd(), off_t(size)) != 0)
        return call.FailNull<HANDLE>(ERROR_NOT_ENOUGH_MEMORY);
    }
    // A duplicate lets the mapping outlive the file handle, and the close in ~MappingObject does
    // not affect the file object.
    fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return call.FailNull<HANDLE>(ERROR_TOO_MANY_OPEN_FILES);
  }
  auto mapping = std::make_shared<MappingObject>(fd, size, writable);
  return call.Return(detail::AddHandleAs<HANDLE>(mapping, "CreateFileMappingW"));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) {
  // Makes no ApiCall of its own, so the call counts as MapViewOfFileEx, for injected faults too.
  return MapViewOfFileEx(mapping, access, offsetHigh, offsetLow, bytes, nullptr);
}

LPVOID MapViewOfFileEx(HANDLE handle, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes,
                       LPVOID baseAddress) {
  detail::ApiCall call("MapViewOfFileEx");
  if (auto code = call.Fault()) return call.FailNull<LPVOID>(*code);
  if (baseAddress) {
    call.Unmodelled("fixed base address");
    return call.FailNull<LPVOID>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  auto mapping = detail::FindHandleAs<MappingObject>(handle);
  if (!mapping) return call.FailNull<LPVOID>(ERROR_INVALID_HANDLE);
  const bool write = (access & FILE_MAP_WRITE) != 0;
  if (write && !mapping->writable()) return call.FailNull<LPVOID>(ERROR_ACCESS_DENIED);
  const uint64_t offset = (uint64_t{offsetHigh} << 32) | offsetLow;
  constexpr uint64_t kGranularity = 65536;
  // mmap would accept any page boundary, but the rule here is 64 KiB: offset 65536 passes, 4096
  // does not.
  if (offset % kGranularity) return call.FailNull<LPVOID>(ERROR_MAPPED_ALIGNMENT);
  if (offset >= mapping->size()) return call.FailNull<LPVOID>(ERROR_ACCESS_DENIED);
  // Zero bytes asks for everything from the offset on: 200000 bytes mapped from offset 65536 gives
  // 134464. The check above keeps this subtraction from wrapping and the length above zero.
  const uint64_t length = bytes ? bytes : mapping->size() - offset;
  if (offset + length > mapping->size()) return call.FailNull<LPVOID>(ERROR_ACCESS_DENIED);
  // MAP_SHARED makes writes visible to other views and to the file. The view does not need the
  // descriptor afterwards, so the mapping handle may be closed first.
  void* view = ::mmap(nullptr, length, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED,
                      mapping->fd(), off_t(offset));
  if (view == MAP_FAILED) return call.FailNull<LPVOID>(ERROR_NOT_ENOUGH_MEMORY);
  auto& views = Views();
  std::lock_guard lock(views.mutex);
  views.views[reinterpret_cast<uintptr_t>(view)] = length;
  return call.Return(view);
}

BOOL UnmapViewOfFile(LPCVOID address) {
  detail::ApiCall call("UnmapViewOfFile");
  if (auto code = call.Fault()) return call.FailBool(*code);
  size_t length = 0;
  {
    auto& views = Views();
    std::lock_guard lock(views.mutex);
    // Only the base address that MapViewOfFileEx returned is accepted, not one inside the view.
    auto it = views.views.find(reinterpret_cast<uintptr_t>(address));
    if (it == views.views.end()) return call.FailBool(ERROR_INVALID_ADDRESS);
    length = it->second;
    // The entry must go before munmap: as soon as the range is free, another thread's mapping may
    // get the same address, and erasing afterwards would remove that view's entry.
    views.views.erase(it);
  }
  ::munmap(const_cast<void*>(address), length);
  return call.Return(TRUE);
}

SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info, SIZE_T length) {
  detail::ApiCall call("VirtualQuery");
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(SIZE_T{0});
  }
  if (!info || length < sizeof *info) {
    SetLastError(ERROR_BAD_LENGTH);
    return call.Return(SIZE_T{0});
  }
  const auto at = reinterpret_cast<uintptr_t>(address);
  auto& views = Views();
  std::lock_guard lock(views.mutex);
  // This finds the first view that starts beyond the address, so the one before it is the only
  // candidate. For a view at 0x10000 of length 0x1800, 0x117ff lies inside and 0x11800 outside.
  auto it = views.views.upper_bound(at);
  if (it == views.views.begin() || at >= std::prev(it)->first + std::prev(it)->second) {
    call.Unmodelled("address outside a view");
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return call.Return(SIZE_T{0});
  }
  --it;
  const size_t page = PageSize();
  // The page size is a power of two, so masking rounds down; adding page - 1 first rounds up. With
  // 4096-byte pages, address 0x11234 in that view gives 0x11000 and an end of 0x12000, so the
  // region is 0x1000 long, counted from the queried page and not from the view's base.
  const uintptr_t pageStart = at & ~(page - 1);
  const uintptr_t end = (it->first + it->second + page - 1) & ~(page - 1);
  *info = MEMORY_BASIC_INFORMATION{reinterpret_cast<PVOID>(pageStart),
                                   reinterpret_cast<PVOID>(it->first),
                                   PAGE_READWRITE,
                                   end - pageStart,
                                   MEM_COMMIT,
                                   PAGE_READWRITE,
                                   MEM_MAPPED};
  return call.Return(SIZE_T{sizeof *info});
}

namespace sim {
// An empty path brings back the user's own directory, as a reset does.
void SetTempPath(const std::string& path) {
  std::lock_guard lock(gTempMutex);
  gTempPath = path;
}
}  // namespace sim

}  // namespace win32
