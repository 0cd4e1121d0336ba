#pragma once

// The pump of a tunnel: copies bytes both ways between two streams of the older stack through two
// fixed buffers, one per direction, moving data only from the streams' events and never blocking.

#include <cstddef>
#include <memory>

#include "rtc/Stream.h"
#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"

namespace zarn {

class StreamRelay : public sigslot::has_slots<> {
 public:
  // Takes ownership of both streams and listens to their events; direction 0 reads `stream0`
  // and writes `stream1`, direction 1 the other way. Nothing is allocated after the two buffers.
  StreamRelay(LogComponentPtr log, rtc::StreamInterface* stream0, rtc::StreamInterface* stream1,
              size_t bufferSize);
  ~StreamRelay() override;
  StreamRelay(const StreamRelay&) = delete;
  StreamRelay& operator=(const StreamRelay&) = delete;

  void OnStreamEvent(rtc::StreamInterface* stream, int events, int error);
  // Moves what it can in direction `direction`; false (with `error`) on a read or write error.
  bool Pump(int direction, int* error);
  // Stops listening to both streams and closes them.
  void CloseStreams();

  rtc::StreamInterface* stream(int direction) const { return flows_[direction].stream; }

  // (this pump, error code): both streams are closed; the owner disposes of the pump.
  sigslot::signal2<StreamRelay*, int> SignalClosed;

 private:
  struct Flow {
    rtc::StreamInterface* stream = nullptr;
    std::unique_ptr<char[]> buffer;
    size_t count = 0;
  };

  LogComponentPtr log_;
  Flow flows_[2];
  size_t bufferSize_;
};

}  // namespace zarn
