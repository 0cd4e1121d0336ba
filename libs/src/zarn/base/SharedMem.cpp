/*
 * Makes and maps memory that several processes share, in two ways. Create and Attach go through
 * Win32 calls and a temporary file; CreateSealed and AttachSessionBlock use a Linux memfd whose
 * length is sealed. In both, the creator's Path() is what the other process opens. Each of the
 * four closes what the object holds before anything else, and a failure leaves it empty. sealedFd_
 * records which way a mapping was made, and so how Close has to undo it.
 */
#include "zarn/base/SharedMem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "win32/Windows.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/Uuid.h"

namespace zarn {
namespace {

Logger::LogComponent& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr* const log =
      new LogComponentPtr(Logger::Instance()->CreateComponent("unknown", {}));
  return **log;
}

// Create's handle deletes the file on close, and Windows lets others open such a file only if they
// share delete access, so every open here passes all three flags.
constexpr win32::DWORD kShareAll =
    win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE;

// Only the length is sealed; F_SEAL_WRITE is left out because both sides write to the block.
constexpr unsigned kLengthSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// "/proc/<pid>/fd/<n>", both numbers plain decimal.
bool IsDescriptorPath(std::string_view path) {
  // Takes the prefix and the digits after it off the front of `path`, so the calls below eat it
  // from left to right: "/proc/12/fd/7" becomes "/fd/7", then nothing. Anything left over fails
  // the final empty() test.
  auto number = [&path](std::string_view prefix) {
    if (!path.starts_with(prefix)) return false;
    path.remove_prefix(prefix.size());
    const size_t digits = path.find_first_not_of("0123456789");
    if (digits == 0) return false;
    path.remove_prefix(digits == std::string_view::npos ? path.size() : digits);
    return true;
  };
  return number("/proc/") && number("/fd/") && path.empty();
}

// "zarn-" then a UUID in its 8-4-4-4-12 hexadecimal text form, then ".tmp".
bool IsBlockFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "zarn-", kSuffix = ".tmp";
  // 5 + 36 + 4 = 45 characters. With the length settled first, prefix and suffix cannot overlap
  // and the middle is exactly 36 long.
  if (name.size() != kPrefix.size() + 36 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view uuid = name.substr(kPrefix.size(), 36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(uuid[i]))) return false;
  }
  return true;
}

}  // namespace

SharedMem::~SharedMem() { Close(); }

// Can be called in any state, also twice: each member goes back to its empty value once released.
void SharedMem::Close() {
  if (file_ != win32::INVALID_HANDLE_VALUE) {
    win32::CloseHandle(file_);
    file_ = win32::INVALID_HANDLE_VALUE;
  }
  if (mapping_) {
    win32::CloseHandle(mapping_);
    mapping_ = nullptr;
  }
  // This has to come before size_ and sealedFd_ are reset: the descriptor selects the matching
  // unmap call, and munmap needs the length.
  if (data_) {
    if (sealedFd_ >= 0)
      ::munmap(data_, size_);
    else
      win32::UnmapViewOfFile(data_);
    data_ = nullptr;
  }
  size_ = 0;
  path_.clear();
  if (sealedFd_ >= 0) {
    ::close(sealedFd_);
    sealedFd_ = -1;
  }
}

bool SharedMem::Create(uint64_t size) {
  Close();
  if (!CreateTempFile(path_)) {
    Log().InfoPrintf("Could not create temporary file for shm");
    Close();
    return false;
  }
  // The error code is read as an argument, before Close makes calls that could replace it. It is
  // passed last, so every format must end with a conversion for it.
  auto fail = [this](const char* format, auto... args) {
    Log().InfoPrintf(format, args..., win32::GetLastError());
    Close();
    return false;
  };
  // OPEN_EXISTING relies on CreateTempFile having made the file. From here on, closing file_ also
  // deletes it.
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
  // The size goes in as two 32-bit halves: 5 GiB is 1 and 0x40000000.
  mapping_ = win32::CreateFileMappingW(file_, nullptr, win32::PAGE_READWRITE,
                                       static_cast<win32::DWORD>(size >> 32),
                                       static_cast<win32::DWORD>(size & 0xFFFFFFFF), nullptr);
  if (!mapping_) return fail("CreateFileMapping failed: 0x%x");
  data_ = win32::MapViewOfFileEx(mapping_, win32::FILE_MAP_READ | win32::FILE_MAP_WRITE, 0, 0, 0,
                                 nullptr);
  if (!data_) return fail("MapViewOfFileEx failed: 0x%x");
  size_ = size;
  // Win32 does not define the contents of a file lengthened by SetEndOfFile, so the zeros are
  // written here.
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
  // Captures by reference, so it sees `mapping` as it is when a step fails. The handles are still
  // locals at that point and Close would not release them.
  auto fail = [&](const char* format) {
    Log().InfoPrintf(format, win32::GetLastError());
    if (mapping) win32::CloseHandle(mapping);
    win32::CloseHandle(file);
    Close();
    return false;
  };
  // A size of 0, 0 takes the file's current length.
  mapping = win32::CreateFileMappingW(file, nullptr, win32::PAGE_READWRITE, 0, 0, nullptr);
  if (!mapping) return fail("CreateFileMapping failed: 0x%x");
  data_ = win32::MapViewOfFileEx(mapping, win32::FILE_MAP_READ | win32::FILE_MAP_WRITE, 0, 0, 0,
                                 nullptr);
  if (!data_) return fail("MapViewOfFileEx failed: 0x%x");
  win32::MEMORY_BASIC_INFORMATION info{};
  if (win32::VirtualQuery(data_, &info, sizeof info) == 0) return fail("VirtualQuery failed: 0x%x");
  // Counted in whole pages: a block created with 10000 bytes gives 12288 with pages of 4096.
  size_ = info.RegionSize;
  path_ = path;
  // The view keeps the mapping alive by itself, so both handles can go; file_ and mapping_ stay
  // empty and Close only has to unmap.
  win32::CloseHandle(mapping);
  win32::CloseHandle(file);
  return true;
}

bool SharedMem::CreateSealed(uint64_t size) {
  Close();
  if (size == 0) return false;
  // Must keep the form IsBlockFileName accepts, since AttachSessionBlock reads this name back from
  // the descriptor's link.
  const std::string name = fmt::format("zarn-{}.tmp", CreateUuidString());
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    Log().InfoPrintf("memfd_create failed for shm: %d", errno);
    return false;
  }
  void* data = MAP_FAILED;
  // The length is set before F_SEAL_GROW forbids it, and F_SEAL_SEAL then bars any further seal.
  // The chain stops at the first failure, so errno belongs to that step. New memfd bytes read as
  // zero, so no memset is needed.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, kLengthSeals | F_SEAL_SEAL) != 0 ||
      (data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
    Log().InfoPrintf("Could not make sealed shm of %llu bytes: %d",
                     static_cast<unsigned long long>(size), errno);
    ::close(fd);
    return false;
  }
  // Path() leads through this descriptor, so it has to stay open for others to attach.
  sealedFd_ = fd;
  data_ = data;
  size_ = size;
  path_ = fmt::format("/proc/{}/fd/{}", ::getpid(), fd);
  return true;
}

// Checks the form of the path, then the name behind the link, then the opened file. The length
// comes from the same descriptor that is mapped, so Size() is exact and not rounded to pages as in
// Attach.
bool SharedMem::AttachSessionBlock(const std::string& path) {
  Close();
  if (!IsDescriptorPath(path)) {
    Log().InfoPrintf("Refused shm path: %s", path.c_str());
    return false;
  }
  // The link names what the descriptor holds: only a block CreateSealed made.
  char target[128] = {};
  // readlink adds no terminator and returns -1 on failure; that becomes an empty name, which is
  // refused below. An expected link takes 7 + 45 + 10 = 62 characters, well within the buffer.
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  const std::string_view linked(target, length > 0 ? static_cast<size_t>(length) : 0);
  constexpr std::string_view kPrefix = "/memfd:";
  constexpr std::string_view kGone = " (deleted)";  // memory blocks have no name in a folder
  std::string_view name = linked.starts_with(kPrefix) ? linked.substr(kPrefix.size()) : "";
  if (name.ends_with(kGone)) name.remove_suffix(kGone.size());
  if (!IsBlockFileName(name)) {
    Log().InfoPrintf("Refused shm file: %s", path.c_str());
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat info {};
  // The seals can never be taken off again, so once the length is sealed here it stays so for
  // as long as the mapping lives.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      (::fcntl(fd, F_GET_SEALS) & static_cast<int>(kLengthSeals)) !=
          static_cast<int>(kLengthSeals)) {
    if (fd >= 0) ::close(fd);
    Log().InfoPrintf("Refused shm file without a sealed length: %s", path.c_str());
    return false;
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    Log().InfoPrintf("Could not map shm: %s - %d", path.c_str(), errno);
    ::close(fd);
    return false;
  }
  // The mapping would survive closing the descriptor, but Close needs it to choose munmap.
  sealedFd_ = fd;
  data_ = data;
  size_ = size;
  // Still the creator's path: it leads nowhere once the creator has closed its descriptor.
  path_ = path;
  return true;
}

}  // namespace zarn
