#include "zarn/protocol/rtc/session/FilteringIOStream.h"

#include <cstring>

#include "zarn/base/StaticMemoryStream.h"

namespace zarn {

FilteringIOStream::~FilteringIOStream() = default;

void FilteringIOStream::SetOutput(ByteOutputStream* output) {
  writer_ = output;
  if (consumer_) consumer_->SetOutput(writer_ ? this : nullptr);
}

void FilteringIOStream::SetConsumer(ByteStreamIOInterface* consumer) {
  consumer_ = consumer;
  if (consumer_ && writer_) consumer_->SetOutput(this);
}

bool FilteringIOStream::Consume(ByteInputStream* input) {
  if (!consumer_) return false;
  if (decompressor_) return ConsumeDecompressed(input);
  if (!consumer_->Consume(input)) return false;
  // The batch held the viewer's CompressionStart: what follows it is compressed.
  if (decompressor_) return ConsumeDecompressed(input);
  return true;
}

bool FilteringIOStream::ConsumeDecompressed(ByteInputStream* input) {
  // Hold the filter: the consumer may install another one while it reads.
  std::shared_ptr<FilteringStream> decompressor = decompressor_;
  if (!decompressor->Process(*input, pending_)) return false;
  if (PendingInput() == 0) return true;
  StaticMemoryStream unread(pending_.data + pendingRead_, PendingInput());
  if (!consumer_->Consume(&unread)) return false;
  const uint64_t read = std::min<uint64_t>(unread.ReadPosition(), PendingInput());
  pendingRead_ += read;
  if (pendingRead_ == pending_.size) {
    pending_.size = 0;
    pendingRead_ = 0;
  } else if (pendingRead_ > 0 && pendingRead_ >= pending_.size / 2) {
    // An incomplete message waits for the next batch; keep it at the front.
    std::memmove(pending_.data, pending_.data + pendingRead_, pending_.size - pendingRead_);
    pending_.size -= pendingRead_;
    pendingRead_ = 0;
  }
  return true;
}

bool FilteringIOStream::Write(const void* bytes, uint64_t count) {
  if (!writer_) return false;
  if (!compressor_) return writer_->Write(bytes, count);
  StaticMemoryStream input(bytes, count);
  frame_.size = 0;
  if (!compressor_->Process(input, frame_)) return false;
  return writer_->Write(frame_.data, frame_.size);
}

}  // namespace zarn
