#pragma once

// The driver's own plain-text log, apart from the host's logging: one process-wide logger that
// appends formatted lines to one file (at first "ZarnVirtualGraphicsDriver.log" in the
// temporary directory), echoed to standard output. Only INFO and ERROR lines reach the file;
// TRACE lines are formatted and dropped.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>

constexpr uint32_t kLogTrace = 1;
constexpr uint32_t kLogInfo = 2;
constexpr uint32_t kLogError = 4;

class Logger {
 public:
  // The one logger of the driver.
  static Logger& Instance();

  // Closes the current file, then opens `path` truncated, shared with other processes. A
  // failed open (also a symbolic link or anything but a regular file) leaves no file open.
  void Open(const std::string& path);
  // Formats and writes one line (`logger` null: the process's logger). Nothing happens without
  // an open file. `sourceFile` is not printed.
  static void Log(Logger* logger, uint32_t level, const char* sourceFile, const char* function,
                  int line, const std::string& message);
  // Writes `text` to the file and to standard output when the level is in the mask.
  void Write(uint32_t level, const std::string& text);
  void Close();
  bool IsOpen();

  // For tests: sees every formatted line, of every level, while a file is open.
  using LineHook = std::function<void(uint32_t level, const std::string& line)>;
  void SetLineHook(LineHook hook);

  static const char* LevelName(uint32_t level);

 private:
  void WriteLocked(uint32_t level, const char* text, size_t size);

  // Open, close and write hold this: a line never goes to a stream being closed.
  std::mutex mutex_;
  FILE* file_ = nullptr;
  uint8_t echo_ = 1;
  uint32_t mask_ = kLogInfo | kLogError;
  LineHook hook_;
};

// The temporary directory (which ends in a separator) and "ZarnVirtualGraphicsDriver.log" after
// one more separator; empty when the directory cannot be had.
std::string DefaultLogFilePath();

#define ZVD_LOG(level, function, ...) \
  ::Logger::Log(nullptr, level, __FILE__, function, __LINE__, fmt::format(__VA_ARGS__))
#define ZVD_TRACE(function, ...) ZVD_LOG(kLogTrace, function, __VA_ARGS__)
#define ZVD_INFO(function, ...) ZVD_LOG(kLogInfo, function, __VA_ARGS__)
#define ZVD_ERROR(function, ...) ZVD_LOG(kLogError, function, __VA_ARGS__)
