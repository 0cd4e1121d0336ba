#include "zarn/protocol/rtc/peer/StreamRelay.h"

#include <gtest/gtest.h>

#include <regex>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/peer/testing/FakeStream.h"

namespace zarn {
namespace {

using test::FakeStream;

// The pump owns (and deletes) its streams; the fakes are reference-counted, so the test keeps a
// reference of its own and hands the pump one.
class StreamRelayTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  static LogComponentPtr DebugLog() {
    Logger::Instance()->ApplyRegexRules({{std::regex("relay_test"), Logger::Debug}});
    return Logger::Instance()->CreateComponent("relay_test", {});
  }
  void TearDown() override { Logger::Instance()->ApplyRegexRules({}); }

  void Make(size_t bufferSize) {
    a_->AddRef();
    b_->AddRef();
    relay_ = std::make_unique<StreamRelay>(log_, new OwnedRef(a_.get()), new OwnedRef(b_.get()),
                                           bufferSize);
    relay_->SignalClosed.connect(this, &StreamRelayTest::OnClosed);
  }
  void OnClosed(StreamRelay*, int error) { closedErrors_.push_back(error); }

  // Drops the pump's reference when the pump deletes its stream.
  class OwnedRef : public rtc::StreamAdapterInterface {
   public:
    explicit OwnedRef(FakeStream* stream)
        : rtc::StreamAdapterInterface(stream, false), s_(stream) {}
    ~OwnedRef() override {
      Detach();
      s_->Release();
    }

   private:
    FakeStream* s_;
  };

  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = DebugLog();
  rtc::scoped_refptr<FakeStream> a_ = FakeStream::Create();
  rtc::scoped_refptr<FakeStream> b_ = FakeStream::Create();
  std::unique_ptr<StreamRelay> relay_;
  std::vector<int> closedErrors_;
};

TEST_F(StreamRelayTest, MovesBothWaysAndHoldsBackReadingWhenTheWriterBlocks) {
  Make(8);
  a_->input = "0123456789abcdef-tail";  // more than the buffer holds
  b_->room = 5;
  int error = 0;
  ASSERT_TRUE(relay_->Pump(0, &error));
  EXPECT_EQ(b_->Output(), "01234");
  // The pass that wrote 5 read 5 more; then the full buffer (8 held) stopped the reading.
  EXPECT_EQ(a_->input, "def-tail");

  b_->room = static_cast<size_t>(-1);
  relay_->OnStreamEvent(relay_->stream(1), rtc::SE_WRITE, 0);
  EXPECT_EQ(b_->Output(), "0123456789abcdef-tail");
  EXPECT_TRUE(a_->input.empty());

  b_->Feed("back");
  EXPECT_EQ(a_->Output(), "back");
  EXPECT_TRUE(closedErrors_.empty());
}

TEST_F(StreamRelayTest, ErrorsAndClosesEndTheRelayWithBothStreamsClosed) {
  struct Case {
    const char* name;
    int readError;
    int writeError;
    int closeEvent;  // error code of a close event on stream 1, or -1 for none
    int expected;
    const char* line;
  };
  const Case cases[] = {
      {"read error", 11, 0, -1, 11, "Flow read failed with: 11"},
      {"write error", 0, 22, -1, 22, "Flow write failed with: 22"},
      {"close event", 0, 0, 104, 104, "Stream 1 closed: 104"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_ = FakeStream::Create();
    b_ = FakeStream::Create();
    closedErrors_.clear();
    capture_->Clear();
    Make(16);
    a_->readError = c.readError;
    b_->writeError = c.writeError;
    if (c.closeEvent >= 0) {
      relay_->OnStreamEvent(relay_->stream(1), rtc::SE_CLOSE, c.closeEvent);
    } else {
      a_->input = "x";
      relay_->OnStreamEvent(relay_->stream(0), rtc::SE_READ, 0);
    }
    EXPECT_EQ(closedErrors_, std::vector<int>{c.expected});
    EXPECT_EQ(a_->closes, 1);
    EXPECT_EQ(b_->closes, 1);
    EXPECT_TRUE(capture_->Contains(c.line));
    // Closed streams are no longer listened to.
    a_->Feed("late");
    EXPECT_EQ(closedErrors_.size(), 1u);
    relay_.reset();
  }
}

}  // namespace
}  // namespace zarn
