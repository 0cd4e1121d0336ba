#pragma once

#include <cstdint>

// Control side of the media layer, for tests only.
namespace webrtc::sim {

// Frame buffers and capturers alive in the process (leak check).
int64_t LiveObjects();

}  // namespace webrtc::sim
