/*
 * Joins a byte stream to a data channel in both directions. Outgoing bytes try the channel
 * directly while nothing is queued; what it leaves over goes to the pending buffer, which later
 * writes and writable events drain from the front. Incoming bytes are lent to the consumer, and
 * its read position decides how much the channel discards.
 */
#include "zarn/protocol/rtc/session/RtcStreamToByteStreamIO.h"

#include "zarn/base/Logger.h"
#include "zarn/base/StaticMemoryStream.h"

namespace zarn {

namespace {

Logger::LogComponent& Log() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr* const log =
      new LogComponentPtr(Logger::Instance()->CreateComponent("unknown", {}));
  return **log;
}

// A blocked channel is no failure: it may have taken part of the bytes, and the rest waits for a
// writable event.
bool Failed(rtc::StreamResult result) {
  return result != rtc::SR_SUCCESS && result != rtc::SR_BLOCK;
}

}  // namespace

rtc::StreamResult RtcStreamToByteStreamIO::FlushPending(int* error) {
  size_t written = 0;
  const rtc::StreamResult result =
      stream_->Write(pending_.Data(), static_cast<size_t>(pending_.Available()), &written, error);
  if (!Failed(result)) pending_.Skip(written);
  return result;
}

bool RtcStreamToByteStreamIO::Write(const void* data, uint64_t length) {
  if (!stream_) return false;
  // Subtracting from the cap rather than adding to the length avoids overflow for a huge length;
  // the difference cannot wrap, since this check keeps the buffer within the cap.
  if (length > kMaxPendingBytes - pending_.Available()) {
    Log().Log(Logger::Error,
              "Refusing a write of {} bytes to the data channel: {} bytes are still waiting for it",
              length, pending_.Available());
    return false;
  }
  int error = 0;
  // Writing directly is allowed only with an empty buffer, or new bytes would overtake older ones.
  if (pending_.Available() == 0) {
    size_t written = 0;
    const rtc::StreamResult result =
        stream_->Write(data, static_cast<size_t>(length), &written, &error);
    if (Failed(result)) {
      Log().InfoPrintf("Stream write error: %i", error);
      return false;
    }
    if (written < length) {
      if (!pending_.Write(static_cast<const uint8_t*>(data) + written, length - written)) {
        Log().Log(Logger::Error, "Out of memory for {} bytes of the data channel",
                  length - written);
        return false;
      }
    }
    return true;
  }
  // Queue behind the older bytes first, then flush. With 10 bytes waiting, 2 new ones and room for
  // 4, 8 stay pending. If the flush fails, the new bytes remain queued although the result is
  // false.
  if (!pending_.Write(data, length)) {
    Log().Log(Logger::Error, "Out of memory for {} bytes of the data channel", length);
    return false;
  }
  if (Failed(FlushPending(&error))) {
    Log().InfoPrintf("Stream write error: %i", error);
    return false;
  }
  return true;
}

void RtcStreamToByteStreamIO::OnStreamEvent(rtc::StreamInterface* stream, int events, int error) {
  (void)stream;  // the owner connects the signal of the stream it set
  if (!stream_) return;
  if ((events & rtc::SE_READ) && consumer_) {
    size_t available = 0;
    const void* data = stream_->GetReadData(&available);
    if (data && available > 0) {
      StaticMemoryStream input(data, available);
      consumer_->Consume(&input);
      stream_->ConsumeReadData(static_cast<size_t>(input.ReadPosition()));
    }
  }
  if ((events & rtc::SE_WRITE) && pending_.Available() > 0) {
    int writeError = error;
    if (Failed(FlushPending(&writeError)))
      Log().InfoPrintf("Stream error during callback: %i", writeError);
  }
}

}  // namespace zarn
