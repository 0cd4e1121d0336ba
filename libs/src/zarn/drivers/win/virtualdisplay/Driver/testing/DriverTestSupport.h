#pragma once

// For the driver's tests: the driver's log opened in a fresh folder, every line kept as
// (level, message); the runtime settings record written to the registry stand-in; and the
// settings thread's sleeps taken over, so a test lets it poll one step at a time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "win32/FilesSim.h"
#include "win32/RegistrySim.h"
#include "win32/TimeSim.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/drivers/win/virtualdisplay/Driver/DriverSettingManager.h"
#include "zarn/drivers/win/virtualdisplay/Driver/Logger.h"

namespace vdtest {

class DriverLogCapture {
 public:
  DriverLogCapture() {
    win32::sim::SetTempPath(dir_.path());
    Logger::Instance().Open(dir_.Join("driver.log"));
    Logger::Instance().SetLineHook([this](uint32_t level, const std::string& line) {
      const size_t at = line.find(" :: ");
      std::string message = at == std::string::npos ? line : line.substr(at + 4);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, std::move(message));
    });
  }
  ~DriverLogCapture() {
    Logger::Instance().SetLineHook(nullptr);
    Logger::Instance().Close();
  }

  // The messages at `level` (0: every level), in order.
  std::vector<std::string> Messages(uint32_t level = 0) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, m] : lines_)
      if (level == 0 || l == level) out.push_back(m);
    return out;
  }
  int Count(const std::string& text, uint32_t level = 0) {
    const auto messages = Messages(level);
    return static_cast<int>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
      return m.find(text) != std::string::npos;
    }));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  const zarn::test::ScopedTempDir& Dir() const { return dir_; }

 private:
  zarn::test::ScopedTempDir dir_;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::string>> lines_;
};

inline constexpr char16_t kSettingsKeyPath[] = u"HKLM\\Software\\Zarn Desktop\\VirtualMonitors";

inline void WriteRecordBytes(const std::vector<uint8_t>& bytes) {
  win32::sim::SetRegValue(kSettingsKeyPath, kSettingsValue, {win32::REG_BINARY, bytes});
}

// The default record with `entries` in its first slots.
inline RuntimeSettingsRecord Record(const std::vector<RuntimeMonitorEntry>& entries) {
  RuntimeSettingsRecord record = DefaultRuntimeSettings();
  for (size_t i = 0; i < entries.size() && i < kRuntimeMonitorCount; ++i)
    record.monitors[i] = entries[i];
  return record;
}

inline void WriteRecord(const RuntimeSettingsRecord& record) {
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  WriteRecordBytes(bytes);
}

// Holds the settings thread at each 250 ms sleep until the test lets it poll again. Other sleeps
// (the teardown gate's 100 ms steps) return at once after `onStep`, so the gate's own count of
// elapsed time is the only clock.
class PollStepper {
 public:
  PollStepper() {
    win32::sim::SetSleepHook([this](win32::DWORD ms) { OnSleep(ms); });
  }
  ~PollStepper() {
    Release();
    win32::sim::SetSleepHook(nullptr);
  }
  // Waits until the thread sleeps after its latest poll.
  bool WaitAsleep() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_ > released_; });
  }
  // Lets the thread poll once more and waits until it is asleep again.
  bool Poll() {
    {
      std::lock_guard lock(mutex_);
      released_ = done_;
    }
    cv_.notify_all();
    return WaitAsleep();
  }
  // From now on no sleep holds the thread (before stopping it).
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_all_ = true;
    }
    cv_.notify_all();
  }
  int Polls() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::function<void(win32::DWORD)> onStep;

 private:
  void OnSleep(win32::DWORD ms) {
    if (ms != kSettingsPollMs) {
      if (onStep) onStep(ms);
      return;
    }
    std::unique_lock lock(mutex_);
    ++done_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_all_ || released_ >= done_; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int done_ = 0;
  int released_ = 0;
  bool released_all_ = false;
};

}  // namespace vdtest
