#include "zarn/drivers/win/virtualdisplay/Driver/Logger.h"

#include <filesystem>
#include <iterator>

#include "win32/Files.h"
#include "win32/Nls.h"
#include "win32/Processes.h"
#include "win32/Stdio.h"
#include "win32/Time.h"

namespace {

constexpr const char* kLogFileName = "ZarnVirtualGraphicsDriver.log";
constexpr win32::DWORD kTempPathCapacity = 1040;

std::string WideToUtf8(const win32::WCHAR* text) {
  const int size =
      win32::WideCharToMultiByte(win32::CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  if (win32::WideCharToMultiByte(win32::CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr) !=
      size)
    return {};
  out.resize(static_cast<size_t>(size) - 1);  // the terminator
  return out;
}

}  // namespace

Logger& Logger::Instance() {
  static Logger logger;
  return logger;
}

const char* Logger::LevelName(uint32_t level) {
  switch (level) {
    case kLogTrace:
      return "TRACE";
    case kLogInfo:
      return "INFO";
    case kLogError:
      return "ERROR";
    default:
      return "UNKNOWN";
  }
}

void Logger::Open(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = path.empty() ? nullptr : win32::_fsopen(path.c_str(), "wt", win32::_SH_DENYNO);
}

void Logger::Close() {
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

bool Logger::IsOpen() {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

void Logger::SetLineHook(LineHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void Logger::Log(Logger* logger, uint32_t level, const char*, const char* function, int line,
                 const std::string& message) {
  Logger& self = logger ? *logger : Instance();
  std::lock_guard lock(self.mutex_);
  if (!self.file_) return;
  win32::SYSTEMTIME now{};
  win32::GetLocalTime(&now);
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text),
                 "{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:03} {}:{} {} {}:{} :: {}\n", now.wYear,
                 now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                 win32::GetCurrentProcessId(), win32::GetCurrentThreadId(), LevelName(level),
                 function ? function : "", line, message);
  if (self.hook_) self.hook_(level, fmt::to_string(text));
  self.WriteLocked(level, text.data(), text.size());
}

void Logger::Write(uint32_t level, const std::string& text) {
  std::lock_guard lock(mutex_);
  WriteLocked(level, text.data(), text.size());
}

void Logger::WriteLocked(uint32_t level, const char* text, size_t size) {
  if (!(level & mask_) || !file_ || size == 0) return;
  // Failures to write or flush are ignored: the log must never stop the driver.
  std::fwrite(text, 1, size, file_);
  std::fflush(file_);
  // The echo keeps standard output's own buffering: the file is the record, flushed per line.
  if (echo_) std::fwrite(text, 1, size, stdout);
}

std::string DefaultLogFilePath() {
  win32::WCHAR buffer[kTempPathCapacity] = {};
  const win32::DWORD length = win32::GetTempPathW(kTempPathCapacity, buffer);
  if (length == 0 || length >= kTempPathCapacity) return {};
  const std::string directory = WideToUtf8(buffer);
  if (directory.empty()) return {};
  // The directory already ends in a separator; the second one stays, as the system accepts it.
  return fmt::format("{}{}{}", directory,
                     static_cast<char>(std::filesystem::path::preferred_separator), kLogFileName);
}
