#include "../LegacyEngine.h"

namespace webrtc::internal {

LegacyEngine* ZrtcEngine() { return nullptr; }

}  // namespace webrtc::internal
