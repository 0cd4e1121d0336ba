#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/rtc/peer/RDClientAudioStreamPuller.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

namespace zarn {

// The source side of the viewer's audio on a zrtc connection: playback pulls through the
// puller, and each request is served from the library's audio device module in whole 10-ms
// chunks, the surplus of the last chunk kept for the next request. Pulls run on the thread of
// the playback that calls the puller and take no lock here; the puller serialises them and
// waits for a running one when its pull function is replaced, so a pull never meets a
// destroyed object.
class PeerConnectionAudioPullerImpl {
 public:
  static constexpr size_t kLeftoverCapacity = 8192;
  static constexpr size_t kMaxChunkBytes = 98304;

  explicit PeerConnectionAudioPullerImpl(const std::shared_ptr<Logger::LogComponent>& log);
  ~PeerConnectionAudioPullerImpl();
  PeerConnectionAudioPullerImpl(const PeerConnectionAudioPullerImpl&) = delete;
  PeerConnectionAudioPullerImpl& operator=(const PeerConnectionAudioPullerImpl&) = delete;

  // Keeps a reference of its own to the connection's module.
  void SetAudioDeviceModule(const zrtc::ZarnAudioDeviceModule& module) { module_ = module; }
  // Replaces the puller; `gap` is not used (this road has no silence rule).
  void SetPuller(std::shared_ptr<RDClientAudioStreamPuller> puller, const TimeVal& gap);
  const std::shared_ptr<RDClientAudioStreamPuller>& puller() const { return puller_; }

  // Fills `out` with `frames` frames; false, leaving what was not written as it was, without
  // a module, for a shape outside the bounds or when the library fails.
  bool PullAudio(const RDClientAudioStreamPuller::StreamDescription& description, uint32_t frames,
                 void* out);
  size_t LeftoverBytes() const { return leftoverSize_; }

 private:
  uint8_t leftover_[kLeftoverCapacity] = {};
  size_t leftoverSize_ = 0;
  std::shared_ptr<RDClientAudioStreamPuller> puller_;
  zrtc::ZarnAudioDeviceModule module_;
  std::shared_ptr<Logger::LogComponent> log_;
};

}  // namespace zarn
