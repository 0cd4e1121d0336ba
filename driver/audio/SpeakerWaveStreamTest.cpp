/*
 * Drives the speaker's wave stream through a simulated driver host and compares the byte, packet
 * and event counts it reports with values worked out by hand. The tests share one pattern: a
 * buffer is allocated, the stream is set to run, simulated time is moved with AdvanceTimer, and
 * then the position calls, Counters and the log of engine events are read. Allocation comes before
 * running because packet size and notification interval follow from the buffer. Most numbers rest
 * on 384 bytes a millisecond, so a 3840-byte buffer holds 10 ms and one of its two packets 5 ms.
 */
#include "driver/audio/SpeakerWaveStream.h"

#include <atomic>
#include <memory>
#include <thread>

#include "driver/audio/testing/SpeakerFixture.h"
#include "win32/SimCore.h"

namespace zarn::audiodriver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wdk::sim::KernelTime;
using namespace std::chrono_literals;

// 48000 frames of 8 bytes each, which makes 384 bytes a millisecond. Used as a buffer size it
// holds one second of sound.
constexpr ULONG kBytesPerSecond = 384000;  // 48 kHz, 32-bit stereo

// Opens a 48 kHz stereo stream on pin 0 for each test, with no buffer yet: a test allocates its
// own, since size and notification count are what many of them vary.
class SpeakerWaveStreamTest : public SpeakerFixture {
 protected:
  void SetUp() override {
    SpeakerFixture::SetUp();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    stream_ = host_->OpenStream(kWaveFilter, 0, PcmFormat(32, 2, 48000, true), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
  }
  // The order matters. Events are unregistered while the stream still exists, the stream goes
  // before the event handles are closed, and the base class comes last because it removes the
  // device and then looks for leaked pool and timers.
  void TearDown() override {
    for (PKEVENT event : events_) Stream()->UnregisterNotificationEvent(event);
    stream_.reset();
    for (HANDLE handle : handles_) wdk::ZwClose(handle);
    SpeakerFixture::TearDown();
  }

  // The host hands out an interface pointer; the cast reaches the concrete class, whose Read gives
  // the internal counters.
  SpeakerWaveStream* Stream() { return dynamic_cast<SpeakerWaveStream*>(stream_->Notification()); }
  IMiniportWaveRTOutputStream* Output() { return stream_->Output(); }
  SpeakerWaveStream::Counters Counters() { return Stream()->Read(); }

  // Makes a named event and keeps its handle for TearDown to close. The event is not put in
  // events_: a test does that itself once it has registered the event and wants TearDown to
  // unregister it.
  PKEVENT NewEvent(const char16_t* name) {
    std::u16string full = std::u16string(u"\\BaseNamedObjects\\") + name;
    // Both lengths are in bytes, hence twice the number of 16-bit characters. The text points into
    // `full`, which has to live until the event is created.
    UNICODE_STRING text{static_cast<USHORT>(full.size() * 2), static_cast<USHORT>(full.size() * 2),
                        full.data()};
    HANDLE handle = nullptr;
    PKEVENT event = wdk::IoCreateSynchronizationEvent(&text, &handle);
    handles_.push_back(handle);
    return event;
  }

  // Engine events of `code` written since the last call.
  std::vector<wdk::sim::EngineEvent> Events(ULONG code) {
    std::vector<wdk::sim::EngineEvent> found;
    const auto all = wdk::sim::EngineEvents();
    // The log is read in full and entries before seenEvents_ are skipped. Reading does not move
    // that mark, only ForgetEvents does, so repeated calls for one code see the same events again.
    for (size_t i = seenEvents_; i < all.size(); ++i)
      if (all[i].type == code) found.push_back(all[i]);
    return found;
  }
  void ForgetEvents() { seenEvents_ = wdk::sim::EngineEvents().size(); }

  std::unique_ptr<wdk::sim::WaveRtStream> stream_;
  std::vector<PKEVENT> events_;
  std::vector<HANDLE> handles_;
  size_t seenEvents_ = 0;
};

// 1000 steps of 100005 units of 100 ns make 100,005,000 units: 10,000 whole milliseconds and 5000
// units left over. The milliseconds give 10,000 * 384 = 3,840,000 bytes. The 5 spare units of each
// step add up to the 5000 in elapsedCarry, and would be lost if every call rounded its own step
// down.
TEST_F(SpeakerWaveStreamTest, PositionAdvancesWithStandInTimeAndCarriesTheRemainders) {
  ASSERT_EQ(stream_->AllocateBuffer(kBytesPerSecond), STATUS_SUCCESS);
  ASSERT_EQ(host_->SetStreamState(*stream_, KSSTATE_RUN), STATUS_SUCCESS);
  KSAUDIO_POSITION position{};
  for (int i = 0; i < 1000; ++i) {
    host_->AdvanceTimer(KernelTime(100005));  // 10.0005 ms
    ASSERT_EQ(Stream()->GetPosition(&position), STATUS_SUCCESS);
  }
  const auto counters = Counters();
  EXPECT_EQ(counters.playedBytes, 3'840'000u);
  EXPECT_EQ(counters.elapsedCarry, 5000u);
  // 384 bytes a millisecond is a whole number, so no part of a byte is left at this rate.
  EXPECT_EQ(counters.byteCarry, 0u);
  // The played bytes are ten times the buffer size, so the offset has wrapped round to 0.
  EXPECT_EQ(position.PlayOffset, 3'840'000u % kBytesPerSecond);
  EXPECT_EQ(position.WriteOffset, position.PlayOffset);
}

// One step of 500 s is 5,000,000,000 units of 100 ns, more than 32 bits hold. The expected total
// is 500 * 384000 = 192,000,000 bytes, many times round the one-second buffer, so neither the time
// nor the wraps may be cut short.
TEST_F(SpeakerWaveStreamTest, ALongGapCountsWhole) {
  ASSERT_EQ(stream_->AllocateBuffer(kBytesPerSecond), STATUS_SUCCESS);
  ASSERT_EQ(host_->SetStreamState(*stream_, KSSTATE_RUN), STATUS_SUCCESS);
  host_->AdvanceTimer(std::chrono::seconds(500));
  KSAUDIO_POSITION position{};
  ASSERT_EQ(Stream()->GetPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(Counters().playedBytes, 500ull * kBytesPerSecond);
  EXPECT_EQ(Counters().linearPosition, 500ull * kBytesPerSecond);
}

TEST_F(SpeakerWaveStreamTest, TheClockRunsAtTheFormatsRateWhateverAverageItDeclares) {
  // The declared averages are far too low, half and ten times the real 384000. The expected
  // results are the same for all three, so they can only come from the sample rate and block size.
  for (ULONG declared : {1u, kBytesPerSecond / 2, kBytesPerSecond * 10}) {
    auto format = PcmFormat(32, 2, 48000, true);
    reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format.data())
        ->WaveFormatExt.Format.nAvgBytesPerSec = declared;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // A second stream on the same pin, beside the one SetUp opened, which stays idle here.
    auto stream = host_->OpenStream(kWaveFilter, 0, format, &status);
    ASSERT_EQ(status, STATUS_SUCCESS) << declared;
    auto* notification = dynamic_cast<SpeakerWaveStream*>(stream->Notification());
    ASSERT_EQ(stream->AllocateBuffer(3840, 2), STATUS_SUCCESS);
    // A packet is 3840 / 2 = 1920 bytes, 5 ms at the real rate. By the tenfold average it would
    // last half a millisecond and the interval would be 0.
    EXPECT_EQ(notification->Read().notificationInterval, 5u) << declared;
    ASSERT_EQ(host_->SetStreamState(*stream, KSSTATE_RUN), STATUS_SUCCESS);
    host_->AdvanceTimer(100ms);
    KSAUDIO_POSITION position{};
    ASSERT_EQ(notification->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(notification->Read().playedBytes, 38400u) << declared;
    KSAUDIO_PRESENTATION_POSITION presented{};
    ASSERT_EQ(stream->Output()->GetOutputStreamPresentationPosition(&presented), STATUS_SUCCESS);
    // 38400 bytes in blocks of 8 are 4800 blocks, the same as 100 ms of 48 kHz.
    EXPECT_EQ(presented.u64PositionInBlocks, 4800u) << declared;
    ASSERT_EQ(host_->SetStreamState(*stream, KSSTATE_STOP), STATUS_SUCCESS);
  }
}

// 44.1 kHz in 8-byte blocks plays 352.8 bytes a millisecond: the fraction is carried, also
// across a pause, and so is a part of a millisecond.
TEST_F(SpeakerWaveStreamTest, FractionsOfABytePerMillisecondAreCarriedAcrossAPause) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto stream = host_->OpenStream(kWaveFilter, 0, PcmFormat(32, 2, 44100, false), &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  auto* notification = dynamic_cast<SpeakerWaveStream*>(stream->Notification());
  // One second at this rate: 44100 frames of 8 bytes.
  ASSERT_EQ(stream->AllocateBuffer(352800), STATUS_SUCCESS);
  ASSERT_EQ(host_->SetStreamState(*stream, KSSTATE_RUN), STATUS_SUCCESS);
  KSAUDIO_POSITION position{};
  std::vector<ULONGLONG> played;
  for (int i = 0; i < 5; ++i) {
    host_->AdvanceTimer(1ms);
    ASSERT_EQ(notification->GetPosition(&position), STATUS_SUCCESS);
    played.push_back(notification->Read().playedBytes);
  }
  // The exact sums are 352.8, 705.6, 1058.4, 1411.2 and 1764.0, each rounded down. Dropping the
  // fraction at every step would give 5 * 352 = 1760 at the end.
  EXPECT_THAT(played, ElementsAre(352u, 705u, 1058u, 1411u, 1764u));
  // Five times 0.8 is exactly 4 bytes, so nothing is left to carry.
  EXPECT_EQ(notification->Read().byteCarry, 0u);

  host_->AdvanceTimer(1ms);  // 352.8 bytes: 0.8 carried
  ASSERT_EQ(notification->GetPosition(&position), STATUS_SUCCESS);
  host_->AdvanceTimer(KernelTime(5000));  // half a millisecond, carried through the pause
  ASSERT_EQ(host_->SetStreamState(*stream, KSSTATE_PAUSE), STATUS_SUCCESS);
  // 1764 + 352 = 2116. The half millisecond before the pause adds no bytes yet, as only whole
  // milliseconds are turned into bytes.
  EXPECT_EQ(notification->Read().playedBytes, 2116u);
  host_->AdvanceTimer(50ms);  // paused: nothing moves
  ASSERT_EQ(host_->SetStreamState(*stream, KSSTATE_RUN), STATUS_SUCCESS);
  // This half and the one from before the pause make one whole millisecond. If either were lost no
  // bytes would be added, and if the 50 ms of pause counted there would be thousands more.
  host_->AdvanceTimer(KernelTime(5000));
  ASSERT_EQ(notification->GetPosition(&position), STATUS_SUCCESS);
  // One whole millisecond with the 0.8 carried: 353.6 bytes.
  EXPECT_EQ(notification->Read().playedBytes, 2116u + 353u);
  // The carry is in thousandths of a byte: 352.8 + 0.8 = 353.6 leaves 600.
  EXPECT_EQ(notification->Read().byteCarry, 600u);
  ASSERT_EQ(host_->SetStreamState(*stream, KSSTATE_STOP), STATUS_SUCCESS);
}

// The interval is the packet size divided by 384 bytes a millisecond, rounded down: 3840 / 2 gives
// 5, and 16,000,000 gives 41666. Seven notifications do not divide 3840 evenly and are refused.
// Four bytes are less than one 8-byte block, and fail with the same status as a size of 0.
TEST_F(SpeakerWaveStreamTest, BuffersAreRoundedToTheBlockAndIntervalsComeFromTheirPackets) {
  struct Case {
    ULONG size;
    ULONG notifications;
    NTSTATUS status;
    ULONG actual;
    ULONG interval;
  };
  const Case cases[] = {
      {3840, 2, STATUS_SUCCESS, 3840, 5},
      {3844, 1, STATUS_SUCCESS, 3840, 10},           // rounded down to the 8-byte block
      {384, 2, STATUS_SUCCESS, 384, 0},              // half-millisecond packets: no timer
      {16'000'000, 1, STATUS_SUCCESS, 16'000'000, 41666},  // beyond 32 bits when times 1000
      {3840, 7, STATUS_INVALID_PARAMETER, 0, 0},
      {4, 1, STATUS_UNSUCCESSFUL, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_->AllocateBuffer(c.size, c.notifications), c.status) << c.size;
    // A refused request is expected to leave a size of 0, also when the case before it succeeded.
    EXPECT_EQ(stream_->Size(), c.actual) << c.size;
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(Counters().notificationInterval, c.interval) << c.size;
    }
  }
  EXPECT_EQ(stream_->AllocateBuffer(0), STATUS_UNSUCCESSFUL);
  PMDL mdl = nullptr;
  ULONG size = 0, offset = 0;
  MEMORY_CACHING_TYPE cache = MmNonCached;
  // A notification count of 0 is tested on the stream directly, with the out parameters a real
  // caller passes.
  EXPECT_EQ(Stream()->AllocateBufferWithNotification(0, 3840, &mdl, &size, &offset, &cache),
            STATUS_INVALID_PARAMETER);
  wdk::sim::FailNext("AllocatePagesForMdl", 1);
  EXPECT_EQ(stream_->AllocateBuffer(3840), STATUS_UNSUCCESSFUL);
  // Here the pages have been allocated when mapping them fails, so this path has something to give
  // back. The count of live allocations below shows that it does.
  wdk::sim::FailNext("MapAllocatedPages", 1);
  EXPECT_EQ(stream_->AllocateBuffer(3840), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(stream_->LivePageAllocations(), 0);
}

TEST_F(SpeakerWaveStreamTest, IntervalZeroRunsNoTimer) {
  ASSERT_EQ(stream_->AllocateBuffer(384, 2), STATUS_SUCCESS);
  // Drops the calls recorded up to now, so that the list checked below covers just the change to
  // RUN.
  win32::sim::ClearCalls();
  ASSERT_EQ(host_->SetStreamState(*stream_, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_THAT(win32::sim::Calls("ExSetTimer"), IsEmpty());
}

// While stopped the stream expects packet 0; while running it expects the one after the current
// packet count. A higher number is an overrun and a lower one is late. With a count of 1 after 5
// ms, packet 2 is taken, 0 is late and 3 is an overrun.
TEST_F(SpeakerWaveStreamTest, PacketNumbersMustBeTheExpectedOne) {
  ASSERT_EQ(stream_->AllocateBuffer(3840, 2), STATUS_SUCCESS);
  EXPECT_EQ(Output()->SetWritePacket(0, 0, 0), STATUS_SUCCESS);  // stopped: packet 0 expected
  ASSERT_EQ(host_->SetStreamState(*stream_, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(Output()->SetWritePacket(2, 0, 0), STATUS_DATA_OVERRUN);
  host_->AdvanceTimer(5ms);
  ULONG packets = 0;
  ASSERT_EQ(Output()->GetPacketCount(&packets), STATUS_SUCCESS);
  EXPECT_EQ(packets, 1u);
  EXPECT_EQ(Output()->SetWritePacket(0, 0, 0), STATUS_DATA_LATE_ERROR);
  ForgetEvents();
  EXPECT_EQ(Output()->SetWritePacket(2, 0, 0), STATUS_SUCCESS);
  // Packet 1 was never accepted, so the last write position was packet 0's, also 0. Two equal
  // positions in a row are what raises the glitch event checked below.
  EXPECT_EQ(Counters().writePosition, 0u);  // packet 2 of 2 starts the buffer again
  // Each write position is an event; one equal to the last is also a glitch (kind 3).
  ASSERT_EQ(Events(4).size(), 1u);
  EXPECT_EQ(Events(4)[0].data[0], 1920u);
  ASSERT_EQ(Events(7).size(), 1u);
  EXPECT_EQ(Events(7)[0].data[2], 3u);
  EXPECT_EQ(Output()->SetWritePacket(3, 0, 0), STATUS_DATA_OVERRUN);

  // Without packets written since the last tick the engine hears of a glitch.
  ForgetEvents();
  // Packet 2 was written before this tick at 10 ms, so it passes quietly. Nothing is written
  // before the next one at 15 ms, which reports the glitch.
  host_->AdvanceTimer(5ms);
  EXPECT_TRUE(Events(7).empty());
  host_->AdvanceTimer(5ms);
  ASSERT_EQ(Events(7).size(), 1u);
  EXPECT_EQ(Events(7)[0].data[2], 1u);
}

TEST_F(SpeakerWaveStreamTest, StopClearsPositionsAndPackets) {
  ASSERT_EQ(stream_->AllocateBuffer(3840, 2), STATUS_SUCCESS);
  ASSERT_EQ(host_->SetStreamState(*stream_, KSSTATE_RUN), STATUS_SUCCESS);
  host_->AdvanceTimer(12ms);
  ASSERT_EQ(host_->SetStreamState(*stream_, KSSTATE_PAUSE), STATUS_SUCCESS);
  auto counters = Counters();
  // 12 ms hold two whole 5 ms packets. The bytes still count all 12 ms, because pausing first
  // brings the position up to date.
  EXPECT_EQ(counters.completedPackets, 2u);
  EXPECT_EQ(counters.playedBytes, 12u * 384);
  host_->AdvanceTimer(50ms);  // paused: nothing moves
  EXPECT_EQ(Counters().playedBytes, 12u * 384);
  ASSERT_EQ(host_->SetStreamState(*stream_, KSSTATE_STOP), STATUS_SUCCESS);
  counters = Counters();
  EXPECT_EQ(counters.playedBytes, 0u);
  EXPECT_EQ(counters.bufferPosition, 0u);
  EXPECT_EQ(counters.completedPackets, 0u);
  // A value the stream would not report here, so that a call that leaves it untouched is noticed.
  ULONG packets = 7;
  EXPECT_EQ(Output()->GetPacketCount(&packets), STATUS_SUCCESS);
  EXPECT_EQ(packets, 0u);
  // State changes are engine events: the new state, before the change.
  const auto changes = Events(2);
  // RUN, PAUSE and STOP in that order, which makes index 1 the pause.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[1].data[2], KSSTATE_PAUSE);
  EXPECT_EQ(changes[1].data[0], 10u * 384);  // as of the last tick: written before the change
}

// Packets 0 and 1 fill the buffer and packet 2 ends the stream 960 bytes into its start again. The
// end lies at 1920 + 1920 + 960 = 4800 bytes, or 12.5 ms. Time then runs on to 25 ms, to show that
// nothing more is played, signalled or reported after the end.
TEST_F(SpeakerWaveStreamTest, EndOfStreamStopsThePlayedBytesAndSignalsOnce) {
  ASSERT_EQ(stream_->AllocateBuffer(3840, 2), STATUS_SUCCESS);  // 1920-byte packets, 5 ms
  PKEVENT event = NewEvent(u"zarnaudio-eos");
  ASSERT_EQ(Stream()->RegisterNotificationEvent(event), STATUS_SUCCESS);
  // Registered events go on this list so that TearDown unregisters them before the stream is
  // destroyed.
  events_.push_back(event);
  ASSERT_EQ(Output()->SetWritePacket(0, 0, 0), STATUS_SUCCESS);
  ASSERT_EQ(host_->SetStreamState(*stream_, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(Output()->SetWritePacket(1, 0, 0), STATUS_SUCCESS);
  host_->AdvanceTimer(5ms);  // packet 0 played, events signalled
  ASSERT_EQ(Events(1).size(), 1u);
  EXPECT_EQ(Events(1)[0].data[2], 1920u);
  ForgetEvents();

  // The last packet (2, at the start of the buffer) ends 960 bytes in.
  ASSERT_EQ(Output()->SetWritePacket(2, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 960), STATUS_SUCCESS);
  EXPECT_EQ(Output()->SetWritePacket(3, 0, 0), STATUS_INVALID_DEVICE_STATE);
  // Together with ForgetEvents above, this leaves the signal at 5 ms out of the counts below.
  win32::sim::ClearCalls();
  host_->AdvanceTimer(20ms);
  const auto counters = Counters();
  EXPECT_EQ(counters.bufferPosition, 960u);
  const ULONGLONG played = 1920 + 1920 + 960;  // the rest of packet 1, then packet 2's 960
  EXPECT_EQ(counters.playedBytes, played);
  // The linear position keeps to whole milliseconds: the first tick past 12.5 ms is at 13 ms, so
  // it reads 4992 while the played bytes are held at 4800.
  EXPECT_EQ(counters.linearPosition, 13u * 384);  // all advanced, up to the tick at the end
  const auto ends = Events(8);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].data[0], played);
  // Signalled at the 10 ms notification and once more in the tick that reached the end, then
  // the timer stops.
  EXPECT_EQ(Events(1).size(), 2u);
  EXPECT_EQ(win32::sim::Calls("KeSetEvent").size(), 2u);
  EXPECT_EQ(win32::sim::Calls("ExCancelTimer").size(), 1u);
}

// Packet 1 starts at byte 1920 of 3840. A length of 1921 is more than a packet holds. A length of
// 1920 fits the packet but ends exactly where the buffer does, and is refused too, with a
// different status.
TEST_F(SpeakerWaveStreamTest, EndOfStreamPastTheBufferIsRefused) {
  ASSERT_EQ(stream_->AllocateBuffer(3840, 2), STATUS_SUCCESS);
  ASSERT_EQ(Output()->SetWritePacket(0, 0, 0), STATUS_SUCCESS);
  ASSERT_EQ(host_->SetStreamState(*stream_, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(Output()->SetWritePacket(1, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 1921),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Output()->SetWritePacket(1, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 1920),
            STATUS_INVALID_DEVICE_REQUEST);
  // Still open for a packet: the end of stream was not taken.
  EXPECT_EQ(Output()->SetWritePacket(1, 0, 0), STATUS_SUCCESS);
}

TEST_F(SpeakerWaveStreamTest, PresentationPositionCountsBlocks) {
  ASSERT_EQ(stream_->AllocateBuffer(3840, 2), STATUS_SUCCESS);
  ASSERT_EQ(host_->SetStreamState(*stream_, KSSTATE_RUN), STATUS_SUCCESS);
  // Short of the first 5 ms notification, so the 144 blocks show that asking for the position
  // brings it up to date.
  host_->AdvanceTimer(3ms);
  KSAUDIO_PRESENTATION_POSITION position{};
  ASSERT_EQ(Output()->GetOutputStreamPresentationPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position.u64PositionInBlocks, 144u);  // 3 ms of 48 kHz
  // The two readings can be compared for equality because simulated time stands still between
  // calls to AdvanceTimer.
  LARGE_INTEGER now = wdk::KeQueryPerformanceCounter(nullptr);
  EXPECT_EQ(position.u64QPCPosition, static_cast<ULONGLONG>(now.QuadPart));
  ASSERT_EQ(Events(5).size(), 1u);
  EXPECT_EQ(Events(5)[0].data[2], 144u);
}

// Neither event goes into events_: the first is unregistered here, and the second has to be still
// registered when the stream is destroyed.
TEST_F(SpeakerWaveStreamTest, NotificationEventsRegisterOnceAndAreFreedWithTheStream) {
  ASSERT_EQ(stream_->AllocateBuffer(3840), STATUS_SUCCESS);
  PKEVENT first = NewEvent(u"zarnaudio-first");
  PKEVENT second = NewEvent(u"zarnaudio-second");
  EXPECT_EQ(Stream()->RegisterNotificationEvent(first), STATUS_SUCCESS);
  EXPECT_EQ(Stream()->RegisterNotificationEvent(first), STATUS_UNSUCCESSFUL);
  // Not registered yet at this point, so there is no entry to remove.
  EXPECT_EQ(Stream()->UnregisterNotificationEvent(second), STATUS_NOT_FOUND);
  EXPECT_EQ(Stream()->RegisterNotificationEvent(second), STATUS_SUCCESS);
  EXPECT_EQ(Stream()->UnregisterNotificationEvent(first), STATUS_SUCCESS);
  // `second` stays registered: destroying the stream frees its entry (the fixture checks).
  ULONG packets = 0;
  EXPECT_EQ(Output()->GetPacketCount(&packets), STATUS_NOT_SUPPORTED);  // not in packet mode
  EXPECT_EQ(Output()->SetWritePacket(0, 0, 0), STATUS_NOT_SUPPORTED);
}

TEST_F(SpeakerWaveStreamTest, InterfacesAndFixedAnswers) {
  // Filled with non-zero values, so the zero sum shows that the call wrote all three fields.
  KSRTAUDIO_HWLATENCY latency{1, 2, 3};
  Stream()->GetHWLatency(&latency);
  EXPECT_EQ(latency.FifoSize + latency.ChipsetDelay + latency.CodecDelay, 0u);
  EXPECT_EQ(Stream()->SetFormat(nullptr), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Stream()->GetPositionRegister(nullptr), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(Stream()->GetClockRegister(nullptr), STATUS_NOT_IMPLEMENTED);
  void* other = nullptr;
  EXPECT_EQ(Stream()->QueryInterface(IID_IMiniportWaveRT, &other), STATUS_INVALID_PARAMETER);
  EXPECT_NE(Output(), nullptr);
}

// The driver host moves time on its own thread while the engine closes pins: a stream destroyed
// then waits for a tick in flight, so nothing of it is used once it is gone (the sanitizer
// checks).
TEST_F(SpeakerWaveStreamTest, DestroyedWhileAnotherThreadMovesTimeIsClean) {
  // The checks in the loop are EXPECT, not ASSERT. An ASSERT would return from the test with the
  // thread still running, and destroying a joinable std::thread ends the process.
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    while (!stop) host_->AdvanceTimer(KernelTime(1000));  // 0.1 ms at a time
  });
  for (int i = 0; i < 40; ++i) {
    // The first round uses the stream from SetUp; later rounds open a new one.
    if (!stream_) {
      NTSTATUS status = STATUS_UNSUCCESSFUL;
      stream_ = host_->OpenStream(kWaveFilter, 0, PcmFormat(32, 2, 48000, true), &status);
      EXPECT_EQ(status, STATUS_SUCCESS);
      if (!stream_) break;
    }
    EXPECT_EQ(stream_->AllocateBuffer(kBytesPerSecond / 10, 2), STATUS_SUCCESS);
    EXPECT_EQ(host_->SetStreamState(*stream_, KSSTATE_RUN), STATUS_SUCCESS);
    // A few of its ticks run, then it goes at any point of one.
    const LONGLONG until = wdk::KeQueryPerformanceCounter(nullptr).QuadPart + 30000 + i * 1000;
    while (wdk::KeQueryPerformanceCounter(nullptr).QuadPart < until) std::this_thread::yield();
    // Destroyed while still in RUN, without a stop first, and with the other thread still moving
    // time.
    stream_.reset();
  }
  stop = true;
  // The thread uses host_, so it has to finish before TearDown resets it. TearDown also finds
  // stream_ empty, which works because events_ is empty and Stream() is not called.
  mover.join();
}

}  // namespace
}  // namespace zarn::audiodriver::testing
