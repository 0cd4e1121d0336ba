#pragma once

// A program's sound as the audio engine's stand-in takes it (wdk/AudioEngine.h), for tests that
// follow what the speaker plays.

#include <chrono>
#include <cstdint>

namespace wdk::testing {

// Plays a tone of `frequency` to the default render endpoint for `duration`, as a program
// would: an event-driven client at the endpoint's mix format (32-bit samples) keeping its buffer
// full. The frames the client got to write; 0 when no client could be had. The process's audio
// engine must be started. `started`, when given, is when the stream started with its first
// frames queued.
uint64_t PlayTone(double frequency, std::chrono::milliseconds duration,
                  std::chrono::steady_clock::time_point* started = nullptr);

}  // namespace wdk::testing
