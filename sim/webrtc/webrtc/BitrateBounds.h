#pragma once

#include <cstdint>

// The host's additions to the stack: process-wide video bitrate bounds and the zero-jitter
// switch. Plain values: setters run on the session's thread, readers on the engine's threads.
namespace webrtc {

int GetVideoMaxBitrateBps();    // 20,000,000 until set
int GetVideoMinBitrateBps();    // 250,000 until set
int GetVideoStartBitrateBps();  // 5,000,000 until set
// Stored unchanged, without range or order checks; each setter re-applies the bounds to every
// live connection.
void SetVideoMaxBitrateBps(int bps);
void SetVideoMinBitrateBps(int bps);
void SetVideoStartBitrateBps(int bps);

void SetZeroJitterDelay(bool zero);
bool GetZeroJitterDelay();

// What the bandwidth estimation keeps of an estimate: at most the maximum; below the minimum the
// minimum, with a warning line.
int64_t CapVideoBitrateEstimate(int64_t bps);
// The jitter delay a video receiver applies: 0 while the zero-jitter switch is on.
int JitterDelayMs(int rawMs);

}  // namespace webrtc
