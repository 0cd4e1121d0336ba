#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"

namespace zarn {

class ThreadRunner;

// Where the chunks of one consumed resource go. The consumer emits `WriteRequested`; the writer
// answers every chunk with exactly one `ChunkWritten` or `WriteFailed` carrying its request id,
// and emits `WriteCompleted` once, after the `ChunkWritten` that brought it to its expected size.
class BulkTransferDataWriter {
 public:
  virtual ~BulkTransferDataWriter() = default;

  signals::signal<void(uint64_t requestId, uint64_t offset,
                       std::shared_ptr<std::vector<uint8_t>> data)>
      WriteRequested;
  signals::signal<void(uint64_t requestId)> ChunkWritten;
  signals::signal<void()> WriteCompleted;
  signals::signal<void(uint64_t requestId, const std::string& message)> WriteFailed;
};

// True for a name that stays inside the folder it is joined to: not empty, no "/" or "\", no
// NUL, and not starting with "." (which also rules out "." and "..").
bool IsPlainBulkFileName(std::string_view name);

// Writes one resource of known size into one file, each chunk at its own offset, on the
// process-wide "bt-io" thread that all file writers share. The file is created owner-only (or
// truncated), never through a symbolic link; when it cannot be opened every chunk fails.
class BulkTransferFileDataWriter : public BulkTransferDataWriter,
                                   public std::enable_shared_from_this<BulkTransferFileDataWriter> {
  struct Passkey {};

 public:
  // The writer keeps itself alive while one of its writes runs, so it only exists shared.
  static std::shared_ptr<BulkTransferFileDataWriter> Create(
      const std::shared_ptr<Logger::LogComponent>& logger, const std::string& path,
      uint64_t expectedSize);

  BulkTransferFileDataWriter(Passkey, const std::shared_ptr<Logger::LogComponent>& logger,
                             const std::string& path, uint64_t expectedSize);
  ~BulkTransferFileDataWriter() override;

  // The shared "bt-io" runner, created on first use and kept until the process ends.
  static ThreadRunner& IoRunner();

 private:
  void Write(uint64_t requestId, uint64_t offset, const std::vector<uint8_t>& data);

  std::shared_ptr<Logger::LogComponent> logger_;
  SignalConnections connections_;
  int fd_ = -1;
  bool failed_ = false;  // a seek or write failed; like a failed stream, it never recovers
  uint64_t expected_size_ = 0;
  uint64_t written_ = 0;
  bool completed_ = false;
};

}  // namespace zarn
