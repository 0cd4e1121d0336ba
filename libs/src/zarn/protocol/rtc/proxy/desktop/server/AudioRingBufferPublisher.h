#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SharedMem.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/protocol/rtc/peer/RDClientAudioStreamPuller.h"
#include "zarn/protocol/rtc/proxy/desktop/DesktopProxyParts.h"

namespace zarn {

// Carries the viewer's audio to the desktop proxy: every 10 ms, while the puller is present and
// a ring with a format is set, pulls 10 ms of audio in the ring's format and writes it into the
// shared ring that the desktop proxy plays from. A full ring skips the pull. Its operations run
// on its own thread.
class AudioRingBufferPublisher {
 public:
  explicit AudioRingBufferPublisher(const LogComponentPtr& logger);
  ~AudioRingBufferPublisher();
  AudioRingBufferPublisher(const AudioRingBufferPublisher&) = delete;
  AudioRingBufferPublisher& operator=(const AudioRingBufferPublisher&) = delete;

  void SetPuller(std::shared_ptr<RDClientAudioStreamPuller> puller);
  void Start();
  // The ring stays alive (with its block) as long as the publisher holds it. `block`, when
  // given, is the ring's block as the desktop proxy sent it: its file's length is checked before
  // every write, and a ring whose file shrank is dropped.
  void SetRingBuffer(std::shared_ptr<desktopproxy::AudioRing> ring,
                     std::shared_ptr<const SharedMem> block = nullptr);
  void SetRingFormat(const desktopproxy::PCMAudioFormat& format);
  // Where every published chunk is also appended (diagnostics); empty for none.
  void SetDumpPath(const std::string& path);

  // One publishing step, on the publisher's thread; true when a chunk was written.
  bool PublishOnce();

 private:
  LogComponentPtr logger_;
  std::unique_ptr<ThreadRunnerStdThread> runner_;
  RunnerPoller poller_;
  // The fields below are used on runner_'s thread only.
  std::shared_ptr<RDClientAudioStreamPuller> puller_;
  std::shared_ptr<desktopproxy::AudioRing> ring_;
  std::shared_ptr<const SharedMem> block_;
  std::optional<desktopproxy::PCMAudioFormat> format_;
  std::optional<std::string> dumpPath_;
  std::vector<uint8_t> chunk_;
};

}  // namespace zarn
