#pragma once

#include <atomic>
#include <cstdint>

namespace webrtc::internal {

// Frame buffers and capturers alive in the process.
inline std::atomic<int64_t> gLiveObjects{0};

}  // namespace webrtc::internal
