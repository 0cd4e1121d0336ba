#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zarn/audio/AudioLeftoverRing.h"
#include "zarn/audio/RDClientAudioStreamPuller.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

namespace zarn {

// The source side of the viewer's audio on a zrtc connection: each pull through the puller is
// served from the library's audio device module in whole 10-ms chunks, the surplus of the last
// chunk kept for the next pull. Pulls run on the emitting thread and take no lock here; replacing
// the puller or destroying this object waits for a pull running on another thread.
class PeerConnectionAudioPullerImpl {
 public:
  static constexpr size_t kLeftoverCapacity = 8192;
  static constexpr size_t kScratchSize = 98304;

  explicit PeerConnectionAudioPullerImpl(const std::shared_ptr<Logger::LogComponent>& log);
  ~PeerConnectionAudioPullerImpl();
  PeerConnectionAudioPullerImpl(const PeerConnectionAudioPullerImpl&) = delete;
  PeerConnectionAudioPullerImpl& operator=(const PeerConnectionAudioPullerImpl&) = delete;

  // Keeps a reference of its own to the connection's module.
  void SetAudioDeviceModule(const zrtc::ZarnAudioDeviceModule& module) { module_ = module; }
  // Replaces the puller; the timeout is not used (this road has no silence rule).
  void SetPuller(std::shared_ptr<RDClientAudioStreamPuller> puller, const TimeVal& timeout);
  const std::shared_ptr<RDClientAudioStreamPuller>& puller() const { return puller_; }

  // The pull handler. Without a module the buffer is left as it is; a failed library call or a
  // format outside the bounds leaves zeros where nothing was delivered.
  void PullAudio(const RDClientAudioStreamDescription& description, unsigned frames, void* data);
  uint64_t LeftoverBytes() const { return leftover_.Available(); }

 private:
  AudioLeftoverRing<kLeftoverCapacity> leftover_;
  std::shared_ptr<RDClientAudioStreamPuller> puller_;
  zrtc::ZarnAudioDeviceModule module_;
  std::shared_ptr<Logger::LogComponent> log_;
  SignalConnections connections_;
};

}  // namespace zarn
