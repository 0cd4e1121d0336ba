#include "zarn/base/SharedMem.h"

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

}  // namespace zarn
