// The driver as it is delivered: the module and its INF beside the host program.

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "driver/usb/testing/DriverFixture.h"
#include "win32/Devices.h"
#include "win32/DevicesSim.h"
#include "win32/internal/Text.h"

namespace zarn::usbdriver::testing {
namespace {

using ::testing::HasSubstr;

// Installs the INF by its hardware ID, the same way for which the root device below was added, and
// then reads the device class back from the INF.
TEST(UsbDriverModule, TheInfInstallsForTheRootDevice) {
  win32::sim::ScopedSimRoot root;
  EXPECT_TRUE(std::string(ZARN_USB_DRIVER_INF).ends_with("/drivers/usb/ZarnUsbUde.inf"));
  EXPECT_TRUE(std::string(ZARN_USB_DRIVER_MODULE).ends_with("/drivers/usb/ZarnUsbUde.sys"));
  win32::sim::AddDevice({"ROOT\\USB\\0000", {"root\\ZarnUsbUde"}, "", "", ""});
  const std::u16string inf = win32::detail::ToUtf16(ZARN_USB_DRIVER_INF);
  ASSERT_TRUE(win32::UpdateDriverForPlugAndPlayDevicesW(nullptr, u"root\\ZarnUsbUde", inf.c_str(),
                                                        0, nullptr));
  const auto devices = win32::sim::Devices();
  ASSERT_EQ(devices.size(), 1u);
  // An installed third-party INF is renamed to oem and a number; this is the first one in a fresh
  // simulated root, hence 0.
  EXPECT_EQ(devices[0].driverInf, "oem0.inf");
  GUID classGuid{};
  WCHAR className[32] = {};
  ASSERT_TRUE(win32::SetupDiGetINFClassW(inf.c_str(), &classGuid, className, 32, nullptr));
  EXPECT_EQ(std::u16string(className), u"USB");
  EXPECT_EQ(classGuid, (GUID{0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0, 0}}));
}

TEST(UsbDriverModule, ExportsOnlyItsEntryAndServesTheChannel) {
  win32::sim::ScopedSimRoot root;
  win32::sim::SetIdentity(win32::sim::LocalSystem());
  // RTLD_LOCAL keeps the module's symbols out of the test program's own lookups, so the checks
  // below ask the module's handle for each name.
  void* module = ::dlopen(ZARN_USB_DRIVER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto entry = reinterpret_cast<wdk::sim::DriverEntryFunction>(::dlsym(module, "DriverEntry"));
  ASSERT_NE(entry, nullptr);
  // The driver encodes its responses with pb_encode, but the module must not offer that routine to
  // others.
  EXPECT_EQ(::dlsym(module, "pb_encode"), nullptr);
  // The driver's own routines are the module's alone (zarn::usbdriver::Log).
  EXPECT_EQ(::dlsym(module, "_ZN4zarn9usbdriver3LogEjPKcz"), nullptr);
  {
    // The host lives in its own block, so that it is destroyed before the pool is checked for
    // leaks.
    wdk::sim::DriverHost host(entry, "root\\ZarnUsbUde");
    ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
    ASSERT_EQ(host.Start(), STATUS_SUCCESS);
    WDFFILEOBJECT file = host.OpenFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(host.Ioctl(file, IOCTL_USBEMU_CONNECT, ConnectInput(u"ZarnUsbSignalM"), 8).status,
              STATUS_SUCCESS);
    usb::proto::GetFromKernelMessage get;
    get.set_messageid(0);
    // No USB traffic is waiting, so the fetch succeeds with no bytes instead of staying pending.
    const auto fetched = host.Ioctl(file, IOCTL_USBEMU_GET_FROM_KERNEL, Bytes(get), 32000);
    EXPECT_EQ(fetched.status, STATUS_SUCCESS);
    EXPECT_EQ(fetched.information, 0u);
    host.CloseFile(file);
    host.Remove();
    EXPECT_THAT(host.DebugLog(),
                HasSubstr("ZarnUsbUde[0x00000020][Inf]:DriverEntry Log Level: 20\n"));
  }
  // Looks only at blocks under the driver's tag: whatever closing, removal and the host's end did
  // not free shows up here.
  EXPECT_THAT(wdk::sim::PoolLeaks(kPoolTag), ::testing::IsEmpty());
  // The module stays loaded, as a driver host keeps it: its static state lives on.
}

TEST(UsbDriverModule, TheDriverHostProgramRunsIt) {
  win32::sim::ScopedSimRoot root;
  // Input from /dev/null ends at once, so the program has nothing to wait for. popen captures
  // standard output alone, which must be exactly the ready line.
  const std::string command = std::string("'") + ZARN_SIM_WDK_HOST + "' '" +
                              ZARN_USB_DRIVER_MODULE + "' 'root\\ZarnUsbUde' </dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_EQ(text, "ready\n");
}

}  // namespace
}  // namespace zarn::usbdriver::testing
