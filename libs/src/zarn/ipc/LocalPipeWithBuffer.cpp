#include "zarn/ipc/LocalPipeWithBuffer.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace zarn {

namespace {

constexpr uint32_t kMaxPrefixBytes = 5;
// Frames up to this size are serialised on the stack and join the pipe's block of small writes.
constexpr size_t kSmallFrameBytes = 16 * 1024;
// The least room offered to each read into the receive buffer.
constexpr size_t kReadRoomBytes = 64 * 1024;

// Collects a serialised message as pieces for one gathered write: the small fields are written
// into chunks of its own, and the large string and bytes fields are referred to where the message
// holds them instead of being copied. The pieces are valid while the message and this live.
class GatheringOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  // Smaller fields are copied: a piece of their own would cost more than the copy.
  static constexpr int kReferredBytes = 16 * 1024;
  static constexpr size_t kChunkBytes = 4096;

  bool Next(void** data, int* size) override {
    if (chunk_used_ == kChunkBytes || chunks_.empty()) {
      chunks_.push_back(std::make_unique<uint8_t[]>(kChunkBytes));
      chunk_used_ = 0;
    }
    uint8_t* room = chunks_.back().get() + chunk_used_;
    const size_t size_given = kChunkBytes - chunk_used_;
    // Continues the last piece when it ends where this room begins.
    if (pieces_.empty() || pieces_.back().own_end != room) {
      pieces_.push_back({room, 0, room});
    }
    pieces_.back().piece.size += size_given;
    pieces_.back().own_end = room + size_given;
    chunk_used_ = kChunkBytes;
    total_ += size_given;
    *data = room;
    *size = static_cast<int>(size_given);
    return true;
  }

  void BackUp(int count) override {
    const auto back = static_cast<size_t>(count);
    pieces_.back().piece.size -= back;
    pieces_.back().own_end -= back;
    chunk_used_ -= back;
    total_ -= back;
  }

  int64_t ByteCount() const override { return static_cast<int64_t>(total_); }

  bool AllowsAliasing() const override { return true; }

  bool WriteAliasedRaw(const void* data, int size) override {
    if (size < kReferredBytes) {
      // Copied like the rest.
      const auto* bytes = static_cast<const uint8_t*>(data);
      while (size > 0) {
        void* room = nullptr;
        int room_size = 0;
        Next(&room, &room_size);
        const int part = std::min(size, room_size);
        std::memcpy(room, bytes, static_cast<size_t>(part));
        BackUp(room_size - part);
        bytes += part;
        size -= part;
      }
      return true;
    }
    pieces_.push_back({{data, static_cast<size_t>(size)}, nullptr});
    total_ += static_cast<size_t>(size);
    return true;
  }

  // The pieces in order; valid until this changes.
  std::vector<LocalPipe::Piece> Pieces() const {
    std::vector<LocalPipe::Piece> pieces;
    pieces.reserve(pieces_.size());
    for (const Entry& entry : pieces_) {
      if (entry.piece.size > 0) pieces.push_back(entry.piece);
    }
    return pieces;
  }

 private:
  struct Entry {
    LocalPipe::Piece piece;
    const uint8_t* own_end;  // the end of a piece in a chunk of this stream; null when referred
  };
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  size_t chunk_used_ = 0;
  std::vector<Entry> pieces_;
  size_t total_ = 0;
};

}  // namespace

LocalPipeWithBuffer::LocalPipeWithBuffer(std::shared_ptr<LocalPipe> new_pipe,
                                         uint64_t max_frame_length)
    : pipe(new_pipe), max_frame_length_(max_frame_length) {
  SetLocalPipe(std::move(new_pipe));
}

LocalPipeWithBuffer::~LocalPipeWithBuffer() {
  if (timer_token_) {
    std::lock_guard<std::mutex> lock(timer_token_->mutex);
    timer_token_->owner = nullptr;
  }
  // Waits for a delivery running on the pipe's thread unless that is this thread.
  connections.DisconnectAll(true);
}

void LocalPipeWithBuffer::SetLocalPipe(std::shared_ptr<LocalPipe> new_pipe) {
  connections.DisconnectAll(false);
  pipe = std::move(new_pipe);
  {
    std::lock_guard<std::mutex> lock(closed_mutex_);
    closed_ = false;
  }
  if (!pipe) return;
  connections.Add(pipe->DataReceived.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections, [this](const void* data, size_t length) { OnData(data, length); })));
  connections.Add(pipe->ReadyRead.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections, [this](const LocalPipe::ReadInto& read) { OnReadyRead(read); })));
  connections.Add(
      pipe->Closed.connect(SignalConnections::SameThreadWithLifetimeCheck(connections, [this] {
        {
          std::lock_guard<std::mutex> lock(closed_mutex_);
          closed_ = true;
        }
        Closed();
      })));
  pipe->StartReading();
}

bool LocalPipeWithBuffer::Write(const void* data, uint64_t length) {
  if (!pipe) return false;
  pipe->Write(data, static_cast<size_t>(length));
  return true;
}

bool LocalPipeWithBuffer::WriteMessage(const google::protobuf::MessageLite& message) {
  using google::protobuf::io::CodedOutputStream;
  if (!pipe) return false;
  const size_t size = message.ByteSizeLong();
  if (size > INT_MAX) return false;
  const size_t total = CodedOutputStream::VarintSize32(static_cast<uint32_t>(size)) + size;
  if (total <= kSmallFrameBytes) {
    uint8_t block[kSmallFrameBytes];
    uint8_t* body = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), block);
    message.SerializeWithCachedSizesToArray(body);
    pipe->Write(block, total);
    return true;
  }
  // The frame goes to the pipe as pieces: its large fields are sent from the message itself
  // where the socket takes them at once, so they are copied only by the kernel.
  GatheringOutputStream gathered;
  {
    CodedOutputStream coded(&gathered);
    coded.EnableAliasing(true);
    coded.WriteVarint32(static_cast<uint32_t>(size));
    message.SerializeWithCachedSizes(&coded);
    if (coded.HadError()) return false;
  }
  if (static_cast<size_t>(gathered.ByteCount()) != total) return false;
  const std::vector<LocalPipe::Piece> pieces = gathered.Pieces();
  pipe->WritePieces(pieces.data(), pieces.size(), total);
  return true;
}

void LocalPipeWithBuffer::SetIncompleteFrameTimeout(ThreadRunner* timers, TimeVal timeout) {
  std::lock_guard<std::recursive_mutex> lock(buffer_mutex);
  timers_ = timers;
  incomplete_timeout_ = timeout;
  if (!timer_token_) {
    timer_token_ = std::make_shared<TimerToken>();
    timer_token_->owner = this;
  }
  NoteFrameProgress();
}

void LocalPipeWithBuffer::OnData(const void* data, size_t length) {
  if (refused_) return;
  size_t accepted = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(buffer_mutex);
    accepted = ScanFrames(static_cast<const uint8_t*>(data), length);
    if (accepted > 0) receive_buffer.Write(data, accepted);
    NoteFrameProgress();
  }
  if (refused_) pipe->Close();
  if (accepted > 0) DataAvailable();
}

void LocalPipeWithBuffer::OnReadyRead(const LocalPipe::ReadInto& read) {
  // After a refusal nothing more is taken; the pipe drops what still comes.
  if (refused_) return;
  bool appended = false;
  {
    std::lock_guard<std::recursive_mutex> lock(buffer_mutex);
    const uint64_t completed_before = frames_completed_;
    // Reads on only while no frame is complete: once one is, the owner gets it before the next
    // read, and the pipe calls again while its socket has more. An owner that parses as the
    // bytes come thus empties the buffer between reads, and each read lands in the same few
    // pages, still in the cache, instead of the buffer growing (and being copied as it grows)
    // over everything the socket held.
    while (!refused_ && frames_completed_ == completed_before) {
      // The rest of a large frame is read up to its end and no further: once parsed, the buffer
      // is empty again, and nothing behind the frame has to be moved to the front.
      const bool large = body_remaining_ >= kReadRoomBytes;
      const size_t room = large ? static_cast<size_t>(body_remaining_) : kReadRoomBytes;
      uint8_t* into = receive_buffer.Reserve(room);
      if (!into) {
        LocalEndpointLogger()->Log(Logger::Error, "No memory for {} received bytes - closing pipe",
                                   room);
        refused_ = true;
        break;
      }
      const size_t got = read(into, room);
      if (got == 0) break;
      const size_t accepted = ScanFrames(into, got);
      receive_buffer.Commit(accepted);
      appended = appended || accepted > 0;
      if (got < room) break;
    }
    NoteFrameProgress();
  }
  if (refused_) pipe->Close();
  if (appended) DataAvailable();
}

void LocalPipeWithBuffer::NoteFrameProgress() {
  if (!timers_ || check_scheduled_ || timed_out_ || refused_) return;
  if (body_remaining_ == 0 && prefix_bytes_ == 0) return;
  check_scheduled_ = true;
  const uint64_t frame = frames_started_;
  timers_->RunAsyncAt(
      [token = timer_token_, frame] {
        std::lock_guard<std::mutex> lock(token->mutex);
        if (token->owner) token->owner->CheckIncompleteFrame(frame);
      },
      frame_started_at_ + incomplete_timeout_);
}

void LocalPipeWithBuffer::CheckIncompleteFrame(uint64_t frame) {
  {
    std::lock_guard<std::recursive_mutex> lock(buffer_mutex);
    check_scheduled_ = false;
    const bool incomplete = body_remaining_ > 0 || prefix_bytes_ > 0;
    if (!incomplete || refused_ || timed_out_) return;
    if (frame != frames_started_) {
      // That frame completed; the one now waiting has its own time.
      NoteFrameProgress();
      return;
    }
    timed_out_ = true;
    LocalEndpointLogger()->Log(Logger::Error, "Frame still incomplete after {} ms - closing pipe",
                               incomplete_timeout_.ToMilliseconds());
  }
  pipe->Close();
}

size_t LocalPipeWithBuffer::ScanFrames(const uint8_t* data, size_t length) {
  size_t offset = 0;
  while (offset < length) {
    if (body_remaining_ > 0) {
      const uint64_t step = std::min<uint64_t>(body_remaining_, length - offset);
      body_remaining_ -= step;
      offset += static_cast<size_t>(step);
      if (body_remaining_ == 0) ++frames_completed_;
      continue;
    }
    const uint8_t byte = data[offset];
    if (prefix_bytes_ == 0) {
      ++frames_started_;
      if (timers_) frame_started_at_ = TimeVal::Now();
    }
    // Bits past the 32nd are dropped, as the framing reader does.
    prefix_value_ |= static_cast<uint32_t>(byte & 0x7f) << (7 * prefix_bytes_);
    ++prefix_bytes_;
    ++offset;
    if (byte & 0x80) {
      if (prefix_bytes_ < kMaxPrefixBytes) continue;
      LocalEndpointLogger()->Log(
          Logger::Error, "Frame length prefix runs past {} bytes - closing pipe", kMaxPrefixBytes);
    } else if (prefix_value_ > max_frame_length_) {
      LocalEndpointLogger()->Log(Logger::Error,
                                 "Frame of {} bytes is over the limit of {} bytes - closing pipe",
                                 prefix_value_, max_frame_length_);
    } else {
      body_remaining_ = prefix_value_;
      if (body_remaining_ == 0) ++frames_completed_;
      prefix_value_ = 0;
      prefix_bytes_ = 0;
      continue;
    }
    // Keep the frames before the broken one; its own prefix bytes may stay behind them.
    refused_ = true;
    const size_t prefix_in_chunk = std::min<size_t>(prefix_bytes_, offset);
    return offset - prefix_in_chunk;
  }
  return length;
}

}  // namespace zarn
