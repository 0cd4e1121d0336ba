// The desktop proxy as its own process: the host program started through the process stand-in
// in a signed-in session connects to a server on a fresh endpoint and holds the conversation.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/XvfbDesktop.h"
#include "win32/DisplaySim.h"
#include "win32/Processes.h"
#include "win32/SessionsSim.h"
#include "win32/SimCore.h"
#include "win32/Sync.h"
#include "win32/Windows.h"
#include "zarn/audio/testing/PulseAudioServer.h"
#include "zarn/base/SharedMem.h"
#include "zarn/base/Uuid.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/testing/FileScan.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/ipc/DesktopProxyArguments.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/RemoteConfig.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/messages/desktop_proxy.pb.h"
#include "zarn/protocol/messages/pointer.pb.h"

namespace zarn {
namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Starts the host program as the desktop proxy of the endpoint `name`, logging into `logDir`.
bool LaunchDesktopProxy(const std::string& name, const std::string& logDir,
                        win32::PROCESS_INFORMATION& info) {
  if (::setenv("ZARN_LOG_DIR", logDir.c_str(), 1) != 0 ||
      ::setenv("LSAN_OPTIONS", "print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS, 1) != 0)
    return false;
  std::string commandLine = std::string("\"") + ZARN_CONNECT_PROGRAM + "\"";
  for (const std::string& argument : MakeDesktopProxyArguments(name)) commandLine += " " + argument;
  std::u16string program = Wide(ZARN_CONNECT_PROGRAM);
  std::u16string line = Wide(commandLine);
  win32::STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  const bool started = win32::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                                             win32::FALSE, 0, nullptr, nullptr, &startup, &info);
  ::unsetenv("ZARN_LOG_DIR");
  ::unsetenv("LSAN_OPTIONS");
  return started;
}

// Waits for the desktop proxy to end, running Qt's loop (on which its pipe closes), and closes its
// handles: its exit code, or none when it was still running after a minute and had to be ended.
std::optional<win32::DWORD> WaitForExit(win32::PROCESS_INFORMATION& info) {
  const bool ended = test::RunQtUntil(
      [&] { return win32::WaitForSingleObject(info.hProcess, 0) == win32::WAIT_OBJECT_0; }, 60000);
  std::optional<win32::DWORD> code;
  if (ended) {
    code = 1;
    win32::GetExitCodeProcess(info.hProcess, &*code);
  } else {
    win32::TerminateProcess(info.hProcess, 9);
  }
  win32::CloseHandle(info.hProcess);
  win32::CloseHandle(info.hThread);
  return code;
}

// The text of the log files in `dir`.
std::string LogsIn(const std::string& dir) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".log") text += test::ReadWholeFile(entry.path().string());
  return text;
}

// The init as the RTC session proxy sends it: video on, so that the desktop proxy sets up its
// watermark, from a setting that does not read.
rtcproto::DesktopProxyServerMesg VideoInit() {
  test::InMemoryConnectConfig config;
  config.SetValueFromString(keys::WatermarkConfig().name, "not base64 !!");
  rtcproto::DesktopProxyServerMesg init;
  init.mutable_init()->set_check_quit(true);
  init.mutable_init()->set_video(true);
  init.mutable_init()->set_config(*SerializeConfigForProxy(config));
  return init;
}

// The viewer's rights as the RTC session proxy's hub announces them.
rtcproto::DesktopProxyServerMesg AccessMaskEvent(uint32_t mask) {
  rtcproto::ControlEvent maskEvent;
  maskEvent.mutable_local_access_mask_changed()->set_access_mask(mask);
  rtcproto::DesktopProxyServerMesg message;
  *message.mutable_control_peer_and_event() =
      WithHop(MakeEventEnvelope(kHubRtc, maskEvent), kPipeDpcs);
  return message;
}

// A signed-in session, pipes and logs of the test's own, and a Qt application for the server.
class RtcDesktopProxyClientProcessTest : public ::testing::Test {
 protected:
  RtcDesktopProxyClientProcessTest() {
    test::EnsureQtApplication();
    win32::sim::JoinOnlySession(1, "User");
  }

  win32::sim::ScopedSimRoot root;
  test::ScopedPipeDirectory pipes;
  test::ScopedTempDir logs;
  LogComponentPtr log = Logger::Instance()->CreateComponent("dpserver", {});
};

TEST_F(RtcDesktopProxyClientProcessTest, ConversationWithTheHostProgram) {
  // The RTC session proxy's end: a server on a UUID endpoint that sends the mask event and the
  // init when the desktop proxy connects, and keeps what it answers.
  const std::string name = CreateUuidString();
  LocalEndpointQt endpoint(name, false);
  auto server = endpoint.CreateServer(log, ThreadRunnerQt::Current());
  std::unique_ptr<LocalPipeWithBuffer> pipe;
  std::vector<rtcproto::DesktopProxyClientMesg> received;
  auto accepted = server->NewConnection.connect([&](std::shared_ptr<LocalPipe> connected) {
    pipe = std::make_unique<LocalPipeWithBuffer>(std::move(connected));
    pipe->DataAvailable.connect([&] {
      pipe->ReadMessages<rtcproto::DesktopProxyClientMesg>(
          *log, [&](const rtcproto::DesktopProxyClientMesg& m) { received.push_back(m); });
    });
    pipe->WriteMessage(AccessMaskEvent(7));
    // Video with an unreadable watermark policy: the role's own watermark reports it.
    pipe->WriteMessage(VideoInit());
  });
  server->Listen(&endpoint);

  win32::PROCESS_INFORMATION info{};
  ASSERT_TRUE(LaunchDesktopProxy(name, logs.path(), info));

  const auto has = [&](auto test) {
    for (const auto& m : received)
      if (test(m)) return true;
    return false;
  };
  const auto getState = [](const rtcproto::DesktopProxyClientMesg& m) {
    return m.has_control_peer_and_event() &&
           m.control_peer_and_event().event().has_control_get_state();
  };
  ASSERT_TRUE(test::RunQtUntil([&] { return has(getState); }, 60000));
  ASSERT_TRUE(received.front().has_launch_success());
  for (const auto& m : received) {
    if (!getState(m)) continue;
    const auto& hops = m.control_peer_and_event().processed_by();
    EXPECT_EQ(std::vector<std::string>(hops.begin(), hops.end()),
              (std::vector<std::string>{"dp", "dpcs"}));
  }

  // The socket closes on this (the Qt main) thread: keep its loop running while waiting.
  pipe->pipe->Close();
  EXPECT_EQ(WaitForExit(info), 0u);
  const std::string text = LogsIn(logs.path());
  EXPECT_NE(text.find("Disconnected from server. Signaling finish"), std::string::npos) << text;
  EXPECT_NE(text.find("Could not parse wmc"), std::string::npos) << text;
  server.reset();
  pipe.reset();
  test::DrainQtEvents();
}

// The connection ends right after the init (a viewer that left at once): the close arrives while
// the desktop proxy is still setting up what the init asked for, and it must still end.
TEST_F(RtcDesktopProxyClientProcessTest, EndsWhenThePipeClosesRightAfterTheInit) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string name = CreateUuidString();
    LocalEndpointQt endpoint(name, false);
    auto server = endpoint.CreateServer(log, ThreadRunnerQt::Current());
    std::unique_ptr<LocalPipeWithBuffer> pipe;
    auto accepted = server->NewConnection.connect([&](std::shared_ptr<LocalPipe> connected) {
      pipe = std::make_unique<LocalPipeWithBuffer>(std::move(connected));
      for (int i = 0; i < 3; ++i) pipe->WriteMessage(VideoInit());
      pipe->pipe->Close();
    });
    server->Listen(&endpoint);
    win32::PROCESS_INFORMATION info{};
    ASSERT_TRUE(LaunchDesktopProxy(name, logs.path(), info));
    EXPECT_TRUE(WaitForExit(info)) << "the desktop proxy outlived its pipe";
    EXPECT_TRUE(pipe != nullptr) << "it never connected";
    server.reset();
    pipe.reset();
    test::DrainQtEvents();
  }
}

// The RTC session proxy's end for video: a server on a fresh endpoint that asks the desktop
// proxy for shared-memory video when it connects and keeps the frames it sends. With
// `viewerAudio`, the viewer's audio starts just before the video, as with a viewer that offers
// its microphone.
struct SharedMemoryVideoServer {
  explicit SharedMemoryVideoServer(const LogComponentPtr& log, bool viewerAudio = false)
      : endpoint(name, false), server(endpoint.CreateServer(log, ThreadRunnerQt::Current())) {
    accepted = server->NewConnection.connect(
        [this, log, viewerAudio](std::shared_ptr<LocalPipe> connected) {
          pipe = std::make_unique<LocalPipeWithBuffer>(std::move(connected));
          pipe->DataAvailable.connect([this, log] {
            pipe->ReadMessages<rtcproto::DesktopProxyClientMesg>(
                *log, [this](const rtcproto::DesktopProxyClientMesg& m) {
                  if (m.has_shared_memory_frame()) frames.push_back(m.shared_memory_frame());
                });
          });
          auto init = VideoInit();
          init.mutable_init()->set_shared_memory_capture(true);
          init.mutable_init()->set_audio_input(viewerAudio);
          pipe->WriteMessage(init);
          if (viewerAudio) {
            rtcproto::DesktopProxyServerMesg started;
            started.mutable_audio_input()->mutable_started();
            pipe->WriteMessage(started);
          }
          rtcproto::DesktopProxyServerMesg start;
          start.mutable_video_capture()->set_start(true);
          pipe->WriteMessage(start);
        });
    server->Listen(&endpoint);
  }
  // Closes the pipe and waits for the desktop proxy to end.
  void Finish(win32::PROCESS_INFORMATION& info) {
    if (pipe) pipe->pipe->Close();
    EXPECT_TRUE(WaitForExit(info));
    server.reset();
    pipe.reset();
    test::DrainQtEvents();
  }

  const std::string name = CreateUuidString();
  LocalEndpointQt endpoint;
  std::unique_ptr<LocalServer> server;
  std::unique_ptr<LocalPipeWithBuffer> pipe;
  std::vector<rtcproto::ClientCapturedSharedMemoryFrameClientMesg> frames;
  signals::connection accepted;
};

// The desktop's own capture in the host program: the stand-in monitor's picture reaches the
// server as I420 frames in shared memory once the viewer's video starts.
TEST_F(RtcDesktopProxyClientProcessTest, SendsTheDesktopAsSharedMemoryFrames) {
  win32::sim::SetMonitors({{0, 0, 64, 32, true, 60, {}}});
  ASSERT_TRUE(win32::sim::FillMonitor(0, {0, 0, 64, 32}, 0xff808080));
  SharedMemoryVideoServer server(log);
  win32::PROCESS_INFORMATION info{};
  ASSERT_TRUE(LaunchDesktopProxy(server.name, logs.path(), info));
  ASSERT_TRUE(test::RunQtUntil([&] { return !server.frames.empty(); }, 60000));
  const auto& frame = server.frames.front();
  SharedMem block;
  ASSERT_TRUE(block.AttachSessionBlock(frame.shm_path()));
  EXPECT_TRUE(CheckSharedMemoryFrame(frame.layout(), block.Size()).accepted);
  const auto record = DecodeFrameRecord(frame.layout());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->width, 64u);
  EXPECT_EQ(record->height, 32u);
  EXPECT_EQ(record->pixelFormat, 14u);
  // Grey 128 in BT601 limited range.
  const uint8_t* y = static_cast<const uint8_t*>(block.Data()) + record->planeOffset[0];
  EXPECT_NEAR(y[record->planeStride[0] * 5 + 9], 126, 2);
  server.Finish(info);
}

// A viewer that sends its microphone, on a host whose sound server takes connections and never
// answers: the audio library's search for the output device never returns, and the desktop's
// video flows all the same; the desktop proxy still ends with its pipe.
TEST_F(RtcDesktopProxyClientProcessTest, SendsTheDesktopWhileTheViewersAudioFindsNoDevice) {
  win32::sim::SetMonitors({{0, 0, 64, 32, true, 60, {}}});
  ASSERT_TRUE(win32::sim::FillMonitor(0, {0, 0, 64, 32}, 0xff808080));
  test::ScopedTempDir sound;
  const std::string socketPath = sound.path() + "/native";
  const int mute = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(mute, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(mute, 16), 0);

  SharedMemoryVideoServer server(log, true);
  win32::PROCESS_INFORMATION info{};
  ASSERT_EQ(::setenv("PULSE_SERVER", ("unix:" + socketPath).c_str(), 1), 0);
  const bool launched = LaunchDesktopProxy(server.name, logs.path(), info);
  ::unsetenv("PULSE_SERVER");
  ASSERT_TRUE(launched);
  EXPECT_TRUE(test::RunQtUntil([&] { return !server.frames.empty(); }, 30000))
      << "no frame while the output device was being searched for";
  server.Finish(info);
  ::close(mute);
}

// The host plays into a sink of a PulseAudio server of the test's own while the viewer listens:
// the desktop proxy captures it, and when its pipe closes it stops the capture and waits for the
// audio library's thread to finish it before the process exits.
TEST_F(RtcDesktopProxyClientProcessTest, StopsTheAudioCaptureWhenItQuits) {
  ZARN_SKIP_WITHOUT_PULSEAUDIO();
  test::ScopedTempDir sound;
  test::PulseAudioServer pulse(
      sound.path(), {"load-module module-null-sink sink_name=zarn_play rate=48000 channels=2",
                     "set-default-sink zarn_play"});
  ASSERT_TRUE(pulse.Up()) << "the test's PulseAudio did not come up; see " << pulse.LogPath();

  const std::string name = CreateUuidString();
  LocalEndpointQt endpoint(name, false);
  auto server = endpoint.CreateServer(log, ThreadRunnerQt::Current());
  std::unique_ptr<LocalPipeWithBuffer> pipe;
  size_t captured = 0;
  auto accepted = server->NewConnection.connect([&](std::shared_ptr<LocalPipe> connected) {
    pipe = std::make_unique<LocalPipeWithBuffer>(std::move(connected));
    pipe->DataAvailable.connect([&] {
      pipe->ReadMessages<rtcproto::DesktopProxyClientMesg>(
          *log, [&](const rtcproto::DesktopProxyClientMesg& m) {
            if (m.has_audio_capture()) ++captured;
          });
    });
    auto init = VideoInit();
    init.mutable_init()->set_max_audio_channels(2);
    pipe->WriteMessage(init);
    rtcproto::DesktopProxyServerMesg start;
    start.set_audio_capture_start(true);
    pipe->WriteMessage(start);
  });
  server->Listen(&endpoint);
  win32::PROCESS_INFORMATION info{};
  ASSERT_TRUE(LaunchDesktopProxy(name, logs.path(), info));
  // A second's worth of buffers (5 ms each).
  EXPECT_TRUE(test::RunQtUntil([&] { return captured >= 200; }, 60000))
      << captured << " buffers announced";

  if (pipe) pipe->pipe->Close();
  EXPECT_EQ(WaitForExit(info), 0u);
  server.reset();
  pipe.reset();
  test::DrainQtEvents();
  const std::string text = LogsIn(logs.path());
  const size_t started = text.find("Started capture: ");
  const size_t stopping = text.find("Stopping capture", started);
  EXPECT_NE(started, std::string::npos) << text;
  EXPECT_NE(stopping, std::string::npos) << text;
  EXPECT_NE(text.find("Exiting process", stopping), std::string::npos) << text;
  EXPECT_EQ(text.find("Audio cleanup did not finish"), std::string::npos) << text;
}

// The planes of an I420 shared-memory frame, tightly packed (Y, then U, then V); empty when the
// frame is not I420 or its block cannot be read.
std::vector<uint8_t> PackedI420(const rtcproto::ClientCapturedSharedMemoryFrameClientMesg& frame,
                                uint32_t* width, uint32_t* height) {
  SharedMem block;
  const auto record = DecodeFrameRecord(frame.layout());
  if (!record || record->pixelFormat != 14u || !block.AttachSessionBlock(frame.shm_path()) ||
      !CheckSharedMemoryFrame(frame.layout(), block.Size()).accepted)
    return {};
  *width = record->width;
  *height = record->height;
  std::vector<uint8_t> out;
  for (int p = 0; p < 3; ++p) {
    const uint32_t w = p == 0 ? record->width : (record->width + 1) / 2;
    const uint32_t h = p == 0 ? record->height : (record->height + 1) / 2;
    const uint8_t* plane = static_cast<const uint8_t*>(block.Data()) + record->planeOffset[p];
    for (uint32_t row = 0; row < h; ++row)
      out.insert(out.end(), plane + size_t(row) * record->planeStride[p],
                 plane + size_t(row) * record->planeStride[p] + w);
  }
  return out;
}

// On a real X11 desktop (its own Xvfb): the desktop proxy sends the drawn picture as I420
// frames above 40 dB on every plane, and a picture drawn later follows.
TEST_F(RtcDesktopProxyClientProcessTest, SendsTheX11DesktopsPictures) {
  ZARN_START_XVFB(xvfb, 320, 240);
  const auto first = win32::sim::XvfbDesktop::Picture(320, 240, 2);
  ASSERT_TRUE(xvfb->PutImage(0, 0, 320, 240, first.data()));
  SharedMemoryVideoServer server(log);
  win32::PROCESS_INFORMATION info{};
  ASSERT_TRUE(LaunchDesktopProxy(server.name, logs.path(), info));
  size_t checked = 0;
  win32::sim::XvfbDesktop::PlanePsnr last;
  // Whether a frame sent since the last call shows `picture` above 40 dB on every plane.
  const auto shows = [&](const std::vector<uint32_t>& picture) {
    return test::RunQtUntil(
        [&] {
          for (; checked < server.frames.size(); ++checked) {
            uint32_t width = 0, height = 0;
            const auto planes = PackedI420(server.frames[checked], &width, &height);
            if (width != 320 || height != 240) continue;
            last = win32::sim::XvfbDesktop::Psnr(planes.data(), planes.size(), picture, 320, 240);
            if (last.y > 40 && last.u > 40 && last.v > 40) return true;
          }
          return false;
        },
        60000);
  };
  EXPECT_TRUE(shows(first)) << last.y << " " << last.u << " " << last.v << ", "
                            << server.frames.size() << " frames";
  const auto second = win32::sim::XvfbDesktop::Picture(320, 240, 5);
  ASSERT_TRUE(xvfb->PutImage(0, 0, 320, 240, second.data()));
  EXPECT_TRUE(shows(second)) << last.y << " " << last.u << " " << last.v << ", "
                             << server.frames.size() << " frames";
  server.Finish(info);
}

// On a real X11 desktop: a viewer that asks for pointer updates gets the id of the cursor set
// through XFixes, and asking for that id brings its picture: those pixels premultiplied (as the
// server keeps them) with that hotspot.
TEST_F(RtcDesktopProxyClientProcessTest, SendsTheX11PointerPictureOnRequest) {
  ZARN_START_XVFB(xvfb, 320, 240);
  // Premultiplied ARGB: opaque, half transparent and clear pixels.
  const std::vector<uint32_t> cursor = {0xFFFF0000, 0xFF00FF00, 0x80402010, 0x00000000,
                                        0xFF0000FF, 0xFFFFFFFF, 0x80808080, 0xFF000000};
  ASSERT_TRUE(xvfb->SetCursorImage(4, 2, 1, 1, cursor.data()));
  ASSERT_TRUE(xvfb->MovePointer(40, 30));

  const std::string name = CreateUuidString();
  LocalEndpointQt endpoint(name, false);
  auto server = endpoint.CreateServer(log, ThreadRunnerQt::Current());
  std::unique_ptr<LocalPipeWithBuffer> pipe;
  std::vector<rtcproto::PointerUpdateMesg> updates;
  bool asked = false;
  // A viewer's message as the RTC session proxy relays it.
  const auto fromViewer = [&](const rtcproto::PointerUpdatesRequest& request) {
    rtcproto::ControlPeer unit;
    *unit.mutable_desktop_client()->mutable_pointer_updates_request() = request;
    auto envelope = WrapViewerUnit(unit);
    envelope.add_processed_by(std::string(kHubRtc));
    rtcproto::DesktopProxyServerMesg message;
    *message.mutable_control_peer_and_event() = WithHop(envelope, kPipeDpcs);
    pipe->WriteMessage(message);
  };
  auto accepted = server->NewConnection.connect([&](std::shared_ptr<LocalPipe> connected) {
    pipe = std::make_unique<LocalPipeWithBuffer>(std::move(connected));
    pipe->DataAvailable.connect([&] {
      pipe->ReadMessages<rtcproto::DesktopProxyClientMesg>(
          *log, [&](const rtcproto::DesktopProxyClientMesg& m) {
            const auto& out = m.control_peer_and_event().peer_out().desktop_server();
            if (out.has_pointer_update()) updates.push_back(out.pointer_update());
            // Once the desktop proxy has set up (it asks for the state), the viewer asks.
            if (!asked && m.control_peer_and_event().event().has_control_get_state()) {
              asked = true;
              rtcproto::PointerUpdatesRequest request;
              request.set_enabled(true);
              fromViewer(request);
            }
          });
    });
    pipe->WriteMessage(AccessMaskEvent(7));
    pipe->WriteMessage(VideoInit());
  });
  server->Listen(&endpoint);
  win32::PROCESS_INFORMATION info{};
  ASSERT_TRUE(LaunchDesktopProxy(name, logs.path(), info));

  std::string id;
  const bool changed = test::RunQtUntil(
      [&] {
        for (const auto& u : updates)
          if (u.changed().has_pointer_id()) id = u.changed().pointer_id();
        return !id.empty();
      },
      60000);
  EXPECT_TRUE(changed) << updates.size() << " updates";
  std::optional<rtcproto::PointerUpdateMesg_PointerImage> picture;
  if (changed) {
    rtcproto::PointerUpdatesRequest request;
    request.set_image_request_id(id);
    fromViewer(request);
    EXPECT_TRUE(test::RunQtUntil(
        [&] {
          for (const auto& u : updates)
            if (u.has_image()) picture = u.image();
          return picture.has_value();
        },
        60000));
  }
  if (picture) {
    EXPECT_EQ(picture->pointer_id(), id);
    EXPECT_EQ(picture->hotspot().x(), 1);
    EXPECT_EQ(picture->hotspot().y(), 1);
    EXPECT_EQ(picture->image().size().width(), 4);
    EXPECT_EQ(picture->image().size().height(), 2);
    EXPECT_EQ(picture->image().format(), rtcproto::Image::RGBA);
    // Blue, green, red, alpha bytes: the server's premultiplied words as they lie in memory.
    EXPECT_EQ(picture->image().data(),
              std::string(reinterpret_cast<const char*>(cursor.data()), cursor.size() * 4));
  }

  if (pipe) pipe->pipe->Close();
  WaitForExit(info);
  server.reset();
  pipe.reset();
  test::DrainQtEvents();
}

}  // namespace
}  // namespace zarn
