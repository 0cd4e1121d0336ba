#pragma once

#include <cstdint>
#include <memory>

#include "zarn/base/ByteStream.h"
#include "zarn/ipc/ByteStreamIOInterface.h"
#include "zarn/ipc/CompressZSTD.h"
#include "zarn/ipc/FilteringStream.h"

namespace zarn {

// Sits between the control channel's byte stream and the session's message reader and writer,
// and compresses or decompresses once a filter is installed, each direction on its own.
//
// Received bytes go to the consumer unchanged until a decompressor is installed; from then on
// they are decompressed into a pending buffer, and the consumer reads its messages from there.
// A batch that installs the decompressor part way (the viewer's CompressionStart) is handed on
// again after the consumer returns, so its remaining bytes go through the decompressor; the
// consumer must stop reading as soon as a decompressor appears (HasDecompressor).
//
// Each Write is one message of the consumer: without a compressor it goes to the writer as it
// is, with one it becomes one compressed frame. Not locked; used on the session's thread.
class FilteringIOStream : public ByteStreamIOInterface, public ByteOutputStream {
 public:
  FilteringIOStream() = default;
  ~FilteringIOStream() override;
  FilteringIOStream(const FilteringIOStream&) = delete;
  FilteringIOStream& operator=(const FilteringIOStream&) = delete;

  // The channel's writer (not owned); the consumer gets this stream as its output.
  void SetOutput(ByteOutputStream* output) override;
  bool Consume(ByteInputStream* input) override;
  bool Write(const void* bytes, uint64_t count) override;

  // The session (not owned); when a writer is attached it gets this stream as its output.
  void SetConsumer(ByteStreamIOInterface* consumer);
  bool HasConsumer() const { return consumer_ != nullptr; }
  bool HasWriter() const { return writer_ != nullptr; }
  bool HasCompressor() const { return compressor_ != nullptr; }
  bool HasDecompressor() const { return decompressor_ != nullptr; }
  void SetCompressor(std::shared_ptr<FilteringStream> compressor) {
    compressor_ = std::move(compressor);
  }
  void SetDecompressor(std::shared_ptr<FilteringStream> decompressor) {
    decompressor_ = std::move(decompressor);
  }
  // Decompressed bytes the consumer has not read yet.
  uint64_t PendingInput() const { return pending_.size - pendingRead_; }

 private:
  bool ConsumeDecompressed(ByteInputStream* input);

  std::shared_ptr<FilteringStream> decompressor_;
  std::shared_ptr<FilteringStream> compressor_;
  ByteStreamIOInterface* consumer_ = nullptr;
  ByteOutputStream* writer_ = nullptr;
  // Decompressed input; bytes before pendingRead_ were read by the consumer.
  FilterBuffer pending_;
  uint64_t pendingRead_ = 0;
  // The compressor's output, reused from message to message.
  FilterBuffer frame_;
};

}  // namespace zarn
