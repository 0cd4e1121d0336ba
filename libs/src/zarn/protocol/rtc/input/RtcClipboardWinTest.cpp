#include "zarn/protocol/rtc/input/RtcClipboardWin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/XvfbDesktop.h"
#include "win32/ClipboardSim.h"
#include "win32/SessionsSim.h"
#include "win32/TimeSim.h"
#include "win32/Windows.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Utf16Block(const std::u16string& text) {
  Bytes block;
  for (char16_t unit : text) {
    block.push_back(static_cast<uint8_t>(unit & 0xFF));
    block.push_back(static_cast<uint8_t>(unit >> 8));
  }
  block.push_back(0);
  block.push_back(0);
  return block;
}

// Waits (in real time, for another thread's work) until `done` holds.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What the desktop proxy's hub relays towards the viewer.
class Relay : public sigslot::has_slots<> {
 public:
  void OnRecord(RtcControl*, const rtcproto::ControlPeerAndEvent& record) {
    if (record.has_peer_out() && record.peer_out().desktop_server().has_clipboard())
      sent.push_back(record.peer_out().desktop_server().clipboard());
  }
  std::vector<rtcproto::ClipboardMesg> sent;
};

class RtcClipboardWinTest : public ::testing::Test {
 protected:
  RtcClipboardWinTest() {
    win32::sim::JoinOnlySession(win32::sim::CurrentIdentity().session, "User");
    win32::sim::SetSleepHook([](win32::DWORD) {});
    control_->SetRunner(&runner_);
    control_->GetAccessMask().Set(0xFFFF, false);
    control_->SignalControlPeerAndEvent.connect(&relay_, &Relay::OnRecord);
    clipboard_ = std::make_unique<RtcClipboardWin>(log_, &runner_);
    clipboard_->SetControl(control_);
  }
  ~RtcClipboardWinTest() override {
    clipboard_.reset();
    runner_.RunUntilIdle();
  }

  // Lets the clipboard thread finish what it was given, then runs its results here.
  void Settle() {
    clipboard_->Thread().Runner()->RunSync([] {});
    runner_.RunUntilIdle();
  }
  void FromViewer(const rtcproto::ClipboardMesg& message) {
    rtcproto::ControlPeer unit;
    *unit.mutable_desktop_client()->mutable_clipboard() = message;
    control_->HandlePeerMessage(unit);
  }
  void ViewerAnnounces(std::vector<int> types) {
    rtcproto::ClipboardMesg message;
    auto* available = message.mutable_available();
    for (int type : types) available->add_types(static_cast<rtcproto::ClipboardType>(type));
    FromViewer(message);
    Settle();
  }
  void ViewerSends(int type, const std::string& data) {
    rtcproto::ClipboardMesg message;
    message.mutable_content()->set_type(static_cast<rtcproto::ClipboardType>(type));
    message.mutable_content()->set_data(data);
    FromViewer(message);
  }
  void ViewerRequests(int type) {
    rtcproto::ClipboardMesg message;
    message.mutable_request_content()->set_type(static_cast<rtcproto::ClipboardType>(type));
    FromViewer(message);
    Settle();
  }
  // A local application pastes on a thread of its own; returns once the viewer was asked.
  std::future<std::optional<Bytes>> StartPaste(win32::UINT format) {
    auto paste =
        std::async(std::launch::async, [format] { return win32::sim::OtherAppPastes(format); });
    EXPECT_TRUE(Eventually([&] { return runner_.HasPending(); }));
    runner_.RunUntilIdle();
    return paste;
  }
  win32::UINT Html() { return static_cast<win32::UINT>(clipboard_->Thread().HtmlFormat()); }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "dp");
  Relay relay_;
  std::unique_ptr<RtcClipboardWin> clipboard_;
};

TEST_F(RtcClipboardWinTest, LocalTextIsAnnouncedTwiceAsTextAndSentAsUtf8OnRequest) {
  win32::sim::OtherAppSets({{win32::CF_UNICODETEXT, Utf16Block(u"abc")}});
  ASSERT_TRUE(Eventually([&] { return runner_.HasPending(); }));
  Settle();
  ASSERT_EQ(relay_.sent.size(), 1u);
  const auto& types = relay_.sent[0].available().types();
  EXPECT_EQ(std::vector<int>(types.begin(), types.end()), (std::vector<int>{1, 1}));

  ViewerRequests(1);
  ASSERT_EQ(relay_.sent.size(), 2u);
  EXPECT_EQ(relay_.sent[1].content().type(), 1);
  EXPECT_EQ(relay_.sent[1].content().data(), "abc");

  // No rich text on the clipboard: nothing comes back.
  ViewerRequests(2);
  EXPECT_EQ(relay_.sent.size(), 2u);
  EXPECT_TRUE(capture_->Contains("Could not get clipboard data"));
}

TEST_F(RtcClipboardWinTest, LocalHtmlTravelsAsItsFragment) {
  const std::string header =
      "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000120\r\n"
      "StartFragment:0000000111\r\nEndFragment:0000000113\r\n";
  const std::string block = header + "<html>hi</html>";
  ASSERT_EQ(header.size(), 105u);
  win32::sim::OtherAppSets({{Html(), Bytes(block.begin(), block.end())}});
  ASSERT_TRUE(Eventually([&] { return runner_.HasPending(); }));
  Settle();
  ViewerRequests(3);
  ASSERT_EQ(relay_.sent.size(), 2u);
  EXPECT_EQ(relay_.sent[1].content().data(), "hi");
}

TEST_F(RtcClipboardWinTest, ViewerFormatsArePromisedAndAPasteAsksTheViewer) {
  ViewerAnnounces({1, 3});
  auto contents = win32::sim::ClipboardContents();
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0].format, win32::CF_UNICODETEXT);
  EXPECT_EQ(contents[1].format, Html());
  EXPECT_TRUE(contents[0].promised && contents[1].promised);
  // The host's own promise is not announced back.
  EXPECT_TRUE(relay_.sent.empty());

  auto paste = StartPaste(win32::CF_UNICODETEXT);
  ASSERT_EQ(relay_.sent.size(), 1u);
  EXPECT_EQ(relay_.sent[0].request_content().type(), 1);
  ViewerSends(1, "abc");
  EXPECT_EQ(paste.get(), Utf16Block(u"abc"));  // 8 bytes
  // Delivering is no local change either.
  Settle();
  EXPECT_EQ(relay_.sent.size(), 1u);

  // HTML arrives unchanged; an empty one becomes a single zero byte.
  auto html = StartPaste(Html());
  EXPECT_EQ(relay_.sent.back().request_content().type(), 3);
  ViewerSends(3, "");
  EXPECT_EQ(html.get(), Bytes{0});
}

// A viewer's list of a million entries promises the three formats there are, each once.
TEST_F(RtcClipboardWinTest, AHugeListOfViewerFormatsPromisesEachFormatOnce) {
  std::vector<int> types;
  for (int k = 0; k < 1000000; ++k) types.push_back(k % 3 + 1);
  ViewerAnnounces(types);
  const auto contents = win32::sim::ClipboardContents();
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[0].format, win32::CF_UNICODETEXT);
  EXPECT_EQ(contents[2].format, Html());
}

// The viewer's UTF-8 becomes UTF-16 up to its first NUL: characters outside the basic plane as
// surrogate pairs, and text that is not UTF-8 as no text rather than as mangled text.
TEST_F(RtcClipboardWinTest, ViewerTextIsPastedAsUtf16UpToItsFirstNul) {
  const struct {
    std::string utf8;
    std::u16string pasted;
  } cases[] = {
      {"a\xF0\x9F\x98\x80z", std::u16string{u'a', 0xD83D, 0xDE00, u'z'}},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC",
       u"Gr\u00FC\u00DFe \u20AC"},
      {std::string("ab\0cd", 5), u"ab"},
      {std::string(40, 'x') + "\xF0\x9F\x98", u""},  // cut inside its last character
      {"abc\xC3(", u""},
      {"\xED\xA0\x80", u""},  // an encoded surrogate
      {"", u""},
  };
  for (const auto& c : cases) {
    ViewerAnnounces({1});
    auto paste = StartPaste(win32::CF_UNICODETEXT);
    ViewerSends(1, c.utf8);
    EXPECT_EQ(paste.get(), Utf16Block(c.pasted)) << c.utf8;
  }
}

TEST_F(RtcClipboardWinTest, AnEmptyListEndsAWaitingPasteAndLeavesTheClipboard) {
  ViewerAnnounces({1});
  auto paste = StartPaste(win32::CF_UNICODETEXT);
  ViewerAnnounces({});
  EXPECT_EQ(paste.get(), std::nullopt);
  auto contents = win32::sim::ClipboardContents();
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_TRUE(contents[0].promised);
}

TEST_F(RtcClipboardWinTest, ASilentViewerEndsThePasteAfterFiveSeconds) {
  ViewerAnnounces({1});
  auto paste = StartPaste(win32::CF_UNICODETEXT);
  clock_.AdvanceMs(ClipboardThreadWin::kPasteTimeout.ToMilliseconds() - 1);
  clipboard_->Thread().Runner()->RunAsync([] {});
  EXPECT_EQ(paste.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.AdvanceMs(1);
  clipboard_->Thread().Runner()->RunAsync([] {});
  EXPECT_EQ(paste.get(), std::nullopt);
  EXPECT_TRUE(capture_->Contains("within 5 s, paste ended"));
}

TEST_F(RtcClipboardWinTest, ShutdownEmptiesOnlyWhatItStillOwns) {
  ViewerAnnounces({1});
  auto paste = StartPaste(win32::CF_UNICODETEXT);
  ViewerSends(1, "x");
  ASSERT_TRUE(paste.get());
  // Another application copies afterwards: its content survives the session.
  win32::sim::OtherAppSets({{win32::CF_UNICODETEXT, Utf16Block(u"mine")}});
  clipboard_.reset();
  auto contents = win32::sim::ClipboardContents();
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].data, Utf16Block(u"mine"));
}

TEST_F(RtcClipboardWinTest, ShutdownEmptiesTheViewersContentWhileItOwnsIt) {
  ViewerAnnounces({1});
  auto paste = StartPaste(win32::CF_UNICODETEXT);
  ViewerSends(1, "x");
  ASSERT_TRUE(paste.get());
  clipboard_.reset();
  EXPECT_TRUE(win32::sim::ClipboardContents().empty());
}

TEST_F(RtcClipboardWinTest, FailingDesktopSwitchesBackOffAndTheViewersFormatsFollow) {
  ViewerAnnounces({1});
  win32::sim::FailAlways("SetThreadDesktop", win32::ERROR_ACCESS_DENIED);
  win32::sim::SetInputDesktop(win32::sim::CurrentIdentity().session, "Screen-saver");
  win32::sim::ClearCalls();
  auto count = [](const char* api) { return win32::sim::Calls(api).size(); };
  auto advance = [&](uint64_t ms) {
    clock_.AdvanceMs(ms);
    clipboard_->Thread().Runner()->RunAsync([] {});
  };
  // The next check is timed from the end of this one: the clock moves only once the check that
  // switched has finished on the clipboard thread.
  auto switched = [&](size_t switches) {
    const bool seen = Eventually([&] { return count("SetThreadDesktop") == switches; });
    clipboard_->Thread().Runner()->RunSync([] {});
    return seen;
  };
  advance(1000);
  ASSERT_TRUE(switched(1));
  size_t expected = 1;
  for (uint64_t gap : {2000, 4000, 8000, 16000, 32000, 32000}) {
    advance(gap - 1);
    clipboard_->Thread().Runner()->RunSync([] {});
    EXPECT_EQ(count("SetThreadDesktop"), expected) << gap;
    advance(1);
    ++expected;
    EXPECT_TRUE(switched(expected)) << gap;
  }
  EXPECT_TRUE(capture_->Contains("Could not switch to input desktop: 0x5"));

  // The next switch works: the viewer's formats are promised by the new window, and the checks
  // come every second again.
  win32::sim::ClearFaults();
  advance(32000);
  ASSERT_TRUE(switched(expected + 1));
  const auto contents = win32::sim::ClipboardContents();
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].format, win32::CF_UNICODETEXT);
  EXPECT_TRUE(contents[0].promised);
  EXPECT_NE(win32::GetClipboardOwner(), nullptr);
  EXPECT_TRUE(capture_->Contains("Input desktop changed, rebinding clipboard"));
  const size_t looks = count("OpenInputDesktop");
  advance(999);
  clipboard_->Thread().Runner()->RunSync([] {});
  EXPECT_EQ(count("OpenInputDesktop"), looks);
  advance(1);
  EXPECT_TRUE(Eventually([&] { return count("OpenInputDesktop") == looks + 1; }));
  clipboard_->Thread().Runner()->RunSync([] {});
  EXPECT_EQ(count("SetThreadDesktop"), expected + 1);  // the same desktop: no switch
}

// On an X desktop the other application is an X client: its copy reaches the viewer, and the
// viewer's text pastes into it through our promise.
TEST_F(RtcClipboardWinTest, OnAnXDesktopTextTravelsBetweenXApplicationsAndTheViewer) {
  ZARN_START_XVFB(xvfb, 64, 64);
  ASSERT_TRUE(xvfb->CopyToClipboard({{"UTF8_STRING", "Hello, World! \xC3\xA4"}}));
  // The clipboard thread's next look at the clipboard connects to the new server.
  clipboard_->Thread().Runner()->RunSync([] { win32::IsClipboardFormatAvailable(win32::CF_TEXT); });
  ASSERT_TRUE(Eventually([&] {
    Settle();
    return !relay_.sent.empty();
  }));
  ASSERT_TRUE(relay_.sent[0].has_available());
  EXPECT_EQ(relay_.sent[0].available().types(0), 1);
  ViewerRequests(1);
  ASSERT_TRUE(Eventually([&] {
    Settle();
    return relay_.sent.size() == 2;
  }));
  EXPECT_EQ(relay_.sent[1].content().data(), "Hello, World! \xC3\xA4");

  ViewerAnnounces({1});
  auto paste =
      std::async(std::launch::async, [&] { return xvfb->PasteFromClipboard("UTF8_STRING"); });
  ASSERT_TRUE(Eventually([&] { return runner_.HasPending(); }));
  runner_.RunUntilIdle();
  ASSERT_EQ(relay_.sent.size(), 3u);
  EXPECT_EQ(relay_.sent[2].request_content().type(), 1);
  ViewerSends(1, "from the viewer \xC3\xA4");
  EXPECT_EQ(paste.get(), "from the viewer \xC3\xA4");
}

}  // namespace
}  // namespace zarn
