// A desktop proxy for the server's tests and benchmark, run as "<program> --desktopproxy
// <endpoint>" like the real one: it connects, reports its launch, and each time the server
// switches video capture on it announces ZARN_PEER_FRAMES shared-memory I420 frames of
// ZARN_PEER_WIDTH x ZARN_PEER_HEIGHT (defaults 300, 320 x 240) from one block holding the test
// pattern of the test-pattern desktop (luma (7x + 3y) mod 256, chroma 128). With
// ZARN_PEER_REMOTE_BITMAPS=1 it keeps the frames instead, as the real one does without shared
// memory: each is a screen of a scrolling window's text (16 screens, cycled), announced as a
// remote bitmap, and the server's remote encoders are served by the VP8 encoder over them, on
// at most ZARN_PEER_ENCODER_THREADS threads (default 16, as the real one).
// With ZARN_PEER_SHRINKING_AUDIO=<seconds> it is a hostile desktop proxy instead: for that long
// it announces 10 ms of captured audio every 10 ms, alternately from a ring in a file of the
// temporary folder and from a sealed ring, while a thread of its own shrinks and regrows both
// as fast as it can (the sealed one refuses).
// Exits 0 when the server closes the pipe; 3 when it cannot connect.
#include <unistd.h>
#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/SharedMem.h"

#include "zarn/base/qt/ThreadRunnerQt.h"
#undef signals

#include "zarn/graphics/remote/RemoteBitmapServer.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/protocol/messages/desktop_proxy.pb.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Server.h"
#include "zarn/protocol/rtc/encoder/RtcVPXEncoder.h"
#include "zarn/protocol/rtc/encoder/testing/CompositedDesktop.h"
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"
#include "zarn/protocol/rtc/session/video/testing/SyntheticScreen.h"

namespace {

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

constexpr int kScreens = 16;

constexpr uint64_t kRingBlock = 524296;
constexpr uint32_t kAudioChunk = 480 * 2 * 2;  // 10 ms of 48 kHz 16-bit stereo

// Two rings whose lengths a thread toggles for `seconds`, while `Announce` sends their paths.
struct ShrinkingAudio {
  explicit ShrinkingAudio(int seconds) {
    if (!file.Create(kRingBlock) || !sealed.CreateSealed(kRingBlock)) std::abort();
    toggler = std::thread([this, seconds] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      for (bool small = true; std::chrono::steady_clock::now() < end; small = !small) {
        for (const std::string& path : {file.Path(), sealed.Path()})
          [[maybe_unused]] const int ignored = ::truncate(path.c_str(), small ? 4096 : kRingBlock);
      }
      done = true;
    });
  }
  ~ShrinkingAudio() { toggler.join(); }
  // The next announcement; the sealed ring's writer moves on by one chunk.
  zarn::rtcproto::DesktopProxyClientMesg Announce() {
    zarn::rtcproto::DesktopProxyClientMesg message;
    auto* capture = message.mutable_audio_capture();
    const bool fromFile = (sent++ % 2) == 0;
    if (!fromFile) static_cast<uint32_t*>(sealed.Data())[1] += kAudioChunk;
    capture->set_shm_path(fromFile ? file.Path() : sealed.Path());
    capture->mutable_format()->set_sample_rate(48000);
    capture->mutable_format()->set_bits_per_sample(16);
    capture->mutable_format()->set_channels(2);
    return message;
  }

  zarn::SharedMem file;
  zarn::SharedMem sealed;
  std::atomic<bool> done{false};
  int64_t sent = 0;
  std::thread toggler;
};

// The frames kept here and the encoders that read them, as the real desktop proxy has them.
struct RemoteFrames {
  RemoteFrames(const zarn::LogComponentPtr& log, zarn::ThreadRunner* runner, int32_t width,
               int32_t height)
      : bitmaps(std::make_shared<zarn::RemoteBitmapServer>(log)),
        encoders(log, runner, bitmaps),
        size{width, height} {
    encoders.SetCollections({std::make_shared<zarn::RtcVPXEncoderFactory>(
        log, EnvInt("ZARN_PEER_ENCODER_THREADS", 16))});
    const zarn::test::SyntheticScreen screen(width, height);
    for (int i = 0; i < kScreens; ++i) screens.push_back(screen.Scrolled(i * 3));
    window = screen.Window();
  }
  // The next frame, kept until the server releases it; its id.
  int64_t Next() {
    const bool first = sent == 0;
    const zarn::BitmapBuffer frame =
        desktop.Frame(screens[size_t(sent % kScreens)],
                      {first ? zarn::Rect{0, 0, size.width, size.height} : window});
    ++sent;
    return bitmaps->AddBitmap(frame);
  }

  std::shared_ptr<zarn::RemoteBitmapServer> bitmaps;
  zarn::RemoteEncoderFactory_Server encoders;
  zarn::Size size;
  std::vector<zarn::BitmapBuffer> screens;
  zarn::Rect window;
  zarn::test::CompositedDesktop desktop;
  int64_t sent = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3 || std::string(argv[1]) != "--desktopproxy") return 1;
  const int count = EnvInt("ZARN_PEER_FRAMES", 300);
  const auto width = static_cast<uint32_t>(EnvInt("ZARN_PEER_WIDTH", 320));
  const auto height = static_cast<uint32_t>(EnvInt("ZARN_PEER_HEIGHT", 240));
  auto log = zarn::Logger::Instance()->CreateComponent("dppeer", {});
  zarn::ThreadRunner* runner = zarn::ThreadRunnerQt::Current();

  std::unique_ptr<RemoteFrames> remote;
  if (EnvInt("ZARN_PEER_REMOTE_BITMAPS", 0) == 1)
    remote = std::make_unique<RemoteFrames>(log, runner, int32_t(width), int32_t(height));

  std::unique_ptr<ShrinkingAudio> shrinking;
  QTimer audioTimer;

  zarn::SharedMemoryVideoFrameBuffer frame(log);
  if (!frame.AllocateI420(width, height, 64)) return 2;
  const zarn::FramePlanes& planes = frame.Planes();
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      planes.data[0][size_t(y) * planes.stride[0] + x] = uint8_t((x * 7 + y * 3) & 0xFF);
  for (int plane = 1; plane < 3; ++plane)
    std::memset(planes.data[plane], 128, size_t(planes.stride[plane]) * ((height + 1) / 2));
  const std::string layout = frame.GetLayoutRecord();

  zarn::LocalEndpointQt endpoint(argv[2], false);
  auto client = endpoint.CreateClient(log, runner);
  std::unique_ptr<zarn::LocalPipeWithBuffer> pipe;
  bool capturing = false;
  client->ConnectFailed.connect([] { QCoreApplication::exit(3); });
  client->Connected.connect([&](const std::shared_ptr<zarn::LocalPipe>& connected) {
    pipe = std::make_unique<zarn::LocalPipeWithBuffer>(connected);
    if (remote) {
      remote->bitmaps->outgoingMessage.connect(
          [&](const zarn::graphics::remote::RemoteBitmapServerMesg& message) {
            zarn::rtcproto::DesktopProxyClientMesg out;
            *out.mutable_remote_bitmap_server() = message;
            pipe->WriteMessage(out);
          });
      remote->encoders.SendServerMesg.connect(
          [&](const zarn::rtcproto::RemoteEncoderServerMesg& message) {
            zarn::rtcproto::DesktopProxyClientMesg out;
            *out.mutable_remote_encoder_server() = message;
            pipe->WriteMessage(out);
          });
    }
    pipe->Closed.connect([] { QCoreApplication::exit(0); });
    pipe->DataAvailable.connect([&] {
      pipe->ReadMessages<zarn::rtcproto::DesktopProxyServerMesg>(
          *log, [&](const zarn::rtcproto::DesktopProxyServerMesg& message) {
            if (remote && message.has_remote_bitmap_client())
              remote->bitmaps->OnIncomingMessage(message.remote_bitmap_client());
            if (remote && message.has_remote_encoder_client())
              remote->encoders.HandleClientMessage(message.remote_encoder_client());
            if (!message.has_video_capture()) return;
            const bool start = message.video_capture().start();
            const bool switchedOn = start && !capturing;
            capturing = start;
            if (!switchedOn) return;
            if (remote) {
              zarn::rtcproto::DesktopProxyClientMesg announce;
              for (int i = 0; i < count; ++i) {
                // The id's announcement goes out first, from AddBitmap.
                announce.mutable_remote_bitmap_frame()->set_bitmap_id(remote->Next());
                announce.mutable_remote_bitmap_frame()->set_capture_time(remote->sent);
                pipe->WriteMessage(announce);
              }
              return;
            }
            zarn::rtcproto::DesktopProxyClientMesg announce;
            auto* shm = announce.mutable_shared_memory_frame();
            shm->set_layout(layout);
            shm->set_shm_path(frame.Block()->Path());
            for (int i = 0; i < count; ++i) {
              shm->set_capture_time(i);
              pipe->WriteMessage(announce);
            }
          });
    });
    zarn::rtcproto::DesktopProxyClientMesg launched;
    launched.mutable_launch_success()->set_launched(true);
    pipe->WriteMessage(launched);
    if (const int seconds = EnvInt("ZARN_PEER_SHRINKING_AUDIO", 0); seconds > 0) {
      shrinking = std::make_unique<ShrinkingAudio>(seconds);
      QObject::connect(&audioTimer, &QTimer::timeout, [&] {
        if (shrinking->done)
          audioTimer.stop();
        else
          pipe->WriteMessage(shrinking->Announce());
      });
      audioTimer.start(10);
    }
  });
  client->Connect(&endpoint);
  const int code = app.exec();
  audioTimer.stop();
  shrinking.reset();
  remote.reset();
  pipe.reset();
  client.reset();
  return code;
}
