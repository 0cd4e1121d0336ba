/*
 * Tests three separate things: log lines going to an installed stream, trace messages passing a
 * level filter to a callback, and a SocketStream talking to a loopback server. In the socket test
 * the stream and its recorded events are touched on the rtc thread through Run, while the server's
 * blocking calls stay on the test thread. Because Run returns after its closure has finished, the
 * two sides take turns and the event list needs no lock.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/Logging.h"
#include "rtc/Stream.h"
#include "testing/LoopbackServer.h"
#include "testing/RtcTestThread.h"
#include "webrtc/Trace.h"

namespace rtc {
namespace {

// Collects what is written to it.
class StringStream : public StreamInterface {
 public:
  // Both pointers belong to the test and must outlive the stream, whose destructor still writes to
  // deaths.
  StringStream(std::string* out, int* deaths) : out_(out), deaths_(deaths) {}
  ~StringStream() override { ++*deaths_; }
  StreamState GetState() const override { return SS_OPEN; }
  StreamResult Read(void*, size_t, size_t*, int*) override { return SR_EOS; }
  StreamResult Write(const void* data, size_t len, size_t* written, int*) override {
    out_->append(static_cast<const char*>(data), len);
    if (written) *written = len;
    return SR_SUCCESS;
  }
  void Close() override {}

 private:
  std::string* out_;
  int* deaths_;
};

TEST(LoggingTest, LinesAtOrAboveTheThresholdGoToTheInstalledStream) {
  std::string first;
  std::string second;
  int deaths = 0;
  LogMessage::LogToStream(new StringStream(&first, &deaths), LS_INFO);
  // Below the LS_INFO threshold, so it must be missing from the text compared below.
  LogMessage::Log(LS_VERBOSE, "quiet");
  LogMessage::Log(LS_INFO, "info");
  LogMessage::Log(LS_ERROR, "error");
  EXPECT_EQ(first, "info\nerror\n");
  LogMessage::LogToStream(new StringStream(&second, &deaths), LS_ERROR);
  EXPECT_EQ(deaths, 1);  // the stream installed before is deleted
  // LS_WARNING passed the earlier LS_INFO threshold but not LS_ERROR, which shows that the new
  // call replaced the threshold too.
  LogMessage::Log(LS_WARNING, "warning");
  LogMessage::Log(LS_ERROR, "again");
  EXPECT_EQ(second, "again\n");
  // Removing the stream deletes it as well, which brings the count to two before the strings go
  // out of scope.
  LogMessage::LogToStream(nullptr, LS_INFO);
  EXPECT_EQ(deaths, 2);
}

TEST(TraceTest, OnlyLevelsInTheFilterReachTheCallback) {
  struct Printer : webrtc::TraceCallback {
    void Print(webrtc::TraceLevel level, const char* message, int length) override {
      // The level is kept as its number, so a warning is recorded as "2:warn".
      lines.push_back(std::to_string(level) + ":" +
                      std::string(message, static_cast<size_t>(length)));
    }
    std::vector<std::string> lines;
  } printer;
  webrtc::Trace::CreateTrace();
  webrtc::Trace::SetTraceCallback(&printer);
  webrtc::Trace::set_level_filter(webrtc::kTraceWarning | webrtc::kTraceError);
  // Neither bit of the filter matches kTraceInfo. The same call succeeds once the filter is
  // kTraceAll.
  webrtc::Trace::Add(webrtc::kTraceInfo, "info");
  webrtc::Trace::Add(webrtc::kTraceWarning, "warn");
  webrtc::Trace::set_level_filter(webrtc::kTraceAll);
  webrtc::Trace::Add(webrtc::kTraceInfo, "info");
  // Must happen before printer goes out of scope, since the trace keeps a plain pointer. It also
  // makes the next message vanish although the filter lets it through.
  webrtc::Trace::SetTraceCallback(nullptr);
  webrtc::Trace::Add(webrtc::kTraceError, "gone");
  webrtc::Trace::ReturnTrace();
  EXPECT_EQ(printer.lines, (std::vector<std::string>{"2:warn", "4096:info"}));
}

TEST(SocketStreamTest, MapsStatesEventsAndResults) {
  test::RtcTestThread thread;
  test::LoopbackServer server;
  std::unique_ptr<SocketStream> stream;
  std::vector<int> events;  // on the rtc thread
  struct Sink : sigslot::has_slots<> {
    std::vector<int>* events;
    // Packs the error above the low eight bits, so an event without an error equals its plain
    // mask.
    void On(StreamInterface*, int e, int err) { events->push_back(e | (err << 8)); }
  } sink;
  sink.events = &events;
  thread.Run([&] {
    stream = std::make_unique<SocketStream>(
        thread.thread().socketserver()->CreateAsyncSocket(SOCK_STREAM));
    stream->SignalEvent.connect(&sink, &Sink::On);
    EXPECT_EQ(stream->GetState(), SS_CLOSED);
    EXPECT_EQ(stream->GetSocket()->Connect(SocketAddress("127.0.0.1", server.port())), 0);
    EXPECT_EQ(stream->GetState(), SS_OPENING);
  });
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Write("abc"));
  // Wait for the read event through a posted round trip per try: bounded, no sleeping.
  bool readable = false;
  for (int i = 0; i < 10000 && !readable; ++i) {
    thread.Run([&] {
      // Asks for the open state as well as a read event, so the checks that follow run on a
      // connected stream.
      for (int e : events) readable |= (e & SE_READ) && stream->GetState() == SS_OPEN;
    });
  }
  ASSERT_TRUE(readable);
  thread.Run([&] {
    // The connection must be announced by one event with all three bits, and with error 0, since
    // an error would set higher bits.
    EXPECT_EQ(events.front(), SE_OPEN | SE_READ | SE_WRITE);
    char buf[8];
    size_t read = 0;
    EXPECT_EQ(stream->Read(buf, sizeof(buf), &read, nullptr), SR_SUCCESS);
    EXPECT_EQ(std::string(buf, read), "abc");
    // The three bytes are used up but the server has not closed, so this must be SR_BLOCK and not
    // SR_EOS.
    EXPECT_EQ(stream->Read(buf, sizeof(buf), &read, nullptr), SR_BLOCK);
    size_t written = 0;
    EXPECT_EQ(stream->Write("xy", 2, &written, nullptr), SR_SUCCESS);
    EXPECT_EQ(written, 2u);
  });
  EXPECT_EQ(server.Read(2), "xy");
  server.CloseClient();
  bool ended = false;
  for (int i = 0; i < 10000 && !ended; ++i) {
    thread.Run([&] {
      char buf[8];
      size_t read = 0;
      // Until the close arrives the read gives SR_BLOCK and the loop tries again.
      ended = stream->Read(buf, sizeof(buf), &read, nullptr) == SR_EOS;
    });
  }
  EXPECT_TRUE(ended);
  thread.Run([&] {
    stream->Close();
    EXPECT_EQ(stream->GetState(), SS_CLOSED);
    // Destroys the stream and its socket on the thread that used them, not at the end of the test
    // body.
    stream.reset();
  });
}

}  // namespace
}  // namespace rtc
