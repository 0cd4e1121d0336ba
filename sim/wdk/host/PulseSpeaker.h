#pragma once

// The speaker's sound on the host's sound server: a PulseAudio null sink of the speaker's own
// ("zarn_speaker"), which the driver host loads while it serves the speaker and unloads when it
// ends. Each pin that plays gets a playback stream of its own on the sink, in the pin's format
// (the server mixes them), so what the driver's streams play is heard on the sink's monitor,
// the source that the host's system audio capture records for the default output.

#include <chrono>
#include <memory>

#include "wdk/KsPin.h"

namespace wdk::sim {

class PulseSpeaker {
 public:
  // `makeDefault`: the sink becomes the server's default output, as the speaker is the default
  // render endpoint (on a host with no other sound device).
  explicit PulseSpeaker(bool makeDefault);
  ~PulseSpeaker();
  PulseSpeaker(const PulseSpeaker&) = delete;
  PulseSpeaker& operator=(const PulseSpeaker&) = delete;

  // Connects and loads the sink. Without a server (or when it does not answer in time) it says
  // so once on the standard error, and what is played is dropped until a later Open finds one
  // (tried again at most every kRetry).
  void Start();
  // A playback stream on the sink for a pin of `format`; null (the sound dropped) without a
  // server or for a format the server does not take.
  std::unique_ptr<PlayedSound> Open(const WAVEFORMATEX& format);

  static constexpr std::chrono::seconds kRetry{5};

  struct Server;  // a connection with the sink it loaded; shared with the streams on it

 private:
  bool makeDefault_;
  bool said_ = false;
  std::chrono::steady_clock::time_point lastTry_{};
  std::shared_ptr<Server> server_;
};

}  // namespace wdk::sim
