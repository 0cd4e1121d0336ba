#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "zarn/base/Signal.h"

// The road by which the host's audio playback takes the audio a connection receives from the
// viewer. Playback calls Pull on its own thread; the connection that holds the puller answers
// through its pull function and marks the puller present once the viewer sends audio.
class RDClientAudioStreamPuller {
 public:
  // The shape of the samples playback wants: interleaved signed integers.
  struct StreamDescription {
    int32_t sampleRate = 48000;
    int32_t channels = 2;
    int32_t bitsPerSample = 16;
    friend bool operator==(const StreamDescription&, const StreamDescription&) = default;
  };
  // Fills `out` with `frames` frames of the described shape; false when it has none.
  using PullFunction =
      std::function<bool(const StreamDescription& description, uint32_t frames, void* out)>;

  RDClientAudioStreamPuller() = default;
  RDClientAudioStreamPuller(const RDClientAudioStreamPuller&) = delete;
  RDClientAudioStreamPuller& operator=(const RDClientAudioStreamPuller&) = delete;
  virtual ~RDClientAudioStreamPuller() = default;

  // Playback side. Without a pull function, or when it fails, `out` is left as it was and the
  // answer is false.
  bool Pull(const StreamDescription& description, uint32_t frames, void* out);

  // Connection side. Replacing the function waits for a pull in progress, so that once this
  // returns the old function is never called again.
  void SetPullFunction(PullFunction pull);

  bool IsPresent() const;
  // Raises presentChanged (on the calling thread, outside the lock) when the flag changes.
  void SetPresent(bool present);

  signals::signal<void(bool)> presentChanged;

 private:
  mutable std::mutex mutex_;
  bool present_ = false;  // guarded by mutex_

  std::mutex pullMutex_;  // held while the pull function runs
  PullFunction pull_;     // guarded by pullMutex_
};
