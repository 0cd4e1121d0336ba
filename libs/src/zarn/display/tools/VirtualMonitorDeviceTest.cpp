/*
 * Checks the driver's settings record, the software device's life and the recognition of its
 * monitors against a simulated registry and device tree. The layout tests write through
 * VirtualMonitorDevice, read the raw registry bytes back and address them by literal offsets
 * instead of the packed structs, so that a change to the structs shows up as a failure. The device
 * tests script how creation completes or which Windows call fails, then look at the log, the
 * recorded calls and the devices left over. The identification test lays out its own device nodes
 * and counts the queries to tell a cached answer from a fresh one.
 */
#include "zarn/display/tools/VirtualMonitorDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "win32/DeviceNodesSim.h"
#include "win32/Errors.h"
#include "win32/RegistrySim.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

constexpr char16_t kKeyPath[] = u"HKLM\\Software\\Zarn Desktop\\VirtualMonitors";
// The size and version fields take 8 bytes, eight entries of 1541 take 12328, and the 260 bytes of
// log path follow at 12336, which makes 12596.
constexpr size_t kRecordSize = 12596;
constexpr size_t kLogPathOffset = 12336;

// An entry is a 4-byte uid, 256 slots of 6 bytes and one cursor byte, 1541 in all, so entry 1
// starts at the odd offset 1549.
size_t EntryOffset(size_t k) { return 8 + 1541 * k; }

// Copies the bytes out because a uid can stand at an odd offset, where reading through a uint32_t
// pointer would be undefined. Needs four bytes from the given offset on.
uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Steps over the uid and the slots before the wanted one: slot 2 of entry 1 is at 1549 + 4 + 12 =
// 1565. The result is width, height and refresh rate, in that order.
std::vector<uint16_t> Slot(const std::vector<uint8_t>& bytes, size_t entry, size_t slot) {
  uint16_t v[3];
  std::memcpy(v, bytes.data() + EntryOffset(entry) + 4 + 6 * slot, 6);
  return {v[0], v[1], v[2]};
}

class VirtualMonitorDeviceTest : public ::testing::Test {
 protected:
  // A missing value marks the test as failed but yields an empty vector, because the ASSERT macros
  // cannot be used in a function that returns a value.
  std::vector<uint8_t> Record() {
    const auto value = win32::sim::GetRegValue(kKeyPath, u"RuntimeSettings");
    EXPECT_TRUE(value);
    if (!value) return {};
    EXPECT_EQ(value->type, win32::REG_BINARY);
    return value->data;
  }

  bool Logged(const std::string& text) { return capture_->Contains(text); }

  // The simulated system is built first and torn down last. A device local to a test body is
  // destroyed before these members, so the close in its destructor still reaches the simulation
  // and the log.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("vdisp", {});
};

TEST_F(VirtualMonitorDeviceTest, RecordLayout) {
  VirtualMonitorDevice device(log_);
  ASSERT_TRUE(device.WriteSettings({}));
  auto bytes = Record();
  ASSERT_EQ(bytes.size(), kRecordSize);
  EXPECT_EQ(U32(bytes, 0), kRecordSize);
  EXPECT_EQ(U32(bytes, 4), 1u);
  // Unused entries are zero throughout, refresh rates and cursor byte included, unlike the {0, 0,
  // 60} slots of an entry built by MakeVirtualMonitorEntry. Their uid of 0 is what marks them as
  // unused.
  EXPECT_TRUE(std::all_of(bytes.begin() + 8, bytes.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(win32::sim::IsVolatile(kKeyPath));
  EXPECT_EQ(win32::sim::RegKeySddl(kKeyPath), "D:(A;OICI;GR;;;AU)(A;OICI;GA;;;BA)");

  // Nine entries: the first eight stand in order, each at its own (odd ones unaligned) offset.
  std::vector<VirtualMonitorEntry> nine;
  for (uint32_t uid = 1; uid <= 9; ++uid)
    nine.push_back(
        MakeVirtualMonitorEntry(uid, {{1920, 1080, false, 60.0}, {1280, 720, false, 30.0}}));
  ASSERT_TRUE(device.WriteSettings(nine));
  bytes = Record();
  ASSERT_EQ(bytes.size(), kRecordSize);
  for (size_t k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(U32(bytes, EntryOffset(k)), k + 1);
    EXPECT_EQ(Slot(bytes, k, 0), (std::vector<uint16_t>{1920, 1080, 60}));
    EXPECT_EQ(Slot(bytes, k, 1), (std::vector<uint16_t>{1280, 720, 30}));
    // Two modes fill slots 0 and 1; slot 2 still holds the filler, whose zero width ends the list
    // for the driver.
    EXPECT_EQ(Slot(bytes, k, 2), (std::vector<uint16_t>{0, 0, 60}));
    EXPECT_EQ(bytes[EntryOffset(k) + 1540], 1);
  }
  // A ninth entry would start at 8 + 8 * 1541 = 12336, exactly where the log path begins, so zeros
  // here also prove that it was dropped and not written past the array.
  EXPECT_TRUE(
      std::all_of(bytes.begin() + kLogPathOffset, bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(VirtualMonitorDeviceTest, LogDirectoryIsCopiedWhenItFits) {
  VirtualMonitorDevice device(log_);
  ASSERT_TRUE(device.Create("/var/log/vm"));
  auto bytes = Record();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + kLogPathOffset)),
            "/var/log/vm");

  // 259 characters and the terminating zero fill the 260-byte field exactly; this is the longest
  // path that can be published.
  const std::string fits(259, 'a');
  ASSERT_TRUE(device.Create(fits));
  bytes = Record();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + kLogPathOffset)), fits);
  EXPECT_FALSE(Logged("Failed to copy log dir path"));

  // One character more leaves no room for the terminator. The path is then left out whole instead
  // of being cut, the previous one does not linger in the rewritten record, and Create still
  // succeeds.
  const std::string tooLong(260, 'b');
  ASSERT_TRUE(device.Create(tooLong));
  bytes = Record();
  EXPECT_TRUE(
      std::all_of(bytes.begin() + kLogPathOffset, bytes.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(Logged("Failed to copy log dir path " + tooLong));
}

TEST(VirtualMonitorEntryTest, Resolutions) {
  std::vector<VirtualDisplayMode> many;
  // With 120 modes only the first 96 are published, so the last one kept is 1095x795 in slot 95.
  for (int i = 0; i < 120; ++i) many.push_back({1000 + i, 700 + i, false, 60.0});
  const auto full = MakeVirtualMonitorEntry(7, many);
  EXPECT_EQ(full.uid, 7u);
  EXPECT_EQ(full.enableHardwareCursor, 1);
  for (int j = 0; j < 96; ++j) {
    EXPECT_EQ(full.resolutions[j].width, 1000 + j);
    EXPECT_EQ(full.resolutions[j].height, 700 + j);
  }
  for (int j = 96; j < 256; ++j) {
    EXPECT_EQ(full.resolutions[j].width, 0);
    EXPECT_EQ(full.resolutions[j].refreshRate, 60);
  }

  struct Case {
    std::string name;
    std::vector<VirtualDisplayMode> modes;
    std::vector<std::vector<uint16_t>> slots;  // from slot 0
  };
  // In the second case 1280x720 at 0 Hz lands in slot 1 without making it valid, so the search for
  // 800x600 stops at slot 1 again and replaces it. In the numeric cases 65536 + 1024 leaves 1024,
  // 65586 Hz leaves 50, and a rate that is not a number becomes 0.
  const std::vector<Case> cases = {
      {"59.94 Hz is truncated", {{1920, 1080, false, 59.94}}, {{1920, 1080, 59}, {0, 0, 60}}},
      {"an invalid mode is overwritten by the next one",
       {{1920, 1080, false, 60}, {1280, 720, false, 0}, {800, 600, false, 75}},
       {{1920, 1080, 60}, {800, 600, 75}, {0, 0, 60}}},
      {"an invalid last mode stays and still ends the list",
       {{1920, 1080, false, 60}, {1280, 720, false, 0}},
       {{1920, 1080, 60}, {1280, 720, 0}, {0, 0, 60}}},
      {"width and height keep their low 16 bits",
       {{65536 + 1024, 768, false, 60}},
       {{1024, 768, 60}}},
      {"a rate beyond 16 bits, or not a number, is cut without fault",
       {{800, 600, false, 65536.0 + 50}, {640, 480, false, std::nan("")}},
       {{800, 600, 50}, {640, 480, 0}}},
      {"no modes", {}, {{0, 0, 60}, {0, 0, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = MakeVirtualMonitorEntry(1, c.modes);
    for (size_t j = 0; j < c.slots.size(); ++j) {
      const auto& r = entry.resolutions[j];
      EXPECT_EQ((std::vector<uint16_t>{r.width, r.height, r.refreshRate}), c.slots[j]) << j;
    }
  }
}

TEST_F(VirtualMonitorDeviceTest, CreatesTheSoftwareDeviceWithItsIdentifiers) {
  VirtualMonitorDevice device(log_);
  ASSERT_TRUE(device.Create(""));
  const auto devices = win32::sim::SwDevices();
  ASSERT_EQ(devices.size(), 1u);
  const auto& d = devices[0];
  EXPECT_EQ(d.enumerator, u"ZarnVirtualMonitors");
  EXPECT_EQ(d.parent, u"HTREE\\ROOT\\0");
  EXPECT_EQ(d.instanceId, u"SWD\\ZarnVirtualMonitors\\ZarnVirtualMonitors");
  EXPECT_EQ(d.hardwareIds, (std::vector<std::u16string>{u"ZarnVirtualMonitors"}));
  EXPECT_EQ(d.compatibleIds, (std::vector<std::u16string>{u"ZarnVirtualMonitors"}));
  EXPECT_EQ(d.capabilities, 11u);
  EXPECT_EQ(d.description, u"Zarn Desktop Virtual Monitor");
  EXPECT_FALSE(d.hasContainerId || d.hasLocation || d.hasSecurityDescriptor);
  EXPECT_EQ(d.propertyCount, 0u);
  // The record is written before the device exists, so the driver starts with no monitors.
  const auto calls = win32::sim::Calls();
  const auto at = [&](const std::string& api) {
    return std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.api == api; });
  };
  // Had the registry write not happened, its search would give the end iterator and this
  // comparison would fail too.
  EXPECT_LT(at("RegSetValueExW"), at("SwDeviceCreate"));

  // Created again: the old device goes first.
  ASSERT_TRUE(device.Create(""));
  EXPECT_TRUE(Logged("Device has already been initialized. Unloading it."));
  // The first Create had nothing to close, so the single close belongs to the device replaced by
  // the second.
  EXPECT_EQ(win32::sim::Calls("SwDeviceClose").size(), 1u);
  EXPECT_EQ(win32::sim::SwDevices().size(), 1u);
  device.Close();
  EXPECT_TRUE(win32::sim::SwDevices().empty());
  // Closing without a device does nothing: the count stays at two, one close for each device
  // created.
  device.Close();
  EXPECT_EQ(win32::sim::Calls("SwDeviceClose").size(), 2u);
}

// When the wait ends early, Create reports failure but keeps the handle, so the device still has
// an owner and the destructor closes it exactly once.
TEST_F(VirtualMonitorDeviceTest, CompletionAfterTheWaitGaveUpChangesNothing) {
  win32::sim::SetSwDeviceCompletion(win32::sim::SwCompletion::kPending, win32::S_OK);
  // The 10 s wait is scripted to end without the completion.
  win32::sim::FailNext("WaitForSingleObject", win32::WAIT_TIMEOUT);
  {
    VirtualMonitorDevice device(log_);
    EXPECT_FALSE(device.Create(""));
    EXPECT_TRUE(Logged("Wait for device creation failed"));
    EXPECT_TRUE(Logged("Could not create software device for monitors"));
    EXPECT_TRUE(device.HasDevice());
    EXPECT_EQ(win32::sim::Calls("WaitForSingleObject").at(0).args, "10000");
    // The late completion finds its context alive (the sanitizers watch) and sets only it.
    EXPECT_EQ(win32::sim::CompletePendingSwDevices(), 1);
    EXPECT_TRUE(device.HasDevice());
  }
  EXPECT_EQ(win32::sim::Calls("SwDeviceClose").size(), 1u);
  EXPECT_TRUE(win32::sim::SwDevices().empty());
}

TEST_F(VirtualMonitorDeviceTest, LateCompletionAfterTheDeviceIsGoneIsHarmless) {
  win32::sim::SetSwDeviceCompletion(win32::sim::SwCompletion::kPending, win32::S_OK);
  win32::sim::FailNext("WaitForSingleObject", win32::WAIT_TIMEOUT);
  {
    VirtualMonitorDevice device(log_);
    EXPECT_FALSE(device.CreateSoftwareDevice());
  }
  // The object and its device are gone, yet one completion is still delivered. The context it
  // writes to must therefore belong neither to the object nor to the stack frame of
  // CreateSoftwareDevice.
  EXPECT_EQ(win32::sim::CompletePendingSwDevices(), 1);
}

// The blocks share one simulated system and one log, so each looks for messages of its own, and a
// completion result set in one has to be set back before the next.
TEST_F(VirtualMonitorDeviceTest, Failures) {
  {
    VirtualMonitorDevice device(log_);
    win32::sim::SetSwDeviceCompletion(win32::sim::SwCompletion::kOnTime, win32::E_FAIL);
    EXPECT_FALSE(device.Create(""));
    // This is E_FAIL, 0x80004005, printed as a signed decimal. An error from SwDeviceCreate itself
    // is logged in hexadecimal instead, and in that case no handle is held.
    EXPECT_TRUE(Logged("Failed to create software device: -2147467259"));
    EXPECT_TRUE(device.HasDevice()) << "held until the owner closes it";
  }
  win32::sim::SetSwDeviceCompletion(win32::sim::SwCompletion::kOnTime, win32::S_OK);
  {
    VirtualMonitorDevice device(log_);
    win32::sim::FailNext("SwDeviceCreate", static_cast<uint32_t>(win32::E_ACCESSDENIED));
    EXPECT_FALSE(device.Create(""));
    EXPECT_TRUE(Logged("SwDeviceCreate failed with 0x80070005"));
    EXPECT_FALSE(device.HasDevice());
  }
  {
    VirtualMonitorDevice device(log_);
    // The blocks above have called SwDeviceCreate already; without clearing, the check that a
    // failed registry write prevents device creation could not hold.
    win32::sim::ClearCalls();
    win32::sim::FailNext("RegCreateKeyExW", win32::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(device.Create(""));
    EXPECT_TRUE(Logged("ERROR 5 : while opening registry path"));
    EXPECT_TRUE(Logged("Could not set driver settings in registry."));
    EXPECT_TRUE(win32::sim::Calls("SwDeviceCreate").empty());
  }
  {
    // The previous record stays when the value cannot be written.
    VirtualMonitorDevice device(log_);
    ASSERT_TRUE(device.WriteSettings({MakeVirtualMonitorEntry(3, {{800, 600, false, 60}})}));
    win32::sim::FailNext("RegSetValueExW", win32::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(device.WriteSettings({}));
    EXPECT_TRUE(Logged("ERROR 5 : while setting registry value"));
    // The uid of the earlier write is still in place, so a failed update leaves the driver with
    // its last complete record.
    EXPECT_EQ(U32(Record(), EntryOffset(0)), 3u);
    EXPECT_EQ(win32::sim::Calls("RegCloseKey").back().result, 0);
  }
  {
    // Access rights and closing are reported, but the value was written.
    VirtualMonitorDevice device(log_);
    win32::sim::FailNext("ConvertStringSecurityDescriptorToSecurityDescriptorW",
                         win32::ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(device.WriteSettings({}));
    EXPECT_TRUE(Logged("Could not convert registry access rights from string to struct"));
    // Both calls fail within the same write, which shows that a failure to set the access rights
    // does not keep the key from being closed.
    win32::sim::FailNext("RegSetKeySecurity", win32::ERROR_ACCESS_DENIED);
    win32::sim::FailNext("RegCloseKey", win32::ERROR_INVALID_HANDLE);
    EXPECT_TRUE(device.WriteSettings({}));
    EXPECT_TRUE(Logged("Could not set registry access rights for driver 5"));
    EXPECT_TRUE(Logged("Could not close registry key 6"));
  }
}

// Identification runs against device nodes the test lays out: a monitor below the driver's
// software device, one below a graphics adapter, and interfaces naming them.
class VirtualMonitorIdentificationTest : public VirtualMonitorDeviceTest {
 protected:
  // Counts the device queries since the last clearing and clears the call list, so each call
  // reports only what happened after the one before. A count of zero means the answer came from
  // the cache.
  size_t Queries() {
    size_t n = 0;
    for (const char* api : {"CM_Get_Device_Interface_PropertyW", "CM_Locate_DevNodeW",
                            "CM_Get_Parent", "CM_Get_DevNode_Registry_PropertyW"})
      n += win32::sim::Calls(api).size();
    win32::sim::ClearCalls();
    return n;
  }
};

TEST_F(VirtualMonitorIdentificationTest, AnswersAreCachedAndUnknownOnesAskedAgain) {
  VirtualMonitorDevice device(log_);
  ASSERT_TRUE(device.Create(""));
  const std::u16string sw = u"SWD\\ZarnVirtualMonitors\\ZarnVirtualMonitors";
  ASSERT_TRUE(win32::sim::AddDevNode(u"DISPLAY\\ZVM0001\\1&UID257", sw, {u"MONITOR\\ZVM0001"}));
  ASSERT_TRUE(win32::sim::AddDevNode(u"PCI\\VEN_10DE&DEV_1\\3", u"", {u"PCI\\VEN_10DE&DEV_1"}));
  ASSERT_TRUE(win32::sim::AddDevNode(u"DISPLAY\\DEL0001\\4&UID1", u"PCI\\VEN_10DE&DEV_1\\3", {}));
  // The next two parents test the comparison of hardware ids: one differs from the driver's id
  // only in case and must match, the other merely begins with it and must not.
  ASSERT_TRUE(win32::sim::AddDevNode(u"ROOT\\OTHER\\0", u"", {u"zarnvirtualmonitors"}));
  ASSERT_TRUE(win32::sim::AddDevNode(u"DISPLAY\\ZVM0002\\5", u"ROOT\\OTHER\\0", {}));
  ASSERT_TRUE(win32::sim::AddDevNode(u"ROOT\\LONGER\\0", u"", {u"ZarnVirtualMonitorsX"}));
  ASSERT_TRUE(win32::sim::AddDevNode(u"DISPLAY\\ZVM0003\\6", u"ROOT\\LONGER\\0", {}));
  // Known answers stay cached for the whole process, so a path that is answered here keeps that
  // answer in later tests, whatever nodes they lay out.
  const std::u16string virtualPath = u"\\\\?\\DISPLAY#ZVM0001#1&UID257#{e6f07b5f}";
  const std::u16string physicalPath = u"\\\\?\\DISPLAY#DEL0001#4&UID1#{e6f07b5f}";
  win32::sim::AddDeviceInterface(virtualPath, u"DISPLAY\\ZVM0001\\1&UID257");
  win32::sim::AddDeviceInterface(physicalPath, u"DISPLAY\\DEL0001\\4&UID1");
  win32::sim::AddDeviceInterface(u"ci", u"DISPLAY\\ZVM0002\\5");
  win32::sim::AddDeviceInterface(u"longer", u"DISPLAY\\ZVM0003\\6");
  win32::sim::ClearCalls();

  EXPECT_EQ(IsVirtualMonitorInterface(virtualPath), true);
  EXPECT_LE(Queries(), 5u);  // interface, node, parent, and the hardware ids' size and text
  EXPECT_EQ(IsVirtualMonitorInterface(virtualPath), true);
  EXPECT_EQ(Queries(), 0u);

  EXPECT_EQ(IsVirtualMonitorInterface(physicalPath), false);
  // Discards the count of the first lookup so that the check below sees only the second one.
  Queries();
  EXPECT_EQ(IsVirtualMonitorInterface(physicalPath), false);
  EXPECT_EQ(Queries(), 0u);

  EXPECT_EQ(IsVirtualMonitorInterface(u"ci"), true) << "hardware ids compare ignoring case";
  EXPECT_EQ(IsVirtualMonitorInterface(u"longer"), false);

  const std::u16string unknown = u"\\\\?\\DISPLAY#NONE#0#{e6f07b5f}";
  EXPECT_EQ(IsVirtualMonitorInterface(unknown), std::nullopt);
  EXPECT_GT(Queries(), 0u);
  EXPECT_EQ(IsVirtualMonitorInterface(unknown), std::nullopt);
  EXPECT_GT(Queries(), 0u) << "an unknown answer is not kept";
  // Once resolvable, it is answered.
  win32::sim::AddDeviceInterface(unknown, u"DISPLAY\\ZVM0001\\1&UID257");
  EXPECT_EQ(IsVirtualMonitorInterface(unknown), true);

  // The root has no parent: no answer.
  win32::DEVINST root = 0;
  ASSERT_EQ(win32::CM_Locate_DevNodeW(&root, u"HTREE\\ROOT\\0", 0), win32::CR_SUCCESS);
  EXPECT_EQ(IsVirtualMonitorDevNode(root), std::nullopt);
}

}  // namespace
}  // namespace zarn
