/*
 * Copies bytes between two streams in both directions, driven by the streams' events. An event on
 * one stream runs Pump for the direction that reads it when data may be waiting, and for the
 * direction that writes it when it may take more. An error or a close event ends both directions
 * at once: the streams are closed first and SignalClosed goes out last. The stream objects stay
 * allocated until the destructor deletes them.
 */
#include "zarn/protocol/rtc/peer/StreamRelay.h"

#include <cstring>

namespace zarn {

StreamRelay::StreamRelay(LogComponentPtr log, rtc::StreamInterface* stream0,
                         rtc::StreamInterface* stream1, size_t bufferSize)
    : log_(std::move(log)), bufferSize_(bufferSize) {
  flows_[0].stream = stream0;
  flows_[1].stream = stream1;
  for (Flow& flow : flows_) {
    flow.stream->SignalEvent.connect(this, &StreamRelay::OnStreamEvent);
    flow.buffer = std::make_unique<char[]>(bufferSize_);
  }
}

StreamRelay::~StreamRelay() {
  for (Flow& flow : flows_) {
    flow.stream->SignalEvent.disconnect(this);
    delete flow.stream;
  }
}

void StreamRelay::OnStreamEvent(rtc::StreamInterface* stream, int events, int error) {
  // The index serves twice: direction i reads this stream, and direction 1 - i writes to it.
  const int i = stream == flows_[1].stream ? 1 : 0;
  bool failed = false;
  if (events & rtc::SE_CLOSE) log_->Log(Logger::Debug, "Stream {} closed: {}", i, error);
  if (events & (rtc::SE_OPEN | rtc::SE_READ)) {
    if (!Pump(i, &error)) {
      log_->Log(Logger::Debug, "Flow read failed with: {}", error);
      failed = true;
    }
  }
  if (!failed && (events & (rtc::SE_OPEN | rtc::SE_WRITE))) {
    if (!Pump(1 - i, &error)) {
      log_->Log(Logger::Debug, "Flow write failed with: {}", error);
      failed = true;
    }
  }
  if (!failed && !(events & rtc::SE_CLOSE)) return;
  CloseStreams();
  // Comes last because the receiver may dispose of this object; error is the event's own code
  // unless a failed Pump replaced it.
  SignalClosed(this, error);
}

bool StreamRelay::Pump(int direction, int* error) {
  Flow& flow = flows_[direction];
  rtc::StreamInterface* to = flows_[1 - direction].stream;
  int err = 0;
  bool progress = true;
  // Repeats because a write frees room for another read. With an 8-byte buffer and a writer that
  // takes 5 bytes: read 8, write 5, shift 3 down, read 5 more, then stop with 8 held.
  while (progress) {
    progress = false;
    while (flow.stream->GetState() == rtc::SS_OPEN && flow.count < bufferSize_) {
      size_t read = 0;
      const rtc::StreamResult result =
          flow.stream->Read(flow.buffer.get() + flow.count, bufferSize_ - flow.count, &read, &err);
      if (result == rtc::SR_ERROR) {
        log_->Log(Logger::Error, "Flow read failed with: {}", err);
        if (error) *error = err;
        return false;
      }
      // No success without an error means nothing more for now; a later event resumes the work.
      if (result != rtc::SR_SUCCESS) break;
      flow.count += read;
      progress = true;
    }
    size_t written = 0;
    while (written < flow.count && to->GetState() == rtc::SS_OPEN) {
      size_t n = 0;
      const rtc::StreamResult result =
          to->Write(flow.buffer.get() + written, flow.count - written, &n, &err);
      if (result == rtc::SR_ERROR) {
        log_->Log(Logger::Error, "Flow write failed with: {}", err);
        if (error) *error = err;
        return false;
      }
      if (result != rtc::SR_SUCCESS) break;
      written += n;
      progress = true;
    }
    if (written > 0) {
      flow.count -= written;
      // The unsent tail moves to the front, so the next read appends at count; the two ranges may
      // overlap, which memcpy does not allow.
      std::memmove(flow.buffer.get(), flow.buffer.get() + written, flow.count);
    }
  }
  return true;
}

void StreamRelay::CloseStreams() {
  for (Flow& flow : flows_) {
    flow.stream->SignalEvent.disconnect(this);
    flow.stream->Close();
  }
}

}  // namespace zarn
