// The driver module in a process of its own, as the system hosts it, following what the host
// writes from this process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "win32/Display.h"
#include "win32/SimCore.h"
#include "zarn/base/Logger.h"
#include "zarn/display/tools/VirtualMonitorDevice.h"
#include "zarn/drivers/win/virtualdisplay/Driver/DriverSettingManager.h"

extern char** environ;

namespace {

// The driver-host program with the module loaded: the test holds its standard input (closing it
// is the device going away) and reads its standard output, where the driver's log is echoed.
class DriverProcess {
 public:
  DriverProcess() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(ZARN_SIM_WDK_HOST),
                            const_cast<char*>(ZARN_VIRTUAL_MONITOR_DRIVER),
                            const_cast<char*>("ZarnVirtualMonitors"), nullptr};
    if (posix_spawn(&pid_, ZARN_SIM_WDK_HOST, &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~DriverProcess() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool Started() const { return pid_ > 0; }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Reads output until a line holds `text` (counting from the last line matched); false after
  // 20 s or at the end of the output.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      for (; next_ < lines_.size(); ++next_)
        if (lines_[next_].find(text) != std::string::npos) {
          ++next_;
          return true;
        }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      partial_.append(buffer, static_cast<size_t>(n));
      for (size_t at; (at = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, at));
        partial_.erase(0, at + 1);
      }
    }
  }
  std::string Output() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  // The exit status once the program has ended by itself; -1 after 20 s.
  int Wait() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      usleep(10'000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::string partial_;
};

// Waits (20 s at most) until the display system shows `count` of the driver's monitors.
bool WaitForAttached(uint32_t count) {
  for (int i = 0; i < 2000; ++i) {
    if (DriverSettingManager::CountAttachedVirtualDisplays() == count) return true;
    usleep(10'000);
  }
  return false;
}

// The current mode of the display system's monitors of the driver, by "&UID" in their order.
std::vector<std::string> DriverModes() {
  std::vector<std::string> out;
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW adapter{};
    adapter.cb = sizeof adapter;
    if (!win32::EnumDisplayDevicesW(nullptr, i, &adapter, 0)) break;
    if (std::u16string(adapter.DeviceString) != kVirtualMonitorDeviceString) continue;
    win32::DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (!win32::EnumDisplaySettingsW(adapter.DeviceName, win32::ENUM_CURRENT_SETTINGS, &mode))
      continue;
    out.push_back(std::to_string(mode.dmPelsWidth) + "x" + std::to_string(mode.dmPelsHeight) + "@" +
                  std::to_string(mode.dmDisplayFrequency));
  }
  return out;
}

zarn::VirtualDisplayMode Mode(int32_t width, int32_t height) { return {width, height, false, 60}; }

TEST(DriverProcess, TheHostedDriverFollowsTheHostsRecordAndEndsWithItsDevice) {
  win32::sim::ScopedSimRoot root;
  zarn::VirtualMonitorDevice device(zarn::Logger::Instance()->CreateComponent("vdisp", {}));
  ASSERT_TRUE(
      device.WriteSettings({zarn::MakeVirtualMonitorEntry(1, {Mode(1920, 1080), Mode(1280, 720)}),
                            zarn::MakeVirtualMonitorEntry(2, {Mode(2560, 1440)})}));
  DriverProcess driver;
  ASSERT_TRUE(driver.Started());
  ASSERT_TRUE(driver.WaitFor("Monitor created successfully: 1")) << driver.Output();
  ASSERT_TRUE(driver.WaitFor("Monitor created successfully: 2"));
  ASSERT_TRUE(WaitForAttached(2));
  EXPECT_EQ(DriverModes(), (std::vector<std::string>{"1920x1080@60", "2560x1440@60"}));

  // New modes for uid 2 re-plug only it.
  ASSERT_TRUE(
      device.WriteSettings({zarn::MakeVirtualMonitorEntry(1, {Mode(1920, 1080), Mode(1280, 720)}),
                            zarn::MakeVirtualMonitorEntry(2, {Mode(3840, 2160)})}));
  ASSERT_TRUE(driver.WaitFor("Driver Unplug UID 2 for mode-list replacement"));
  ASSERT_TRUE(driver.WaitFor("Monitor created successfully: 2"));
  EXPECT_EQ(driver.Count("Creating monitor 1"), 1);
  EXPECT_EQ(driver.Count("(attached 2 -> 1)"), 1);
  ASSERT_TRUE(WaitForAttached(2));
  EXPECT_EQ(DriverModes(), (std::vector<std::string>{"1920x1080@60", "3840x2160@60"}));

  ASSERT_TRUE(device.WriteSettings({zarn::MakeVirtualMonitorEntry(2, {Mode(3840, 2160)})}));
  ASSERT_TRUE(driver.WaitFor("IddCxMonitorDeparture for UID 1 returned 0x0"));
  EXPECT_TRUE(WaitForAttached(1));

  // The device goes: the adapter with it, and the process ends.
  driver.CloseInput();
  EXPECT_TRUE(driver.WaitFor("Destroying adapter"));
  EXPECT_EQ(driver.Wait(), 0);
  EXPECT_EQ(DriverSettingManager::CountAttachedVirtualDisplays(), 0u);
  EXPECT_EQ(driver.Count("ERROR"), 0);
}

}  // namespace
