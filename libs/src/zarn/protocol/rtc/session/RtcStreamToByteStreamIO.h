#pragma once

#include <cstdint>

#include "rtc/Stream.h"
#include "sigslot/Sigslot.h"
#include "zarn/base/ByteStream.h"
#include "zarn/ipc/ByteStreamIOInterface.h"
#include "zarn/ipc/MemoryStream.h"

namespace zarn {

// The control data channel as a byte stream. Write hands bytes to the channel in the order it
// accepted them; what a blocked channel does not take waits in a pending buffer and goes out on
// the channel's next writable event. Readable events hand the channel's bytes, in place, to the
// consumer, and the channel drops exactly as many as the consumer read.
//
// The pending buffer holds at most kMaxPendingBytes: a write that would pass that is refused
// whole (false, with an ERROR line), so a viewer that stops reading cannot make the host buffer
// without end. A write error on the channel is logged at INFO and returned as false.
//
// The owner sets the stream and the consumer (neither owned; both must outlive their use here),
// and connects the stream's SignalEvent to OnStreamEvent. Used on the thread on which the stream
// raises its events; not locked.
class RtcStreamToByteStreamIO : public ByteOutputStream,
                                public sigslot::has_slots<sigslot::single_threaded> {
 public:
  static constexpr uint64_t kMaxPendingBytes = 64ull * 1024 * 1024;

  RtcStreamToByteStreamIO() = default;
  RtcStreamToByteStreamIO(const RtcStreamToByteStreamIO&) = delete;
  RtcStreamToByteStreamIO& operator=(const RtcStreamToByteStreamIO&) = delete;

  void SetStream(rtc::StreamInterface* stream) { stream_ = stream; }
  void SetConsumer(ByteStreamIOInterface* consumer) { consumer_ = consumer; }
  rtc::StreamInterface* GetStream() const { return stream_; }
  // Bytes accepted and not yet taken by the channel.
  uint64_t PendingBytes() { return pending_.Available(); }

  bool Write(const void* data, uint64_t length) override;
  void OnStreamEvent(rtc::StreamInterface* stream, int events, int error);

 private:
  // Writes the pending bytes; the channel's result. On success drops what it took.
  rtc::StreamResult FlushPending(int* error);

  rtc::StreamInterface* stream_ = nullptr;
  ByteStreamIOInterface* consumer_ = nullptr;
  MemoryStream pending_;
};

}  // namespace zarn
