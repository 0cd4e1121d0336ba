// The driver as it is delivered: the module and its INF beside the host program.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "driver/audio/KernelObject.h"
#include "driver/audio/testing/SpeakerFixture.h"
#include "wdk/AudioEngine.h"
#include "wdk/KsPin.h"
#include "wdk/WdkSim.h"
#include "wdk/testing/TonePlayer.h"
#include "zarn/audio/testing/PulseAudioServer.h"
#include "win32/Audio.h"
#include "win32/AudioSim.h"
#include "win32/Com.h"
#include "win32/Devices.h"
#include "win32/DevicesSim.h"
#include "win32/Files.h"
#include "win32/SimCore.h"
#include "win32/Sync.h"
#include "win32/internal/AudioEngine.h"
#include "win32/internal/DeviceInterfaces.h"
#include "win32/internal/DriverHosts.h"
#include "win32/internal/Text.h"

namespace zarn::audiodriver {
namespace {

using wdk::testing::PlayTone;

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
    BeforeInstall();
    win32::sim::AddDevice({kInstance, {"root\\ZarnDesktopVirtualSpeaker"}, "", "", ""});
    const std::u16string inf = win32::detail::ToUtf16(kInf);
    ASSERT_TRUE(win32::UpdateDriverForPlugAndPlayDevicesW(
        nullptr, u"root\\ZarnDesktopVirtualSpeaker", inf.c_str(), 0, nullptr));
    // The new endpoint takes every role that has no default (here the last one's).
    ASSERT_TRUE(WaitFor([&] {
      return win32::sim::DefaultEndpoint(win32::eRender, win32::eCommunications) == kEndpoint;
    }));
    host_ = HostOf(kInstance);
    ASSERT_GT(host_, 0);
  }
  void TearDown() override {
    win32::CoUninitialize();
    ::unsetenv("ZARN_SIM_WDK_HOST");
  }

  virtual void BeforeInstall() {}

  // The host is this test's child: it has ended once it can be reaped.
  bool HostEnded() { return host_ > 0 && ::waitpid(host_, nullptr, WNOHANG) == host_; }

  std::optional<win32::sim::ScopedSimRoot> root_{std::in_place};
  int host_ = 0;
};

TEST_F(RootDeviceTest, TheInstalledDeviceRunsInItsHostUntilItIsRemoved) {
  // On a host with no other sound device the speaker is the default of every role.
  for (auto role : {win32::eConsole, win32::eMultimedia, win32::eCommunications})
    EXPECT_EQ(win32::sim::DefaultEndpoint(win32::eRender, role), kEndpoint) << role;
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

// A default the user has keeps its device; only the roles without one take the speaker.
class RootDeviceBesideSpeakersTest : public RootDeviceTest {
 protected:
  void BeforeInstall() override {
    win32::sim::SetDefaultEndpoint(win32::eRender, win32::eConsole, "{speakers}");
    win32::sim::SetDefaultEndpoint(win32::eRender, win32::eMultimedia, "{speakers}");
  }
};

TEST_F(RootDeviceBesideSpeakersTest, TheSpeakerTakesOnlyTheRolesWithoutADefault) {
  EXPECT_EQ(win32::sim::DefaultEndpoint(win32::eRender, win32::eConsole), "{speakers}");
  EXPECT_EQ(win32::sim::DefaultEndpoint(win32::eRender, win32::eMultimedia), "{speakers}");
  EXPECT_EQ(win32::sim::DefaultEndpoint(win32::eRender, win32::eCommunications), kEndpoint);
}

TEST_F(RootDeviceTest, TheHostEndsWithItsRoot) {
  root_.reset();
  EXPECT_TRUE(WaitFor([&] { return HostEnded(); }));
}

// ---- Kernel streaming on the wave filter, from this process to the host's ----

using testing::PcmFormat;
using wdk::sim::KsPin;

constexpr ULONG kBytesPerSecond = 384000;  // 48 kHz, 32-bit stereo: the speaker's first format

std::string FilterPath(const std::string& filter) {
  for (const auto& i : win32::detail::DeviceInterfaces(KSCATEGORY_AUDIO))
    if (i.devicePath.ends_with("\\" + filter)) return i.devicePath;
  return {};
}

// What the host process holds: its threads and open descriptors.
struct HostResources {
  int threads = 0;
  int descriptors = 0;
};
HostResources ResourcesOf(int pid) {
  HostResources r;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) r.threads = std::atoi(line.c_str() + 8);
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(dir)) ++r.descriptors;
    ::closedir(dir);
  }
  return r;
}

class KernelStreamingTest : public RootDeviceTest {
 protected:
  void SetUp() override {
    // The host inherits the standard error it is started with: a file, while it starts.
    hostLog_ = (root_->path() / "host-stderr.log").string();
    const int saved = ::dup(STDERR_FILENO);
    const int log = ::open(hostLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    ::dup2(log, STDERR_FILENO);
    ::close(log);
    RootDeviceTest::SetUp();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    wave_ = FilterPath("WaveSpeaker");
    ASSERT_FALSE(wave_.empty());
  }

  // The lines of the host's standard error that begin with `prefix`.
  int HostLogLines(const std::string& prefix) {
    std::ifstream in(hostLog_);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.starts_with(prefix);
    return count;
  }

  std::unique_ptr<KsPin> Pin(DWORD* error = nullptr) {
    return KsPin::Create(wave_, 0, PcmFormat(32, 2, 48000, true), error);
  }

  std::string wave_;
  std::string hostLog_;
};

TEST_F(KernelStreamingTest, APinIsCreatedOnlyWithAFormatAndPinTheDriverTakes) {
  struct Case {
    const char* what;
    std::string filter;
    ULONG pin;
    std::vector<uint8_t> format;
    DWORD error;
  };
  const Case cases[] = {
      {"a rate the speaker lacks", "WaveSpeaker", 0, PcmFormat(16, 2, 8000, false),
       win32::ERROR_NO_MATCH},
      {"mono", "WaveSpeaker", 0, PcmFormat(32, 1, 48000, true, 0x4), win32::ERROR_NO_MATCH},
      {"the bridge pin", "WaveSpeaker", 1, PcmFormat(32, 2, 48000, true),
       win32::ERROR_NOT_SUPPORTED},
      {"the topology filter", "TopologySpeaker", 0, PcmFormat(32, 2, 48000, true),
       win32::ERROR_INVALID_PARAMETER},
      {"a filter that is not there", "WaveNone", 0, PcmFormat(32, 2, 48000, true),
       win32::ERROR_FILE_NOT_FOUND},
      {"the speaker's format", "WaveSpeaker", 0, PcmFormat(16, 2, 44100, false),
       win32::ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    DWORD error = 0xFFFF;
    const std::string path = c.filter == "WaveNone"
                                 ? wave_.substr(0, wave_.rfind('\\') + 1) + c.filter
                                 : FilterPath(c.filter);
    const auto pin = KsPin::Create(path, c.pin, c.format, &error);
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(pin != nullptr, c.error == win32::ERROR_SUCCESS) << c.what;
  }
  // The driver takes six streams at once; the seventh is refused until one closes.
  std::vector<std::unique_ptr<KsPin>> pins;
  for (int i = 0; i < 6; ++i) pins.push_back(Pin());
  for (const auto& pin : pins) ASSERT_NE(pin, nullptr);
  DWORD error = 0;
  EXPECT_EQ(Pin(&error), nullptr);
  EXPECT_EQ(error, win32::ERROR_NO_SYSTEM_RESOURCES);
  pins.pop_back();
  EXPECT_NE(Pin(), nullptr);
}

// The engine's loop: a buffer of two 50 ms packets, each notification answered by writing the
// next packet. The driver's notifications pace the writer at the stand-in clock, which follows
// the host's real clock, and the position advances at the format's byte rate on that clock.
TEST_F(KernelStreamingTest, AStreamPlaysPacedByTheDriversClockAtTheFormatsByteRate) {
  const auto pin = Pin();
  ASSERT_NE(pin, nullptr);
  ULONG size = 0;
  ASSERT_EQ(pin->AllocateBuffer(kBytesPerSecond / 10, 2, &size), win32::ERROR_SUCCESS);
  ASSERT_EQ(size, kBytesPerSecond / 10);
  const ULONG packet = size / 2;
  const std::u16string name = u"Global\\ZarnSpeakerTestPacket";
  HANDLE event = win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(pin->RegisterNotificationEvent(name), win32::ERROR_SUCCESS);
  EXPECT_EQ(pin->RegisterNotificationEvent(name), win32::ERROR_ALREADY_EXISTS);  // once only

  const std::vector<uint8_t> samples(packet, 0x11);
  ASSERT_EQ(pin->Write(0, samples.data(), packet), win32::ERROR_SUCCESS);
  ASSERT_EQ(pin->SetWritePacket(0), win32::ERROR_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), win32::ERROR_SUCCESS);  // through acquire and pause
  KSSTATE state = KSSTATE_STOP;
  ASSERT_EQ(pin->GetState(&state), win32::ERROR_SUCCESS);
  EXPECT_EQ(state, KSSTATE_RUN);
  KSAUDIO_PRESENTATION_POSITION first{};
  ASSERT_EQ(pin->GetPresentationPosition(&first), win32::ERROR_SUCCESS);

  constexpr ULONG kPackets = 8;  // 400 ms
  ULONG played = 0;
  for (;;) {
    // The packet after the one playing; a writer that is late (another packet ended between
    // the count and the write) writes the packet after that, as the engine does.
    DWORD written = win32::ERROR_GEN_FAILURE;
    for (int attempt = 0; attempt < 3 && written != win32::ERROR_SUCCESS; ++attempt) {
      ASSERT_EQ(pin->GetPacketCount(&played), win32::ERROR_SUCCESS);
      ASSERT_EQ(pin->Write((played + 1) * packet, samples.data(), packet), win32::ERROR_SUCCESS);
      written = pin->SetWritePacket(played + 1);
    }
    ASSERT_EQ(written, win32::ERROR_SUCCESS) << played;
    if (played >= kPackets) break;
    ASSERT_EQ(win32::WaitForSingleObject(event, 5000), win32::WAIT_OBJECT_0) << played;
  }
  KSAUDIO_PRESENTATION_POSITION last{};
  ASSERT_EQ(pin->GetPresentationPosition(&last), win32::ERROR_SUCCESS);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  KSAUDIO_POSITION position{};
  ASSERT_EQ(pin->GetPosition(&position), win32::ERROR_SUCCESS);

  // 48000 blocks a second of the driver's clock (10^7 counts a second), to the millisecond the
  // driver counts in.
  const double seconds = static_cast<double>(last.u64QPCPosition - first.u64QPCPosition) / 1e7;
  const auto blocks = static_cast<double>(last.u64PositionInBlocks - first.u64PositionInBlocks);
  EXPECT_NEAR(blocks, seconds * 48000, 48.0);
  // The clock moved as the host's real clock did, never ahead of it: the packets took at least
  // their playing time.
  EXPECT_GE(blocks, (kPackets - 1) * 2400.0);
  EXPECT_GE(std::chrono::duration<double>(elapsed).count() + 0.002, seconds);
  EXPECT_GE(elapsed, std::chrono::milliseconds(kPackets * 50 - 2));
  EXPECT_LT(position.PlayOffset, size);

  ASSERT_EQ(pin->SetState(KSSTATE_STOP), win32::ERROR_SUCCESS);
  ASSERT_EQ(pin->GetPosition(&position), win32::ERROR_SUCCESS);
  EXPECT_EQ(position.PlayOffset, 0u);
  EXPECT_EQ(pin->UnregisterNotificationEvent(name), win32::ERROR_SUCCESS);
  EXPECT_EQ(pin->UnregisterNotificationEvent(name), win32::ERROR_NOT_FOUND);
  win32::CloseHandle(event);
}

// A client that dies with its pins running leaves nothing behind: the host stops and frees its
// streams, so that all six can be had again, and its threads and descriptors go.
TEST_F(KernelStreamingTest, AClientThatDiesMidStreamIsCleanedUp) {
  {
    // What the host keeps once it has served a stream at all (its named events' machinery).
    const auto pin = Pin();
    ULONG size = 0;
    ASSERT_EQ(pin->AllocateBuffer(kBytesPerSecond / 50, 2, &size), win32::ERROR_SUCCESS);
    ASSERT_EQ(pin->RegisterNotificationEvent(u"Global\\ZarnSpeakerTestWarm"), 0u);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), win32::ERROR_SUCCESS);
  }
  Pin();
  const HostResources before = ResourcesOf(host_);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    std::vector<std::unique_ptr<KsPin>> pins;
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) {
      pins.push_back(Pin());
      ULONG size = 0;
      ok = pins.back() && pins.back()->AllocateBuffer(kBytesPerSecond / 50, 2, &size) == 0 &&
           pins.back()->RegisterNotificationEvent(u"Global\\ZarnSpeakerTestChild" +
                                                  std::u16string(1, u'0' + i)) == 0 &&
           pins.back()->SetState(KSSTATE_RUN) == 0;
    }
    const char done = ok ? 'c' : 'x';
    [[maybe_unused]] const ssize_t written = ::write(ready[1], &done, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char result = 0;
  if (::read(ready[0], &result, 1) != 1) result = 0;
  ::close(ready[0]);
  EXPECT_EQ(result, 'c');
  DWORD error = 0;
  EXPECT_EQ(Pin(&error), nullptr);
  EXPECT_EQ(error, win32::ERROR_NO_SYSTEM_RESOURCES);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  std::vector<std::unique_ptr<KsPin>> pins;
  EXPECT_TRUE(WaitFor([&] {
    pins.clear();
    for (int i = 0; i < 6; ++i)
      if (auto pin = Pin()) pins.push_back(std::move(pin));
    return pins.size() == 6;
  }));
  pins.clear();
  // Each new connection reaps those that have ended by then, and ends itself.
  EXPECT_TRUE(WaitFor([&] {
    Pin();
    const HostResources after = ResourcesOf(host_);
    return after.threads <= before.threads && after.descriptors <= before.descriptors + 1;
  })) << ResourcesOf(host_).threads
      << " threads, " << ResourcesOf(host_).descriptors << " descriptors; before " << before.threads
      << ", " << before.descriptors;
}

// Requests that are not what the port serves are refused with an error and leave the host as it
// was: still serving, with no more threads or descriptors.
TEST_F(KernelStreamingTest, MalformedRequestsAreRefusedAndTheHostServesOn) {
  auto property = [](const GUID& set, ULONG id, ULONG verb, std::vector<uint8_t> rest) {
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = verb;
    std::vector<uint8_t> bytes = testing::Bytes(p);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
  };
  auto connectWith = [](std::vector<uint8_t> format) {
    KSPIN_CONNECT connect{};
    std::vector<uint8_t> bytes = testing::Bytes(connect);
    bytes.insert(bytes.end(), format.begin(), format.end());
    return bytes;
  };
  std::vector<uint8_t> oversized = PcmFormat(32, 2, 48000, true);
  oversized[0] = 0xF0;  // FormatSize beyond the bytes sent
  std::vector<uint8_t> badAttributes = PcmFormat(32, 2, 48000, true);
  badAttributes[4] = KSDATAFORMAT_ATTRIBUTES;               // and no attribute list after it
  const std::vector<uint8_t> name = {'G', 0, 'l', 0, 'o'};  // odd length
  struct Case {
    const char* what;
    ULONG code;
    std::vector<uint8_t> input;
    DWORD error;
  };
  const Case beforePin[] = {
      {"an unknown code", 0x2F0FFF, {1, 2, 3}, win32::ERROR_INVALID_FUNCTION},
      {"a short property", IOCTL_KS_PROPERTY, {1, 2, 3}, win32::ERROR_INVALID_PARAMETER},
      {"a property before the pin", IOCTL_KS_PROPERTY,
       property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, {}),
       win32::ERROR_BAD_COMMAND},
      {"a write before the pin",
       wdk::sim::IOCTL_KS_SIM_WRITE_BUFFER,
       {0, 0, 0, 0, 1},
       win32::ERROR_BAD_COMMAND},
      {"a short connection",
       wdk::sim::IOCTL_KS_SIM_CREATE_PIN,
       {0, 0},
       win32::ERROR_INVALID_PARAMETER},
      {"a format past its bytes", wdk::sim::IOCTL_KS_SIM_CREATE_PIN, connectWith(oversized),
       win32::ERROR_INVALID_PARAMETER},
      {"attributes missing", wdk::sim::IOCTL_KS_SIM_CREATE_PIN, connectWith(badAttributes),
       win32::ERROR_INVALID_PARAMETER},
      {"no format", wdk::sim::IOCTL_KS_SIM_CREATE_PIN, connectWith({}),
       win32::ERROR_INVALID_PARAMETER},
  };
  const Case withPin[] = {
      {"a second pin", wdk::sim::IOCTL_KS_SIM_CREATE_PIN,
       connectWith(PcmFormat(32, 2, 48000, true)), win32::ERROR_BAD_COMMAND},
      {"a write past the buffer",
       wdk::sim::IOCTL_KS_SIM_WRITE_BUFFER,
       {0xFF, 0xFF, 0, 0, 1},
       win32::ERROR_INVALID_PARAMETER},
      {"a state beyond run", IOCTL_KS_PROPERTY,
       property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET,
                {7, 0, 0, 0}),
       win32::ERROR_INVALID_PARAMETER},
      {"an event name of odd length", IOCTL_KS_PROPERTY,
       property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT,
                KSPROPERTY_TYPE_GET, name),
       win32::ERROR_INVALID_PARAMETER},
      {"an event outside Global", IOCTL_KS_PROPERTY,
       property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT,
                KSPROPERTY_TYPE_GET, {'X', 0}),
       win32::ERROR_INVALID_PARAMETER},
      {"an event name too long", IOCTL_KS_PROPERTY,
       property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT,
                KSPROPERTY_TYPE_GET, std::vector<uint8_t>(2 * 4096, 'a')),
       win32::ERROR_INVALID_PARAMETER},
      {"a property not served", IOCTL_KS_PROPERTY,
       property(KSPROPSETID_Pin, 3, KSPROPERTY_TYPE_GET, {}), win32::ERROR_NOT_FOUND},
      {"a buffer with no notifications", IOCTL_KS_PROPERTY,
       property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION,
                KSPROPERTY_TYPE_GET, std::vector<uint8_t>(16, 0)),
       win32::ERROR_INVALID_PARAMETER},
  };
  const std::u16string path = win32::detail::ToUtf16(wave_);
  auto send = [](HANDLE handle, const Case& c) {
    uint8_t out[64] = {};
    DWORD returned = 0;
    const BOOL ok = win32::DeviceIoControl(handle, c.code, const_cast<uint8_t*>(c.input.data()),
                                           static_cast<DWORD>(c.input.size()), out, sizeof out,
                                           &returned, nullptr);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(win32::GetLastError(), c.error) << c.what;
  };
  Pin();  // a connection beforehand, so that the count below has one ended connection too
  const HostResources before = ResourcesOf(host_);
  KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION buffer{};
  buffer.Property.Set = KSPROPSETID_RtAudio;
  buffer.Property.Id = KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION;
  buffer.Property.Flags = KSPROPERTY_TYPE_GET;
  buffer.RequestedBufferSize = kBytesPerSecond / 50;
  buffer.NotificationCount = 2;
  for (int round = 0; round < 20; ++round) {
    HANDLE handle = win32::CreateFileW(path.c_str(), win32::GENERIC_READ, 0, nullptr,
                                       win32::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
    for (const Case& c : beforePin) send(handle, c);
    const auto pin = connectWith(PcmFormat(32, 2, 48000, true));
    ASSERT_TRUE(win32::DeviceIoControl(
        handle, wdk::sim::IOCTL_KS_SIM_CREATE_PIN, const_cast<uint8_t*>(pin.data()),
        static_cast<DWORD>(pin.size()), nullptr, 0, nullptr, nullptr));
    KSRTAUDIO_BUFFER allocated{};
    ASSERT_TRUE(win32::DeviceIoControl(handle, IOCTL_KS_PROPERTY, &buffer, sizeof buffer,
                                       &allocated, sizeof allocated, nullptr, nullptr));
    for (const Case& c : withPin) send(handle, c);
    win32::CloseHandle(handle);
    if (HasFailure()) break;
  }
  ASSERT_EQ(::kill(host_, 0), 0);
  // Over a hundred refusals, a few lines of log (ten a minute).
  EXPECT_GT(HostLogLines("kernel streaming: refused"), 0);
  EXPECT_LE(HostLogLines("kernel streaming: refused"), 20);
  const auto pin = Pin();
  ASSERT_NE(pin, nullptr);
  ULONG size = 0;
  EXPECT_EQ(pin->AllocateBuffer(kBytesPerSecond / 50, 2, &size), win32::ERROR_SUCCESS);
  EXPECT_EQ(pin->SetState(KSSTATE_RUN), win32::ERROR_SUCCESS);
  EXPECT_TRUE(WaitFor([&] {
    const HostResources after = ResourcesOf(host_);
    return after.threads <= before.threads + 1 && after.descriptors <= before.descriptors + 2;
  }));
}

// ---- The audio engine's stand-in: an audio client on the speaker's endpoint ----

struct ClientRelease {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <class T>
using ComPtr = std::unique_ptr<T, ClientRelease>;

win32::WAVEFORMATEXTENSIBLE WaveFormat(WORD bits, WORD channels, DWORD rate) {
  win32::WAVEFORMATEXTENSIBLE f{};
  const WORD align = static_cast<WORD>(channels * bits / 8);
  f.Format = {win32::WAVE_FORMAT_EXTENSIBLE, channels, rate, rate * align, align, bits, 22};
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

class AudioEngineTest : public KernelStreamingTest {
 protected:
  void SetUp() override {
    KernelStreamingTest::SetUp();
    wdk::sim::StartAudioEngine();
  }
  void TearDown() override {
    win32::detail::SetAudioEngine(nullptr);
    KernelStreamingTest::TearDown();
  }

  // A client on the default render endpoint, not yet initialised.
  ComPtr<win32::IAudioClient> Client() {
    win32::IMMDeviceEnumerator* enumerator = nullptr;
    EXPECT_EQ(win32::CoCreateInstance(win32::CLSID_MMDeviceEnumerator, nullptr,
                                      win32::CLSCTX_ALL, win32::IMMDeviceEnumerator::kIid,
                                      reinterpret_cast<void**>(&enumerator)),
              win32::S_OK);
    if (!enumerator) return nullptr;
    win32::IMMDevice* device = nullptr;
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(win32::eRender, win32::eConsole, &device),
              win32::S_OK);
    enumerator->Release();
    if (!device) return nullptr;
    void* client = nullptr;
    EXPECT_EQ(device->Activate(win32::IAudioClient::kIid, win32::CLSCTX_ALL, nullptr, &client),
              win32::S_OK);
    device->Release();
    return ComPtr<win32::IAudioClient>(static_cast<win32::IAudioClient*>(client));
  }
};

TEST_F(AudioEngineTest, AClientIsRefusedWhatTheEngineOrTheSpeakerCannotDo) {
  const auto mix = WaveFormat(32, 2, 48000);
  auto rate8k = WaveFormat(16, 2, 8000);
  auto badAlign = mix;
  badAlign.Format.nBlockAlign = 3;
  win32::WAVEFORMATEX shortExtensible = mix.Format;
  shortExtensible.cbSize = 4;
  struct Case {
    const char* what;
    win32::AUDCLNT_SHAREMODE mode;
    DWORD flags;
    win32::REFERENCE_TIME duration;
    const win32::WAVEFORMATEX* format;
    HRESULT result;
  };
  const Case cases[] = {
      {"a rate the speaker lacks", win32::AUDCLNT_SHAREMODE_SHARED, 0, 0, &rate8k.Format,
       win32::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"a block size that does not add up", win32::AUDCLNT_SHAREMODE_SHARED, 0, 0,
       &badAlign.Format, win32::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"an extensible format cut short", win32::AUDCLNT_SHAREMODE_SHARED, 0, 0, &shortExtensible,
       win32::AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"exclusive mode", win32::AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 0, &mix.Format,
       win32::AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED},
      {"an unknown flag", win32::AUDCLNT_SHAREMODE_SHARED, 0x1, 0, &mix.Format, win32::E_INVALIDARG},
      {"a buffer of a minute", win32::AUDCLNT_SHAREMODE_SHARED, 0, 600'000'000, &mix.Format,
       win32::AUDCLNT_E_BUFFER_SIZE_ERROR},
      {"no format", win32::AUDCLNT_SHAREMODE_SHARED, 0, 0, nullptr, win32::E_POINTER},
  };
  for (const Case& c : cases) {
    const auto client = Client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Initialize(c.mode, c.flags, c.duration, 0, c.format, nullptr), c.result)
        << c.what;
    UINT frames = 0;
    EXPECT_EQ(client->GetBufferSize(&frames), win32::AUDCLNT_E_NOT_INITIALIZED) << c.what;
  }

  const auto client = Client();
  ASSERT_EQ(client->Initialize(win32::AUDCLNT_SHAREMODE_SHARED,
                               win32::AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, &mix.Format,
                               nullptr),
            win32::S_OK);
  EXPECT_EQ(client->Initialize(win32::AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &mix.Format, nullptr),
            win32::AUDCLNT_E_ALREADY_INITIALIZED);
  EXPECT_EQ(client->Start(), win32::AUDCLNT_E_EVENTHANDLE_NOT_SET);
  void* render = nullptr;
  ASSERT_EQ(client->GetService(win32::IAudioRenderClient::kIid, &render), win32::S_OK);
  const ComPtr<win32::IAudioRenderClient> renderer(static_cast<win32::IAudioRenderClient*>(render));
  UINT frames = 0;
  ASSERT_EQ(client->GetBufferSize(&frames), win32::S_OK);
  BYTE* data = nullptr;
  EXPECT_EQ(renderer->GetBuffer(frames + 1, &data), win32::AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(renderer->GetBuffer(frames, &data), win32::S_OK);
  EXPECT_EQ(renderer->GetBuffer(1, &data), win32::AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(renderer->ReleaseBuffer(frames + 1, 0), win32::AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(renderer->ReleaseBuffer(frames, win32::AUDCLNT_BUFFERFLAGS_SILENT), win32::S_OK);
  UINT padding = 0;
  EXPECT_EQ(client->GetCurrentPadding(&padding), win32::S_OK);
  EXPECT_EQ(padding, frames);
  EXPECT_EQ(client->Reset(), win32::S_OK);
  EXPECT_EQ(client->GetCurrentPadding(&padding), win32::S_OK);
  EXPECT_EQ(padding, 0u);
}

// An event-driven client keeps its buffer full, writing what the engine has taken at each of
// its events: the engine takes the client's frames at the driver's pace, the format's rate on
// the host's clock, one engine period at each of the driver's notifications.
TEST_F(AudioEngineTest, AClientsFramesAreTakenAtTheDriversPace) {
  const auto mix = WaveFormat(32, 2, 48000);
  const auto client = Client();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->Initialize(win32::AUDCLNT_SHAREMODE_SHARED,
                               win32::AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 400'000, 0, &mix.Format,
                               nullptr),
            win32::S_OK);
  HANDLE event = win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, nullptr);
  ASSERT_EQ(client->SetEventHandle(event), win32::S_OK);
  void* render = nullptr;
  ASSERT_EQ(client->GetService(win32::IAudioRenderClient::kIid, &render), win32::S_OK);
  const ComPtr<win32::IAudioRenderClient> renderer(static_cast<win32::IAudioRenderClient*>(render));
  UINT bufferFrames = 0;
  ASSERT_EQ(client->GetBufferSize(&bufferFrames), win32::S_OK);
  EXPECT_EQ(bufferFrames, 1920u);  // the 40 ms asked for

  uint64_t written = 0;
  auto fill = [&] {
    UINT padding = 0;
    if (client->GetCurrentPadding(&padding) != win32::S_OK) return false;
    BYTE* data = nullptr;
    const UINT frames = bufferFrames - padding;
    if (renderer->GetBuffer(frames, &data) != win32::S_OK) return false;
    if (frames) std::memset(data, 0x11, size_t{frames} * 8);
    written += frames;
    return renderer->ReleaseBuffer(frames, 0) == win32::S_OK;
  };
  ASSERT_TRUE(fill());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client->Start(), win32::S_OK);
  // The packet that plays at once and the one after it are taken at the start: a packet left
  // unwritten would play the driver's buffer as it was, silence at the start.
  UINT atStart = 0;
  ASSERT_EQ(client->GetCurrentPadding(&atStart), win32::S_OK);
  EXPECT_GE(bufferFrames - atStart, 2u * 480);
  EXPECT_EQ(client->Start(), win32::AUDCLNT_E_NOT_STOPPED);
  int events = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
    ASSERT_EQ(win32::WaitForSingleObject(event, 2000), win32::WAIT_OBJECT_0);
    ++events;
    ASSERT_TRUE(fill());
  }
  UINT padding = 0;
  ASSERT_EQ(client->GetCurrentPadding(&padding), win32::S_OK);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(client->Stop(), win32::S_OK);
  EXPECT_EQ(client->Reset(), win32::S_OK);

  // Taken: the first two packets at the start, then one a notification, a packet ahead of the
  // clock at most, and on well past the buffer. How closely the engine keeps up on a busy machine
  // is the driver host clock benchmark's to measure: a starved engine thread misses notifications.
  const double taken = static_cast<double>(written - padding);
  EXPECT_LE(taken, (seconds * 48000) + 2 * 480);
  EXPECT_GT(taken, 4.0 * bufferFrames);
  EXPECT_GE(events, 8);
  EXPECT_LE(events, 60);
  win32::CloseHandle(event);
}

// The endpoint's device goes (its host ends with the root): the client says its device is gone,
// and no call hangs or crashes.
TEST_F(AudioEngineTest, AClientWhoseSpeakerWentIsInvalidated) {
  const auto mix = WaveFormat(32, 2, 48000);
  const auto client = Client();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->Initialize(win32::AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &mix.Format, nullptr),
            win32::S_OK);
  ASSERT_EQ(client->Start(), win32::S_OK);
  ::kill(host_, SIGKILL);
  ::waitpid(host_, nullptr, 0);
  UINT padding = 0;
  EXPECT_TRUE(WaitFor(
      [&] { return client->GetCurrentPadding(&padding) == win32::AUDCLNT_E_DEVICE_INVALIDATED; }));
  EXPECT_EQ(client->Start(), win32::AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client->Stop(), win32::S_OK);
}

// ---- What the speaker plays reaches the host's sound server ----

// Records `seconds` of a source of the test's server at 48 kHz, 16-bit stereo, as parec gives
// it; the left channel, or nothing when the source cannot be opened.
std::vector<double> Record(const std::string& source, double seconds) {
  const std::string command = "parec --latency-msec=10 --raw --rate=48000 --format=s16le "
                              "--channels=2 -d '" + source + "' 2>/dev/null";
  FILE* recorder = ::popen(command.c_str(), "r");
  if (!recorder) return {};
  std::vector<int16_t> frames(static_cast<size_t>(seconds * 48000) * 2);
  const size_t read = std::fread(frames.data(), sizeof(int16_t), frames.size(), recorder);
  ::pclose(recorder);
  std::vector<double> left;
  for (size_t i = 0; i + 1 < read; i += 2) left.push_back(frames[i]);
  return left;
}

class SpeakerSoundTest : public AudioEngineTest {
 protected:
  void SetUp() override {
    ZARN_SKIP_WITHOUT_PULSEAUDIO();
    char dir[] = "/tmp/zarn-speaker-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    AudioEngineTest::SetUp();
  }
  void TearDown() override {
    AudioEngineTest::TearDown();
    pulse_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // The host starts with the server there (it finds it as every client does).
  void BeforeInstall() override {
    pulse_.emplace(dir_, std::vector<std::string>{});
    ASSERT_TRUE(pulse_->Up()) << "the test's PulseAudio did not come up; see "
                              << pulse_->LogPath();
  }

  std::string dir_;
  std::optional<test::PulseAudioServer> pulse_;
};

// A tone played to the default endpoint is heard, at its frequency, on the monitor of the
// server's default output, which is what the host's capture records; the sink goes with the
// speaker. (Its gaps are not checked here: on a busy machine the threads on the sound's way still
// fall behind at times, as the road test of the speaker shows.)
TEST_F(SpeakerSoundTest, ATonePlayedToTheSpeakerIsOnTheDefaultOutputsMonitor) {
  std::thread player([] { EXPECT_GT(PlayTone(1000, std::chrono::milliseconds(5000)), 0u); });
  const std::vector<double> recorded = Record("@DEFAULT_MONITOR@", 3);
  player.join();
  ASSERT_EQ(recorded.size(), 144000u);
  // The recording may start up to 2 s behind the player (the idle null sink renders that far
  // ahead), and the sound within 100 ms of it: the second from 1 s on is within the tone.
  const std::vector<double> heard(recorded.begin() + 48000, recorded.begin() + 96000);
  EXPECT_GT(zarn::test::ToneMarginDb(heard, 1000, 48000, {500, 2000}), 20.0);
  // At 1 kHz to the hertz: the strongest of the frequencies around it.
  EXPECT_NEAR(zarn::test::StrongestFrequency(heard, 48000, 995, 1005), 1000, 1);
  EXPECT_EQ(HostLogLines("speaker:"), 0);

  root_.reset();
  ASSERT_TRUE(WaitFor([&] { return HostEnded(); }));
  EXPECT_TRUE(Record("zarn_speaker.monitor", 0.01).empty());
}

class SpeakerWithoutSoundServerTest : public AudioEngineTest {
 protected:
  void BeforeInstall() override {
    const char* old = std::getenv("PULSE_SERVER");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/zarn-speaker-test", 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    else
      ::unsetenv("PULSE_SERVER");
    AudioEngineTest::TearDown();
  }
  std::optional<std::string> saved_;
};

// Without a sound server the host says so once and the speaker plays on, its sound dropped.
TEST_F(SpeakerWithoutSoundServerTest, TheHostSaysSoOnceAndPlaysOn) {
  // Frames taken well beyond what the player puts in its buffer before it starts (200 ms,
  // 9,600 frames), and by a second client after it.
  constexpr uint64_t kPrefilled = 9600;
  EXPECT_GT(PlayTone(1000, std::chrono::milliseconds(300)), kPrefilled + 4u * 1920u);
  EXPECT_GT(PlayTone(1000, std::chrono::milliseconds(100)), kPrefilled + 1920u);
  EXPECT_EQ(::kill(host_, 0), 0);
  EXPECT_EQ(HostLogLines("speaker: no PulseAudio server"), 1);
}

}  // namespace
}  // namespace zarn::audiodriver
