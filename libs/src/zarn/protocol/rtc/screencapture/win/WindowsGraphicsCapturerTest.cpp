/*
 * Runs the capturer against simulated monitors, adapters and COM calls, and checks the frames, the
 * log lines and the recorded system calls. The fixture lets rtc_wgc log at debug level and
 * captures its messages. A typical test sets up monitors, watches a capturer with Received, starts
 * it and waits for frames, since these arrive on other threads.
 */
#include "zarn/protocol/rtc/screencapture/win/WindowsGraphicsCapturer.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "dx/DxSim.h"
#include "win32/ComSim.h"
#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/Files.h"
#include "win32/LoaderSim.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/screencapture/win/testing/CaptureTestSupport.h"

namespace zarn {
namespace {

using test::CountOf;
using test::Received;

constexpr dx::LUID kLuid{0x2b, 0};

// filter_ is set by its member initialiser, before the constructor's body clears the filter, so
// the destructor can put the earlier one back.
class WindowsGraphicsCapturerTest : public ::testing::Test {
 protected:
  WindowsGraphicsCapturerTest() {
    Logger::Instance()->SetFilter(nullptr);
    Logger::Instance()->ApplyRegexRules({{std::regex("rtc_wgc"), Logger::Debug}});
  }
  ~WindowsGraphicsCapturerTest() override { Logger::Instance()->SetFilter(filter_); }

  // Monitors; those listed in `onAdapter` are outputs of the one adapter.
  std::vector<win32::HMONITOR> UseMonitors(const std::vector<win32::sim::MonitorSetup>& setups,
                                           std::vector<size_t> onAdapter = {}) {
    // The monitors must exist first, because the adapter's outputs are given by their handles. An
    // empty onAdapter puts all monitors on the adapter; {0, 2} of three leaves the middle one
    // without any.
    win32::sim::SetMonitors(setups);
    std::vector<win32::HMONITOR> handles, outputs;
    for (const auto& m : win32::sim::DisplaySystem()) handles.push_back(m.handle);
    if (onAdapter.empty())
      for (size_t i = 0; i < handles.size(); ++i) onAdapter.push_back(i);
    for (size_t i : onAdapter) outputs.push_back(handles[i]);
    dx::sim::SetAdapters({{kLuid, 0x10de, u"Sim GPU", outputs}});
    return handles;
  }
  // Counts whole-message matches, so a message that continues with an error code is not mistaken
  // for its shorter form.
  size_t Lines(const std::string& text) {
    const auto messages = logs_->Messages("rtc_wgc");
    return size_t(std::count(messages.begin(), messages.end(), text));
  }
  // For messages whose tail, such as the system's error text, is not fixed.
  bool HasLineStartingWith(const std::string& prefix) {
    for (const auto& m : logs_->Messages("rtc_wgc"))
      if (m.rfind(prefix, 0) == 0) return true;
    return false;
  }

  std::shared_ptr<Logger::LogFilter> filter_ = Logger::Instance()->GetFilter();
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
};

TEST_F(WindowsGraphicsCapturerTest, FramesOfEveryScreenWithTheirPlaceAndDirtyRegions) {
  UseMonitors({{0, 0, 64, 32, true, 60, {}}, {64, 0, 32, 16, false, 60, {}}});
  Received received;
  {
    WindowsGraphicsCapturer capture(log_);
    received.Watch(capture);
    ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
    EXPECT_TRUE(capture.IsRunning());
    // Both first frames must be in before the fill, so that the fill shows up as the second frame
    // of screen 1.
    ASSERT_TRUE(received.WaitFor([](auto& b) { return CountOf(b, "0") && CountOf(b, "1"); }));
    // The rectangle is given by its edges: left 2, top 3, right 6, bottom 5. The dirty region
    // below is therefore 6 - 2 = 4 wide and 5 - 3 = 2 high.
    win32::sim::FillMonitor(1, {2, 3, 6, 5}, 0xFF00FF00);
    ASSERT_TRUE(received.WaitFor([](auto& b) { return CountOf(b, "1") == 2; }));
    const auto first = received.Of("0")[0];
    const auto second = received.Of("1")[1];
    EXPECT_EQ(first->GetOrigin(), std::make_pair(0, 0));
    EXPECT_EQ(second->GetOrigin(), std::make_pair(64, 0));
    // The extent covers both screens, 64 + 32 = 96 wide and 32 high, while the size is that of
    // this screen alone.
    EXPECT_EQ(second->GetExtent(), (Size{96, 32}));
    EXPECT_EQ(second->GetSize(), (Size{32, 16}));
    EXPECT_EQ(second->GetFrame()->GetPixelFormat(), PixelFormat::RGBA);
    EXPECT_EQ(second->GetDirtyRects(), (std::vector<Rect>{{2, 3, 4, 2}}));
    const auto cpu = second->GetFrame()->GetStorage()->CopyToCPUStorage();
    const auto* access = cpu->GetARGB8Access();
    ASSERT_NE(access, nullptr);
    // Row 3, pixel 2 at four bytes per pixel: the top left corner of the filled area.
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(access->Data() + 3 * access->Stride() + 2 * 4),
              0xFF00FF00u);
    cpu->Unmap();
    capture.SetMaxFrameRate(5);  // has no effect
    capture.Stop();
    EXPECT_FALSE(capture.IsRunning());
  }
  EXPECT_EQ(dx::sim::LiveFramePools(), 0);
  EXPECT_EQ(Lines("Failed to get next frame"), 0u);
}

TEST_F(WindowsGraphicsCapturerTest,
       AScreenWithoutADeviceEndsTheStartAndLeavesItsPredecessorUnstarted) {
  // The second of three screens is on no adapter.
  UseMonitors({{0, 0, 64, 32, true, 60, {}},
               {64, 0, 64, 32, false, 60, {}},
               {128, 0, 64, 32, false, 60, {}}},
              {0, 2});
  WindowsGraphicsCapturer capture(log_);
  Received received;
  received.Watch(capture);
  EXPECT_FALSE(capture.Start("", false, PixelFormat::RGBA, {}));
  EXPECT_EQ(Lines("Could not create dx device for monitor"), 1u);
  // The first screen's pool was stored before the second one failed. The third is never reached,
  // which is why only one pool is alive.
  EXPECT_TRUE(capture.IsRunning());
  EXPECT_EQ(dx::sim::LiveFramePools(), 1);
  // Sessions start after the setup loop, and the early return skips that step.
  EXPECT_TRUE(win32::sim::Calls("GraphicsCaptureSession::StartCapture").empty());
  capture.Stop();
  EXPECT_FALSE(capture.IsRunning());
  EXPECT_TRUE(received.All().empty());
}

TEST_F(WindowsGraphicsCapturerTest, ErrorsDuringTheStart) {
  UseMonitors({{0, 0, 64, 32, true, 60, {}}, {64, 0, 64, 32, false, 60, {}}});
  WindowsGraphicsCapturer capture(log_);
  // A session setting the system lacks ends the start.
  const dx::sim::GraphicsCaptureSetup missing[] = {
      {false, true, true}, {true, false, true}, {true, true, false}};
  // Each setup switches off one of the three optional session interfaces, so each cast in the
  // start gets its turn to fail.
  for (const auto& setup : missing) {
    logs_->Clear();
    dx::sim::SetGraphicsCapture(setup);
    EXPECT_FALSE(capture.Start("", false, PixelFormat::RGBA, {}));
    // The number is E_NOINTERFACE (0x80004002) as a signed value, the result of the failed cast.
    EXPECT_TRUE(HasLineStartingWith("Failed to start Windows Graphics Capture: -2147467262 ("));
    EXPECT_FALSE(capture.IsRunning());  // the screen's session was not appended
  }
  dx::sim::SetGraphicsCapture({});

  // A screen whose item cannot be made is skipped.
  logs_->Clear();
  // Fails one call only. Screens are set up in order, so it hits screen 0, and screen 1 still gets
  // its item.
  win32::sim::FailNext("IGraphicsCaptureItemInterop::CreateForMonitor",
                       static_cast<uint32_t>(win32::E_INVALIDARG));
  Received received;
  received.Watch(capture);
  EXPECT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
  EXPECT_EQ(Lines("Failed to create graphics capture item: -2147024809"), 1u);
  // The same failure is logged twice: once with the code where the item is made, and once without
  // it by the start that skips the screen.
  EXPECT_EQ(Lines("Failed to create graphics capture item"), 1u);
  ASSERT_TRUE(received.WaitFor([](auto& b) { return CountOf(b, "1") > 0; }));
  EXPECT_EQ(CountOf(received.All(), "0"), 0u);

  // No screen matches: all of them, as the start says.
  EXPECT_TRUE(capture.Start("vd.9", false, PixelFormat::RGBA, {}));
  EXPECT_EQ(Lines("Could not find any displays to capture - falling back to all displays"), 1u);
  capture.Stop();
}

TEST_F(WindowsGraphicsCapturerTest, ALateFrameArrivedAfterDestructionRunsNothing) {
  UseMonitors({{0, 0, 64, 32, true, 60, {}}});
  Received received;
  {
    WindowsGraphicsCapturer capture(log_);
    received.Watch(capture);
    ASSERT_TRUE(capture.Start("", false, PixelFormat::RGBA, {}));
    ASSERT_TRUE(received.WaitFor([](auto& b) { return b.size() == 1; }));
    // The registration lasts until the destructor, which makes the single removal counted below
    // its work.
    EXPECT_TRUE(win32::sim::Calls("Direct3D11CaptureFramePool::remove_FrameArrived").empty());
  }
  EXPECT_EQ(win32::sim::Calls("Direct3D11CaptureFramePool::remove_FrameArrived").size(), 1u);
  // The system's thread pool calls the handler once more: it must not reach the capturer.
  EXPECT_EQ(dx::sim::FireLateFrameArrived(), 1);
  EXPECT_EQ(received.All().size(), 1u);
  // Had the late call got as far as asking the pool and found no frame, it would have logged this
  // line.
  EXPECT_EQ(Lines("Failed to get next frame"), 0u);
}

TEST_F(WindowsGraphicsCapturerTest, ActivationRetriesOnceInitialisedAndLoadsOnlySystemLibraries) {
  // Not initialised: the process keeps a multithreaded apartment and asks again.
  win32::sim::RegisterActivationFactory(u"Zarn.Test.Agile", [](const win32::IID& iid, void** out) {
    // The new object starts with one reference and the query adds one for the caller. Release
    // drops the first, so the caller is left as the sole owner.
    auto* object = new win32::ComObject<win32::IAgileObject>;
    const win32::HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  });
  win32::sim::FailNext("RoGetActivationFactory", static_cast<uint32_t>(win32::CO_E_NOTINITIALIZED));
  EXPECT_TRUE(
      WindowsGraphicsCapturer::GetActivationFactory(u"Zarn.Test.Agile", win32::IAgileObject::kIid));
  EXPECT_EQ(win32::sim::MtaUsage(), 1);
  // One call that fails as injected and one retry, which succeeds without a library being loaded.
  EXPECT_EQ(win32::sim::Calls("RoGetActivationFactory").size(), 2u);

  // An unknown class: its namespaces' libraries, from the system directory only.
  win32::sim::ClearCalls();
  try {
    WindowsGraphicsCapturer::GetActivationFactory(u"Windows.Graphics.Capture.Nothing",
                                                  win32::IUnknown::kIid);
    ADD_FAILURE() << "no error raised";
  } catch (const dx::HResultError& e) {
    // The error is the one from the first lookup, not one from the attempts to load libraries.
    EXPECT_EQ(e.code(), win32::REGDB_E_CLASSNOTREG);
  }
  win32::WCHAR directory[260] = {};
  const win32::UINT n = win32::GetSystemDirectoryW(directory, 260);
  const std::string system = WideToUtf8(std::u16string(directory, n));
  std::vector<std::string> loaded;
  for (const auto& call : win32::sim::Calls("LoadLibraryW")) loaded.push_back(call.subject);
  EXPECT_EQ(loaded,
            (std::vector<std::string>{system + "/Windows.Graphics.Capture.dll",
                                      system + "/Windows.Graphics.dll", system + "/Windows.dll"}));
  EXPECT_TRUE(win32::sim::Calls("LoadLibraryExW").empty());
  EXPECT_TRUE(win32::sim::LoadedModules().count("Windows.dll") == 0);
}

TEST_F(WindowsGraphicsCapturerTest, ASingleThreadedApartmentCannotHostTheCapturer) {
  // An apartment belongs to a thread, so a fresh one leaves the test's own thread as it was. It is
  // joined at once, which keeps the captured references valid.
  std::thread([&] {
    ASSERT_EQ(win32::CoInitializeEx(nullptr, win32::COINIT_APARTMENTTHREADED), win32::S_OK);
    try {
      WindowsGraphicsCapturer capture(log_);
      ADD_FAILURE() << "constructed";
    } catch (const dx::HResultError& e) {
      // Raised by the constructor's CoInitializeEx, which asks for the multithreaded model on a
      // thread that already has the other.
      EXPECT_EQ(e.code(), win32::RPC_E_CHANGED_MODE);
    }
    // Balances the successful call at the top of the thread; the constructor's failed one needs no
    // counterpart.
    win32::CoUninitialize();
  }).join();
}

}  // namespace
}  // namespace zarn
