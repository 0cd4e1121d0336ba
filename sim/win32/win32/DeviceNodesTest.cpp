/*
 * Checks software devices, their nodes and device interfaces through the public calls, and also
 * registry key security and the exports of the configuration manager's module. Create starts a
 * device below the root with a Completion as its context, and OnCompleted records the outcome
 * there, so a test can compare result, thread and number of calls. The sim functions switch
 * between on-time and pending completion and install the close observer. Each test gets its own
 * fixture object with its own simulation root.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "win32/DeviceNodesSim.h"
#include "win32/RegistrySim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

class DeviceNodesTest : public ::testing::Test {
 protected:
  sim::ScopedSimRoot root_;
};

// Passed as the callback's context, so it must outlive the device's completion; the tests keep it
// on the stack.
struct Completion {
  std::atomic<int> calls{0};
  // Starts as neither S_OK nor E_FAIL, so a callback that did not run cannot pass for either
  // outcome.
  HRESULT result = 1;
  std::thread::id thread;
};

void OnCompleted(HSWDEVICE, HRESULT result, PVOID context, LPCWSTR) {
  auto* c = static_cast<Completion*>(context);
  c->result = result;
  c->thread = std::this_thread::get_id();
  // Counted last: a thread that sees the new count also sees the result and thread stored before
  // it.
  ++c->calls;
}

HRESULT Create(const char16_t* instance, Completion& completion, HSWDEVICE* device) {
  // The literal's own terminator follows the written "\0", which gives the two zeros that end the
  // list.
  static const char16_t ids[] = u"HwId\0";
  SW_DEVICE_CREATE_INFO info{};
  info.cbSize = sizeof info;
  info.pszInstanceId = instance;
  info.pszzHardwareIds = ids;
  return SwDeviceCreate(u"Enum", u"HTREE\\ROOT\\0", &info, 0, nullptr, &OnCompleted, &completion,
                        device);
}

// Takes device "a" through an on-time success and a close, then device "b" through a late failure.
TEST_F(DeviceNodesTest, SoftwareDevicesCompleteOnTimeLateOrFailing) {
  Completion onTime;
  HSWDEVICE first = nullptr;
  ASSERT_EQ(Create(u"a", onTime, &first), S_OK);
  EXPECT_EQ(onTime.calls, 1);
  EXPECT_EQ(onTime.result, S_OK);
  // The callback has finished although it ran elsewhere: creation waits for its thread.
  EXPECT_NE(onTime.thread, std::this_thread::get_id());
  HSWDEVICE again = nullptr;
  Completion twice;
  // The id is taken while the first device lives, and this error comes from the call itself, not
  // from the callback.
  EXPECT_EQ(Create(u"a", twice, &again), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));

  // The device is a node below the root, with its hardware ids, until it is closed.
  DEVINST node = 0, parent = 0;
  ASSERT_EQ(CM_Locate_DevNodeW(&node, u"SWD\\Enum\\a", 0), CR_SUCCESS);
  ASSERT_EQ(CM_Get_Parent(&parent, node, 0), CR_SUCCESS);
  ULONG length = 0;
  EXPECT_EQ(
      CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_HARDWAREID, nullptr, nullptr, &length, 0),
      CR_BUFFER_SMALL);
  EXPECT_EQ(length, 12u);  // "HwId", its NUL and the list's NUL
  // Six characters are 12 bytes, exactly the length the size query returned.
  char16_t ids[6] = {};
  EXPECT_EQ(CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_HARDWAREID, nullptr, ids, &length, 0),
            CR_SUCCESS);
  EXPECT_EQ(std::u16string(ids), u"HwId");
  // A node below the device, to show that closing the device takes its subtree along.
  ASSERT_TRUE(sim::AddDevNode(u"CHILD\\0", u"SWD\\Enum\\a", {}));
  SwDeviceClose(first);
  EXPECT_EQ(CM_Locate_DevNodeW(&node, u"SWD\\Enum\\a", 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(CM_Locate_DevNodeW(&node, u"CHILD\\0", 0), CR_NO_SUCH_DEVNODE);

  // Creation still returns S_OK under this setting; E_FAIL arrives when the pending callbacks are
  // run.
  sim::SetSwDeviceCompletion(sim::SwCompletion::kPending, E_FAIL);
  Completion late;
  HSWDEVICE second = nullptr;
  ASSERT_EQ(Create(u"b", late, &second), S_OK);
  EXPECT_EQ(late.calls, 0);
  EXPECT_EQ(sim::CompletePendingSwDevices(), 1);
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.result, E_FAIL);
  // The failed device has lost its node, yet its record remains, which the next check relies on.
  EXPECT_EQ(CM_Locate_DevNodeW(&node, u"SWD\\Enum\\b", 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(sim::SwDevices().size(), 1u) << "the handle stays until closed";
  SwDeviceClose(second);
  EXPECT_TRUE(sim::SwDevices().empty());
}

TEST_F(DeviceNodesTest, ClosingADeviceTellsTheObserverOnceTheNodeIsGone) {
  std::vector<std::u16string> closed;
  // A start value the simulation would not report here, so the later comparison also proves that
  // the observer ran.
  size_t devicesSeen = 99;
  sim::SetSwDeviceCloseObserver([&](const sim::SwDeviceRecord& device) {
    closed.push_back(device.instanceId);
    devicesSeen = sim::SwDevices().size();  // the family's lock is not held here
  });
  Completion a, b;
  HSWDEVICE first = nullptr, second = nullptr;
  ASSERT_EQ(Create(u"a", a, &first), S_OK);
  ASSERT_EQ(Create(u"b", b, &second), S_OK);
  EXPECT_TRUE(closed.empty()) << "creating tells nothing";
  SwDeviceClose(first);
  EXPECT_EQ(closed, (std::vector<std::u16string>{u"SWD\\Enum\\a"}));
  // Just "b" is left: the closed device is out of the list before the observer is told.
  EXPECT_EQ(devicesSeen, 1u);
  SwDeviceClose(first);  // already closed: no device, no call
  EXPECT_EQ(closed.size(), 1u);

  // A null function becomes an empty one, which SwDeviceClose skips.
  sim::SetSwDeviceCloseObserver(nullptr);
  SwDeviceClose(second);
  EXPECT_EQ(closed.size(), 1u);
}

// The same interface is asked for in two spellings, as paths are matched without regard to case.
TEST_F(DeviceNodesTest, InterfacePropertyNeedsRoomForTheInstanceId) {
  sim::AddDeviceInterface(u"\\\\?\\DISPLAY#X#1#{guid}", u"DISPLAY\\X\\1");
  DEVPROPTYPE type = 0;
  BYTE buffer[64] = {};
  // Too small on purpose: the id needs 11 characters and a terminator, 24 bytes, which the failing
  // call writes back into `size`.
  ULONG size = 4;
  EXPECT_EQ(CM_Get_Device_Interface_PropertyW(u"\\\\?\\display#x#1#{GUID}",
                                              &DEVPKEY_Device_InstanceId, &type, buffer, &size, 0),
            CR_BUFFER_SMALL);
  EXPECT_EQ(size, 24u);
  size = sizeof buffer;
  EXPECT_EQ(CM_Get_Device_Interface_PropertyW(u"\\\\?\\DISPLAY#X#1#{guid}",
                                              &DEVPKEY_Device_InstanceId, &type, buffer, &size, 0),
            CR_SUCCESS);
  EXPECT_EQ(type, DEVPROP_TYPE_STRING);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), u"DISPLAY\\X\\1");
  EXPECT_EQ(CM_Get_Device_Interface_PropertyW(u"none", &DEVPKEY_Device_InstanceId, &type, buffer,
                                              &size, 0),
            CR_NO_SUCH_DEVICE_INTERFACE);
}

// Follows a descriptor from its text to a key and back to text, with the refusals on the way.
TEST_F(DeviceNodesTest, KeySecurityKeepsTheDaclAndNeedsWriteDac) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      u"D:(A;OICI;GR;;;AU)(A;OICI;GA;;;BA)", SDDL_REVISION_1, &sd, nullptr));
  // Malformed or incomplete descriptors, such as an entry with a field too few or without its
  // closing bracket; each has to fail with the same error.
  for (const char16_t* bad : {u"", u"D:", u"O:BA", u"D:(A;;GR;;AU)", u"D:(A;OICI;GR;;;AU"}) {
    PSECURITY_DESCRIPTOR other = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(bad, SDDL_REVISION_1, &other,
                                                                      nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\T", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The key was opened with KEY_SET_VALUE alone. Changing its DACL needs WRITE_DAC, which
  // STANDARD_RIGHTS_REQUIRED brings in the second open below.
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\T", 0, nullptr, REG_OPTION_VOLATILE,
                            STANDARD_RIGHTS_REQUIRED | KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // A pointer that did not come from the conversion call, so it must be refused even with
  // sufficient access.
  int notADescriptor = 0;
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &notADescriptor),
            ERROR_INVALID_SECURITY_DESCR);
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
  RegCloseKey(key);
  // LocalFree returns null on success. The key is read after this, which shows that it does not
  // depend on the caller's descriptor.
  EXPECT_EQ(LocalFree(static_cast<HLOCAL>(sd)), nullptr);
  EXPECT_EQ(sim::RegKeySddl(u"HKLM\\Software\\T"), "D:(A;OICI;GR;;;AU)(A;OICI;GA;;;BA)");
  EXPECT_TRUE(sim::IsVolatile(u"HKLM\\Software\\T"));
}

TEST_F(DeviceNodesTest, ConfigurationManagerExportsLoadFromTheSystemDirectory) {
  WCHAR directory[520];
  const UINT n = GetSystemDirectoryW(directory, 520);
  // Spelled with a capital and joined by a slash, so the lookup has to cope with both. `n` leaves
  // out the terminator.
  const std::u16string path = std::u16string(directory, n) + u"/Cfgmgr32.dll";
  const HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr);
  // The looked-up address has to be the linked function itself, so both routes share one device
  // tree.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "SwDeviceCreate")),
            reinterpret_cast<void*>(&SwDeviceCreate));
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "SwDeviceClose")),
            reinterpret_cast<void*>(&SwDeviceClose));
  FreeLibrary(module);
}

}  // namespace
}  // namespace win32
