/*
 * Captures screens by copying each display into a DIB section with BitBlt, on one worker thread
 * per screen. Start picks the screens, places them in their common union and starts the workers;
 * each pass of a worker follows the input desktop, copies, looks for changed rectangles and emits
 * a buffer only if there are some. Frames are passed on from the worker's thread, while a worker
 * that keeps failing reports through the runner, which schedules a new Start. Stop asks all
 * workers to quit and joins them before they are destroyed.
 */
#include "zarn/protocol/rtc/screencapture/win/GdiScreenCapture.h"

#include <algorithm>
#include <cstring>

#include "win32/Desktops.h"
#include "win32/Errors.h"
#include "win32/Gdi.h"
#include "win32/Power.h"
#include "win32/Time.h"
#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/display/tools/DisplayTools.h"
#include "zarn/graphics/PooledStorageFactory.h"
#include "zarn/protocol/rtc/screencapture/PackedCaptureLayout.h"
#include "zarn/protocol/rtc/screencapture/win/CaptureUnion.h"
#include "zarn/protocol/rtc/screencapture/win/GdiDibStorage.h"
#include "zarn/protocol/rtc/screencapture/win/TileChangeTracker.h"
#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {
namespace {

// Failures in a row before a worker gives up. With kRetryWait after each of the first nine, that
// is about 900 ms of waiting.
constexpr int kMaxFailures = 10;
constexpr TimeVal kRetryWait = TimeVal::FromMilliseconds(100);
// CAPTUREBLT brings layered windows into the copy, which SRCCOPY alone may leave out.
constexpr win32::DWORD kCaptureRop = win32::SRCCOPY | win32::CAPTUREBLT;

// What one run of a worker's loop keeps on its thread.
struct CaptureContext {
  CaptureContext() = default;
  CaptureContext(const CaptureContext&) = delete;
  CaptureContext& operator=(const CaptureContext&) = delete;
  ~CaptureContext() {
    dibFactory.reset();
    DeleteDcs();
    if (desktop) win32::CloseDesktop(desktop);
  }

  // Also the way to recover: with both handles null, the next PrepareDesktop opens the display
  // again.
  void DeleteDcs() {
    if (memoryDc) win32::DeleteDC(memoryDc);
    if (displayDc) win32::DeleteDC(displayDc);
    memoryDc = nullptr;
    displayDc = nullptr;
  }

  win32::HDESK desktop = nullptr;
  std::u16string desktopName;
  // Between passes both contexts are set or both are null, so testing displayDc is enough.
  win32::HDC displayDc = nullptr;
  win32::HDC memoryDc = nullptr;
  std::unique_ptr<PooledStorageFactory<GdiDibStorageFactory>> dibFactory =
      std::make_unique<PooledStorageFactory<GdiDibStorageFactory>>();
  TileChangeTracker tracker;
  bool powerFailureLogged = false;
  // A desktop that cannot be joined fails the same way on every capture: say so once, until a
  // join succeeds again.
  bool desktopFailureLogged = false;
};

}  // namespace

GdiScreenCaptureBuffer::GdiScreenCaptureBuffer(BitmapBuffer frame, Size extent, int32_t originX,
                                               int32_t originY, std::string screenId,
                                               std::vector<Rect> dirtyRects, TimeVal captureTime)
    : frame_(std::move(frame)),
      extent_(extent),
      originX_(originX),
      originY_(originY),
      screenId_(std::move(screenId)),
      dirtyRects_(std::move(dirtyRects)),
      captureTime_(captureTime) {}

class GdiScreenCapture::CaptureWorker {
 public:
  CaptureWorker(LogComponentPtr log, GdiScreenCapture* owner, CaptureTarget target)
      : log_(std::move(log)), owner_(owner), target_(std::move(target)) {
    win32::timeBeginPeriod(1);
  }
  ~CaptureWorker() {
    failed.disconnect_all();
    frame.disconnect_all();
    // The thread uses quit_, wake_ and target_, which are declared after thread_ and would be
    // destroyed before it, so it has to end here.
    thread_.reset();
    win32::timeEndPeriod(1);
  }

  void Start() {
    if (thread_) return;
    thread_ = ThreadRunnerStdThread::Create("com.tevlo.gdicapworker", ThreadPriority::Normal);
    thread_->RunAsync([this] { Run(); });
  }
  void RequestQuit() {
    // The flag goes first, so that a worker woken by the event already sees it.
    quit_.exchange(true);
    wake_.Set();
  }
  void Join() {
    if (thread_) thread_->Quit();
  }

  signals::signal<void()> failed;
  signals::signal<void(std::shared_ptr<ScreenCaptureBuffer>)> frame;

 private:
  void Run();
  bool CaptureFrame(CaptureContext& context);
  bool PrepareDesktop(CaptureContext& context);

  LogComponentPtr log_;
  std::unique_ptr<ThreadRunnerStdThread> thread_;
  std::atomic<bool> quit_{false};
  Event wake_;
  // Not owned. The owner joins its workers in Stop, so it outlives their threads.
  GdiScreenCapture* owner_;
  CaptureTarget target_;
};

void GdiScreenCapture::CaptureWorker::Run() {
  {
    // The inner scope releases the device contexts and the desktop on this thread before failed is
    // raised.
    CaptureContext context;
    int failures = 0;
    // Passes are paced from their due start, not from when the thread woke: a wake-up that
    // comes late shortens the next wait, so the mean interval stays the requested one.
    TimeVal due = TimeVal::Now();
    while (!quit_.load()) {
      if (CaptureFrame(context)) {
        failures = 0;
        // Read on each pass, so a new frame rate applies without a restart. A negative value is
        // raised to 0 before the unsigned conversion.
        const TimeVal interval = TimeVal::FromMicroseconds(
            uint64_t(std::max<int64_t>(owner_->GetCaptureIntervalUs(), 0)));
        const TimeVal elapsed = TimeVal::Until(TimeVal::Now(), due);
        if (elapsed < interval) {
          // With a 33 ms interval and a pass due at 0 that ends at 5, this waits 28 ms and the
          // next is due at 33. If the thread wakes at 35 and the pass ends at 40, elapsed is 7 and
          // the wait only 26.
          wake_.Wait(TimeVal::Until(interval, elapsed), false);
          due = due + interval;
        }
        // A pass that overran, or a wake-up later than a whole interval, starts anew from now.
        const TimeVal now = TimeVal::Now();
        if (elapsed >= interval || TimeVal::Until(now, due) >= interval) due = now;
      } else {
        if (++failures >= kMaxFailures) break;
        wake_.Wait(kRetryWait, false);
        due = TimeVal::Now();
      }
    }
  }
  // Asked again because a quit may arrive during the last failing pass; it then counts as a quit
  // and no restart is requested.
  if (quit_.load()) {
    log_->Log(Logger::Debug, "Worker thread exiting due to quit");
  } else {
    log_->Log(Logger::Error, "Capture failing persistently - restarting");
    failed();
  }
}

// Succeeds when the device contexts exist. A desktop that cannot be opened or joined is no failure
// in itself, as the copy may still work.
bool GdiScreenCapture::CaptureWorker::PrepareDesktop(CaptureContext& context) {
  const win32::HDESK input = win32::OpenInputDesktop(0, win32::FALSE, win32::GENERIC_ALL);
  bool taken = false;
  if (input) {
    char16_t name[256] = {};
    // 510 of the 512 bytes are offered, so the last character stays zero and the name is
    // terminated.
    if (!win32::GetUserObjectInformationW(input, win32::UOI_NAME, name, 510, nullptr)) name[0] = 0;
    const std::u16string current(name);
    // Names are compared because each OpenInputDesktop gives a new handle. The stored name starts
    // empty, so the first pass tries to join.
    if (!current.empty() && current != context.desktopName) {
      // The contexts belong to the old desktop; without them the code below opens new ones after
      // the switch.
      context.DeleteDcs();
      if (win32::SetThreadDesktop(input)) {
        if (context.desktop) win32::CloseDesktop(context.desktop);
        // The context now owns the handle and closes it later; taken keeps the end of this method
        // from closing it too.
        context.desktop = input;
        context.desktopName = current;
        context.desktopFailureLogged = false;
        taken = true;
      } else if (!context.desktopFailureLogged) {
        context.desktopFailureLogged = true;
        log_->Log(Logger::Error, "SetThreadDesktop failed: 0x{:x}", win32::GetLastError());
      }
    }
  }
  bool ok = true;
  if (!context.displayDc) {
    context.displayDc = win32::CreateDCW(target_.deviceName.c_str(), nullptr, nullptr, nullptr);
    if (!context.displayDc) {
      log_->Log(Logger::Error, "Could not open display device: 0x{:x}", win32::GetLastError());
      ok = false;
    } else {
      context.memoryDc = win32::CreateCompatibleDC(context.displayDc);
      if (!context.memoryDc) {
        log_->Log(Logger::Error, "Could not create capture context: 0x{:x}", win32::GetLastError());
        win32::DeleteDC(context.displayDc);
        context.displayDc = nullptr;
        ok = false;
      } else {
        // The new context may show another desktop, so the next picture must not be compared with
        // the last one.
        context.tracker.Invalidate();
      }
    }
  }
  if (input && !taken) win32::CloseDesktop(input);
  return ok;
}

// An unchanged screen also returns true: nothing is emitted, but the failure count is reset and
// normal pacing goes on.
bool GdiScreenCapture::CaptureWorker::CaptureFrame(CaptureContext& context) {
  if (!PrepareDesktop(context)) return false;
  // Without ES_CONTINUOUS the call only resets the idle timers, so it has to be repeated on each
  // pass.
  if (win32::SetThreadExecutionState(win32::ES_SYSTEM_REQUIRED | win32::ES_DISPLAY_REQUIRED) == 0 &&
      !context.powerFailureLogged) {
    context.powerFailureLogged = true;
    log_->Log(Logger::Error, "Failed to make system & display power assertion: {}",
              win32::GetLastError());
  }
  const Size size{target_.rect.width, target_.rect.height};
  auto storage = context.dibFactory->CreateChecked(PixelFormat::RGBA, size, {0, 0});
  if (!storage) {
    log_->Log(Logger::Error, "Could not allocate capture buffer");
    return false;
  }
  const auto dib =
      std::static_pointer_cast<GdiDibStorage>(BitmapStorageInterface::GetGdiDibStorage(storage));
  if (!dib) return false;
  const win32::HGDIOBJ previous = win32::SelectObject(context.memoryDc, dib->GetBitmap());
  if (!previous) {
    log_->Log(Logger::Error, "Could not select capture buffer");
    context.DeleteDcs();
    return false;
  }
  // The source starts at 0, 0 because the context covers this display alone; the x and y of
  // target_.rect are its place in the union and go only into the buffer.
  const win32::BOOL copied = win32::BitBlt(context.memoryDc, 0, 0, size.width, size.height,
                                           context.displayDc, 0, 0, kCaptureRop);
  // Saved at once, as the SelectObject below could change the last error.
  const win32::DWORD copyError = win32::GetLastError();
  // The section must leave the context before the buffer is passed on, since a selected bitmap
  // cannot be deleted.
  win32::SelectObject(context.memoryDc, previous);
  if (!copied) {
    log_->Log(Logger::Error, "Screen copy failed: 0x{:x}", copyError);
    context.DeleteDcs();
    return false;
  }
  if (IsTraceCategoryEnabled(TraceCategory::ScreenCapture))
    TraceInstant(TraceCategory::ScreenCapture, "gdiframe");
  const TimeVal captureTime = TimeVal::Now();
  auto dirty = context.tracker.FindChangedRects(dib->GetBits(), int64_t{size.width} * 4, size);
  if (dirty.empty()) return true;
  frame(std::make_shared<GdiScreenCaptureBuffer>(BitmapBuffer(std::move(storage)), target_.extent,
                                                 target_.rect.x, target_.rect.y, target_.screenId,
                                                 std::move(dirty), captureTime));
  return true;
}

GdiScreenCapture::GdiScreenCapture(const LogComponentPtr& parent, ThreadRunner* runner)
    : log_(parent->CreateChild("gdi_sc")), runner_(runner), connections_(runner, "unknown") {
  // Makes one attempt per schedule: the poller stops whatever Start returns, and a worker that
  // fails again schedules the next. The id is copied because Start overwrites screenId_.
  restartPoller_.Configure(runner_, TimeVal::FromSeconds(2), [this] {
    const std::string id = screenId_;
    Start(id, false, pixelFormat_, colorSpace_);
    restartPoller_.Stop();
  });
}

GdiScreenCapture::~GdiScreenCapture() { Stop(); }

std::vector<ScreenConfig> GdiScreenCapture::GetScreens(bool) {
  auto screens = DisplayTools::GetScreenConfigs();
  if (packedLayout_) ApplyPackedCaptureLayout(screens);
  return screens;
}

void GdiScreenCapture::SetMaxFrameRate(float fps) {
  if (fps <= 0.0f) fps = 30.0f;
  // 60 frames per second give 16666 microseconds, the fraction being cut off. Running workers pick
  // the value up on their next pass.
  captureIntervalUs_.store(static_cast<int64_t>(1000000.0f / fps));
}

// Positions are relative to the union of all given screens, even those without a monitor. With
// screens at x -1280 and 0, left is -1280 and they land at 0 and 1280.
std::vector<GdiScreenCapture::CaptureTarget> GdiScreenCapture::ResolveCaptureTargets(
    const std::vector<ScreenConfig>& screens) {
  std::vector<CaptureTarget> targets;
  if (screens.empty()) return targets;
  const auto monitors = DisplayTools::EnumerateMonitors(DisplayTools::GetScreenLogger());
  const Rect all = UnionOfCaptureRects(screens);
  const int32_t left = all.x, top = all.y;
  const Size extent{all.width, all.height};
  for (const auto& s : screens) {
    const auto m = std::find_if(monitors.begin(), monitors.end(),
                                [&](const MonitorInfo& info) { return info.id == s.id; });
    if (m == monitors.end()) continue;
    // The device name is read up to its zero or the end of the array, whichever comes first.
    size_t n = 0;
    while (n < win32::CCHDEVICENAME && m->monitorInfo.szDevice[n] != 0) ++n;
    targets.push_back(
        {s.id, std::u16string(m->monitorInfo.szDevice, n),
         Rect{static_cast<int32_t>(s.capRect.x - left), static_cast<int32_t>(s.capRect.y - top),
              s.capRect.width, s.capRect.height},
         extent});
  }
  return targets;
}

bool GdiScreenCapture::Start(const std::string& screenId, bool, PixelFormat format,
                             const colorspace::ColorSpaceInfo& colorSpace) {
  const std::string requested = screenId;  // may be our own stored id
  Stop();
  pixelFormat_ = format;
  colorSpace_ = colorSpace;
  auto selection = SelectCaptureScreens(requested, GetScreens(false), IsStrictSelection(), *log_);
  if (!selection) {
    screenId_ = requested;
    return false;
  }
  screenId_ = selection->keptId;
  const std::vector<ScreenConfig> selected = std::move(selection->screens);

  const auto targets = ResolveCaptureTargets(selected);
  // Screens without a device are reported and left out; Start fails only when none remains.
  if (targets.size() != selected.size())
    log_->Log(Logger::Error, "Could not resolve a display device for {} of {} displays",
              uint64_t(selected.size() - targets.size()), uint64_t(selected.size()));
  for (const auto& target : targets) {
    auto worker = std::make_unique<CaptureWorker>(log_, this, target);
    // Handled through the runner, not on the worker: the restart joins the workers, and a thread
    // cannot wait for its own end.
    connections_.Add(worker->failed.connect(
        SignalConnections::AsyncWithLifetimeCheck(connections_, [this] { ScheduleRestart(); })));
    // Listeners of frame run on the worker's thread, so a slow one delays that screen's next pass.
    // Both signals are connected before the worker starts, so no early image is lost.
    connections_.Add(worker->frame.connect(SignalConnections::SameThreadWithLifetimeCheck(
        connections_,
        [this](const std::shared_ptr<ScreenCaptureBuffer>& buffer) { frame(buffer); })));
    worker->Start();
    workers_.push_back(std::move(worker));
  }
  if (workers_.empty()) {
    log_->Log(Logger::Error, "No displays to capture");
    return false;
  }
  return true;
}

void GdiScreenCapture::Stop() {
  // All are asked before the first join, so the workers wind down at the same time instead of one
  // after another.
  for (auto& worker : workers_) worker->RequestQuit();
  for (auto& worker : workers_) worker->Join();
  workers_.clear();
  restartPoller_.Stop();
}

void GdiScreenCapture::ScheduleRestart() {
  // Several workers may fail together; the first schedules the restart for all.
  if (restartPoller_.IsRunning()) return;
  log_->Log(Logger::Debug, "Scheduling capture restart");
  const TimeVal now = TimeVal::Now();
  // Time since the last scheduling, not since the last Start. After 2000 ms or more the restart
  // comes in 100 ms; a failure 500 ms after the previous one waits a full second.
  const uint64_t sinceMs = TimeVal::Until(now, lastRestart_).ToMilliseconds();
  restartPoller_.StartWithInitialDelay(sinceMs >= 2000 ? TimeVal::FromMilliseconds(100)
                                                       : TimeVal::FromSeconds(1));
  lastRestart_ = now;
}

}  // namespace zarn
