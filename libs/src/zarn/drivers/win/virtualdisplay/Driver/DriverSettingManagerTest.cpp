#include "zarn/drivers/win/virtualdisplay/Driver/DriverSettingManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "win32/DisplaySim.h"
#include "win32/SimCore.h"
#include "zarn/base/Logger.h"
#include "zarn/display/tools/VirtualMonitorDevice.h"
#include "zarn/drivers/win/virtualdisplay/Driver/ZarnIndirectDeviceAdapter.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/DriverTestSupport.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/TestDriver.h"

namespace {

using vdtest::Entry;
using vdtest::Record;

// Records what the settings manager asks of it, and shows its monitors in the display system as
// the driver's, so the teardown gate sees them come and go.
class RecordingAdapter : public ZarnIndirectDeviceAdapter {
 public:
  RecordingAdapter() : ZarnIndirectDeviceAdapter(nullptr) { Publish(); }
  ~RecordingAdapter() override { Settings().Stop(); }

  void CreateNewMonitor(uint32_t uid) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("create " + std::to_string(uid));
    plugged_.push_back(uid);
    Publish();
  }
  bool UnplugMonitor(uint32_t uid) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("unplug " + std::to_string(uid));
    auto it = std::find(plugged_.begin(), plugged_.end(), uid);
    if (it == plugged_.end() || refused_.contains(uid)) return false;
    plugged_.erase(it);
    if (!lingering_) Publish();
    return true;
  }
  bool HasMonitor(uint32_t uid) override {
    std::lock_guard lock(mutex_);
    return std::find(plugged_.begin(), plugged_.end(), uid) != plugged_.end();
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  void Refuse(uint32_t uid) {
    std::lock_guard lock(mutex_);
    refused_.insert(uid);
  }
  // Departed monitors stay in the display system (the system is slow to tear them down).
  void Linger() {
    std::lock_guard lock(mutex_);
    lingering_ = true;
  }

 private:
  void Publish() {
    std::vector<win32::sim::MonitorSetup> monitors(1);  // the physical one
    win32::LONG x = 1920;
    for (uint32_t uid : plugged_) {
      win32::sim::MonitorSetup m;
      m.x = x;
      m.virtualIndex = uid - 1;
      monitors.push_back(m);
      x += m.width;
    }
    win32::sim::SetMonitors(monitors);
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<uint32_t> plugged_;
  std::set<uint32_t> refused_;
  bool lingering_ = false;
};

const std::vector<RuntimeModeEntry> k1080 = {{1920, 1080, 60}, {1280, 720, 60}};
const std::vector<RuntimeModeEntry> k1440 = {{2560, 1440, 60}};

class SettingsManagerTest : public ::testing::Test {
 protected:
  ~SettingsManagerTest() override {
    stepper_.Release();
    adapter_.reset();
  }
  // Starts the thread on `record` and waits for its first poll.
  void Start(const RuntimeSettingsRecord& record) {
    vdtest::WriteRecord(record);
    ASSERT_TRUE(adapter_->Settings().SettingsUpdaterThreadRun());
    ASSERT_TRUE(stepper_.WaitAsleep());
  }
  std::vector<std::string> Step(const RuntimeSettingsRecord& record) {
    vdtest::WriteRecord(record);
    EXPECT_TRUE(stepper_.Poll());
    return adapter_->TakeCalls();
  }

  win32::sim::ScopedSimRoot root_;
  vdtest::DriverLogCapture log_;
  vdtest::PollStepper stepper_;
  std::unique_ptr<RecordingAdapter> adapter_ = std::make_unique<RecordingAdapter>();
};

TEST_F(SettingsManagerTest, ChangesOfTheRecordBecomeDeparturesArrivalsAndReplugs) {
  Start(Record({Entry(1, k1080), Entry(2, k1440)}));
  EXPECT_EQ(adapter_->TakeCalls(), (std::vector<std::string>{"create 1", "create 2"}));
  EXPECT_EQ(log_.Count("Settings thread running; driver build ", kLogInfo), 1);

  // An unchanged record costs nothing: no call and not a line.
  log_.Clear();
  EXPECT_TRUE(Step(Record({Entry(1, k1080), Entry(2, k1440)})).empty());
  EXPECT_TRUE(log_.Messages().empty());

  // Only a cursor flag: the record is taken, the monitor left alone.
  EXPECT_TRUE(Step(Record({Entry(1, k1080, 0), Entry(2, k1440)})).empty());
  EXPECT_EQ(log_.Count("Settings changed:", kLogTrace), 1);
  EXPECT_EQ(uint32_t{adapter_->Settings().FindMonitorSettings(1)->hardwareCursor}, 0);

  EXPECT_EQ(Step(Record({Entry(1, k1080, 0)})), std::vector<std::string>{"unplug 2"});
  EXPECT_EQ(log_.Count("Driver should remove monitor UID 2", kLogTrace), 1);
  EXPECT_FALSE(adapter_->Settings().FindMonitorSettings(2));

  EXPECT_EQ(Step(Record({Entry(1, k1080, 0), Entry(2, k1440)})),
            std::vector<std::string>{"create 2"});
  EXPECT_EQ(log_.Count("Driver should add monitor UID 2", kLogTrace), 1);

  // New modes for uid 2 re-plug only it, after the system has let go of it.
  log_.Clear();
  EXPECT_EQ(Step(Record({Entry(1, k1080, 0), Entry(2, {{3840, 2160, 60}})})),
            (std::vector<std::string>{"unplug 2", "create 2"}));
  EXPECT_EQ(log_.Messages(kLogInfo),
            (std::vector<std::string>{"Driver Unplug UID 2 for mode-list replacement; re-Plug "
                                      "after OS teardown (<= 5000 ms)",
                                      "Mode-change teardown settled in 0 ms (attached 2 -> 1)"}));

  // A change past the first invalid slot is a change of modes too.
  RuntimeMonitorEntry hidden = Entry(1, {{1920, 1080, 60}, {0, 0, 60}, {1280, 720, 60}}, 0);
  EXPECT_EQ(Step(Record({hidden, Entry(2, {{3840, 2160, 60}})})),
            (std::vector<std::string>{"unplug 1", "create 1"}));
  hidden.modes[2] = {1024, 768, 60};
  EXPECT_EQ(Step(Record({hidden, Entry(2, {{3840, 2160, 60}})})),
            (std::vector<std::string>{"unplug 1", "create 1"}));
}

TEST_F(SettingsManagerTest, AnEntryThatBecomesLiveArrivesOneThatStopsBeingLiveStays) {
  Start(Record({Entry(3, {})}));
  EXPECT_TRUE(adapter_->TakeCalls().empty());

  // The uid was there without a mode: it never had a monitor, so it arrives now (and is not
  // taken for a re-plug).
  EXPECT_EQ(Step(Record({Entry(3, k1080)})), std::vector<std::string>{"create 3"});

  log_.Clear();
  EXPECT_TRUE(Step(Record({Entry(3, {{0, 0, 60}, {1920, 1080, 0}})})).empty());
  EXPECT_EQ(log_.Messages(kLogError),
            std::vector<std::string>{"Invalid settings for monitor 3 with a valid uid"});

  // Live again: the monitor it kept takes the new modes; no second one joins it.
  EXPECT_EQ(Step(Record({Entry(3, k1440)})), (std::vector<std::string>{"unplug 3", "create 3"}));
  // Invalid once more, then gone from the record: the monitor it kept goes with it.
  EXPECT_TRUE(Step(Record({Entry(3, {{0, 0, 60}})})).empty());
  EXPECT_EQ(Step(Record({})), std::vector<std::string>{"unplug 3"});
  EXPECT_FALSE(adapter_->HasMonitor(3));

  // Two live entries with one new uid ask twice.
  EXPECT_EQ(Step(Record({Entry(3, {}), Entry(5, k1440), Entry(5, k1080)})),
            (std::vector<std::string>{"create 5", "create 5"}));
}

TEST_F(SettingsManagerTest, ARefusedDepartureIsNotRecreatedAndAStuckOneTimesOut) {
  Start(Record({Entry(1, k1080), Entry(2, k1440)}));
  adapter_->TakeCalls();
  adapter_->Refuse(1);
  adapter_->Linger();
  EXPECT_EQ(Step(Record({Entry(1, k1440), Entry(2, k1080)})),
            (std::vector<std::string>{"unplug 1", "unplug 2", "create 2"}));
  EXPECT_EQ(log_.Messages(kLogError),
            std::vector<std::string>{"Teardown gate timed out after 5000 ms; attached virtual "
                                     "displays 2 still above target 1"});
}

TEST_F(SettingsManagerTest, WithoutAnAttachedDisplayTheGateSettlesForItsFixedTime) {
  Start(Record({Entry(1, k1080)}));
  adapter_->TakeCalls();
  win32::sim::SetMonitors({win32::sim::MonitorSetup{}});  // the system shows none of ours
  std::atomic<int> steps = 0;
  stepper_.onStep = [&](win32::DWORD ms) {
    EXPECT_EQ(ms, 100u);
    ++steps;
  };
  EXPECT_EQ(Step(Record({Entry(1, k1440)})), (std::vector<std::string>{"unplug 1", "create 1"}));
  EXPECT_EQ(steps, 15);
  EXPECT_EQ(log_.Count("Teardown gate: no attached virtual display to observe; settling 1500 ms",
                       kLogInfo),
            1);
}

TEST_F(SettingsManagerTest, AStopDuringAReplugRecreatesNothing) {
  Start(Record({Entry(1, k1080)}));
  adapter_->TakeCalls();
  adapter_->Linger();
  std::mutex mutex;
  std::condition_variable cv;
  bool inGate = false;
  stepper_.onStep = [&](win32::DWORD) {
    {
      std::lock_guard lock(mutex);
      inGate = true;
    }
    cv.notify_all();
    while (adapter_->Settings().State() == Running) std::this_thread::yield();
  };
  vdtest::WriteRecord(Record({Entry(1, k1440)}));
  stepper_.Release();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inGate; }));
  }
  adapter_->Settings().Stop();
  EXPECT_EQ(adapter_->Settings().State(), Exited);
  EXPECT_EQ(adapter_->TakeCalls(), std::vector<std::string>{"unplug 1"});
  EXPECT_EQ(log_.Count("Teardown gate aborted: stop requested", kLogInfo), 1);
  EXPECT_EQ(log_.Count("Waiting for updater thread to exit", kLogTrace), 1);
  EXPECT_EQ(log_.Count("Updater thread exited", kLogTrace), 1);
  EXPECT_EQ(log_.Count("Exiting settings updater thread", kLogTrace), 1);

  // A stopped manager starts again, and refuses a second thread while one runs.
  EXPECT_TRUE(adapter_->Settings().SettingsUpdaterThreadRun());
  EXPECT_FALSE(adapter_->Settings().SettingsUpdaterThreadRun());
  EXPECT_EQ(log_.Count("There should be only 1 thread running at a time. State 1", kLogError), 1);
}

// Reads that fail keep the record and the monitors as they are, and say why.
TEST_F(SettingsManagerTest, BadValuesAreRefusedWithTheirReason) {
  Start(Record({Entry(1, k1080)}));
  adapter_->TakeCalls();
  RuntimeSettingsRecord good = Record({Entry(1, k1080)});
  std::vector<uint8_t> bytes(sizeof good);
  std::memcpy(bytes.data(), &good, sizeof good);

  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    std::string error;
  };
  std::vector<uint8_t> versionAndSize = bytes;
  versionAndSize[0] = 1;  // size field 12,545
  versionAndSize[4] = 2;  // version 2
  std::vector<uint8_t> size = bytes;
  size[0] = 0;
  std::vector<uint8_t> shortValue(bytes.begin(), bytes.begin() + 12000);
  std::vector<uint8_t> longValue = bytes;
  longValue.resize(13000);
  const std::vector<Case> cases = {
      {"version and size", versionAndSize, "Settings version number mismatch. Got 2, expected 1"},
      {"size", size, "Structure size mismatch. Got 12544, expected 12596"},
      {"short", shortValue, "Read size mismatch. Got 12000, expected 12596"},
      {"long", longValue, "ERROR 234 : while setting registry value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    vdtest::WriteRecordBytes(c.value);
    ASSERT_TRUE(stepper_.Poll());
    ASSERT_TRUE(stepper_.Poll());  // the same line at every poll
    EXPECT_EQ(log_.Messages(), (std::vector<std::string>{c.error, c.error}));
    EXPECT_TRUE(adapter_->TakeCalls().empty());
    EXPECT_TRUE(adapter_->Settings().FindMonitorSettings(1));
  }
  log_.Clear();
  win32::sim::DeleteRegKey(vdtest::kSettingsKeyPath);
  ASSERT_TRUE(stepper_.Poll());
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{"ERROR 2 : while opening registry path"});

  // The good record again changes nothing: it is the one held.
  log_.Clear();
  EXPECT_TRUE(Step(good).empty());
  EXPECT_TRUE(log_.Messages().empty());
}

// The driver reads what the host writes, byte for byte: the host's own writer makes the record.
TEST_F(SettingsManagerTest, TheHostsRecordIsReadAsWritten) {
  zarn::VirtualMonitorDevice device(zarn::Logger::Instance()->CreateComponent("vdisp", {}));
  ASSERT_TRUE(device.WriteSettings(
      {zarn::MakeVirtualMonitorEntry(1, {{1920, 1080, false, 60}, {1280, 720, false, 60}}),
       zarn::MakeVirtualMonitorEntry(2, {{2560, 1440, false, 60}})}));
  RuntimeSettingsRecord record = DefaultRuntimeSettings();
  ASSERT_TRUE(DriverSettingManager::FetchCurrentSettingsFromRegistry(&record));
  EXPECT_EQ(uint32_t{record.monitors[0].uid}, 1u);
  EXPECT_EQ(ModeList(record.monitors[0]).size(), 2u);
  EXPECT_EQ(uint32_t{record.monitors[0].modes[1].width}, 1280);
  EXPECT_EQ(uint32_t{record.monitors[0].modes[2].refreshRate}, 60);  // an unused slot
  EXPECT_EQ(uint32_t{record.monitors[0].hardwareCursor}, 1);
  EXPECT_EQ(uint32_t{record.monitors[1].uid}, 2u);
  EXPECT_EQ(uint32_t{record.monitors[1].modes[0].height}, 1440);
  EXPECT_FALSE(IsLiveEntry(record.monitors[2]));
  EXPECT_EQ(LogPathOf(record), "");
}

TEST(SettingsRecord, DefaultRecordAndLiveness) {
  const RuntimeSettingsRecord record = DefaultRuntimeSettings();
  EXPECT_EQ(record.size, 12596u);
  EXPECT_EQ(record.version, 1u);
  for (const RuntimeMonitorEntry& entry : record.monitors) {
    EXPECT_EQ(uint32_t{entry.uid}, 0u);
    EXPECT_EQ(uint32_t{entry.hardwareCursor}, 1);
    EXPECT_EQ(uint32_t{entry.modes[255].refreshRate}, 60);
  }
  EXPECT_FALSE(IsLiveEntry(Entry(0, k1080)));
  EXPECT_FALSE(IsLiveEntry(Entry(1, {{16385, 1080, 60}})));
  EXPECT_TRUE(IsLiveEntry(Entry(1, {{0, 0, 0}, {0, 0, 0}, {16384, 16384, 500}})));
  EXPECT_EQ(DriverBuildDate().size() >= 10u, true);
  EXPECT_EQ(DriverBuildTime().size(), 8u);
}

}  // namespace
