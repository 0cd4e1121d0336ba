#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zarn/audio/MappedRingBuffer.h"
#include "zarn/audio/RDClientAudioStreamPuller.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SharedMem.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"

namespace zarn {

// Carries the viewer's audio from the RTC session proxy to the desktop proxy: every 10 ms, on a
// thread of its own, pulls one chunk through the puller while it is active and writes it into
// the shared ring the desktop proxy plays from; optionally appends every chunk to a WAV file.
// Every public operation is posted to that thread and runs there in posting order.
class AudioRingBufferPublisher {
 public:
  static constexpr uint32_t kChunkBufferSize = 262144;

  explicit AudioRingBufferPublisher(const LogComponentPtr& logger);
  // Runs on `runner` instead of a thread of its own (tests drive it on a manual runner).
  AudioRingBufferPublisher(const LogComponentPtr& logger, ThreadRunner* runner);
  ~AudioRingBufferPublisher();
  AudioRingBufferPublisher(const AudioRingBufferPublisher&) = delete;
  AudioRingBufferPublisher& operator=(const AudioRingBufferPublisher&) = delete;

  void SetPuller(std::shared_ptr<RDClientAudioStreamPuller> puller);
  void Start();
  void Stop();
  // The ring and the SharedMem that maps its block; the publisher keeps both while it uses the
  // ring. A block attached by the session-block rule is checked for its length before each write.
  void SetRingBuffer(std::shared_ptr<AudioRingBuffer> ring, std::shared_ptr<SharedMem> block);
  // The format the desktop proxy plays, as it reported it. Taken whole, and only when it is one
  // both sides can count bytes in; otherwise the current one stays.
  void SetDescription(const RDClientAudioStreamDescription& description);
  // Where every chunk is also appended as a WAV file; empty for none.
  void SetDumpPath(const std::string& path);

  // One run of the poller, on the publisher's thread: pulls a chunk and writes it into the ring,
  // or stops the polling while there is nothing to pull from or into.
  void Pull();

 private:
  void Dump(uint32_t bytes);

  LogComponentPtr logger_;
  std::shared_ptr<RDClientAudioStreamPuller> puller_;
  std::shared_ptr<AudioRingBuffer> ring_;
  std::shared_ptr<SharedMem> sharedMem_;
  std::unique_ptr<ThreadRunnerStdThread> ownRunner_;
  ThreadRunner* runner_;
  TimeVal period_{0, 10000};
  RunnerPoller poller_;
  std::string dumpPath_;
  RDClientAudioStreamDescription description_;
  TrackedRunner tracked_;
  SignalConnections connections_;
  std::unique_ptr<uint8_t[]> chunk_;  // kChunkBufferSize bytes, made once
};

}  // namespace zarn
