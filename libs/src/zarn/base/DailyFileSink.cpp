#include "zarn/base/DailyFileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "zarn/base/FileSystem.h"

namespace zarn {
namespace {

constexpr size_t kMaxKeptPendingBytes = 1 << 20;

std::tm LocalDate(const TimeVal& wallClock) {
  const time_t seconds = static_cast<time_t>(wallClock.seconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

int32_t DateKey(const std::tm& date) {
  return (date.tm_year + 1900) * 10000 + (date.tm_mon + 1) * 100 + date.tm_mday;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Appends the message with its control characters written as visible escapes, so that text from
// outside (a connection id with a line break, say) cannot end its line and start a forged one.
void AppendEscaped(std::string_view message, fmt::memory_buffer& escaped) {
  const auto first = std::find_if(message.begin(), message.end(),
                                  [](char c) { return IsControl(static_cast<unsigned char>(c)); });
  escaped.append(message.begin(), first);
  if (first == message.end()) return;
  for (auto it = first; it != message.end(); ++it) {
    const auto c = static_cast<unsigned char>(*it);
    if (!IsControl(c)) {
      escaped.push_back(*it);
    } else if (c == '\r') {
      escaped.append(std::string_view("\\r"));
    } else if (c == '\n') {
      escaped.append(std::string_view("\\n"));
    } else if (c == '\t') {
      escaped.append(std::string_view("\\t"));
    } else {
      fmt::format_to(std::back_inserter(escaped), "\\x{:02X}", c);
    }
  }
}

}  // namespace

DailyFileSink::DailyFileSink(std::string directory, std::string baseName, std::string extension,
                             int32_t keepFiles, int32_t directoryMode, int32_t fileMode,
                             WallClock wallClock)
    : directory_(std::move(directory)),
      baseName_(std::move(baseName)),
      extension_(std::move(extension)),
      keepFiles_(keepFiles),
      directoryMode_(directoryMode),
      fileMode_(fileMode),
      wallClock_(std::move(wallClock)) {}

DailyFileSink::~DailyFileSink() {
  WritePending();
  CloseFile();
}

void DailyFileSink::BeginBatch() { batching_ = true; }

void DailyFileSink::EndBatch() {
  batching_ = false;
  WritePending();
}

void DailyFileSink::WritePending() {
  // One unbuffered append for all the lines: they are in the system's cache when it returns,
  // and lines of other processes writing the same file do not cut into them (an append to a
  // regular file is one piece). A failed write is ignored; the next lines are written normally.
  if (fd_ >= 0 && pending_.size() > 0) (void)!::write(fd_, pending_.data(), pending_.size());
  pending_.clear();
  // A burst of long lines does not keep its memory.
  if (pending_.capacity() > kMaxKeptPendingBytes) pending_ = fmt::memory_buffer();
}

void DailyFileSink::Write(const Logger::LogEntry& entry) {
  if (entry.level == Logger::Sensitive) return;
  const std::tm date = LocalDate(wallClock_());
  const int32_t key = DateKey(date);
  if (key != currentDate_) {
    WritePending();  // the lines of the earlier date go to its own file
    CloseFile();
    OpenFile(date);
    RemoveOldFiles();
    currentDate_ = key;
  }
  if (fd_ < 0 && !OpenFile(date)) return;

  Logger::FormatLinePrefix(pending_, entry);
  AppendEscaped(entry.Message(), pending_);
  pending_.append(std::string_view("\r\n"));
  if (!batching_) WritePending();
}

void DailyFileSink::CloseFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool DailyFileSink::OpenFile(const std::tm& date) {
  CloseFile();
  CreateDirectories(directory_, directoryMode_);
  SetFilePermissions(directory_, directoryMode_);
  const std::string name = fmt::format("{}_{}_{:02}_{:02}.{}", baseName_, date.tm_year + 1900,
                                       date.tm_mon + 1, date.tm_mday, extension_);
  const std::string path = PathJoin(directory_, name);
  // The log file is never reached through a link another account may have planted.
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
             static_cast<mode_t>(fileMode_) & 0777 & ~static_cast<mode_t>(S_IWOTH));
  if (fd_ < 0) return false;
  SetFilePermissions(path, fileMode_);
  return true;
}

void DailyFileSink::RemoveOldFiles() {
  std::vector<FileInfo> files = ListFiles(directory_, baseName_, extension_);
  // Newest first; files of equal times are ordered by name, whose date then breaks the tie.
  std::sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name > b.name;
  });
  const size_t keep = static_cast<size_t>(std::max(keepFiles_, 0));
  for (size_t i = keep; i < files.size(); ++i) {
    unlink(PathJoin(directory_, files[i].name).c_str());
  }
}

}  // namespace zarn
