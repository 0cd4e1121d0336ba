/*
 * Checks the simulated Win32 display, GDI, display configuration, DPI and timer calls against the
 * results Windows programs expect. A typical test lays out monitors with sim::SetMonitors, calls
 * the Win32 functions, and compares what they return with the simulator's own view from
 * sim::DisplaySystem, sim::GdiObjects or sim::Calls. Layout, pixels and paint counts belong to the
 * current simulation root, so a forked or started process changes the same monitors that the test
 * reads. Pixels go in through sim::FillMonitor or sim::PaintMonitor and come back through BitBlt
 * or straight from the frame buffer file. SetMonitors has to come before handles and frame buffers
 * are taken, because a new layout makes the old ones stale.
 */
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/DisplayChangeWindow.h"
#include "testing/EnumeratedMonitors.h"
#include "win32/DisplaySim.h"
#include "win32/GdiSim.h"
#include "win32/TimeSim.h"
#include "win32/Windows.h"
#include "win32/internal/Display.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

using test::Enumerate;

// GoogleTest builds a new fixture object for each test, so every test body starts with its own
// simulation root and ends by leaving it.
class DisplayTest : public ::testing::Test {
 protected:
  sim::ScopedSimRoot root_;
};

// A top-down 32-bit section selected into a new memory context.
struct Capture {
  // A null handle here or below means that the creating call failed; the constructor does not
  // check, so tests assert on the members they depend on.
  HDC memory = nullptr;
  HBITMAP bitmap = nullptr;
  // The object that the context held before the bitmap went in. It is null if selecting failed,
  // which makes it a handy check that the whole setup worked.
  HGDIOBJ previous = nullptr;
  // Points into the bitmap's own memory and is valid until the bitmap is deleted. With 32-bit
  // pixels the rows have no padding, so pixel (x, y) is bits[y * width + x].
  uint32_t* bits = nullptr;

  Capture(LONG width, LONG height) {
    BITMAPINFO info{};
    // The negative height makes the section top-down, so row 0 comes first in memory. With a
    // positive height the index arithmetic in the tests would read the picture upside down.
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* pixels = nullptr;
    bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    bits = static_cast<uint32_t*>(pixels);
    memory = CreateCompatibleDC(nullptr);
    previous = SelectObject(memory, bitmap);
  }
  // The order matters: a bitmap that is still selected cannot be deleted, so the previous object
  // goes back first. Otherwise the bitmap would stay in sim::GdiObjects.
  ~Capture() {
    SelectObject(memory, previous);
    DeleteDC(memory);
    DeleteObject(bitmap);
  }
};

TEST_F(DisplayTest, OneMonitorUntilSetAndMonitorsInOrder) {
  auto e = Enumerate();
  ASSERT_EQ(e.monitors.size(), 1u);
  // With no layout set, one 1920 x 1080 monitor at the origin is reported.
  EXPECT_EQ(e.rects[0], (RECT{0, 0, 1920, 1080}));

  // The values are x, y, width, height, whether it is the primary, and the refresh rate. The
  // primary is deliberately not the first entry, and the third monitor lies left of the origin, to
  // show that the list order decides the numbering. The third one alone has a value in its last
  // field, and the adapter checks below expect it to be named as virtual.
  sim::SetMonitors({{0, 0, 1920, 1080, false, 60, {}},
                    {1920, 0, 1280, 1024, true, 75, {}},
                    {-800, 0, 800, 600, false, 60, 2}});
  // A null result pointer has to be refused with FALSE instead of being written through.
  EXPECT_TRUE(GetMonitorInfoW(e.monitors[0], nullptr) == FALSE);
  MONITORINFOEXW stale{};
  stale.cbSize = sizeof(stale);
  // The handle was enumerated before SetMonitors, so it no longer names a monitor even though a
  // monitor with the same rectangle is still there. That is why the test enumerates again below.
  EXPECT_FALSE(GetMonitorInfoW(e.monitors[0], &stale));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MONITOR_HANDLE);

  e = Enumerate();
  ASSERT_EQ(e.monitors.size(), 3u);
  // A RECT holds edges, not sizes: the right edge is 1920 + 1280 = 3200.
  EXPECT_EQ(e.rects[1], (RECT{1920, 0, 3200, 1024}));
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetMonitorInfoW(e.monitors[1], &info));
  EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
  // Device names count from 1 while the list counts from 0, so entry 1 is DISPLAY2.
  EXPECT_EQ(std::u16string(info.szDevice), u"\\\\.\\DISPLAY2");

  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  // The lower-case name must find the same monitor, since device names are compared without regard
  // to case.
  ASSERT_TRUE(EnumDisplaySettingsW(u"\\\\.\\display2", ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 1280u);
  EXPECT_EQ(mode.dmPelsHeight, 1024u);
  EXPECT_EQ(mode.dmDisplayFrequency, 75u);
  EXPECT_EQ(mode.dmPosition.x, 1920);
  EXPECT_FALSE(EnumDisplaySettingsW(u"\\\\.\\DISPLAY9", ENUM_CURRENT_SETTINGS, &mode));

  // The virtual monitor shows in its adapter's string and its interface path.
  DISPLAY_DEVICEW adapter{};
  adapter.cb = sizeof(adapter);
  // Without a device name the index counts adapters, one per monitor here: 2 is the third monitor
  // and 3 is past the end.
  ASSERT_TRUE(EnumDisplayDevicesW(nullptr, 2, &adapter, 0));
  EXPECT_EQ(std::u16string(adapter.DeviceString), u"Zarn Desktop Virtual Monitor");
  EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 3, &adapter, 0));
  DISPLAY_DEVICEW monitor{};
  monitor.cb = sizeof(monitor);
  // With an adapter's name the index counts the monitors on that adapter. There is one, so index 1
  // fails below.
  ASSERT_TRUE(EnumDisplayDevicesW(u"\\\\.\\DISPLAY3", 0, &monitor, EDD_GET_DEVICE_INTERFACE_NAME));
  EXPECT_NE(std::u16string(monitor.DeviceID).find(u"&UID259#"), std::u16string::npos);
  EXPECT_FALSE(EnumDisplayDevicesW(u"\\\\.\\DISPLAY3", 1, &monitor, 0));
}

// A mode index reads the monitor's mode list, which the layout keeps for every process; a
// monitor without one lists its current mode only.
TEST_F(DisplayTest, ModeIndicesListTheMonitorsModes) {
  sim::MonitorSetup listed;
  listed.x = 1920;
  listed.width = 2560;
  listed.height = 1440;
  listed.modes = {{.width = 2560, .height = 1440, .refreshHz = 60},
                  {.width = 1920, .height = 1080, .refreshHz = 60},
                  {.width = 1280, .height = 720, .refreshHz = 30}};
  sim::SetMonitors({sim::MonitorSetup{}, listed});
  // Turns one query into text so that the table can compare a whole mode at once. A failed call
  // gives "none", and the position is added for the current mode alone.
  auto at = [](const char16_t* device, DWORD index) {
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsW(device, index, &mode)) return std::string("none");
    return std::to_string(mode.dmPelsWidth) + "x" + std::to_string(mode.dmPelsHeight) + "@" +
           std::to_string(mode.dmDisplayFrequency) +
           (index == ENUM_CURRENT_SETTINGS ? " at " + std::to_string(mode.dmPosition.x) : "");
  };
  struct Case {
    const char16_t* device;
    DWORD index;
    std::string expected;
  };
  // The last valid index of DISPLAY2 is 2, for three modes. DISPLAY1 has no list, so index 0 gives
  // its current mode and index 1 already ends the enumeration.
  const Case cases[] = {
      {u"\\\\.\\DISPLAY2", 0, "2560x1440@60"},
      {u"\\\\.\\DISPLAY2", 1, "1920x1080@60"},
      {u"\\\\.\\DISPLAY2", 2, "1280x720@30"},
      {u"\\\\.\\DISPLAY2", 3, "none"},
      {u"\\\\.\\DISPLAY2", ENUM_CURRENT_SETTINGS, "2560x1440@60 at 1920"},
      {u"\\\\.\\DISPLAY1", 0, "1920x1080@60"},
      {u"\\\\.\\DISPLAY1", 1, "none"},
      {u"\\\\.\\DISPLAY9", 0, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.device, c.index), c.expected) << c.index;
  // The list is also kept in the layout itself, where sim::DisplaySystem reads it back.
  EXPECT_EQ(sim::DisplaySystem()[1].setup.modes.size(), 3u);
}

TEST_F(DisplayTest, BitBltCopiesWhatAnotherProcessPainted) {
  sim::SetMonitors({{0, 0, 64, 32, true, 60, {}}, {64, 0, 40, 20, false, 60, {}}});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The rectangle is relative to monitor 1, not to the desktop, where that monitor starts at x =
    // 64. The child leaves through _exit so that it runs neither the rest of the test nor the
    // destructors of its copy of the fixture.
    const bool ok = sim::FillMonitor(1, {2, 3, 12, 8}, 0xFF112233);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const auto state = sim::DisplaySystem();
  ASSERT_EQ(state.size(), 2u);
  // The paint count and the dirty rectangle were written by the child, so they must be shared
  // state and not this process's memory.
  EXPECT_EQ(state[1].paints, 1u);
  ASSERT_EQ(state[1].lastDirty.size(), 1u);
  EXPECT_EQ(state[1].lastDirty[0], (RECT{2, 3, 12, 8}));

  HDC display = CreateDCW(u"\\\\.\\DISPLAY2", nullptr, nullptr, nullptr);
  ASSERT_NE(display, nullptr);
  Capture capture(40, 20);
  ASSERT_NE(capture.previous, nullptr);
  ASSERT_TRUE(BitBlt(capture.memory, 0, 0, 40, 20, display, 0, 0, SRCCOPY | CAPTUREBLT));
  // Right and bottom edges are exclusive: {2, 3, 12, 8} covers columns 2 to 11 and rows 3 to 7.
  // The checks take the first and last painted pixels, then the neighbours just below and to the
  // right, which stay 0.
  EXPECT_EQ(capture.bits[3 * 40 + 2], 0xFF112233u);
  EXPECT_EQ(capture.bits[7 * 40 + 11], 0xFF112233u);
  EXPECT_EQ(capture.bits[8 * 40 + 11], 0u);
  EXPECT_EQ(capture.bits[3 * 40 + 12], 0u);

  // A copy reaching past the monitor leaves the rest alone.
  std::memset(capture.bits, 0xAB, 40 * 20 * 4);
  // Starting at column 30 of a 40-wide monitor leaves 10 columns to copy. Columns 0 to 9 are
  // overwritten, here with unpainted black, and column 10 keeps its 0xAB fill.
  ASSERT_TRUE(BitBlt(capture.memory, 0, 0, 40, 20, display, 30, 0, SRCCOPY));
  EXPECT_EQ(capture.bits[0], 0u);
  EXPECT_EQ(capture.bits[10], 0xABABABABu);

  // A monitor that has gone fails the copy.
  sim::SetMonitors({{0, 0, 64, 32, true, 60, {}}});
  // The context was created while DISPLAY2 existed and outlives it. Copying from it then fails,
  // yet it must still be deleted normally.
  EXPECT_FALSE(BitBlt(capture.memory, 0, 0, 40, 20, display, 0, 0, SRCCOPY));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(DeleteDC(display));
  EXPECT_EQ(CreateDCW(u"\\\\.\\DISPLAY2", nullptr, nullptr, nullptr), nullptr);
}

// Another process's change of the monitors reaches this process's top-level windows, as the
// system broadcasts it to every process.
TEST_F(DisplayTest, AnotherProcesssChangeOfTheMonitorsReachesThisProcesssWindows) {
  // The window has to exist before the other process changes the layout, or there would be nothing
  // to receive the broadcast.
  test::DisplayChangeWindow window;
  ASSERT_TRUE(window.created());
  // The program path is quoted because it may contain spaces. The string is a local, writable
  // buffer because CreateProcessW is allowed to modify its command line.
  std::u16string line = u"\"" + detail::ToUtf16(ZARN_SIM_WIN32_CHILD) + u"\" set-monitors 2";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &info));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  // The child's exit does not mean that the message has arrived here, so the test waits for the
  // first change instead of reading the counter at once.
  EXPECT_TRUE(window.WaitFor(1));
  EXPECT_TRUE(sim::AwaitDisplayChangeTold(20000));
  EXPECT_EQ(test::Enumerate().rects.size(), 2u);
  // This process's own change is told once, at once.
  sim::SetMonitors({{0, 0, 64, 32, true, 60, {}}});
  // One change from the child plus one from this process makes 2. The counter is read without
  // waiting, so SetMonitors must have told the window before returning, and the zero timeout below
  // confirms that nothing is pending.
  EXPECT_EQ(window.changes(), 2);
  EXPECT_TRUE(sim::AwaitDisplayChangeTold(0));
}

// The pixel at (x, y) of monitor 0 as its frame buffer file holds it, read past any mapping.
uint32_t FilePixel(const std::filesystem::path& root, LONG width, LONG x, LONG y) {
  std::ifstream file(root / "display" / "0.fb", std::ios::binary);
  // Pixels start at byte 512 and take 4 bytes each, row by row. For a width of 64, pixel (5, 1) is
  // at 512 + (1 * 64 + 5) * 4 = 788. The cast widens y before the multiplication.
  file.seekg(512 + (std::streamoff(y) * width + x) * 4);
  uint32_t pixel = 0;
  file.read(reinterpret_cast<char*>(&pixel), sizeof pixel);
  // A missing or short file gives a marker value, so that it cannot be mistaken for black, which
  // is 0.
  return file ? pixel : 0xDEADBEEF;
}

TEST_F(DisplayTest, PaintsReachTheFrameBufferFileThatIsThereNow) {
  sim::SetMonitors({{0, 0, 64, 32, true, 60, {}}});
  ASSERT_TRUE(sim::FillMonitor(0, {0, 0, 4, 4}, 0xFF110000));
  // The second paint must reach the file as well as the first; pixel (5, 1) lies in this rectangle
  // and not in the one before.
  ASSERT_TRUE(sim::FillMonitor(0, {4, 0, 8, 4}, 0xFF220000));
  EXPECT_EQ(FilePixel(root_.path(), 64, 5, 1), 0xFF220000u);
  EXPECT_EQ(sim::DisplaySystem()[0].paints, 2u);

  // The monitors set again: a new black file, which the next paint reaches.
  sim::SetMonitors({{0, 0, 64, 32, true, 60, {}}});
  ASSERT_TRUE(sim::FillMonitor(0, {10, 10, 12, 12}, 0xFF003300));
  EXPECT_EQ(FilePixel(root_.path(), 64, 10, 10), 0xFF003300u);
  // Pixel (1, 1) was painted before the layout was set again, so black here proves that the file
  // is new. The paint count starts again too.
  EXPECT_EQ(FilePixel(root_.path(), 64, 1, 1), 0u);
  EXPECT_EQ(sim::DisplaySystem()[0].paints, 1u);

  // Another root with the same monitor number, then this one again.
  {
    // While this object lives it is the current root, and its end makes root_ current again. Both
    // roots have a monitor 0, so frame buffers remembered by number alone would be mixed up.
    sim::ScopedSimRoot other;
    sim::SetMonitors({{0, 0, 64, 32, true, 60, {}}});
    ASSERT_TRUE(sim::FillMonitor(0, {2, 2, 3, 3}, 0xFF000044));
    EXPECT_EQ(FilePixel(other.path(), 64, 2, 2), 0xFF000044u);
  }
  // The paint at (2, 2) went to the other root and must not show here.
  EXPECT_EQ(FilePixel(root_.path(), 64, 2, 2), 0u);
  ASSERT_TRUE(sim::FillMonitor(0, {20, 20, 21, 21}, 0xFF550000));
  EXPECT_EQ(FilePixel(root_.path(), 64, 20, 20), 0xFF550000u);
  // Counts the paint at (10, 10) and the one at (20, 20); the other root's paint is not included.
  EXPECT_EQ(sim::DisplaySystem()[0].paints, 2u);
}

// Waits (10 s at most) until the thread `tid` of process `pid` sleeps in a futex.
void AwaitFutexSleep(pid_t pid, pid_t tid) {
  // Linux shows the system call that a blocked thread is in as the first number of this file,
  // which lets another process or thread see that the waiter really sleeps.
  const auto path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  // The trailing space makes the prefix match the whole number, so that 20 would not match 202.
  const std::string futex = std::to_string(SYS_futex) + " ";
  // Running out of tries is not reported: the caller simply goes on, and its paint or wake then
  // comes without proof that the waiter slept.
  for (int i = 0; i < 10000; ++i) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    if (line.rfind(futex, 0) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(DisplayTest, AWaitForAPaintEndsWithAPaintOfAnyProcessOrAWake) {
  using Clock = std::chrono::steady_clock;
  sim::SetMonitors({{0, 0, 64, 32, true, 60, {}}});
  const auto frames = detail::FrameBuffer::Open(detail::CurrentMonitors()[0]);
  ASSERT_NE(frames, nullptr);
  // Waits with a deadline far enough that only a lost wake-up reaches it.
  const auto waitForChange = [&](uint32_t mark) {
    // WaitFor may return before the mark has moved, so the loop checks the mark again each time.
    // The result is false once the 20 s have passed.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (frames->WakeMark() == mark && Clock::now() < until) frames->WaitFor(mark, until);
    return Clock::now() < until;
  };

  // Another process paints while this one sleeps.
  uint32_t mark = frames->WakeMark();
  // Both ids are taken before the fork, since in the child these calls would return the child's
  // own ids.
  const pid_t parent = getpid();
  const pid_t waiter = static_cast<pid_t>(syscall(SYS_gettid));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Painting only once the parent sleeps makes this a test of the wake-up across processes. A
    // paint made earlier would be noticed from the mark without any sleep.
    AwaitFutexSleep(parent, waiter);
    _exit(sim::FillMonitor(0, {1, 1, 2, 2}, 0xFF010203) ? 0 : 1);
  }
  EXPECT_TRUE(waitForChange(mark));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The count separates the two ways of ending a wait: it is 1 after the paint and still 1 after
  // the plain wake below.
  EXPECT_EQ(frames->Paints(), 1u);

  // Another thread wakes it without painting.
  mark = frames->WakeMark();
  std::thread waker([&] {
    AwaitFutexSleep(parent, waiter);
    frames->Wake();
  });
  EXPECT_TRUE(waitForChange(mark));
  waker.join();
  EXPECT_EQ(frames->Paints(), 1u);

  // A paint before the wait: it does not sleep; nor past its deadline.
  mark = frames->WakeMark();
  // The callback draws nothing and the dirty list is empty, yet the paint still moves the mark,
  // which is what the next wait relies on.
  ASSERT_TRUE(sim::PaintMonitor(0, [](const sim::MonitorPixels&) {}, {}));
  const auto before = Clock::now();
  // The mark is out of date by now, so this returns at once despite a deadline an hour away. The
  // next call has a current mark but a deadline already past, so it must not sleep either.
  frames->WaitFor(mark, before + std::chrono::hours(1));
  frames->WaitFor(frames->WakeMark(), before - std::chrono::seconds(1));
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(20));
}

TEST_F(DisplayTest, GdiObjectsFollowThePlatformsRules) {
  {
    Capture capture(4, 4);
    ASSERT_NE(capture.bitmap, nullptr);
    // The two objects are the capture's memory context and its bitmap.
    EXPECT_EQ(sim::GdiObjects().size(), 2u);
    // A selected bitmap is neither deleted nor selected into a second context.
    EXPECT_FALSE(DeleteObject(capture.bitmap));
    HDC other = CreateCompatibleDC(nullptr);
    EXPECT_EQ(SelectObject(other, capture.bitmap), nullptr);
    EXPECT_TRUE(DeleteDC(other));
  }
  EXPECT_TRUE(sim::GdiObjects().empty());

  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, 4, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  // Starts as a non-null value so that the check below can tell that the failed call itself
  // cleared the pointer.
  void* bits = reinterpret_cast<void*>(1);
  EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
  EXPECT_EQ(bits, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  sim::ClearUnmodelled();

  // The prepared failure waits for the next BitBlt by name, so the calls that create the capture
  // and the display context still succeed.
  sim::FailNext("BitBlt", ERROR_ACCESS_DENIED);
  Capture capture(4, 4);
  HDC display = CreateDCW(u"\\\\.\\DISPLAY1", nullptr, nullptr, nullptr);
  EXPECT_FALSE(BitBlt(capture.memory, 0, 0, 4, 4, display, 0, 0, SRCCOPY));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  DeleteDC(display);
  EXPECT_TRUE(RedrawWindow(nullptr, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN));
  EXPECT_EQ(sim::Calls("RedrawWindow").size(), 1u);
}

TEST_F(DisplayTest, GetDIBitsReadsTheAskedRowsInTheAskedOrder) {
  // A 2 x 3 bitmap stored top-down and one stored bottom-up, read whole and from row 1 on (more
  // lines asked than remain), each way round. Pixel 0xRC is row R (from the top), column C.
  struct Case {
    bool sourceTopDown, readTopDown;
    UINT start, lines;
    std::vector<uint32_t> expected;  // what the read writes, in its own row order
  };
  // The start row counts in the direction of the read, not of the storage. From row 1 on, a
  // top-down read skips the top row and gives rows 1 and 2, while a bottom-up read skips the
  // bottom row and gives rows 1 and 0. How the source is stored makes no difference.
  const Case cases[] = {
      {true, true, 0, 3, {0x00, 0x01, 0x10, 0x11, 0x20, 0x21}},
      {true, false, 0, 3, {0x20, 0x21, 0x10, 0x11, 0x00, 0x01}},
      {false, true, 0, 3, {0x00, 0x01, 0x10, 0x11, 0x20, 0x21}},
      {false, false, 0, 3, {0x20, 0x21, 0x10, 0x11, 0x00, 0x01}},
      {true, true, 1, 5, {0x10, 0x11, 0x20, 0x21}},
      {true, false, 1, 5, {0x10, 0x11, 0x00, 0x01}},
      {false, true, 1, 5, {0x10, 0x11, 0x20, 0x21}},
      {false, false, 1, 5, {0x10, 0x11, 0x00, 0x01}},
  };
  HDC screen = GetDC(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sourceTopDown << c.readTopDown << " " << c.start);
    BITMAPINFO info{};
    info.bmiHeader = {
        sizeof(BITMAPINFOHEADER), 2, c.sourceTopDown ? -3 : 3, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* pixels = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    auto* bits = static_cast<uint32_t*>(pixels);
    // Writes the same picture in either storage order. Top row 0 of a bottom-up bitmap goes to
    // storage row 2 - 0 = 2, that is bits[4] and bits[5].
    for (uint32_t row = 0; row < 3; ++row)
      for (uint32_t column = 0; column < 2; ++column)
        bits[(c.sourceTopDown ? row : 2 - row) * 2 + column] = row << 4 | column;
    // The same header now describes the output, and the sign of its height selects the order of
    // the rows read.
    info.bmiHeader.biHeight = c.readTopDown ? -3 : 3;
    // The bitmap has 6 pixels, so at least two marker values must survive each read.
    std::vector<uint32_t> out(8, 0xDEADBEEF);
    // The return value is the number of rows copied, not the number asked for: 5 lines from row 1
    // give 4 pixels of width 2, so 2 rows.
    EXPECT_EQ(GetDIBits(screen, bitmap, c.start, c.lines, out.data(), &info, DIB_RGB_COLORS),
              int(c.expected.size() / 2));
    auto expected = c.expected;
    expected.resize(8, 0xDEADBEEF);  // nothing written past the rows read
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(DeleteObject(bitmap));
  }
  ReleaseDC(nullptr, screen);
  const auto reads = sim::Calls("GetDIBits");
  ASSERT_EQ(reads.size(), std::size(cases));
  EXPECT_EQ(reads[0].args, "0+3");
  // The call log keeps the request as it was made, 5 lines, although 2 were copied.
  EXPECT_EQ(reads[4].args, "1+5");
  EXPECT_EQ(sim::Calls("GetSystemMetrics").size(), 0u);
  GetSystemMetrics(SM_CXCURSOR);
  EXPECT_EQ(sim::Calls("GetSystemMetrics").at(0).subject, std::to_string(SM_CXCURSOR));
}

TEST_F(DisplayTest, DisplayConfigurationPathsNameTheirSourcesAndWhiteLevels) {
  sim::MonitorSetup hdr{1920, 0, 2560, 1440, false, 120, {}};
  hdr.sdrWhiteLevel = 2500;
  sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}, hdr});
  UINT numPaths = 0, numModes = 0;
  ASSERT_EQ(GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &numPaths, &numModes),
            LONG(ERROR_SUCCESS));
  ASSERT_EQ(numPaths, 2u);
  // Each of the two active paths brings a source mode and a target mode, which makes 4.
  ASSERT_EQ(numModes, 4u);
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(numPaths);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(numModes);
  // One slot for two paths has to be refused instead of filled in part.
  UINT tooFew = 1;
  EXPECT_EQ(QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &tooFew, paths.data(), &numModes,
                               modes.data(), nullptr),
            LONG(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_EQ(QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &numPaths, paths.data(), &numModes,
                               modes.data(), nullptr),
            LONG(ERROR_SUCCESS));
  const auto& second = paths[1];
  EXPECT_EQ(second.targetInfo.refreshRate.Numerator, 120u);
  // A path does not hold its size; it holds an index into the mode array returned by the same
  // query.
  EXPECT_EQ(modes[second.sourceInfo.modeInfoIdx].sourceMode.width, 2560u);

  DISPLAYCONFIG_SOURCE_DEVICE_NAME name{};
  name.header = {DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, sizeof(name),
                 second.sourceInfo.adapterId, second.sourceInfo.id};
  // The call takes a pointer to the header alone and learns from its type and size which larger
  // structure surrounds it, so both must be set correctly.
  ASSERT_EQ(DisplayConfigGetDeviceInfo(&name.header), LONG(ERROR_SUCCESS));
  EXPECT_EQ(std::u16string(name.viewGdiDeviceName), u"\\\\.\\DISPLAY2");
  DISPLAYCONFIG_SDR_WHITE_LEVEL white{};
  white.header = {DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL, sizeof(white),
                  second.targetInfo.adapterId, second.targetInfo.id};
  ASSERT_EQ(DisplayConfigGetDeviceInfo(&white.header), LONG(ERROR_SUCCESS));
  EXPECT_EQ(white.SDRWhiteLevel, 2500u);
  white.header.id = second.sourceInfo.id;  // a source is no target
  EXPECT_EQ(DisplayConfigGetDeviceInfo(&white.header), LONG(ERROR_INVALID_PARAMETER));
}

TEST_F(DisplayTest, ModesAreListedAndAnUnsavedChangeKeepsTheStoredMode) {
  sim::MonitorSetup m;
  m.width = 1280;
  m.height = 1024;
  m.modes = {{1280, 1024, 32, 60, 0}, {1920, 1080, 32, 60, 0}, {1920, 1080, 32, 144, 0}};
  sim::SetMonitors({m});
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  // Index 2 is the third listed mode. It has the same size as the second and differs in its
  // refresh rate, so the rate shows that the right entry was read.
  ASSERT_TRUE(EnumDisplaySettingsExW(u"\\\\.\\DISPLAY1", 2, &mode, EDS_ROTATEDMODE));
  EXPECT_EQ(mode.dmPelsWidth, 1920u);
  EXPECT_EQ(mode.dmDisplayFrequency, 144u);
  EXPECT_FALSE(EnumDisplaySettingsExW(u"\\\\.\\DISPLAY1", 3, &mode, 0));

  // Not offered: refused. Offered: in force, the stored mode stays until a reset of the device.
  mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL | DM_DISPLAYFREQUENCY;
  mode.dmPelsWidth = 1920;
  // The list offers 1920 x 1080 at 60 and 144 Hz, so 75 Hz is refused although the size is fine.
  mode.dmDisplayFrequency = 75;
  EXPECT_EQ(ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY1", &mode, nullptr, 0, nullptr),
            DISP_CHANGE_BADMODE);
  mode.dmDisplayFrequency = 144;
  EXPECT_EQ(ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY1", &mode, nullptr, 0, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(sim::DisplaySystem()[0].setup.width, 1920);
  DEVMODEW stored{};
  stored.dmSize = sizeof(stored);
  // The registry entry is separate from the mode in force: the monitor now runs 1920 wide while
  // 1280 is still stored.
  ASSERT_TRUE(EnumDisplaySettingsExW(u"\\\\.\\DISPLAY1", ENUM_REGISTRY_SETTINGS, &stored, 0));
  EXPECT_EQ(stored.dmPelsWidth, 1280u);
  // A null mode asks for the stored settings again, which undoes the unsaved change.
  EXPECT_EQ(ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY1", nullptr, nullptr, 0, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(sim::DisplaySystem()[0].setup.width, 1280);
  EXPECT_EQ(sim::DisplaySystem()[0].setup.refreshHz, 60u);
  // Saved to the registry, the new mode is what a reset keeps.
  EXPECT_EQ(
      ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY1", &mode, nullptr, CDS_UPDATEREGISTRY, nullptr),
      DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(ChangeDisplaySettingsExW(u"\\\\.\\DISPLAY1", nullptr, nullptr, 0, nullptr),
            DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(sim::DisplaySystem()[0].setup.width, 1920);
}

TEST_F(DisplayTest, TheDpiStepOfASourceIsReadAndSetWithinItsRange) {
  sim::MonitorSetup m;
  // In order: the scale in percent at step 0, the lowest step, the current step and the highest
  // step.
  m.dpi = {150, -2, 0, 3};
  sim::SetMonitors({m});
  const HMONITOR monitor = sim::DisplaySystem()[0].handle;
  using SetContext = DPI_AWARENESS_CONTEXT (*)(DPI_AWARENESS_CONTEXT);
  using GetDpi = HRESULT (*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);
  // Both functions are looked up at run time, so these pointer types must match the real
  // signatures exactly; the compiler cannot check them.
  const auto setContext = reinterpret_cast<SetContext>(
      GetProcAddress(LoadLibraryW(u"user32.dll"), "SetThreadDpiAwarenessContext"));
  const auto getDpi =
      reinterpret_cast<GetDpi>(GetProcAddress(LoadLibraryW(u"shcore.dll"), "GetDpiForMonitor"));
  ASSERT_TRUE(setContext && getDpi);
  UINT x = 0, y = 0;
  // An unaware thread is told 96.
  ASSERT_EQ(getDpi(monitor, MDT_EFFECTIVE_DPI, &x, &y), 0);
  EXPECT_EQ(x, 96u);
  // The call returns the context that it replaces, which shows that the thread was unaware before.
  EXPECT_EQ(setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2), DPI_AWARENESS_CONTEXT_UNAWARE);
  ASSERT_EQ(getDpi(monitor, MDT_EFFECTIVE_DPI, &x, &y), 0);
  // A monitor-aware thread sees the real scale: 96 * 150 % = 144.
  EXPECT_EQ(x, 144u);

  DISPLAYCONFIG_SOURCE_DPI_SCALE_SET set{};
  set.header = {DISPLAYCONFIG_DEVICE_INFO_SET_DPI_SCALE, sizeof(set), sim::kDisplayAdapterLuid, 0};
  // One above the highest step, so it is refused; 3 is the limit itself and is accepted.
  set.scaleRel = 4;
  EXPECT_EQ(DisplayConfigSetDeviceInfo(&set.header), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  set.scaleRel = 3;
  EXPECT_EQ(DisplayConfigSetDeviceInfo(&set.header), 0);
  DISPLAYCONFIG_SOURCE_DPI_SCALE_GET get{};
  get.header = {DISPLAYCONFIG_DEVICE_INFO_GET_DPI_SCALE, sizeof(get), sim::kDisplayAdapterLuid, 0};
  ASSERT_EQ(DisplayConfigGetDeviceInfo(&get.header), 0);
  EXPECT_EQ(get.minScaleRel, -2);
  EXPECT_EQ(get.curScaleRel, 3);
  EXPECT_EQ(get.maxScaleRel, 3);
  // 225 %, and the monitor keeps its handle.
  ASSERT_EQ(getDpi(monitor, MDT_EFFECTIVE_DPI, &x, &y), 0);
  // Three steps above 150 % are 175, 200 and 225 %, and 96 * 2.25 = 216. The handle was taken
  // before the change and still works.
  EXPECT_EQ(x, 216u);
  // Awareness belongs to the thread and not to the simulation root, so it is put back for tests
  // that run later on this thread.
  setContext(DPI_AWARENESS_CONTEXT_UNAWARE);
}

TEST_F(DisplayTest, TimerPeriodsAreCounted) {
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
  // Equal periods are kept as separate entries, and the refused 0 leaves none.
  EXPECT_EQ(sim::TimerPeriods(), (std::vector<UINT>{1, 1}));
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  // Two begins allow two ends; a third has nothing left to match.
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO);
  EXPECT_TRUE(sim::TimerPeriods().empty());
}

}  // namespace
}  // namespace win32
