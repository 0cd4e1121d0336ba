#pragma once

// H.264, H.265 and AV1 on an AMD GPU through the Advanced Media Framework runtime
// ("amfrt64.dll", version 1.5), loaded by name once per process and used only through its
// factory, context, component, surface and buffer interfaces.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/Amf.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"

namespace zarn {

// The runtime's factory: resolved on the first call and kept, found or not, for the life of
// the process (concurrent first callers wait for one load). Null when the runtime is missing or
// refuses version 1.5.0.0.
gpu::amf::AMFFactory* AMFInit();

namespace amd_testing {
// Forgets the outcome of AMFInit, so a test can load a differently scripted runtime.
void ResetAMFInit();
// Replaces the 1 ms pause between output polls (null: the real sleep), so a test drives the
// poll's one-second deadline with a manual clock.
void SetOutputPollSleep(std::function<void(std::chrono::milliseconds)> sleep);
}  // namespace amd_testing

// The AMD collection: "amd.enc.2" (H.265), "amd.enc.1" (H.264) and "amd.enc.3" (AV1), as far as
// the GPU's runtime makes their components; probed once.
class RtcAMDEncoderFactory : public RtcVideoEncoderCollection {
 public:
  explicit RtcAMDEncoderFactory(const LogComponentPtr& parent);
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id) override;
  std::vector<RtcVideoEncoderDescription> GetEncoders() override;
  static std::vector<RtcVideoEncoderDescription> ProbeEncoders(const LogComponentPtr& log);

 private:
  LogComponentPtr log_;
  std::mutex mutex_;
  bool probed_ = false;
  std::vector<RtcVideoEncoderDescription> encoders_;
};

}  // namespace zarn
