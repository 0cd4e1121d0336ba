// The driver as it is delivered: the module and its INF beside the host program.

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "VirtualMouse.h"
#include "wdk/HidSim.h"
#include "wdk/WdkSim.h"
#include "win32/Devices.h"
#include "win32/DevicesSim.h"
#include "win32/SimCore.h"
#include "win32/internal/Text.h"

// Tests the built module and its INF rather than the driver's sources, by three routes: an install
// through the simulated device API, an in-process load with dlopen into a simulated driver host,
// and a run of the separate host program over pipes. Each test opens its own simulated root before
// it touches devices. In the last route the order of pipe closes matters, because the program's
// output drives when its input ends.
extern char** environ;

namespace zarn::vmouse {
namespace {

TEST(MouseDriverModule, TheInfInstallsForTheRootDeviceUnderTheHidClass) {
  win32::sim::ScopedSimRoot root;
  EXPECT_TRUE(std::string(ZARN_MOUSE_DRIVER_INF).ends_with("/drivers/hid/zarnvms.inf"));
  EXPECT_TRUE(std::string(ZARN_MOUSE_DRIVER_MODULE).ends_with("/drivers/hid/zarnvms.sys"));
  // The second field is the hardware id that the update call below has to match; without such a
  // device there would be nothing to install the INF on.
  win32::sim::AddDevice({"ROOT\\HIDCLASS\\0000", {"root\\zarnvms"}, "", "", ""});
  const std::u16string inf = win32::detail::ToUtf16(ZARN_MOUSE_DRIVER_INF);
  ASSERT_TRUE(win32::UpdateDriverForPlugAndPlayDevicesW(nullptr, u"root\\zarnvms", inf.c_str(), 0,
                                                        nullptr));
  const auto devices = win32::sim::Devices();
  ASSERT_EQ(devices.size(), 1u);
  // An installed INF goes by its published name, so the device shows oem0.inf and not zarnvms.inf.
  EXPECT_EQ(devices[0].driverInf, "oem0.inf");
  GUID classGuid{};
  WCHAR className[32] = {};
  ASSERT_TRUE(win32::SetupDiGetINFClassW(inf.c_str(), &classGuid, className, 32, nullptr));
  EXPECT_EQ(std::u16string(className), u"HIDClass");
  EXPECT_EQ(classGuid,
            (GUID{0x745a17a0, 0x74d3, 0x11d0, {0xb6, 0xfe, 0x00, 0xa0, 0xc9, 0x0f, 0x57, 0xda}}));
}

TEST(MouseDriverModule, ExportsOnlyItsEntryAndAnswersTheHidClass) {
  win32::sim::ScopedSimRoot root;
  // RTLD_NOW resolves the module's undefined functions here, so a missing one fails the load and
  // not some later call. RTLD_LOCAL keeps its symbols out of the lookup of other modules.
  void* module = ::dlopen(ZARN_MOUSE_DRIVER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto entry = reinterpret_cast<wdk::sim::DriverEntryFunction>(::dlsym(module, "DriverEntry"));
  ASSERT_NE(entry, nullptr);
  // This is the mangled name of CopyToRequest, which has external linkage in the driver's source.
  // Not finding it shows that the module hides what it does not mean to export.
  EXPECT_EQ(::dlsym(module, "_ZN4zarn6vmouse13CopyToRequestEPN3wdk12WDFREQUEST__EPKvm"), nullptr);
  wdk::sim::DriverHost host(entry, "root\\zarnvms");
  ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  const auto hid = wdk::sim::StartHidClass(host);
  EXPECT_EQ(hid.status, STATUS_SUCCESS);
  EXPECT_EQ(hid.hardwareId, "HID\\VID_DEED&PID_FEED");
  host.Remove();
  // The module stays loaded, as a driver host keeps it: its static state lives on.
}

TEST(MouseDriverModule, TheDriverHostProgramRunsItUnderTheHidClass) {
  win32::sim::ScopedSimRoot root;
  win32::sim::AddDevice({"ROOT\\HIDCLASS\\0000", {"root\\zarnvms"}, "", "", ""});
  int in[2], out[2];
  // Close-on-exec keeps the raw pipe ends out of the child; the dup2 copies lose the flag and
  // survive. If the child inherited in[1], its own input would never reach end of file.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = ZARN_SIM_WDK_HOST, module = ZARN_MOUSE_DRIVER_MODULE, id = "root\\zarnvms";
  char* argv[] = {program.data(), module.data(), id.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The host's input stays open until the first report has come, a second after the start.
  FILE* output = ::fdopen(out[0], "r");
  ASSERT_NE(output, nullptr);
  std::string text;
  char line[256];
  std::vector<win32::sim::Device> running;
  while (std::fgets(line, sizeof line, output)) {
    text += line;
    // The device tree has to be read while the program runs: the mouse is gone again by the time
    // the loop ends.
    if (std::string(line) == "ready\n") running = win32::sim::Devices();
    // Closing the input lets the program finish. The exchange leaves -1 behind, so a second report
    // line or the check after the loop does not close a reused descriptor.
    if (std::string(line).starts_with("hid report:")) ::close(std::exchange(in[1], -1));
  }
  if (in[1] >= 0) ::close(in[1]);
  std::fclose(output);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text,
            "hid HID\\VID_DEED&PID_FEED: mouse, 3 buttons, relative X Y Wheel, 4-byte input "
            "report\nready\nhid report: 00 00 00 00\n");
  // While the device ran, the HID mouse hung under it in the device tree; it went with it.
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[1].instanceId, "HID\\VID_DEED&PID_FEED\\0000");
  EXPECT_THAT(running[1].hardwareIds, ::testing::ElementsAre("HID\\VID_DEED&PID_FEED"));
  EXPECT_EQ(running[1].className, "HIDClass");
  EXPECT_EQ(running[1].parent, "ROOT\\HIDCLASS\\0000");
  // Only the root device added at the start is left.
  EXPECT_EQ(win32::sim::Devices().size(), 1u);
}

}  // namespace
}  // namespace zarn::vmouse
