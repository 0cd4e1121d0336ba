#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// Writes log lines to one file per local date, "<base>_<yyyy>_<mm>_<dd>.<extension>" in
// `directory`, and keeps only the newest `keepFiles` files of that base name and extension.
// SENSITIVE entries are never written. The directory and file are created on the first entry;
// while they cannot be, entries are dropped and each new entry tries again. Used only on the
// logger thread.
class DailyFileSink : public Logger::LogSink {
 public:
  // Where the sink reads the calendar time that picks the file; tests pass a manual clock.
  using WallClock = std::function<TimeVal()>;

  DailyFileSink(std::string directory, std::string baseName, std::string extension,
                int32_t keepFiles, int32_t directoryMode, int32_t fileMode,
                WallClock wallClock = &TimeVal::WallClockNow);
  ~DailyFileSink() override;
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  void Write(const Logger::LogEntry& entry) override;
  // The lines of a batch are written to the file with one append when it ends.
  void BeginBatch() override;
  void EndBatch() override;

 private:
  void WritePending();
  void CloseFile();
  bool OpenFile(const std::tm& date);
  void RemoveOldFiles();

  const std::string directory_;
  const std::string baseName_;
  const std::string extension_;
  const int32_t keepFiles_;
  const int32_t directoryMode_;
  const int32_t fileMode_;
  const WallClock wallClock_;
  // The local date of the open file as yyyymmdd; -1 before the first entry. The whole date is
  // compared, so the same day of a later month still starts a new file.
  int32_t currentDate_ = -1;
  int fd_ = -1;
  bool batching_ = false;
  fmt::memory_buffer pending_;  // formatted lines not yet written to the open file
};

}  // namespace zarn
