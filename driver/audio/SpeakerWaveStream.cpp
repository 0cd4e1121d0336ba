/*
 * Simulates a playback position for a WaveRT stream, with no hardware behind it: bytes played are
 * computed from elapsed performance-counter time and the format's byte rate. Init must succeed
 * before the port calls arrive, then a buffer is allocated and SetState starts or stops the clock.
 * AdvancePosition is the one place that moves the position; position queries, a pause and the
 * timer tick all bring it up to date through it. The tick also counts packets and signals the
 * registered events, while SetWritePacket checks the client's packet number against that count.
 * The spin lock guards the counters and the event list shared by these paths.
 */
#include "driver/audio/SpeakerWaveStream.h"

#include <algorithm>
#include <cstring>

namespace zarn::audiodriver {
namespace {

constexpr ULONG kEventBufferNotification = 1;
constexpr ULONG kEventStateChange = 2;
constexpr ULONG kEventWritePosition = 4;
constexpr ULONG kEventPresentationPosition = 5;
constexpr ULONG kEventGlitch = 7;
constexpr ULONG kEventEndOfStream = 8;
constexpr LONGLONG kTimerPeriod = 10000;  // 1 ms in 100-ns units
// Priority boost that KeSetEvent gives to the threads it wakes.
constexpr KPRIORITY kEventIncrement = 8;

// Holds the spin lock for one scope. Code inside runs at DISPATCH_LEVEL, so it must not wait or
// touch pageable memory, and it must not construct a second Locked on the same lock: spin locks
// are not recursive and the processor would hang.
class Locked {
 public:
  explicit Locked(KSPIN_LOCK* lock) : lock_(lock) { KeAcquireSpinLock(lock_, &irql_); }
  ~Locked() { KeReleaseSpinLock(lock_, irql_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  KSPIN_LOCK* lock_;
  KIRQL irql_ = PASSIVE_LEVEL;
};

}  // namespace

SpeakerWaveStream* SpeakerWaveStream::New() {
  return Create<SpeakerWaveStream>(POOL_FLAG_NON_PAGED, kMiniportPoolTag, nullptr);
}

// The list is circular with events_ as its head, so an empty list is a head that points to itself.
// Every walk ends on reaching the head, not on null.
SpeakerWaveStream::SpeakerWaveStream() { events_.next = events_.previous = &events_; }

SpeakerWaveStream::~SpeakerWaveStream() {
  // The timer goes first: a tick in flight reads the stream, its miniport and its format.
  if (timer_) {
    // The two TRUE arguments cancel the timer and wait for a running callback to finish. Waiting
    // is allowed only at IRQL <= APC_LEVEL, so the last reference must not be dropped at
    // DISPATCH_LEVEL.
    ExDeleteTimer(timer_, TRUE, TRUE, nullptr);
    KeFlushQueuedDpcs();
  }
  // registered_ is set as the last step of Init, so a stream whose Init failed midway is not
  // unregistered. This must come before the Release below, since it still uses the miniport.
  if (registered_) miniport_->UnregisterStream(this, pin_);
  if (miniport_) miniport_->Release();
  if (format_) ExFreePoolWithTag(format_, kStreamPoolTag);
  // Events the engine left registered would otherwise stay in the pool for good.
  while (events_.next != &events_) {
    NotificationEntry* entry = events_.next;
    events_.next = entry->next;
    ExFreePoolWithTag(entry, kStreamPoolTag);
  }
}

// Takes resources step by step and returns at the first failure without undoing anything; the
// destructor frees whatever was obtained, going by which members are set.
NTSTATUS SpeakerWaveStream::Init(SpeakerWaveMiniportInternal* miniport,
                                 IPortWaveRTStream* portStream, ULONG pin, BOOLEAN capture,
                                 const KSDATAFORMAT* dataFormat, const GUID& mode) {
  portStream_ = portStream;
  mode_ = mode;
  KeInitializeSpinLock(&lock_);
  timer_ = ExAllocateTimer(&PositionTimerTick, this, EX_TIMER_HIGH_RESOLUTION);
  if (!timer_) return STATUS_INSUFFICIENT_RESOURCES;

  ULONG waveOffset;
  if (dataFormat->MajorFormat == KSDATAFORMAT_TYPE_AUDIO &&
      dataFormat->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    waveOffset = sizeof(KSDATAFORMAT);
  } else if (dataFormat->MajorFormat == KSDATAFORMAT_TYPE_AUDIO &&
             dataFormat->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
    // The DirectSound variant places two ULONG fields, flags and control, between the KSDATAFORMAT
    // header and the wave format.
    waveOffset = sizeof(KSDATAFORMAT) + 8;
  } else {
    return STATUS_UNSUCCESSFUL;
  }
  if (!miniport) return STATUS_INVALID_PARAMETER;
  miniport_ = miniport;
  miniport_->AddRef();
  capture_ = capture;
  pin_ = pin;

  const auto* base = reinterpret_cast<const uint8_t*>(dataFormat);
  // The wave format and its extra bytes must lie inside the format the port handed over.
  if (dataFormat->FormatSize < waveOffset + sizeof(WAVEFORMATEX)) return STATUS_INVALID_PARAMETER;
  WAVEFORMATEX wave;
  // Copied to a local first, because cbSize must be known and checked before the size of the full
  // copy is settled.
  std::memcpy(&wave, base + waveOffset, sizeof wave);
  if (wave.nAvgBytesPerSec == 0) return STATUS_INVALID_PARAMETER;
  // The clock runs at the rate the format really plays at: samples a second times the bytes of
  // one block. The declared average is the client's word only (formats match without it).
  const ULONGLONG bytesPerSecond = ULONGLONG{wave.nSamplesPerSec} * wave.nBlockAlign;
  // The upper bound keeps the cast to ULONG below lossless. Refusing zero also guarantees a
  // non-zero nBlockAlign and averageBytesPerSecond_, which later methods divide by.
  if (bytesPerSecond == 0 || bytesPerSecond > 0xFFFFFFFF) return STATUS_INVALID_PARAMETER;
  const ULONG copySize = sizeof(WAVEFORMATEX) + wave.cbSize;
  // The subtraction cannot wrap, because FormatSize was already shown to be at least waveOffset
  // plus a WAVEFORMATEX. For example, an extensible format has cbSize 22, so 18 + 22 = 40 bytes
  // must be present.
  if (dataFormat->FormatSize - waveOffset < copySize) return STATUS_INVALID_PARAMETER;
  format_ = static_cast<WAVEFORMATEX*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, copySize, kStreamPoolTag));
  if (!format_) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(format_, base + waveOffset, copySize);
  averageBytesPerSecond_ = static_cast<ULONG>(bytesPerSecond);

  miniport_->RegisterStream(this, pin_);
  registered_ = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS SpeakerWaveStream::NonDelegatingQueryInterface(const IID& iid, void** object) {
  if (!object) return STATUS_INVALID_PARAMETER;
  void* answer = nullptr;
  // IUnknown is answered through the same base as the stream interfaces, so repeated queries give
  // one identity pointer.
  if (iid == IID_IUnknown || iid == IID_IMiniportWaveRTStream ||
      iid == IID_IMiniportWaveRTStreamNotification) {
    answer = static_cast<IMiniportWaveRTStreamNotification*>(this);
  } else if (iid == IID_IMiniportWaveRTOutputStream && !capture_) {
    // The output interface, with its packet calls, is offered for render streams only.
    answer = static_cast<IMiniportWaveRTOutputStream*>(this);
  }
  return Answer(answer, object);
}

NTSTATUS SpeakerWaveStream::SetFormat(PKSDATAFORMAT) { return STATUS_NOT_SUPPORTED; }

void SpeakerWaveStream::GetHWLatency(KSRTAUDIO_HWLATENCY* latency) {
  latency->FifoSize = 0;
  latency->ChipsetDelay = 0;
  latency->CodecDelay = 0;
}

NTSTATUS SpeakerWaveStream::GetPositionRegister(KSRTAUDIO_HWREGISTER*) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS SpeakerWaveStream::GetClockRegister(KSRTAUDIO_HWREGISTER*) {
  return STATUS_NOT_IMPLEMENTED;
}

// Shared by both allocation calls, which have already ensured that requestedSize holds at least
// one block. A notificationCount of 0 means no packet mode: the packet calls then answer
// STATUS_NOT_SUPPORTED.
NTSTATUS SpeakerWaveStream::AllocateBuffer(ULONG notificationCount, ULONG requestedSize, PMDL* mdl,
                                           ULONG* actualSize, ULONG* offsetFromFirstPage,
                                           MEMORY_CACHING_TYPE* cacheType) {
  const ULONG blockAlign = format_->nBlockAlign;
  // Rounds down to whole blocks, so the position never wraps in the middle of one: 1003 bytes with
  // 4-byte blocks become 1000.
  const ULONG size = requestedSize - requestedSize % blockAlign;
  // Limits the pages to physical addresses below 4 GB.
  PHYSICAL_ADDRESS highest{0xFFFFFFFF};
  PMDL pages = portStream_->AllocatePagesForMdl(highest, size);
  if (!pages) return STATUS_UNSUCCESSFUL;
  PVOID address = portStream_->MapAllocatedPages(pages, MmCached);
  if (!address) {
    portStream_->FreePagesFromMdl(pages);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Members are set only after both allocation and mapping succeeded, so a failure leaves the
  // stream's buffer state as it was.
  bufferSize_ = size;
  buffer_ = address;
  std::memset(buffer_, 0, size);
  notificationCount_ = notificationCount;
  *mdl = pages;
  *actualSize = size;
  *offsetFromFirstPage = 0;
  *cacheType = MmCached;
  return STATUS_SUCCESS;
}

NTSTATUS SpeakerWaveStream::AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize,
                                                ULONG* offsetFromFirstPage,
                                                MEMORY_CACHING_TYPE* cacheType) {
  if (requestedSize == 0 || format_->nBlockAlign == 0 || requestedSize < format_->nBlockAlign)
    return STATUS_UNSUCCESSFUL;
  return AllocateBuffer(0, requestedSize, mdl, actualSize, offsetFromFirstPage, cacheType);
}

NTSTATUS SpeakerWaveStream::AllocateBufferWithNotification(ULONG notificationCount,
                                                           ULONG requestedSize, PMDL* mdl,
                                                           ULONG* actualSize,
                                                           ULONG* offsetFromFirstPage,
                                                           MEMORY_CACHING_TYPE* cacheType) {
  if (requestedSize == 0 || format_->nBlockAlign == 0 || requestedSize < format_->nBlockAlign)
    return STATUS_UNSUCCESSFUL;
  // Packets must be equal in size, so the requested size has to divide evenly by their number.
  if (notificationCount == 0 || requestedSize % notificationCount != 0)
    return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = AllocateBuffer(notificationCount, requestedSize, mdl, actualSize,
                                         offsetFromFirstPage, cacheType);
  // The result is the length of one packet in whole milliseconds. With 3840 bytes at 192000 bytes
  // per second and 2 notifications: 3840 * 1000 / 192000 = 20 ms, halved to 10 ms.
  if (NT_SUCCESS(status)) {
    // In 64 bits: a large buffer's byte count times 1000 does not fit in 32.
    notificationInterval_ = static_cast<ULONG>(static_cast<ULONGLONG>(bufferSize_) * 1000 /
                                               averageBytesPerSecond_ / notificationCount);
  }
  return status;
}

void SpeakerWaveStream::FreeBuffer(PMDL mdl) {
  if (mdl) {
    // The mapping has to go before the pages that back it.
    if (buffer_) portStream_->UnmapAllocatedPages(buffer_, mdl);
    portStream_->FreePagesFromMdl(mdl);
  }
  buffer_ = nullptr;
  bufferSize_ = 0;
  notificationCount_ = 0;
}

void SpeakerWaveStream::FreeAudioBuffer(PMDL mdl, ULONG) { FreeBuffer(mdl); }
void SpeakerWaveStream::FreeBufferWithNotification(PMDL mdl, ULONG) { FreeBuffer(mdl); }

// Computes counter * 10,000,000 / frequency_ as a long division in two 32-bit halves, because the
// direct product overflows 64 bits once the counter passes about 1.8e12, some 51 hours at 10 MHz.
// The remainder of the high half is carried into the low half, so no precision is lost. Returns 0
// until the first KSSTATE_RUN has set frequency_.
ULONGLONG SpeakerWaveStream::ToHundredNanoseconds(ULONGLONG counter) const {
  if (frequency_ == 0) return 0;
  const ULONGLONG high = counter >> 32;
  const ULONGLONG low = counter & 0xFFFFFFFFull;
  const ULONGLONG highScaled = high * 10'000'000;
  return ((highScaled / frequency_) << 32) +
         (((highScaled % frequency_) << 32) + low * 10'000'000) / frequency_;
}

ULONGLONG SpeakerWaveStream::Now() {
  return ToHundredNanoseconds(static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart));
}

void SpeakerWaveStream::LogEvent(ULONG code, ULONGLONG data1, ULONGLONG data2, ULONGLONG data3,
                                 ULONGLONG data4) {
  // Reached both with and without the spin lock held, so the adapter's logging has to work at
  // DISPATCH_LEVEL.
  if (ISpeakerAdapter* adapter = miniport_->Adapter())
    adapter->LogEngineEvent(code, data1, data2, data3, data4);
}

void SpeakerWaveStream::AdvancePosition(ULONGLONG counter) {
  const ULONGLONG t = ToHundredNanoseconds(counter);
  // The whole gap counts, however long: a reading more than 2^32 units after the last must not
  // lose its upper bits.
  const ULONGLONG elapsed = t - lastUpdate_ + elapsedCarry_;
  // Only whole milliseconds are turned into bytes; the rest waits in elapsedCarry_. An elapsed
  // 25000 units count as 2 ms and leave 5000 for the next call, so frequent queries do not slow
  // the clock.
  const ULONGLONG ms = elapsed / 10000;
  elapsedCarry_ = elapsed % 10000;
  lastUpdate_ = t;
  // Read once: the port may free the buffer while a tick of a closing stream is in flight.
  const ULONGLONG bufferSize = bufferSize_;
  if (bufferSize == 0) return;  // nothing to move through without a buffer

  // The remainder of the division by 1000 is carried as well. At 176400 bytes per second,
  // successive 1 ms steps give 176, 176 and 177 bytes with carries of 400, 800 and 200.
  const ULONGLONG n = ms * averageBytesPerSecond_ + byteCarry_;
  ULONGLONG advance = n / 1000;
  byteCarry_ = static_cast<ULONG>(n % 1000);
  // Added before the end-of-stream clamp, so the presentation position keeps running after
  // playedBytes_ and bufferPosition_ have stopped at the last written byte.
  linearPosition_ += advance;

  if (endOfStream_) {
    // After the end of stream the play position must not pass the write position. Without a wrap,
    // the distance left between them is the limit.
    if (bufferPosition_ <= writePosition_) {
      advance = std::min<ULONGLONG>(advance, writePosition_ - bufferPosition_);
    } else {
      // Here the data end lies behind the play position, past the wrap. With a 1000-byte buffer,
      // play at 900, write at 100 and an advance of 250, landing is 150, so 50 is taken off and
      // play stops exactly at 100.
      const ULONGLONG landing = (bufferPosition_ + advance) % bufferSize;
      if (landing < bufferPosition_ && landing > writePosition_) advance -= landing - writePosition_;
    }
    // The flag latches, so the end is logged once; KSSTATE_STOP clears it.
    if (!lastBufferRendered_ && (bufferPosition_ + advance) % bufferSize == writePosition_) {
      lastBufferRendered_ = TRUE;
      LogEvent(kEventEndOfStream, playedBytes_ + advance, writePosition_, 0, 0);
    }
  }
  playedBytes_ += advance;
  bufferPosition_ = playOffset_ = (bufferPosition_ + advance) % bufferSize;
}

NTSTATUS SpeakerWaveStream::SetState(KSSTATE state) {
  // Logged before anything changes, so the event carries the counters as the old state left them.
  LogEvent(kEventStateChange, playedBytes_, writePosition_, state, 0);
  switch (state) {
    case KSSTATE_STOP: {
      // The timer is stopped before the lock is taken: a tick needs the same lock, and
      // KeFlushQueuedDpcs waits for it, so flushing under the lock could hang.
      if (notificationInterval_) {
        ExCancelTimer(timer_, nullptr);
        KeFlushQueuedDpcs();
      }
      Locked lock(&lock_);
      completedPackets_ = 0;
      playOffset_ = bufferPosition_ = playedBytes_ = linearPosition_ = 0;
      lastUpdate_ = lastNotification_ = 0;
      elapsedCarry_ = 0;
      notificationCarry_ = 0;
      byteCarry_ = 0;
      lastPacket_ = 0xFFFFFFFF;
      writePosition_ = 0;
      InterlockedExchange(&packetWritten_, 0);
      endOfStream_ = FALSE;
      lastBufferRendered_ = FALSE;
      break;
    }
    case KSSTATE_ACQUIRE:
      break;
    case KSSTATE_PAUSE: {
      if (state_ == KSSTATE_RUN && notificationInterval_) {
        ExCancelTimer(timer_, nullptr);
        KeFlushQueuedDpcs();
        // Saves the part of the packet interval already run. If a 10 ms interval is paused after 4
        // ms, 40000 units are carried and the next notification falls due 6 ms after the stream
        // resumes.
        if (lastNotification_)
          notificationCarry_ += static_cast<LONGLONG>(Now() - lastNotification_);
      }
      Locked lock(&lock_);
      // state_ still holds the old state here, so the time up to the pause is counted once;
      // pausing a stream that was not running adds nothing.
      if (state_ == KSSTATE_RUN)
        AdvancePosition(static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart));
      break;
    }
    case KSSTATE_RUN: {
      LARGE_INTEGER frequency;
      const ULONGLONG counter =
          static_cast<ULONGLONG>(KeQueryPerformanceCounter(&frequency).QuadPart);
      // Must be set before the conversion on the next line, which divides by it. Restarting
      // lastUpdate_ from now keeps time spent paused out of the position.
      frequency_ = static_cast<ULONGLONG>(frequency.QuadPart);
      lastUpdate_ = lastNotification_ = ToHundredNanoseconds(counter);
      if (notificationInterval_) {
        EXT_SET_PARAMETERS parameters;
        ExInitializeSetTimerParameters(&parameters);
        // A negative due time is relative: the first tick comes after 1 ms, then one follows each
        // millisecond. Without a notification interval no timer runs, and the position moves only
        // when it is queried or the stream pauses.
        ExSetTimer(timer_, -kTimerPeriod, kTimerPeriod, &parameters);
      }
      break;
    }
  }
  state_ = state;
  return STATUS_SUCCESS;
}

void SpeakerWaveStream::PositionTimerTick(PEX_TIMER, PVOID context) {
  auto* stream = static_cast<SpeakerWaveStream*>(context);
  if (!stream) return;
  Locked lock(&stream->lock_);
  const ULONGLONG counter = static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
  const ULONGLONG t = stream->ToHundredNanoseconds(counter);
  bool notify = false;
  if (stream->notificationInterval_) {
    // Time since the last notification plus what was carried over. It is signed because the carry
    // can be subtracted below zero; the sign is checked before the unsigned comparison, where a
    // negative value would look huge.
    const LONGLONG due = stream->notificationCarry_ - static_cast<LONGLONG>(stream->lastNotification_) +
                         static_cast<LONGLONG>(t);
    if (due >= 0 && static_cast<ULONGLONG>(due) / 10000 >= stream->notificationInterval_) {
      notify = true;
      // Keeps the overshoot, so late ticks do not add up to drift: if a 10 ms interval is noticed
      // at 10.3 ms, 3000 units count towards the next one.
      stream->notificationCarry_ += static_cast<LONGLONG>(t) -
                                    LONGLONG{stream->notificationInterval_} * 10000 -
                                    static_cast<LONGLONG>(stream->lastNotification_);
      stream->lastNotification_ = t;
    }
  }
  // Most ticks end here, between packets. After the end of stream every tick goes on, so that the
  // final byte is noticed within about a millisecond instead of at the next packet boundary.
  if (!notify && !stream->endOfStream_) return;

  stream->AdvancePosition(counter);
  if (!stream->endOfStream_) ++stream->completedPackets_;
  if (stream->state_ != KSSTATE_RUN) return;
  // Takes and clears the flag in one step. Zero means that no write position arrived since the
  // last pass, so the client missed this packet.
  if (InterlockedExchange(&stream->packetWritten_, 0) == 0 && !stream->endOfStream_)
    stream->LogEvent(kEventGlitch, stream->playedBytes_, stream->writePosition_, 1, 0);
  // Reaching the end signals the events too, even when no packet boundary is due, so a client
  // waiting for its last data wakes up.
  if (stream->events_.next != &stream->events_ && (notify || stream->lastBufferRendered_)) {
    const ULONGLONG packetSize =
        stream->notificationCount_ ? stream->bufferSize_ / stream->notificationCount_ : 0;
    for (NotificationEntry* e = stream->events_.next; e != &stream->events_; e = e->next) {
      stream->LogEvent(kEventBufferNotification, stream->playedBytes_, stream->writePosition_,
                       packetSize, 0);
      KeSetEvent(e->event, kEventIncrement, FALSE);
    }
  }
  if (stream->lastBufferRendered_) ExCancelTimer(stream->timer_, nullptr);
}

// Called with the lock held. Valid positions run from 0 to bufferSize_ - 1, so without a buffer
// every position is refused, and after the end of stream none is accepted until KSSTATE_STOP.
NTSTATUS SpeakerWaveStream::SetWritePosition(ULONG position) {
  if (endOfStream_ || position >= bufferSize_) return STATUS_INVALID_DEVICE_REQUEST;
  LogEvent(kEventWritePosition, playedBytes_, writePosition_, position, 0);
  if (notificationInterval_ && position == writePosition_)
    LogEvent(kEventGlitch, playedBytes_, position, 3, position);
  writePosition_ = position;
  InterlockedExchange(&packetWritten_, 1);
  return STATUS_SUCCESS;
}

NTSTATUS SpeakerWaveStream::SetWritePacket(ULONG packetNumber, ULONG flags,
                                           ULONG endOfStreamLength) {
  if (notificationCount_ == 0) return STATUS_NOT_SUPPORTED;
  if (endOfStream_) return STATUS_INVALID_DEVICE_STATE;
  ULONGLONG completed;
  {
    Locked lock(&lock_);
    completed = completedPackets_;
  }
  // While running, packet number completed is being played, so the client must supply the one
  // after it. Before the start nothing plays yet, and packet 0 is expected first.
  const ULONG expected = static_cast<ULONG>(state_ == KSSTATE_RUN ? completed + 1 : completed);
  // The signed difference keeps the order right when the 32-bit packet number wraps: 0xFFFFFFFF
  // against an expected 0 gives -1, which is late, not far ahead.
  const auto difference = static_cast<LONG>(packetNumber - expected);
  if (difference < 0) return STATUS_DATA_LATE_ERROR;
  if (difference > 0) return STATUS_DATA_OVERRUN;

  const ULONG packetSize = bufferSize_ / notificationCount_;
  // Packets reuse the buffer in turn: with 2 packets of 1920 bytes, packet 5 starts at (5 % 2) *
  // 1920 = 1920.
  const ULONG offset = (packetNumber % notificationCount_) * packetSize;
  const ULONG previous = lastPacket_;
  NTSTATUS status;
  if (flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) {
    if (endOfStreamLength > packetSize) return STATUS_INVALID_PARAMETER;
    lastPacket_ = packetNumber;
    Locked lock(&lock_);
    status = SetWritePosition(offset + endOfStreamLength);
    // Set only after the write position was accepted, since SetWritePosition refuses any position
    // once this flag is up. It is set under the same lock, so a tick cannot see the flag with the
    // old position.
    if (NT_SUCCESS(status)) endOfStream_ = TRUE;
  } else {
    lastPacket_ = packetNumber;
    Locked lock(&lock_);
    status = SetWritePosition(offset);
  }
  if (!NT_SUCCESS(status)) lastPacket_ = previous;
  return status;
}

NTSTATUS SpeakerWaveStream::GetPosition(KSAUDIO_POSITION* position) {
  Locked lock(&lock_);
  if (state_ == KSSTATE_RUN)
    AdvancePosition(static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart));
  // Both offsets report the play position inside the cyclic buffer, not a running total.
  position->PlayOffset = bufferPosition_;
  position->WriteOffset = bufferPosition_;
  return STATUS_SUCCESS;
}

NTSTATUS SpeakerWaveStream::GetPacketCount(ULONG* packetCount) {
  if (notificationCount_ == 0) return STATUS_NOT_SUPPORTED;
  Locked lock(&lock_);
  if (state_ == KSSTATE_RUN)
    AdvancePosition(static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart));
  *packetCount = static_cast<ULONG>(completedPackets_);
  return STATUS_SUCCESS;
}

NTSTATUS SpeakerWaveStream::GetOutputStreamPresentationPosition(
    KSAUDIO_PRESENTATION_POSITION* position) {
  if (notificationCount_ == 0) return STATUS_NOT_SUPPORTED;
  ULONGLONG counter, played, linear;
  ULONG write;
  {
    Locked lock(&lock_);
    // The same counter reading drives the position and is returned with it, so the caller gets a
    // matching pair of time and position.
    counter = static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
    if (state_ == KSSTATE_RUN) AdvancePosition(counter);
    played = playedBytes_;
    linear = linearPosition_;
    write = writePosition_;
  }
  // Converts bytes to blocks: 384000 bytes at 48000 samples and 192000 bytes per second give 96000
  // blocks.
  const ULONGLONG blocks = linear * format_->nSamplesPerSec / averageBytesPerSecond_;
  position->u64PositionInBlocks = blocks;
  position->u64QPCPosition = counter;
  LogEvent(kEventPresentationPosition, played, write, blocks, 0);
  return STATUS_SUCCESS;
}

NTSTATUS SpeakerWaveStream::RegisterNotificationEvent(PKEVENT event) {
  // Allocated before the lock is taken, to keep the locked part short; a duplicate event frees the
  // entry again after the lock is released.
  auto* entry = static_cast<NotificationEntry*>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NotificationEntry), kStreamPoolTag));
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  // No reference is taken on the event, so it must stay valid until it is unregistered: the tick
  // signals it through this pointer.
  entry->event = event;
  {
    Locked lock(&lock_);
    bool known = false;
    for (NotificationEntry* e = events_.next; e != &events_; e = e->next) known |= e->event == event;
    if (!known) {
      entry->previous = events_.previous;
      entry->next = &events_;
      events_.previous->next = entry;
      events_.previous = entry;
      return STATUS_SUCCESS;
    }
  }
  ExFreePoolWithTag(entry, kStreamPoolTag);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS SpeakerWaveStream::UnregisterNotificationEvent(PKEVENT event) {
  NotificationEntry* found = nullptr;
  {
    Locked lock(&lock_);
    for (NotificationEntry* e = events_.next; e != &events_ && !found; e = e->next)
      if (e->event == event) found = e;
    // Unlinking under the lock keeps a tick from walking through the entry, so it can be freed
    // once the lock is released.
    if (found) {
      found->previous->next = found->next;
      found->next->previous = found->previous;
    }
  }
  if (!found) return STATUS_NOT_FOUND;
  ExFreePoolWithTag(found, kStreamPoolTag);
  return STATUS_SUCCESS;
}

SpeakerWaveStream::Counters SpeakerWaveStream::Read() {
  Locked lock(&lock_);
  // The values are matched to the fields of Counters by position, so both orders must change
  // together.
  return {playedBytes_,    linearPosition_, bufferPosition_,       completedPackets_,
          elapsedCarry_,   byteCarry_,      notificationInterval_, writePosition_};
}

}  // namespace zarn::audiodriver
