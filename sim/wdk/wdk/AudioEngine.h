#pragma once

// The audio engine's stand-in: a render endpoint's audio client (win32/Audio.h, shared mode)
// opens a pin on the endpoint's WaveRT filter (KsPin) with the client's format, and a thread of
// its own writes what the client renders into the pin's cyclic buffer, one packet for each
// notification of the driver, so that the driver's stream and clock pace the client. Packets
// are kEnginePeriod long, two a buffer; a packet the client has not filled in time is filled
// with silence.

#include <chrono>

namespace wdk::sim {

constexpr std::chrono::milliseconds kEnginePeriod{10};

// From now on the process's render endpoints activate audio clients of this engine.
void StartAudioEngine();

}  // namespace wdk::sim
