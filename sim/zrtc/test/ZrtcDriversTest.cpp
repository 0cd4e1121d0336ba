/*
 * Exercises logging, event logs, callbacks and clocks mostly by firing the events from the test
 * itself, through the simulator's driver functions, instead of waiting for media to flow. The
 * pattern repeats: create a handle, register a callback with a context pointer, fire an event,
 * check what the context received, then release the registration before the handle. Only the event
 * log test makes a real connection with a viewer, since its output records engine events. Counts
 * of live objects at the end of the tests catch a forgotten release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "VpxTestEncoder.h"
#include "ZrtcHost.h"

namespace {

using zrtc::sim::Take;
using zrtctest::Event;
using zrtctest::Host;
using zrtctest::JournalHas;

// Checks the filter by severity and the filter by text separately, then what happens after release
// and with a bad severity code.
TEST(ZrtcLogging, SinkGetsEngineLinesWithoutNewlineFromItsSeverityUp) {
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> texts;
  } lines;
  // The codes are not in order of severity: a sink made with 3 takes lines of code 3 and 1 but not
  // 2.
  ZRTC_LoggingOpaque* logging = ZRTC_Logging_Create(3);  // warnings and errors
  ASSERT_NE(logging, nullptr);
  void* registration =
      ZRTC_AddCallback_Logging_OnLog(logging, &lines, [](void* context, const char* text) {
        // The callback is a plain function pointer and cannot capture, so the list comes in
        // through the context.
        auto* l = static_cast<Lines*>(context);
        std::lock_guard lock(l->mutex);
        l->texts.emplace_back(text);
      });
  ZRTC_Sim_Log(1, "zrtc-test error line");
  ZRTC_Sim_Log(2, "zrtc-test info line");  // below the sink's severity
  // The engine's everyday lines that only read as faults stay out; real failures pass.
  ZRTC_Sim_Log(3, "SSL_connect:error in DTLS1 read hello verify request");
  // Codes 3 and 1 both pass this sink's severity, so if these lines are missing below it can only
  // be due to their text.
  ZRTC_Sim_Log(3, "SSL_accept:error in SSLv3/TLS write finished");
  ZRTC_Sim_Log(1, "ERROR: Initial encoder max bitrate = -1 which is <= 0!");
  ZRTC_Sim_Log(3, "SSL_connect:failed in TLSv1.3 read server certificate");
  // Differs from the dropped line above only in the value, 0 in place of -1, which shows that the
  // filter matches the harmless case narrowly.
  ZRTC_Sim_Log(1, "ERROR: Initial encoder max bitrate = 0 which is <= 0!");
  ZRTC_Object_Release(registration);
  ZRTC_Object_Release(logging);
  // Logged after the release, to show that the callback no longer reaches the list.
  ZRTC_Sim_Log(1, "zrtc-test after release");
  {
    std::lock_guard lock(lines.mutex);
    std::string all;
    // The bar marks where each text ends. Finding "error line|" proves the newline was removed,
    // since a kept one would stand between the word and the bar.
    for (const auto& t : lines.texts) all += t + "|";
    EXPECT_NE(all.find("zrtc-test error line|"), std::string::npos) << all;
    EXPECT_EQ(all.find("info line"), std::string::npos) << all;
    EXPECT_EQ(all.find(":error in "), std::string::npos) << all;
    EXPECT_EQ(all.find("max bitrate = -1"), std::string::npos) << all;
    EXPECT_NE(all.find("SSL_connect:failed in TLSv1.3 read server certificate|"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("max bitrate = 0 which"), std::string::npos) << all;
    EXPECT_EQ(all.find("after release"), std::string::npos) << all;
  }
  zrtc::sim::ClearJournal();
  // An unknown code gives a null handle, so there is nothing to release, and the count of logging
  // objects below must be 0.
  EXPECT_EQ(ZRTC_Logging_Create(7), nullptr);
  EXPECT_TRUE(JournalHas("ZRTC_Logging_Create refused: code 7"));
  ZRTC_Logging_SetLogToDebugSeverity(0);
  ZRTC_Logging_SetLogThreadID(true);
  ZRTC_Logging_SetLogThreadID(false);
  EXPECT_TRUE(JournalHas("ZRTC_Logging_SetLogToDebugSeverity 0"));
  // The flag is journaled as a number. The later call with false adds its own line and leaves this
  // one in place.
  EXPECT_TRUE(JournalHas("ZRTC_Logging_SetLogThreadID 1"));
  EXPECT_EQ(zrtc::sim::LiveObjects(zrtc::sim::Kind::Logging), 0);
}

// An event log output that keeps its bytes and stops taking them on request.
struct LogOutput {
  // Members are initialised in the order they stand, so the handle, the mutex and the buffers must
  // stay above registrations: the callbacks use them and may run as soon as they are registered.
  ZRTC_EventLogOutputOpaque* handle = ZRTC_EventLogOutput_Create();
  std::mutex mutex;
  std::condition_variable written;
  std::string bytes;
  std::atomic<bool> active{true};
  std::atomic<int> flushes{0};
  std::vector<void*> registrations{
      ZRTC_AddCallback_EventLogOutput_OnWrite(handle, this,
                                              [](void* c, const uint8_t* data, uint64_t size) {
                                                auto* o = static_cast<LogOutput*>(c);
                                                {
                                                  std::lock_guard lock(o->mutex);
                                                  // The size is passed on because the data is raw
                                                  // bytes with no promise of a terminating zero.
                                                  o->bytes.append(
                                                      reinterpret_cast<const char*>(data), size);
                                                }
                                                o->written.notify_all();
                                              }),
      ZRTC_AddCallback_EventLogOutput_IsActive(
          handle, this, [](void* c, bool* on) { *on = static_cast<LogOutput*>(c)->active; }),
      ZRTC_AddCallback_EventLogOutput_OnFlush(
          handle, this, [](void* c) { ++static_cast<LogOutput*>(c)->flushes; })};
  ~LogOutput() {
    // Callbacks are detached before the handle goes, as they point into this object.
    for (void* r : registrations) ZRTC_Object_Release(r);
    ZRTC_Object_Release(handle);
  }
  std::string Bytes() {
    std::lock_guard lock(mutex);
    return bytes;
  }
  // The engine writes its log on its own thread, possibly after the host's
  // callbacks have seen the same event.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mutex);
    // Returns as soon as the text is somewhere in the bytes gathered so far, so text written
    // before the call counts as well.
    return written.wait_for(lock, std::chrono::seconds(30),
                            [&] { return bytes.find(text) != std::string::npos; });
  }
};

// Follows one log from its start through a live connection to the point where the output says it
// is inactive, then drives the output by hand.
TEST(ZrtcEventLog, ConnectionEventsReachTheOutputUntilItTurnsInactive) {
  // Declared outside the block so that it outlives the host: the log is flushed to it when the
  // connection is destroyed.
  LogOutput output;
  {
    Host host;
    zrtc::sim::Viewer viewer({.channels = "rtc"});
    ASSERT_TRUE(ZRTC_StartRtcEventLog(host.pc, output.handle, 0));
    // A negative last argument is refused, while 0 is accepted on the line before.
    EXPECT_FALSE(ZRTC_StartRtcEventLog(host.pc, output.handle, -5));
    ASSERT_TRUE(viewer.SetAnswer(host.Answer(viewer.CreateOffer())));
    zrtctest::PassCandidates(host, viewer);
    ASSERT_TRUE(host.connected.Wait());
    // The host's own callback may fire before the log line is written, so the text itself is
    // awaited too.
    ASSERT_TRUE(output.WaitFor(" connection 2\n")) << output.Bytes();
    // Lets pending work finish before the size is noted. A write still under way would otherwise
    // make the later size differ and fail the test.
    ASSERT_TRUE(zrtc::sim::WaitIdle());
    output.active = false;
    const size_t before = output.Bytes().size();
    ZRTC_Sim_FireConnection(host.pc, "connection", 3);  // not recorded: only engine events are
    // Closing the viewer causes further engine events. The equal size below shows that none was
    // written once the output was inactive.
    viewer.Close();
    ASSERT_TRUE(zrtc::sim::WaitIdle());
    EXPECT_NE(output.Bytes().find(" log start\n"), std::string::npos) << output.Bytes();
    EXPECT_NE(output.Bytes().find(" connection 2\n"), std::string::npos) << output.Bytes();
    EXPECT_NE(output.Bytes().find(" candidate local/udp\n"), std::string::npos);
    EXPECT_EQ(output.Bytes().size(), before);
  }
  EXPECT_EQ(output.flushes, 1);  // when the connection went
  // A direct write is accepted although the output is inactive: asking whether it is active is a
  // separate step, which this driver call leaves out.
  EXPECT_TRUE(ZRTC_Sim_EventLogWrite(output.handle, "x", 1));
  EXPECT_FALSE(ZRTC_Sim_EventLogIsActive(output.handle));
  ZRTC_Sim_EventLogFlush(output.handle);
  EXPECT_EQ(output.flushes, 2);
  // The arguments below are valid, so the refusal comes from the injected failure alone.
  zrtc::sim::FailNext("ZRTC_StartRtcEventLog");
  {
    Host host;
    EXPECT_FALSE(ZRTC_StartRtcEventLog(host.pc, output.handle, 100));
  }
  // Only the output and its three registrations are left.
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 4))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

// Goes through the host-side objects in turn. Most results are checked straight after the call,
// which works because the driver functions run the callback before they return.
TEST(ZrtcDrivers, HostObjectsAreDrivenWithoutTheEngine) {
  {
    Host host;
    // Connection events arrive on the host's callbacks.
    struct Seen {
      // Both start at -1, a value the test never fires, so an event that failed to arrive shows
      // up.
      std::atomic<int> state{-1};
      std::atomic<int64_t> negotiation{-1};
    } seen;
    void* r1 = ZRTC_AddCallback_PeerConnection_OnSignalingStateChange(
        host.pc, &seen, [](void* c, int s) { static_cast<Seen*>(c)->state = s; });
    void* r2 = ZRTC_AddCallback_PeerConnection_OnNegotiationNeededEvent(
        host.pc, &seen, [](void* c, uint32_t id) { static_cast<Seen*>(c)->negotiation = id; });
    EXPECT_TRUE(ZRTC_Sim_FireConnection(host.pc, "signaling", 1));
    EXPECT_TRUE(ZRTC_Sim_FireConnection(host.pc, "negotiation", 42));
    // An unknown event name is reported by the return value and reaches neither callback.
    EXPECT_FALSE(ZRTC_Sim_FireConnection(host.pc, "bogus", 0));
    EXPECT_EQ(seen.state, 1);
    EXPECT_EQ(seen.negotiation, 42);
    ZRTC_Object_Release(r1);
    ZRTC_Object_Release(r2);

    // Channel messages.
    ZRTC_DataChannelOpaque* channel = nullptr;
    ASSERT_TRUE(ZRTC_PeerConnection_CreateDataChannel(host.pc, "rtc", nullptr, &channel, nullptr));
    std::string message;
    void* r3 = ZRTC_AddCallback_DataChannel_OnMessage(
        channel, &message, [](void* c, ZRTC_DataBufferOpaque* b, bool) {
          static_cast<std::string*>(c)->assign(
              reinterpret_cast<const char*>(ZRTC_DataBuffer_GetData(b)),
              ZRTC_DataBuffer_GetSize(b));
        });
    // The zero byte in the middle shows that the length is honoured: text handling that stops at a
    // zero would give one byte, not three.
    EXPECT_TRUE(ZRTC_Sim_FireDataChannel(channel, "message", 1, "a\0b", 3));
    EXPECT_EQ(message, std::string("a\0b", 3));
    ZRTC_Object_Release(r3);
    ZRTC_Object_Release(channel);

    // A message with no callback registered yet waits, as the engine's do, and comes during the
    // registration.
    ASSERT_TRUE(
        ZRTC_PeerConnection_CreateDataChannel(host.pc, "early", nullptr, &channel, nullptr));
    // Fired before the registration below, so it succeeds with no receiver present.
    EXPECT_TRUE(ZRTC_Sim_FireDataChannel(channel, "message", 1, "first", 5));
    std::vector<std::string> messages;
    void* r6 = ZRTC_AddCallback_DataChannel_OnMessage(
        channel, &messages, [](void* c, ZRTC_DataBufferOpaque* b, bool) {
          static_cast<std::vector<std::string>*>(c)->emplace_back(
              reinterpret_cast<const char*>(ZRTC_DataBuffer_GetData(b)),
              ZRTC_DataBuffer_GetSize(b));
        });
    // Holds without a wait because the stored message was handed over inside the registration
    // call.
    EXPECT_EQ(messages, std::vector<std::string>{"first"});
    EXPECT_TRUE(ZRTC_Sim_FireDataChannel(channel, "message", 1, "second", 6));
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));
    ZRTC_Object_Release(r6);
    ZRTC_Object_Release(channel);
  }

  // Sinks, statistics and selectors.
  ZRTC_VideoSinkOpaque* sink = ZRTC_VideoSink_Create();
  int64_t seenTime = 0;
  void* r4 = ZRTC_AddCallback_VideoSink_OnFrame(
      sink, &seenTime,
      [](void* c, const ZRTC_VideoFrameInfo* f) { *static_cast<int64_t*>(c) = f->timestamp_us; });
  ZRTC_VideoFrameInfo frame{};
  frame.timestamp_us = 1234;
  EXPECT_TRUE(ZRTC_Sim_FireSinkFrame(sink, &frame));
  EXPECT_EQ(seenTime, 1234);
  ZRTC_Object_Release(r4);
  ZRTC_Object_Release(sink);

  ZRTC_PeerConnectionStatsOpaque* stats = ZRTC_Sim_MakeStats("[{\"type\":\"x\",\"id\":\"1\"}]");
  EXPECT_EQ(Take(ZRTC_PeerConnectionStats_ToJSON(stats)), "[{\"type\":\"x\",\"id\":\"1\"}]");
  ZRTC_Object_Release(stats);

  ZRTC_ZarnVideoEncoderSelectorOpaque* selector = ZRTC_ZarnVideoEncoderSelector_Create();
  void* r5 = ZRTC_AddCallback_ZarnVideoEncoderSelector_OnAvailableBitrate(
      selector, nullptr, [](void*, int64_t bps, ZRTC_SdpVideoFormatOpaque** out) {
        // Leaving the out parameter untouched means no change of codec, which the driver reports
        // as an empty string. So 300000 gives VP9 and 2000000 gives nothing.
        if (bps >= 1000000) return;  // enough: stay
        ZRTC_StringOpaque* name = ZRTC_String_Create("VP9", 3);
        *out = ZRTC_SdpVideoFormat_Create(name, 0, nullptr, nullptr);
        ZRTC_Object_Release(name);
      });
  EXPECT_EQ(Take(ZRTC_Sim_AskSelector(selector, 0, 300000, 0)), "VP9");
  EXPECT_EQ(Take(ZRTC_Sim_AskSelector(selector, 0, 2000000, 0)), "");
  // The second argument picks the question asked. No callback is registered for this one, so the
  // answer is empty.
  EXPECT_EQ(Take(ZRTC_Sim_AskSelector(selector, 2, 0, 0)), "");  // no broken callback
  ZRTC_Object_Release(r5);
  ZRTC_Object_Release(selector);

  // Encoder factories and encoders.
  {
    zrtctest::VpxEncoderFactory encoders;
    EXPECT_EQ(Take(ZRTC_Sim_EncoderFactorySupported(encoders.handle())), "VP8,VP9");
    EXPECT_TRUE(ZRTC_Sim_EncoderFactoryCreate(encoders.handle(), "VP8"));
    EXPECT_FALSE(ZRTC_Sim_EncoderFactoryCreate(encoders.handle(), "H264"));
    // The driver deletes the encoder it made once it has its answer, so the plugin's count is back
    // at 0.
    EXPECT_EQ(encoders.counters().encoders, 0);  // done and deleted
  }
  // A minimal encoder: it takes one codec and one width, and answers each picture with eight fixed
  // bytes.
  struct Fake {
    ZRTC_ZarnVideoEncoderOpaque* handle = ZRTC_ZarnVideoEncoder_Create();
    std::atomic<int> done{0};
  } fake;
  std::vector<void*> regs{
      ZRTC_AddCallback_ZarnVideoEncoder_InitEncode(
          fake.handle, nullptr,
          [](void*, const ZRTC_VideoEncoderInitInfo* info, ZRTC_Video_ErrorCode* r) {
            *r = info->codec == 1 && info->width == 64 ? ZRTC_OK : ZRTC_ERR_PARAMETER;
          }),
      ZRTC_AddCallback_ZarnVideoEncoder_Encode(
          fake.handle, &fake,
          [](void* c, const ZRTC_EncodeInfo* info, ZRTC_Video_ErrorCode* r) {
            // The image is handed back from inside the encode call, so the result code can report
            // whether it was accepted.
            auto* f = static_cast<Fake*>(c);
            ZRTC_DataBufferOpaque* data = ZRTC_DataBuffer_Create(8);
            std::memset(ZRTC_DataBuffer_GetData(data), 0x5a, 8);
            ZRTC_DataBuffer_SetSize(data, 8);
            ZRTC_EncodedImage image{};
            image.data = data;
            // The frame type asked for is passed straight through, so the driver's tally of keys
            // reflects its own requests.
            image.frameType = info->frameTypes[0];
            ZRTC_CodecSepecificInfo specific{};
            specific.codec = 1;
            *r = ZRTC_ZarnVideoEncoder_OnEncodedImage(f->handle, &image, &specific) ? ZRTC_OK
                                                                                    : ZRTC_ERROR;
            // The encoder's reference is dropped once the image has been delivered.
            ZRTC_Object_Release(data);
          }),
      ZRTC_AddCallback_ZarnVideoEncoder_OnWebrtcDone(
          fake.handle, &fake, [](void* c) { ++static_cast<Fake*>(c)->done; })};
  void* driver = ZRTC_Sim_EncoderDriver_Create(fake.handle);
  // The width of 32 fails the callback's check, and the error code it sets comes back unchanged.
  // The next call, with 64, passes.
  EXPECT_EQ(ZRTC_Sim_EncoderDriver_Init(driver, 1, 32, 32, 300), ZRTC_ERR_PARAMETER);
  EXPECT_EQ(ZRTC_Sim_EncoderDriver_Init(driver, 1, 64, 48, 300), ZRTC_OK);
  ZRTC_NativeVideoFrameBufferOpaque* native =
      zrtctest::WrapFrame(zrtctest::MakeTestFrame(64, 48, 0));
  ZRTC_VideoFrameBufferOpaque* buffer = ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native);
  EXPECT_EQ(ZRTC_Sim_EncoderDriver_Encode(driver, buffer, 1000, 1), ZRTC_OK);
  EXPECT_EQ(ZRTC_Sim_EncoderDriver_Encode(driver, buffer, 2000, 2), ZRTC_OK);
  ZRTC_Sim_EncoderDriver_SetRates(driver, 500000, 30);
  // Two pictures at 8 bytes each make 16 bytes, and only the first was requested with type 1,
  // hence one key.
  EXPECT_EQ(Take(ZRTC_Sim_EncoderDriver_Taken(driver)), "images=2 keys=1 drops=0 bytes=16");
  ZRTC_Sim_EncoderDriver_Done(driver);
  EXPECT_EQ(fake.done, 1);
  // After Done the driver refuses further pictures, and the totals above stay as they were.
  EXPECT_EQ(ZRTC_Sim_EncoderDriver_Encode(driver, buffer, 3000, 2), ZRTC_UNINITIALIZED);
  ZRTC_Object_Release(driver);
  ZRTC_Object_Release(buffer);
  ZRTC_Object_Release(native);
  for (void* r : regs) ZRTC_Object_Release(r);
  ZRTC_Object_Release(fake.handle);
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

}  // namespace

namespace {

// First fixes the time to check the conversions exactly, then compares the real clocks within a
// tolerance.
TEST(ZrtcClocks, ManualClockDrivesTheThreeClocks) {
  // 1970 to 1900 in seconds: the NTP clock counts from the earlier epoch.
  constexpr int64_t kNtpOffsetMs = 2208988800LL * 1000;
  // Given in microseconds. The millisecond clocks drop the remainder: 5000123456 becomes 5000123,
  // and 456 microseconds are lost.
  zrtc::sim::SetManualClock(5'000'123'456);
  EXPECT_EQ(ZRTC_VideoFrame_GetCurrentTimestampMicros(), 5'000'123'456u);
  EXPECT_EQ(ZRTC_AudioSink_GetCurrentTimestampMillis(), 5'000'123);
  EXPECT_EQ(ZRTC_Clock_GetCurrentNtpTimeMS(), 5'000'123 + kNtpOffsetMs);
  // Without this the fixed time would stay in force and the checks on the real clocks below would
  // fail.
  zrtc::sim::ClearManualClock();

  // The real clocks: the NTP one is wall time, the other two share one monotonic source.
  const int64_t ntp = ZRTC_Clock_GetCurrentNtpTimeMS() - kNtpOffsetMs;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Five seconds leave room for a slow machine between the two readings, yet a wrong epoch would
  // be off by decades.
  EXPECT_LT(std::abs(ntp - now), 5'000);
  // The microseconds are read first. As the shared source never runs backwards, their value in
  // milliseconds cannot exceed the later reading.
  const uint64_t us = ZRTC_VideoFrame_GetCurrentTimestampMicros();
  const int64_t ms = ZRTC_AudioSink_GetCurrentTimestampMillis();
  EXPECT_LE(static_cast<int64_t>(us / 1000), ms);
  EXPECT_LT(ms - static_cast<int64_t>(us / 1000), 5'000);
}

}  // namespace
