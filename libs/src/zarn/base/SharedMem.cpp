#include "zarn/base/SharedMem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "win32/Windows.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"

namespace zarn {
namespace {

Logger::LogComponent& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr* const log =
      new LogComponentPtr(Logger::Instance()->CreateComponent("unknown", {}));
  return **log;
}

constexpr win32::DWORD kShareAll =
    win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE;

// "zarn-" then a UUID in its 8-4-4-4-12 hexadecimal text form, then ".tmp".
bool IsBlockFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "zarn-", kSuffix = ".tmp";
  if (name.size() != kPrefix.size() + 36 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view uuid = name.substr(kPrefix.size(), 36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(uuid[i]))) return false;
  }
  return true;
}

}  // namespace

SharedMem::~SharedMem() { Close(); }

void SharedMem::Close() {
  if (file_ != win32::INVALID_HANDLE_VALUE) {
    win32::CloseHandle(file_);
    file_ = win32::INVALID_HANDLE_VALUE;
  }
  if (mapping_) {
    win32::CloseHandle(mapping_);
    mapping_ = nullptr;
  }
  if (data_) {
    win32::UnmapViewOfFile(data_);
    data_ = nullptr;
  }
  size_ = 0;
  path_.clear();
  if (sessionFd_ >= 0) {
    ::close(sessionFd_);
    sessionFd_ = -1;
  }
}

bool SharedMem::Create(uint64_t size) {
  Close();
  if (!CreateTempFile(path_)) {
    Log().InfoPrintf("Could not create temporary file for shm");
    Close();
    return false;
  }
  auto fail = [this](const char* format, auto... args) {
    Log().InfoPrintf(format, args..., win32::GetLastError());
    Close();
    return false;
  };
  file_ = win32::CreateFileW(Utf8ToWide(path_).c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE,
                             kShareAll, nullptr, win32::OPEN_EXISTING,
                             win32::FILE_FLAG_DELETE_ON_CLOSE | win32::FILE_ATTRIBUTE_TEMPORARY,
                             nullptr);
  if (file_ == win32::INVALID_HANDLE_VALUE)
    return fail("CreateFile failed for shm: %s - 0x%x", path_.c_str());
  if (!win32::SetFilePointerEx(file_, {static_cast<win32::LONGLONG>(size)}, nullptr,
                               win32::FILE_BEGIN))
    return fail("SetFilePointerEx failed: 0x%x");
  if (!win32::SetEndOfFile(file_)) return fail("SetEndOfFile failed: 0x%x");
  mapping_ = win32::CreateFileMappingW(file_, nullptr, win32::PAGE_READWRITE,
                                       static_cast<win32::DWORD>(size >> 32),
                                       static_cast<win32::DWORD>(size & 0xFFFFFFFF), nullptr);
  if (!mapping_) return fail("CreateFileMapping failed: 0x%x");
  data_ = win32::MapViewOfFileEx(mapping_, win32::FILE_MAP_READ | win32::FILE_MAP_WRITE, 0, 0, 0,
                                 nullptr);
  if (!data_) return fail("MapViewOfFileEx failed: 0x%x");
  size_ = size;
  std::memset(data_, 0, size_);
  return true;
}

bool SharedMem::Attach(const std::string& path) {
  Close();
  win32::HANDLE file = win32::CreateFileW(
      Utf8ToWide(path).c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, kShareAll, nullptr,
      win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == win32::INVALID_HANDLE_VALUE) {
    Log().InfoPrintf("CreateFileW failed: 0x%x", win32::GetLastError());
    return false;
  }
  win32::HANDLE mapping = nullptr;
  auto fail = [&](const char* format) {
    Log().InfoPrintf(format, win32::GetLastError());
    if (mapping) win32::CloseHandle(mapping);
    win32::CloseHandle(file);
    Close();
    return false;
  };
  mapping = win32::CreateFileMappingW(file, nullptr, win32::PAGE_READWRITE, 0, 0, nullptr);
  if (!mapping) return fail("CreateFileMapping failed: 0x%x");
  data_ = win32::MapViewOfFileEx(mapping, win32::FILE_MAP_READ | win32::FILE_MAP_WRITE, 0, 0, 0,
                                 nullptr);
  if (!data_) return fail("MapViewOfFileEx failed: 0x%x");
  win32::MEMORY_BASIC_INFORMATION info{};
  if (win32::VirtualQuery(data_, &info, sizeof info) == 0) return fail("VirtualQuery failed: 0x%x");
  size_ = info.RegionSize;
  path_ = path;
  win32::CloseHandle(mapping);
  win32::CloseHandle(file);
  return true;
}

bool SharedMem::AttachSessionBlock(const std::string& path) {
  Close();
  const std::string dir = GetTempDirectory();
  const bool named = !dir.empty() && path.size() > dir.size() && path.starts_with(dir) &&
                     path.find('/', dir.size()) == std::string::npos &&
                     IsBlockFileName(std::string_view(path).substr(dir.size()));
  if (!named) {
    Log().InfoPrintf("Refused shm path outside the temporary folder: %s", path.c_str());
    return false;
  }
  // The descriptor pins the file we checked while the mapping is made.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat before {};
  if (fd < 0 || ::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    if (fd >= 0) ::close(fd);
    Log().InfoPrintf("Refused shm file: %s", path.c_str());
    return false;
  }
  bool attached = Attach(path);
  struct stat after {};
  // The same file must still be there under that name (no swap between the check and the map).
  if (attached && (::lstat(path.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
                   after.st_ino != before.st_ino)) {
    Log().InfoPrintf("Shm file changed while attaching: %s", path.c_str());
    Close();
    attached = false;
  }
  if (!attached) {
    ::close(fd);
    return false;
  }
  if (static_cast<uint64_t>(before.st_size) < size_) size_ = static_cast<uint64_t>(before.st_size);
  sessionFd_ = fd;
  sessionFileLength_ = before.st_size;
  return true;
}

bool SharedMem::LengthUnchanged() const {
  if (sessionFd_ < 0) return true;
  struct stat now {};
  return ::fstat(sessionFd_, &now) == 0 && now.st_size == sessionFileLength_;
}

}  // namespace zarn
