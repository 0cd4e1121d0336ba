#include "zarn/display/DisplayShieldManagerQt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include "win32/Errors.h"
#include "win32/Gdi.h"
#include "win32/MessagesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/display/ScreenGeometry.h"
#include "zarn/display/testing/LiveWindows.h"

namespace zarn {
namespace {

const QRect kLeft(0, 0, 1920, 1080);
const QRect kRight(1920, 0, 1280, 1024);
const QRect kThird(-1024, 0, 1024, 768);

win32::HWND Native(QWidget* window) { return reinterpret_cast<win32::HWND>(window->winId()); }

int CountShieldWindows() { return test::LiveWindows<DisplayShieldQt>(); }

// The shields as privacy mode drives them: through the screen blanker, whose requests reach the
// shields on their own runner.
class DisplayShieldManagerQtTest : public ::testing::Test {
 protected:
  DisplayShieldManagerQtTest() { win32::sim::AcceptForeignWindows(true); }
  ~DisplayShieldManagerQtTest() override {
    blanker_.reset();
    ui_.RunUntilIdle();  // the blanker lets the manager go on the shields' runner
    EXPECT_EQ(CountShieldWindows(), 0);
  }

  ScreenShieldSource Source() {
    return {[this](const LogComponentPtr& log) {
              auto manager = std::make_shared<DisplayShieldManagerQt>(log, &ui_);
              manager_ = manager.get();
              return manager;
            },
            &ui_};
  }
  void Blank(bool on) {
    blanker_->ShowBlankScreen(on);
    ui_.RunUntilIdle();
  }
  // What the system sends every top-level window when the displays change.
  static void DisplayChange() {
    win32::sim::Broadcast(win32::WM_DISPLAYCHANGE, 32, (1080 << 16) | 1920);
  }
  std::vector<QRect> ShieldGeometries() const {
    std::vector<QRect> out;
    for (DisplayShieldQt* shield : manager_->Shields()) out.push_back(shield->geometry());
    return out;
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::ManualRunner ui_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  // Full geometries differ from the available ones by the taskbar: shields cover it too.
  ScopedScreenGeometriesForTesting screens_{{QRect(0, 0, 1920, 1040), QRect(1920, 0, 1280, 984)},
                                            {kLeft, kRight}};
  std::unique_ptr<ScreenBlankerWin> blanker_ =
      std::make_unique<ScreenBlankerWin>(log_, &runner_, Source());
  DisplayShieldManagerQt* manager_ = nullptr;
};

TEST_F(DisplayShieldManagerQtTest, OneTopmostCaptureExcludedShieldPerScreenWhileBlanked) {
  Blank(true);
  ASSERT_NE(manager_, nullptr);
  EXPECT_EQ(ShieldGeometries(), (std::vector<QRect>{kLeft, kRight}));
  EXPECT_TRUE(manager_->Checking());
  for (DisplayShieldQt* shield : manager_->Shields()) {
    EXPECT_TRUE(shield->isVisible());
    EXPECT_TRUE(shield->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(shield->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(shield->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    const auto styles = win32::sim::WindowStyles(Native(shield));
    ASSERT_TRUE(styles);
    EXPECT_EQ(styles->exStyle & (win32::WS_EX_TOOLWINDOW | win32::WS_EX_TOPMOST),
              win32::WS_EX_TOOLWINDOW | win32::WS_EX_TOPMOST);
    EXPECT_EQ(styles->displayAffinity, win32::WDA_EXCLUDEFROMCAPTURE);
    EXPECT_GE(styles->topmostCalls, 2);  // at construction and when placed
    EXPECT_TRUE(shield->ExcludedFromCapture());
  }
  // Nothing but black, whatever lies beneath.
  const QImage picture = manager_->Shields()[0]->grab(QRect(0, 0, 64, 64)).toImage();
  EXPECT_EQ(picture.pixelColor(0, 0), QColor(Qt::black));
  EXPECT_EQ(picture.pixelColor(63, 63), QColor(Qt::black));

  Blank(true);  // again: the same shields, raised again
  EXPECT_EQ(CountShieldWindows(), 2);

  Blank(false);
  EXPECT_TRUE(manager_->Shields().empty());
  EXPECT_FALSE(manager_->Checking());
  EXPECT_EQ(CountShieldWindows(), 0);
  // Off, a display change makes no shield.
  screens_.Set({kLeft}, {kLeft});
  DisplayChange();
  ui_.AdvanceMs(1000);
  EXPECT_EQ(CountShieldWindows(), 0);
}

TEST_F(DisplayShieldManagerQtTest, ShieldsFollowTheScreensAfterADisplayChangeAndAtTheCheck) {
  Blank(true);
  ASSERT_EQ(manager_->Shields().size(), 2u);
  DisplayShieldQt* first = manager_->Shields()[0];

  // A third screen: its shield comes 150 ms after the display change.
  screens_.Set({kThird, kLeft, kRight});
  ui_.AdvanceMs(100);
  DisplayChange();
  ui_.AdvanceMs(149);
  EXPECT_EQ(manager_->Shields().size(), 2u);
  ui_.AdvanceMs(1);
  EXPECT_EQ(ShieldGeometries(), (std::vector<QRect>{kThird, kLeft, kRight}));
  EXPECT_EQ(manager_->Shields()[0], first);  // shields are reused, moved to their screen
  EXPECT_EQ(CountShieldWindows(), 3);

  // Unplugged without a display change: the next 0.5 s check drops the last shield and moves
  // the others.
  screens_.Set({kRight});
  ui_.AdvanceMs(500);
  EXPECT_EQ(ShieldGeometries(), std::vector<QRect>{kRight});
  EXPECT_EQ(CountShieldWindows(), 1);
}

// Each shield is left out of capture before it is first shown: no frame of the capture ever
// holds it.
TEST_F(DisplayShieldManagerQtTest, AShieldIsExcludedFromCaptureBeforeItIsFirstShown) {
  struct ShowProbe : QObject {
    std::vector<win32::DWORD> affinities;  // of each shield as it is shown
    bool eventFilter(QObject* object, QEvent* event) override {
      auto* shield = qobject_cast<DisplayShieldQt*>(object);
      if (shield && event->type() == QEvent::Show) {
        const auto styles = win32::sim::WindowStyles(Native(shield));
        affinities.push_back(styles ? styles->displayAffinity : win32::WDA_NONE);
      }
      return false;
    }
  } probe;
  qApp->installEventFilter(&probe);
  Blank(true);
  qApp->removeEventFilter(&probe);
  EXPECT_EQ(probe.affinities, std::vector<win32::DWORD>(2, win32::WDA_EXCLUDEFROMCAPTURE));
}

TEST_F(DisplayShieldManagerQtTest, AShieldCaptureStillSeesIsReportedOnce) {
  win32::sim::FailAlways("SetWindowDisplayAffinity", win32::ERROR_ACCESS_DENIED);
  Blank(true);
  ASSERT_EQ(manager_->Shields().size(), 2u);
  EXPECT_FALSE(manager_->Shields()[0]->ExcludedFromCapture());
  EXPECT_EQ(manager_->Shields()[0]->CaptureExclusionError(), win32::ERROR_ACCESS_DENIED);
  Blank(false);
  Blank(true);
  const std::vector<std::string> expected{
      "Could not exclude the screen shield from capture (5): the viewer sees black"};
  EXPECT_EQ(logs_->Messages("dshield_man"), expected);
}

// The system asks the window to erase its background before painting: black, over the client
// area only, and answered.
TEST(DisplayShieldQtTest, ErasesItsBackgroundBlack) {
  struct Probe : DisplayShieldQt {
    using DisplayShieldQt::DisplayShieldQt;
    using DisplayShieldQt::nativeEvent;
  };
  win32::sim::ScopedSimRoot root;
  win32::sim::AcceptForeignWindows(true);
  auto shield = std::make_unique<Probe>(Logger::Instance()->CreateComponent("test", {}));
  const win32::HWND hwnd = Native(shield.get());
  ASSERT_TRUE(
      win32::SetWindowPos(hwnd, nullptr, 0, 0, 64, 32, win32::SWP_NOMOVE | win32::SWP_NOZORDER));
  const win32::HDC dc = win32::CreateCompatibleDC(nullptr);
  win32::BITMAPINFO info{};
  info.bmiHeader = {sizeof(win32::BITMAPINFOHEADER), 128, -64, 1, 32, win32::BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  const win32::HBITMAP bitmap =
      win32::CreateDIBSection(dc, &info, win32::DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  const win32::HGDIOBJ previous = win32::SelectObject(dc, bitmap);
  const win32::RECT all{0, 0, 128, 64};
  win32::FillRect(dc, &all, static_cast<win32::HBRUSH>(win32::GetStockObject(win32::WHITE_BRUSH)));

  win32::MSG erase{hwnd, win32::WM_ERASEBKGND, reinterpret_cast<win32::WPARAM>(dc), 0, 0, {}};
  long result = 0;
  EXPECT_TRUE(shield->nativeEvent("windows_generic_MSG", &erase, &result));
  EXPECT_EQ(result, 1);
  const auto* pixels = static_cast<const uint32_t*>(bits);
  EXPECT_EQ(pixels[0] & 0xFFFFFF, 0u);
  EXPECT_EQ(pixels[31 * 128 + 63] & 0xFFFFFF, 0u);
  EXPECT_EQ(pixels[31 * 128 + 64] & 0xFFFFFF, 0xFFFFFFu);  // outside the client area
  EXPECT_EQ(pixels[32 * 128] & 0xFFFFFF, 0xFFFFFFu);
  // Anything else is Qt's.
  win32::MSG other{hwnd, win32::WM_NULL, 0, 0, 0, {}};
  EXPECT_FALSE(shield->nativeEvent("windows_generic_MSG", &other, &result));

  win32::SelectObject(dc, previous);
  win32::DeleteObject(bitmap);
  win32::DeleteDC(dc);
  shield.reset();
}

}  // namespace
}  // namespace zarn
