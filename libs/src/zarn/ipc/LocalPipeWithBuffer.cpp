#include "zarn/ipc/LocalPipeWithBuffer.h"

#include <algorithm>
#include <utility>

namespace zarn {

namespace {

constexpr uint32_t kMaxPrefixBytes = 5;

}  // namespace

LocalPipeWithBuffer::LocalPipeWithBuffer(std::shared_ptr<LocalPipe> new_pipe,
                                         uint64_t max_frame_length)
    : pipe(new_pipe), max_frame_length_(max_frame_length) {
  SetLocalPipe(std::move(new_pipe));
}

LocalPipeWithBuffer::~LocalPipeWithBuffer() {
  // Waits for a delivery running on the pipe's thread unless that is this thread.
  connections.DisconnectAll(true);
}

void LocalPipeWithBuffer::SetLocalPipe(std::shared_ptr<LocalPipe> new_pipe) {
  connections.DisconnectAll(false);
  pipe = std::move(new_pipe);
  if (!pipe) return;
  connections.Add(pipe->DataReceived.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections, [this](const void* data, size_t length) { OnData(data, length); })));
  connections.Add(pipe->Closed.connect(
      SignalConnections::SameThreadWithLifetimeCheck(connections, [this] { Closed(); })));
  pipe->StartReading();
}

bool LocalPipeWithBuffer::Write(const void* data, uint64_t length) {
  if (!pipe) return false;
  pipe->Write(data, static_cast<size_t>(length));
  return true;
}

void LocalPipeWithBuffer::OnData(const void* data, size_t length) {
  if (refused_) return;
  const size_t accepted = ScanFrames(static_cast<const uint8_t*>(data), length);
  if (accepted > 0) {
    std::lock_guard<std::recursive_mutex> lock(buffer_mutex);
    receive_buffer.Write(data, accepted);
  }
  if (refused_) pipe->Close();
  if (accepted > 0) DataAvailable();
}

size_t LocalPipeWithBuffer::ScanFrames(const uint8_t* data, size_t length) {
  size_t offset = 0;
  while (offset < length) {
    if (body_remaining_ > 0) {
      const uint64_t step = std::min<uint64_t>(body_remaining_, length - offset);
      body_remaining_ -= step;
      offset += static_cast<size_t>(step);
      continue;
    }
    const uint8_t byte = data[offset];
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
