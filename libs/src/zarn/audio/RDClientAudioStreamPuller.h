#pragma once

#include <cstdint>
#include <cstring>

#include "zarn/base/Logger.h"
#include "zarn/base/Observable.h"
#include "zarn/base/Signal.h"

// The format of one pull: interleaved PCM, channel after channel within a frame, in the
// machine's byte order. `format` is 1 from every emitter and read by no handler.
struct RDClientAudioStreamDescription {
  uint32_t format = 1;
  uint32_t sampleRate = 48000;
  uint32_t bitsPerSample = 16;
  uint32_t channels = 2;
  friend bool operator==(const RDClientAudioStreamDescription&,
                         const RDClientAudioStreamDescription&) = default;
};

// The rendezvous through which a consumer that needs audio (the ring publisher, the playback)
// pulls it synchronously from a source that has it. The consumer emits `pull` on its own thread;
// the connected source writes `frames` frames in the description's format into `data` before
// the emission returns. A source without audio at the moment writes nothing. The source side
// drives `active`; consumers pull only while it is true.
struct RDClientAudioStreamPuller {
  zarn::Observable<bool> active{false};
  signals::signal<void(const RDClientAudioStreamDescription& description, unsigned frames,
                       void* data)>
      pull;
};

namespace zarn {

// (bitsPerSample / 8) × channels, in 64 bits so that no description overflows it.
inline uint64_t BytesPerFrame(const RDClientAudioStreamDescription& d) {
  return uint64_t{d.bitsPerSample / 8} * d.channels;
}

// What a description sent by the other process must be before anyone counts bytes with it:
// 16-bit samples, 1 to 8 channels, 8,000 to 192,000 frames per second.
inline bool IsAcceptedRemoteDescription(const RDClientAudioStreamDescription& d) {
  return d.bitsPerSample == 16 && d.channels >= 1 && d.channels <= 8 && d.sampleRate >= 8000 &&
         d.sampleRate <= 192000;
}

// A pull handler cuts each pull into 10 ms chunks through a scratch of `scratchBytes`. A
// description it cannot cut so (no bytes per frame, under 100 frames a second, a chunk larger
// than the scratch) is refused: `data` gets zeros and `log` one ERROR line; true then.
inline bool RefusePullOutsideScratch(const RDClientAudioStreamDescription& d, unsigned frames,
                                     void* data, uint64_t scratchBytes, Logger::LogComponent& log) {
  const uint64_t bytesPerFrame = BytesPerFrame(d);
  if (bytesPerFrame != 0 && d.sampleRate >= 100 &&
      uint64_t{d.sampleRate / 100} * bytesPerFrame <= scratchBytes)
    return false;
  log.Log(Logger::Error, "Audio pull refused: {} Hz, {} bits, {} channels", d.sampleRate,
          d.bitsPerSample, d.channels);
  std::memset(data, 0, frames * bytesPerFrame);
  return true;
}

}  // namespace zarn
