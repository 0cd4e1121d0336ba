#pragma once

#include <cstdint>

#include "zarn/audio/MappedRingBuffer.h"
#include "zarn/audio/RDClientAudioStreamPuller.h"
#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// The desktop proxy's reader of the viewer-audio ring: when the playback asks for samples it
// hands out what the ring holds, cuts lag that has built up and fills a shortfall with silence.
// One reader per ring, on the playback's thread; nothing here allocates unless it logs.
class AudioRingBufferConsumer {
 public:
  explicit AudioRingBufferConsumer(const LogComponentPtr& logger);

  // Writes exactly frames × bytes per frame bytes into `buffer`.
  void Read(const RDClientAudioStreamDescription& description, int32_t frames, void* buffer,
            AudioRingBuffer& ring);
  // Drops the oldest audio in one-millisecond steps until at most max(20 ms, twice the request)
  // is unread.
  void ReduceLag(const RDClientAudioStreamDescription& description, AudioRingBuffer& ring,
                 const TimeVal& request);

 private:
  LogComponentPtr logger_;
};

}  // namespace zarn
