/*
 * Stores the chunks of one resource in a file. Emitting `WriteRequested` queues a `Write` on the
 * shared I/O thread, which checks the range, writes and emits the reports from there. The byte
 * count and the failure and completion flags change only in `Write`, so they need no lock.
 */
#include "zarn/protocol/rtc/session/BulkTransferDataWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "zarn/base/KeepForever.h"
#include "zarn/base/ThreadRunnerStdThread.h"

namespace zarn {

bool IsPlainBulkFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

ThreadRunner& BulkTransferFileDataWriter::IoRunner() {
  // Never destroyed: writes queued by writers of any session run on it until the process ends.
  static ThreadRunnerStdThread* runner = [] {
    ThreadRunnerStdThread* created =
        ThreadRunnerStdThread::Create("bt-io", ThreadPriority::Normal).release();
    KeepForever(created);
    return created;
  }();
  return *runner;
}

std::shared_ptr<BulkTransferFileDataWriter> BulkTransferFileDataWriter::Create(
    const std::shared_ptr<Logger::LogComponent>& logger, const std::string& path,
    uint64_t expectedSize) {
  auto writer = std::make_shared<BulkTransferFileDataWriter>(Passkey{}, logger, path, expectedSize);
  // A strong pointer here would sit in the writer's own connection and keep it alive forever.
  std::weak_ptr<BulkTransferFileDataWriter> weak = writer;
  writer->connections_.Add(writer->WriteRequested.connect(SignalConnections::AsyncWithLifetimeCheck(
      writer->connections_, [weak](uint64_t requestId, uint64_t offset,
                                   const std::shared_ptr<std::vector<uint8_t>>& data) {
        // Holding the writer for the write: the consumer may release it meanwhile.
        if (auto self = weak.lock()) {
          // Null data counts as an empty chunk, so the request still gets its report.
          static const std::vector<uint8_t> kEmpty;
          self->Write(requestId, offset, data ? *data : kEmpty);
        }
      })));
  return writer;
}

BulkTransferFileDataWriter::BulkTransferFileDataWriter(
    Passkey, const std::shared_ptr<Logger::LogComponent>& logger, const std::string& path,
    uint64_t expectedSize)
    : logger_(logger->CreateChild("bt_file_write")),
      connections_(&IoRunner(), "bt_file_write"),
      expected_size_(expectedSize) {
  // The bytes come from the viewer: the file is the owner's alone and a link planted at its
  // place is not followed.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) logger_->Log(Logger::Error, "Failed to open file '{}' for writing", path);
}

BulkTransferFileDataWriter::~BulkTransferFileDataWriter() {
  // Runs on the I/O thread when a queued write held the last reference.
  connections_.DisconnectAll(false);
  if (fd_ >= 0) ::close(fd_);
}

void BulkTransferFileDataWriter::Write(uint64_t requestId, uint64_t offset,
                                       const std::vector<uint8_t>& data) {
  if (fd_ < 0) {
    WriteFailed(requestId, "File not open");
    return;
  }
  // Subtracting avoids overflow: offset 2^64 - 1 plus one byte would wrap to 0 and pass. A refusal
  // here leaves `failed_` unset, so later chunks can succeed.
  if (offset > expected_size_ || data.size() > expected_size_ - offset) {
    WriteFailed(requestId, "Write beyond expected size");
    return;
  }
  if (failed_ || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    failed_ = true;
    WriteFailed(requestId, "Seek failed");
    return;
  }
  size_t done = 0;
  // `pwrite` may store less than asked, so the loop resumes at `offset + done`.
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop could spin forever.
    if (n <= 0) {
      failed_ = true;
      WriteFailed(requestId, "Write failed");
      return;
    }
    done += static_cast<size_t>(n);
  }
  written_ += data.size();
  ChunkWritten(requestId);
  // An expected size of 0 never completes, and `completed_` stops an empty chunk at the end from
  // completing twice.
  if (expected_size_ != 0 && written_ >= expected_size_ && !completed_) {
    completed_ = true;
    WriteCompleted();
  }
}

}  // namespace zarn
