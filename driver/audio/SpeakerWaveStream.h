#pragma once

// One render stream of the speaker: the cyclic buffer the audio engine writes into (never read),
// a play position that advances with the performance counter at the format's byte rate, packet
// numbers in packet mode, and the engine's notification events signalled from a 1 ms timer.
// Position work runs under the stream's spin lock, from the port's calls and from the timer.

#include "driver/audio/SpeakerWaveMiniport.h"

namespace zarn::audiodriver {

class SpeakerWaveStream final
    : public KernelObject<IMiniportWaveRTStreamNotification, IMiniportWaveRTOutputStream> {
 public:
  // A stream with one reference, not yet initialised; null when the pool has no room.
  static SpeakerWaveStream* New();

  SpeakerWaveStream();
  ~SpeakerWaveStream() override;

  NTSTATUS Init(SpeakerWaveMiniportInternal* miniport, IPortWaveRTStream* portStream, ULONG pin,
                BOOLEAN capture, const KSDATAFORMAT* dataFormat, const GUID& mode);
  NTSTATUS NonDelegatingQueryInterface(const IID& iid, void** object) override;

  // ---- IMiniportWaveRTStream(Notification) ----
  NTSTATUS SetFormat(PKSDATAFORMAT format) override;
  NTSTATUS SetState(KSSTATE state) override;
  NTSTATUS GetPosition(KSAUDIO_POSITION* position) override;
  NTSTATUS AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize,
                               ULONG* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) override;
  void FreeAudioBuffer(PMDL mdl, ULONG size) override;
  void GetHWLatency(KSRTAUDIO_HWLATENCY* latency) override;
  NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* hwRegister) override;
  NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* hwRegister) override;
  NTSTATUS AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize, PMDL* mdl,
                                          ULONG* actualSize, ULONG* offsetFromFirstPage,
                                          MEMORY_CACHING_TYPE* cacheType) override;
  void FreeBufferWithNotification(PMDL mdl, ULONG size) override;
  NTSTATUS RegisterNotificationEvent(PKEVENT event) override;
  NTSTATUS UnregisterNotificationEvent(PKEVENT event) override;

  // ---- IMiniportWaveRTOutputStream ----
  NTSTATUS SetWritePacket(ULONG packetNumber, ULONG flags, ULONG endOfStreamLength) override;
  NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) override;
  NTSTATUS GetPacketCount(ULONG* packetCount) override;

  // What the position work has counted, read under the lock (for tests and diagnostics).
  struct Counters {
    ULONGLONG playedBytes;
    ULONGLONG linearPosition;
    ULONGLONG bufferPosition;
    ULONGLONG completedPackets;
    ULONGLONG elapsedCarry;  // 100-ns units not yet counted
    ULONG byteCarry;
    ULONG notificationInterval;  // ms
    ULONG writePosition;
  };
  Counters Read();

 private:
  struct NotificationEntry {
    NotificationEntry* next;
    NotificationEntry* previous;
    PKEVENT event;
  };

  static void PositionTimerTick(PEX_TIMER timer, PVOID context);
  NTSTATUS AllocateBuffer(ULONG notificationCount, ULONG requestedSize, PMDL* mdl,
                          ULONG* actualSize, ULONG* offsetFromFirstPage,
                          MEMORY_CACHING_TYPE* cacheType);
  void FreeBuffer(PMDL mdl);
  ULONGLONG ToHundredNanoseconds(ULONGLONG counter) const;
  ULONGLONG Now();
  // With the lock held.
  void AdvancePosition(ULONGLONG counter);
  NTSTATUS SetWritePosition(ULONG position);
  void LogEvent(ULONG code, ULONGLONG data1, ULONGLONG data2, ULONGLONG data3, ULONGLONG data4);

  IPortWaveRTStream* portStream_ = nullptr;  // no reference: the port outlives its streams
  NotificationEntry events_ = {};            // list head
  PEX_TIMER timer_ = nullptr;
  ULONG notificationInterval_ = 0;
  ULONG writePosition_ = 0;
  LONG packetWritten_ = 0;
  SpeakerWaveMiniportInternal* miniport_ = nullptr;  // reference held
  ULONG pin_ = 0;
  BOOLEAN capture_ = FALSE;
  BOOLEAN registered_ = FALSE;
  ULONG bufferSize_ = 0;
  PVOID buffer_ = nullptr;
  ULONG notificationCount_ = 0;
  KSSTATE state_ = KSSTATE_STOP;
  ULONGLONG playOffset_ = 0;
  ULONGLONG bufferPosition_ = 0;
  ULONGLONG playedBytes_ = 0;
  ULONGLONG linearPosition_ = 0;
  ULONG lastPacket_ = 0xFFFFFFFF;
  ULONGLONG completedPackets_ = 0;
  ULONGLONG lastUpdate_ = 0;
  ULONGLONG frequency_ = 0;
  ULONGLONG elapsedCarry_ = 0;
  ULONGLONG lastNotification_ = 0;
  LONGLONG notificationCarry_ = 0;
  ULONG byteCarry_ = 0;
  ULONG averageBytesPerSecond_ = 0;
  WAVEFORMATEX* format_ = nullptr;  // with its extra bytes
  GUID mode_ = {};
  BOOLEAN endOfStream_ = FALSE;
  BOOLEAN lastBufferRendered_ = FALSE;
  KSPIN_LOCK lock_ = 0;
};

}  // namespace zarn::audiodriver
