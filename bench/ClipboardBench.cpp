// A local paste of 1 MB of the viewer's text: the viewer's formats promised, a local application
// pasting, the request relayed to the viewer, its UTF-8 text arriving through the hub, converted
// and rendered on the clipboard thread. Beside it the same paste of the same text converted and
// placed by one SetClipboardData, so that the ratio shows what the viewer's path adds to a paste.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "win32/ClipboardSim.h"
#include "win32/SessionsSim.h"
#include "win32/TimeSim.h"
#include "win32/Windows.h"
#include "zarn/base/Event.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/input/RtcClipboardWin.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace {

constexpr size_t kTextBytes = 1 << 20;

zarn::LogComponentPtr Log() { return zarn::Logger::Instance()->CreateComponent("bench", {}); }

// 1 MB of UTF-8: mostly ASCII with some two- and three-byte characters.
std::string ViewerText() {
  static const char* const kPieces[] = {"Hello, World! ", "\xC3\xA4", "\xE2\x82\xAC", "\n"};
  std::string text;
  for (size_t i = 0; text.size() < kTextBytes; ++i) text += kPieces[i % 4];
  text.resize(kTextBytes - 2);  // stops after a whole piece
  return text;
}

std::vector<uint8_t> Utf16Block(const std::string& utf8) {
  const std::u16string text = zarn::Utf8ToWide(utf8);
  std::vector<uint8_t> block(text.size() * 2 + 2, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    block[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    block[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return block;
}

std::future<std::optional<win32::sim::ClipboardBytes>> Paste() {
  return std::async(std::launch::async,
                    [] { return win32::sim::OtherAppPastes(win32::CF_UNICODETEXT); });
}

// The hub's runner on the bench's thread: the clipboard thread's request wakes the bench, which
// then runs it, as the real-time thread would.
class HubRunner : public zarn::test::ManualRunner {
 public:
  using ManualRunner::ManualRunner;
  using ManualRunner::RunAsync;
  void RunAsync(zarn::Task task, const zarn::TimeVal& delay) override {
    ManualRunner::RunAsync(std::move(task), delay);
    posted_.Set();
  }
  // Waits for a task and runs what is due.
  void WaitAndRun() {
    while (!HasPending()) posted_.Wait(true);
    RunUntilIdle();
  }

 private:
  zarn::Event posted_;
};

// The desktop proxy's side: the hub and the clipboard extension.
struct ViewerPath {
  zarn::test::ManualClock clock;
  HubRunner runner{clock};
  zarn::LogComponentPtr log = Log();
  std::shared_ptr<zarn::RtcControl> control = std::make_shared<zarn::RtcControl>(log, "dp");
  std::unique_ptr<zarn::RtcClipboardWin> clipboard;

  ViewerPath() {
    control->SetRunner(&runner);
    control->GetAccessMask().Set(0xFFFF, false);
    clipboard = std::make_unique<zarn::RtcClipboardWin>(log, &runner);
    clipboard->SetControl(control);
  }
  ~ViewerPath() {
    clipboard.reset();
    runner.RunUntilIdle();
  }
  static zarn::rtcproto::ControlPeer FromViewer(const zarn::rtcproto::ClipboardMesg& message) {
    zarn::rtcproto::ControlPeer unit;
    *unit.mutable_desktop_client()->mutable_clipboard() = message;
    return unit;
  }
  void Announce() {
    zarn::rtcproto::ClipboardMesg message;
    message.mutable_available()->add_types(static_cast<zarn::rtcproto::ClipboardType>(1));
    control->HandlePeerMessage(FromViewer(message));
    clipboard->Thread().Runner()->RunSync([] {});
    runner.RunUntilIdle();
  }
};

void BM_ViewerTextToLocalPaste(benchmark::State& state) {
  ViewerPath path;
  // The viewer's message as the hub receives it, read off the wire once (the reference, too,
  // starts from text already in memory).
  zarn::rtcproto::ClipboardMesg content;
  content.mutable_content()->set_type(static_cast<zarn::rtcproto::ClipboardType>(1));
  content.mutable_content()->set_data(ViewerText());
  const zarn::rtcproto::ControlPeer arriving = ViewerPath::FromViewer(content);
  const size_t expected = Utf16Block(ViewerText()).size();
  for (auto _ : state) {
    state.PauseTiming();
    path.Announce();
    state.ResumeTiming();
    auto paste = Paste();
    // The clipboard thread asks the viewer through the hub's runner.
    path.runner.WaitAndRun();
    path.control->HandlePeerMessage(arriving);
    const auto bytes = paste.get();
    if (!bytes || bytes->size() != expected) state.SkipWithError("the paste got no text");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextBytes));
}

// The viewer's text is UTF-8 whoever places it, so the reference converts it too, straight into
// the clipboard's memory.
void BM_OneSetClipboardDataPaste(benchmark::State& state) {
  const std::string utf8 = ViewerText();
  const size_t expected = Utf16Block(utf8).size();
  for (auto _ : state) {
    const std::u16string text = zarn::Utf8ToWide(utf8);
    const size_t size = (text.size() + 1) * sizeof(char16_t);
    win32::HGLOBAL memory = win32::GlobalAlloc(win32::GMEM_MOVEABLE, size);
    std::memcpy(win32::GlobalLock(memory), text.c_str(), size);
    win32::GlobalUnlock(memory);
    win32::OpenClipboard(nullptr);
    win32::EmptyClipboard();
    win32::SetClipboardData(win32::CF_UNICODETEXT, memory);
    win32::CloseClipboard();
    const auto bytes = Paste().get();
    if (!bytes || bytes->size() != expected) state.SkipWithError("the paste got no text");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTextBytes));
}

BENCHMARK(BM_ViewerTextToLocalPaste)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneSetClipboardDataPaste)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The stand-in's state lives under a private root for this run.
  std::string root =
      (std::filesystem::temp_directory_path() / "zarn-clipboard-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  win32::sim::JoinOnlySession(win32::sim::CurrentIdentity().session, "User");
  win32::sim::SetSleepHook([](win32::DWORD) {});
  const int rc = zarn::bench::RunWithRatios(
      argc, argv, {{"BM_ViewerTextToLocalPaste", "BM_OneSetClipboardDataPaste", "time", 2}});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
