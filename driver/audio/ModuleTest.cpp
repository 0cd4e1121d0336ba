// The driver as it is delivered: the module and its INF beside the host program.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "driver/audio/KernelObject.h"
#include "wdk/WdkSim.h"
#include "win32/Audio.h"
#include "win32/AudioSim.h"
#include "win32/Com.h"
#include "win32/Devices.h"
#include "win32/DevicesSim.h"
#include "win32/SimCore.h"
#include "win32/internal/DeviceInterfaces.h"
#include "win32/internal/DriverHosts.h"
#include "win32/internal/Text.h"

namespace zarn::audiodriver {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kInf =
    (std::filesystem::path(ZARN_AUDIO_DRIVER_MODULE).parent_path() / "zarnaudio.inf").string();

TEST(SpeakerDriverModule, TheInfInstallsForTheRootDevice) {
  win32::sim::ScopedSimRoot root;
  EXPECT_TRUE(std::string(ZARN_AUDIO_DRIVER_MODULE).ends_with("/drivers/audio/zarnaudio.sys"));
  win32::sim::AddDevice({"ROOT\\MEDIA\\0000", {"root\\ZarnDesktopVirtualSpeaker"}, "", "", ""});
  const std::u16string inf = win32::detail::ToUtf16(kInf);
  ASSERT_TRUE(win32::UpdateDriverForPlugAndPlayDevicesW(
      nullptr, u"root\\ZarnDesktopVirtualSpeaker", inf.c_str(), 0, nullptr));
  GUID classGuid{};
  WCHAR className[32] = {};
  ASSERT_TRUE(win32::SetupDiGetINFClassW(inf.c_str(), &classGuid, className, 32, nullptr));
  EXPECT_EQ(std::u16string(className), u"MEDIA");
}

TEST(SpeakerDriverModule, ExportsOnlyItsEntryAndStartsTheSpeaker) {
  win32::sim::ScopedSimRoot root;
  void* module = ::dlopen(ZARN_AUDIO_DRIVER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto entry = reinterpret_cast<wdk::sim::DriverEntryFunction>(::dlsym(module, "DriverEntry"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(::dlsym(module, "_ZN4zarn11audiodriver12StartAdapterEPN3wdk13DEVICE_OBJECTEPNS1_3IRPEPNS1_13IResourceListE"),
            nullptr);
  {
    wdk::sim::DriverHost host(entry, "root\\ZarnDesktopVirtualSpeaker");
    ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
    ASSERT_EQ(host.Start(), STATUS_SUCCESS);
    EXPECT_EQ(host.Subdevices().size(), 2u);
    host.Remove();
    EXPECT_THAT(host.Subdevices(), IsEmpty());
  }
  for (ULONG tag : {kAdapterPoolTag, kMiniportPoolTag, kStreamPoolTag})
    EXPECT_THAT(wdk::sim::PoolLeaks(tag), IsEmpty());
}

// Waits for `done`, checked every few milliseconds, at most 20 s: the driver host is another
// process, with nothing to wait on but what it leaves in the root.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The pid of the host holding the device's lock, or 0 when none holds it.
int HostOf(const std::string& instance) {
  const std::string path = win32::detail::RootDeviceHostLock(instance);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  if (!held) return 0;
  int pid = 0;
  std::ifstream(path) >> pid;
  return pid;
}

HRESULT MakeDefault(const std::string& id) {
  win32::IPolicyConfig* policy = nullptr;
  HRESULT hr = win32::CoCreateInstance(win32::CLSID_PolicyConfig, nullptr, win32::CLSCTX_ALL,
                                       win32::IPolicyConfig::kIid,
                                       reinterpret_cast<void**>(&policy));
  if (win32::FAILED(hr)) return hr;
  const std::u16string wide = win32::detail::ToUtf16(id);
  hr = policy->SetDefaultEndpoint(wide.c_str(), win32::eConsole);
  policy->Release();
  return hr;
}

class RootDeviceTest : public ::testing::Test {
 protected:
  static constexpr char kInstance[] = "ROOT\\MEDIA\\0000";
  static constexpr char kEndpoint[] = "{0.0.0.00000000}.{ROOT\\MEDIA\\0000#WaveSpeaker}";

  void SetUp() override {
    ::setenv("ZARN_SIM_WDK_HOST", ZARN_SIM_WDK_HOST, 1);
    ASSERT_GE(win32::CoInitializeEx(nullptr, win32::COINIT_MULTITHREADED), 0);
    win32::sim::AddDevice({kInstance, {"root\\ZarnDesktopVirtualSpeaker"}, "", "", ""});
    const std::u16string inf = win32::detail::ToUtf16(kInf);
    ASSERT_TRUE(win32::UpdateDriverForPlugAndPlayDevicesW(
        nullptr, u"root\\ZarnDesktopVirtualSpeaker", inf.c_str(), 0, nullptr));
    ASSERT_TRUE(WaitFor([&] { return MakeDefault(kEndpoint) == win32::S_OK; }));
    host_ = HostOf(kInstance);
    ASSERT_GT(host_, 0);
  }
  void TearDown() override {
    win32::CoUninitialize();
    ::unsetenv("ZARN_SIM_WDK_HOST");
  }

  // The host is this test's child: it has ended once it can be reaped.
  bool HostEnded() { return host_ > 0 && ::waitpid(host_, nullptr, WNOHANG) == host_; }

  std::optional<win32::sim::ScopedSimRoot> root_{std::in_place};
  int host_ = 0;
};

TEST_F(RootDeviceTest, TheInstalledDeviceRunsInItsHostUntilItIsRemoved) {
  EXPECT_EQ(win32::sim::DefaultEndpoint(win32::eRender, win32::eConsole), kEndpoint);
  std::vector<std::string> interfaces;
  for (const auto& i : win32::detail::DeviceInterfaces(KSCATEGORY_AUDIO))
    interfaces.push_back(i.devicePath.substr(i.devicePath.rfind('\\') + 1));
  EXPECT_THAT(interfaces, ::testing::UnorderedElementsAre("TopologySpeaker", "WaveSpeaker"));
  // Installing again keeps the one host.
  const std::u16string inf = win32::detail::ToUtf16(kInf);
  ASSERT_TRUE(win32::UpdateDriverForPlugAndPlayDevicesW(
      nullptr, u"root\\ZarnDesktopVirtualSpeaker", inf.c_str(), 0, nullptr));
  EXPECT_EQ(HostOf(kInstance), host_);

  win32::HDEVINFO set = win32::SetupDiCreateDeviceInfoList(nullptr, nullptr);
  win32::SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(win32::SetupDiOpenDeviceInfoW(set, u"ROOT\\MEDIA\\0000", nullptr, 0, &data));
  win32::SP_REMOVEDEVICE_PARAMS remove{};
  remove.ClassInstallHeader.cbSize = sizeof(win32::SP_CLASSINSTALL_HEADER);
  remove.ClassInstallHeader.InstallFunction = win32::DIF_REMOVE;
  remove.Scope = win32::DI_REMOVEDEVICE_GLOBAL;
  ASSERT_TRUE(win32::SetupDiSetClassInstallParamsW(set, &data, &remove.ClassInstallHeader,
                                                   sizeof remove));
  ASSERT_TRUE(win32::SetupDiCallClassInstaller(win32::DIF_REMOVE, set, &data));
  win32::SetupDiDestroyDeviceInfoList(set);

  EXPECT_TRUE(WaitFor([&] { return HostEnded(); }));
  EXPECT_EQ(MakeDefault(kEndpoint), win32::HRESULT_FROM_WIN32(win32::ERROR_NOT_FOUND));
  EXPECT_EQ(win32::sim::DefaultEndpoint(win32::eRender, win32::eConsole), "");
  EXPECT_THAT(win32::detail::DeviceInterfaces(KSCATEGORY_AUDIO), IsEmpty());
}

TEST_F(RootDeviceTest, TheHostEndsWithItsRoot) {
  root_.reset();
  EXPECT_TRUE(WaitFor([&] { return HostEnded(); }));
}

}  // namespace
}  // namespace zarn::audiodriver
