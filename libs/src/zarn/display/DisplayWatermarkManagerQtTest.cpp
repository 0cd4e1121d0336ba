/*
 * Drives the watermark manager through its public settings against simulated Win32 windows and
 * replaced screen geometries, with a strategy that puts one entity on each screen. The tests write
 * text, placeholders, opacity or the clock, start the manager, and then call Refresh themselves
 * instead of waiting for the poller. They look at the real Qt labels and windows, the simulated
 * window styles and what the strategy recorded. The fixture holds a plain pointer to the strategy
 * the manager owns, and each of its tests ends by checking that no watermark window is left.
 */
#include "zarn/display/DisplayWatermarkManagerQt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QTextDocument>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "win32/MessagesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/display/ScreenGeometry.h"
#include "zarn/display/testing/LiveWindows.h"

namespace zarn {
namespace {

// One entity per screen, placed 10 px right of and 20 px below the screen's corner.
class CornerStrategy : public WatermarkStrategy {
 public:
  struct Corner : WatermarkEntity {
    explicit Corner(WatermarkRect s) : screen(s) {}
    WatermarkPoint GetPosition(const TimeVal&, const ZSizeT<int32_t>& size) override {
      // Recorded to show which size the manager asked with; the position returned does not depend
      // on it.
      lastSize = size;
      return {screen.x + offset.x, screen.y + offset.y};
    }
    WatermarkRect screen;
    // Relative to the screen's corner: on a screen at x 1920 the window goes to x 1930. It can be
    // changed in mid-test to move a window without a rebuild.
    WatermarkPoint offset{10, 20};
    ZSizeT<int32_t> lastSize;
  };

  void SetScreens(const std::vector<WatermarkRect>& screens) override {
    ++rebuilds;
    // Destroys the old entities, so pointers from an earlier GetEntities dangle. The manager copes
    // because each refresh fetches them again after it has read the screens.
    entities.clear();
    for (const auto& screen : screens) entities.push_back(std::make_unique<Corner>(screen));
  }
  // The pointers are not owned by the caller and keep the order of the screens, so window i
  // belongs to screen i.
  std::vector<WatermarkEntity*> GetEntities() override {
    std::vector<WatermarkEntity*> out;
    for (auto& e : entities) out.push_back(e.get());
    return out;
  }
  uint32_t GetUpdatesPerSecond() override { return 1; }

  std::vector<std::unique_ptr<Corner>> entities;
  int rebuilds = 0;
};

int CountWatermarkWindows() { return test::LiveWindows<DisplayWatermarkQt>(); }

class DisplayWatermarkManagerQtTest : public ::testing::Test {
 protected:
  DisplayWatermarkManagerQtTest() {
    // The manager reports an empty text at Debug level only, and a test looks for that message.
    Logger::Instance()->ApplyRegexRules({{std::regex("wm"), Logger::Debug}});
    win32::sim::AcceptForeignWindows(true);
    auto strategy = std::make_unique<CornerStrategy>();
    // Taken before the move; valid until the manager is destroyed.
    strategy_ = strategy.get();
    manager_ = std::make_unique<DisplayWatermarkManagerQt>(log_, std::move(strategy));
  }
  ~DisplayWatermarkManagerQtTest() override {
    // Reset here rather than left to member destruction, so that the count below sees the
    // manager's own cleanup, which hands its windows to deleteLater.
    manager_.reset();
    EXPECT_EQ(CountWatermarkWindows(), 0);
  }
  // What the owner does the first time.
  void Start() {
    // Must come first: RebuildEntities returns at once while this is false.
    manager_->started = true;
    manager_->RebuildEntities();
    manager_->Refresh();
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  ScopedScreenGeometriesForTesting screens_{{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)}};
  CornerStrategy* strategy_ = nullptr;
  std::unique_ptr<DisplayWatermarkManagerQt> manager_;
};

// The constructor only configures the poller. Entities, windows and the periodic update wait for
// the owner's calls.
TEST_F(DisplayWatermarkManagerQtTest, ConstructionMakesNoWindowAndLeavesThePollerStopped) {
  EXPECT_TRUE(manager_->Windows().empty());
  EXPECT_FALSE(manager_->updatePoller.IsRunning());
  EXPECT_EQ(manager_->opacity, 1.0);
  EXPECT_EQ(strategy_->rebuilds, 0);
  EXPECT_EQ(CountWatermarkWindows(), 0);
}

TEST_F(DisplayWatermarkManagerQtTest, EmptyTextRemovesEveryWindowAndStopsThePoller) {
  manager_->text = "hello";
  Start();
  // Refresh never starts the poller, so it is started here; otherwise finding it stopped below
  // would prove nothing.
  manager_->updatePoller.StartWithInitialDelay(TimeVal::FromSeconds(1));
  ASSERT_EQ(CountWatermarkWindows(), 2);
  manager_->text.clear();
  manager_->Refresh();
  EXPECT_TRUE(manager_->Windows().empty());
  EXPECT_FALSE(manager_->updatePoller.IsRunning());
  EXPECT_EQ(CountWatermarkWindows(), 0);
  EXPECT_TRUE(logs_->Contains("Watermark text is empty", "wm"));
}

TEST_F(DisplayWatermarkManagerQtTest, WindowsShowTheFinalTextAtTheirEntitiesPlaces) {
  manager_->text = "Viewer {name}";
  // Set before the start, because the manager applies the opacity only when it creates a window.
  manager_->opacity = 0.5;
  manager_->placeholders = {{"{name}", "Ada"}};
  Start();
  const auto& windows = manager_->Windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]->pos(), QPoint(10, 20));
  EXPECT_EQ(windows[1]->pos(), QPoint(1930, 20));
  for (DisplayWatermarkQt* window : windows) {
    EXPECT_EQ(window->Label()->text(), "Viewer Ada");
    EXPECT_TRUE(window->isVisible());
    EXPECT_NEAR(window->windowOpacity(), 0.5, 1.0 / 255);  // kept in 8 bits
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    // No taskbar button, above normal windows, raised to the top at every refresh.
    const auto styles = win32::sim::WindowStyles(reinterpret_cast<win32::HWND>(window->winId()));
    ASSERT_TRUE(styles);
    EXPECT_EQ(styles->exStyle & (win32::WS_EX_TOOLWINDOW | win32::WS_EX_TOPMOST),
              win32::WS_EX_TOOLWINDOW | win32::WS_EX_TOPMOST);
    EXPECT_TRUE(styles->topmost);
    EXPECT_EQ(styles->topmostCalls, 2);  // construction, the refresh
  }
  manager_->Refresh();
  for (DisplayWatermarkQt* window : windows)
    EXPECT_EQ(
        win32::sim::WindowStyles(reinterpret_cast<win32::HWND>(window->winId()))->topmostCalls, 3);
  // Each entity is asked with the size of the window sized to the text.
  EXPECT_EQ(strategy_->entities[0]->lastSize.width, windows[0]->width());
  EXPECT_EQ(strategy_->entities[0]->lastSize.height, windows[0]->height());
}

TEST_F(DisplayWatermarkManagerQtTest, BeforeStartTheScreensAreReadButNoEntityIsMade) {
  manager_->text = "x";
  // Records the screens although no entity is made. A later refresh with the same screens would
  // not rebuild, which is why the owner calls RebuildEntities itself when it starts.
  manager_->Refresh();
  EXPECT_EQ(strategy_->rebuilds, 0);
  EXPECT_TRUE(manager_->Windows().empty());
}

TEST_F(DisplayWatermarkManagerQtTest, AScreenChangeRebuildsOnceAndDropsSurplusWindows) {
  manager_->text = "x";
  Start();
  ASSERT_EQ(manager_->Windows().size(), 2u);
  // Already 2 here: one rebuild from the explicit call and one from the first refresh, which
  // compares the screens with an empty list. Later counts are therefore relative to this one.
  const int rebuilds = strategy_->rebuilds;
  manager_->Refresh();  // same screens: entities kept
  EXPECT_EQ(strategy_->rebuilds, rebuilds);
  // Becomes null if the window is deleted, so a new window at the same address could not pass for
  // the old one.
  QPointer<DisplayWatermarkQt> first = manager_->Windows()[0];
  screens_.Set({QRect(0, 0, 800, 600)});
  manager_->Refresh();
  EXPECT_EQ(strategy_->rebuilds, rebuilds + 1);
  ASSERT_EQ(manager_->Windows().size(), 1u);
  EXPECT_EQ(manager_->Windows()[0], first.data());  // windows are reused
  EXPECT_EQ(CountWatermarkWindows(), 1);
}

// A refresh that finds nothing changed only raises the windows again; each kind of change must
// still reach them: the text, a value, the time's second, an entity's place, a window sized or
// moved by someone else, and a label whose font changed.
TEST_F(DisplayWatermarkManagerQtTest, EveryChangeStillReachesTheWindowsAfterAnUnchangedRefresh) {
  std::time_t second = 1700000000;
  // Captures the variable by reference, so changing it later moves the manager's clock without
  // setting this again.
  manager_->wallClock = [&] { return TimeVal(second, 0); };
  const auto timeText = [](std::time_t t) {
    char buffer[32];
    return std::string(ctime_r(&t, buffer));
  };
  manager_->text = "{name} {time}";
  manager_->placeholders = {{"{name}", "Ada"}};
  Start();
  DisplayWatermarkQt* window = manager_->Windows()[0];
  QLabel* label = window->Label();
  // Checks the chain the manager follows: label to its size hint, window to the label, then the
  // place. It expects the original offset, so it cannot be used once the entities move.
  const auto expectFitted = [&](const std::string& what) {
    EXPECT_EQ(label->size(), label->sizeHint()) << what;
    EXPECT_EQ(window->size(), label->size()) << what;
    EXPECT_EQ(window->pos(), QPoint(10, 20)) << what;
  };
  EXPECT_EQ(label->text().toStdString(), "Ada " + timeText(second));
  expectFitted("start");
  const QSize shortSize = window->size();

  manager_->Refresh();  // nothing changed
  EXPECT_EQ(label->text().toStdString(), "Ada " + timeText(second));
  expectFitted("unchanged");

  // Only the time is formatted again; the text with its values filled in is reused.
  second += 1;
  manager_->Refresh();
  EXPECT_EQ(label->text().toStdString(), "Ada " + timeText(second));

  manager_->placeholders = {{"{name}", "Ada Lovelace of the Analytical Engine"}};
  manager_->Refresh();
  EXPECT_EQ(label->text().toStdString(),
            "Ada Lovelace of the Analytical Engine " + timeText(second));
  EXPECT_GT(window->width(), shortSize.width());
  expectFitted("longer value");

  manager_->text = "{name}";
  manager_->Refresh();
  EXPECT_EQ(label->text().toStdString(), "Ada Lovelace of the Analytical Engine");

  // The text stays the same, so only the comparison with the window's actual size and place can
  // bring it back.
  window->resize(5, 5);
  window->move(300, 400);
  manager_->Refresh();
  expectFitted("moved and sized by someone else");

  const QSize before = label->size();
  QFont font = label->font();
  // Qt gives a point size of -1 for a font set in pixels, so whichever unit is in use is doubled.
  if (font.pointSize() > 0) {
    font.setPointSize(font.pointSize() * 2);
  } else {
    font.setPixelSize(font.pixelSize() * 2);
  }
  // Changes the size hint but not the text, so a refresh that looked only at the text would miss
  // it.
  label->setFont(font);
  manager_->Refresh();
  EXPECT_GT(label->height(), before.height());
  expectFitted("bigger font");

  for (auto& entity : strategy_->entities) entity->offset = {30, 40};
  manager_->Refresh();
  EXPECT_EQ(window->pos(), QPoint(30, 40));
  EXPECT_EQ(manager_->Windows()[1]->pos(), QPoint(1950, 40));
}

TEST(DisplayWatermarkManagerQtPlaceholders, ReplacedInListOrderThenTime) {
  LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  DisplayWatermarkManagerQt manager(log, std::make_unique<CornerStrategy>());
  // Traced for "{a}-{a}-{b}": the first entry gives "A{b}-A{b}-{b}", the second "AB-AB-B". In the
  // opposite order the "{b}" brought in by "{a}" would remain.
  manager.placeholders = {{"{a}", "A{b}"}, {"{b}", "B"}, {"{name}", "{time}"}};
  EXPECT_EQ(manager.ApplyPlaceholders("plain text"), "plain text");
  EXPECT_EQ(manager.ApplyPlaceholders("{a}-{a}-{b}"), "AB-AB-B");
  // A value holding "{time}" is replaced as well: the time comes last.
  const std::string timed = manager.ApplyPlaceholders("<{name}>");
  // Two angle brackets around the 25 characters of a ctime text, whose last one is the newline,
  // next to the closing bracket.
  ASSERT_EQ(timed.size(), 2u + 25u) << timed;
  EXPECT_EQ(timed.front(), '<');
  EXPECT_EQ(timed[timed.size() - 2], '\n');
  EXPECT_EQ(timed.find("{time}"), std::string::npos);
}

// Values come from viewers and the label shows rich text: their markup must show as text, while
// the text's own markup stays markup.
TEST_F(DisplayWatermarkManagerQtTest, PlaceholderValuesShowAsTextInTheRichLabel) {
  struct Case {
    std::string value;
    std::string label;
  } cases[] = {
      {"<b>x</b>", "<i>&lt;b&gt;x&lt;/b&gt;</i>"},
      {"<img src=\"/etc/passwd\">", "<i>&lt;img src=&quot;/etc/passwd&quot;&gt;</i>"},
      {"Tom & Jerry", "<i>Tom &amp; Jerry</i>"},
      {"plain", "<i>plain</i>"},
  };
  // Only values are escaped, so these tags reach the label as markup.
  manager_->text = "<i>{name}</i>";
  Start();
  for (const Case& c : cases) {
    manager_->placeholders = {{"{name}", c.value}};
    EXPECT_EQ(manager_->ApplyPlaceholders(manager_->text), c.label) << c.value;
    manager_->Refresh();
    QLabel* label = manager_->Windows()[0]->Label();
    EXPECT_EQ(label->text().toStdString(), c.label);
    // What the person at the host reads: the value itself.
    QTextDocument document;
    // Parsing undoes the escaping, so "&amp;" reads as "&" again; a value taken as markup would
    // lose its tags here.
    document.setHtml(label->text());
    EXPECT_EQ(document.toPlainText().toStdString(), c.value);
  }
}

TEST(DisplayWatermarkManagerQtTime, TheTimeIsTheLocalCtimeText) {
  const char* previous = std::getenv("TZ");
  // Copied because setenv may invalidate what getenv returned; afterwards the pointer only tells
  // whether the variable was set.
  const std::string saved = previous ? previous : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not notice a changed TZ by itself.
  tzset();
  LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  DisplayWatermarkManagerQt manager(log, std::make_unique<CornerStrategy>());
  std::string expected;
  std::string got;
  // Retried across a change of second between the two readings.
  for (int attempt = 0; attempt < 3 && got != expected; ++attempt) {
    const std::time_t now = std::time(nullptr);
    char buffer[32];
    expected = ctime_r(&now, buffer);
    got = manager.ApplyPlaceholders("{time}");
  }
  EXPECT_EQ(got, expected);
  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The zone is shared by the whole process, so the restored one must take effect for the tests
  // that follow.
  tzset();
}

}  // namespace
}  // namespace zarn
