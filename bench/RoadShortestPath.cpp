// zarn_road_shortest WIDTH HEIGHT ADDRESS [viewer arguments]: the road benchmark's second
// reference (RoadLatencyBench.cpp), the shortest path from the X desktop to a decoded picture
// through the libraries the host uses, with nothing of the host's own: XShm grabs of the screen
// (DISPLAY) on a grid of 60 a second, libyuv's ARGB to I420 of each grab that differs from the
// last, libvpx's VP8 encoder with one thread and the host's screen settings at the host's start
// bitrate, told the rows of blocks that changed (an active map) and stamped with the grid's
// times, and each frame written to a TCP connection on ADDRESS, where the viewer
// (zarn-sim-viewer's aiortc_peer.py --vp8-from, started here with the viewer arguments) decodes
// it and reads its counter band as it does a connection's video. Runs until SIGTERM or SIGINT;
// exits 1 when the viewer did not connect.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "viewer/ExternalPeer.h"
#include "win32/internal/X11Desktop.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/encoder/RtcVPXEncoder.h"
#include "zarn/protocol/rtc/session/video/EncoderQualityTracker.h"
#include "zarn/protocol/rtc/session/video/Vp8ScreenSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kStartBps = 5000000;  // the host session's start bitrate
constexpr int32_t kTokenPartitions = 3;  // the host's VP8 token partitions
constexpr double kFps = 60;

// Writes all of `data`; false when the connection has gone.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A listening TCP socket on `address` (any port); -1 on failure.
int Listen(const std::string& address, uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  socklen_t length = sizeof at;
  if (fd < 0 || inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(at.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zarn_road_shortest WIDTH HEIGHT ADDRESS [viewer arguments]\n");
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const std::string address = argv[3];
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto grabber = win32::detail::x11::Grabber::Open(0, 0, width, height);
  if (!grabber) {
    std::fprintf(stderr, "zarn_road_shortest: no X11 desktop\n");
    return 1;
  }

  // The host's VP8 configuration and controls, one thread, and the speed, static threshold and
  // quantizer floor of the quality level for its start bitrate.
  vpx_codec_enc_cfg_t config;
  vpx_codec_ctx_t codec;
  auto quality = std::make_shared<zarn::EncoderQualityTracker>(
      zarn::Logger::Instance()->CreateComponent("shortest", {}));
  quality->SetQualityTable(RtcVPXEncoder::QualityTable());
  quality->SetLevel(kStartBps);
  if (!zarn::ConfigureScreenVp8(config, static_cast<uint32_t>(width),
                                static_cast<uint32_t>(height), kStartBps / 1000, 1,
                                static_cast<unsigned>(quality->ValueForLevel())) ||
      vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) {
    std::fprintf(stderr, "zarn_road_shortest: no VP8 encoder\n");
    return 1;
  }
  zarn::ApplyScreenVp8Controls(codec, kTokenPartitions);
  vpx_codec_control(&codec, VP8E_SET_CPUUSED,
                    zarn::EncoderQualityTracker::CpuUsedForLevel(quality->Level()));
  vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD,
                    zarn::EncoderQualityTracker::StaticThresholdForLevel(quality->Level()));

  uint16_t port = 0;
  const int listener = Listen(address, port);
  if (listener < 0) {
    std::fprintf(stderr, "zarn_road_shortest: cannot listen on %s\n", address.c_str());
    return 1;
  }
  std::vector<std::string> viewerArguments{"--vp8-from", address + ":" + std::to_string(port)};
  viewerArguments.insert(viewerArguments.end(), argv + 4, argv + argc);
  cloud::viewer::ExternalPeer viewer;
  pollfd waiting{listener, POLLIN, 0};
  if (!viewer.Start(viewerArguments, [](const nlohmann::json&) {}) ||
      poll(&waiting, 1, 30000) != 1) {
    std::fprintf(stderr, "zarn_road_shortest: the viewer did not connect\n");
    return 1;
  }
  const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (connection < 0) {
    std::fprintf(stderr, "zarn_road_shortest: the viewer did not connect\n");
    return 1;
  }
  const int noDelay = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

  std::atomic<bool> stop{false};
  std::thread capture([&] {
    const auto interval = std::chrono::duration<double>(1.0 / kFps);
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> last(rowBytes * static_cast<size_t>(height));
    std::vector<uint8_t> i420(static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2);
    uint8_t* y = i420.data();
    uint8_t* u = y + static_cast<size_t>(width) * static_cast<size_t>(height);
    uint8_t* v = u + static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
    vpx_image_t image;
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned>(width),
                 static_cast<unsigned>(height), 1, y);
    // The rows of 16 x 16 blocks that changed since the last grab, the only ones encoded, as the
    // host's encoder does with the changes it is told of.
    const unsigned blocksAcross = static_cast<unsigned>((width + 15) / 16);
    const unsigned blocksDown = static_cast<unsigned>((height + 15) / 16);
    std::vector<uint8_t> active(static_cast<size_t>(blocksAcross) * blocksDown);
    vpx_active_map_t activeMap{active.data(), blocksDown, blocksAcross};
    // Stamps on the 90 kHz clock of the grid's ticks, as the host stamps its frames: libvpx's
    // rate control divides the bitrate by the frame rate it reads from them.
    const auto ticksPerGrab = static_cast<vpx_codec_pts_t>(90000 / kFps);
    bool first = true;
    const auto start = Clock::now();
    for (int64_t tick = 0; !stop; ++tick) {
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<Clock::duration>(interval * tick));
      if (!grabber->Grab()) continue;
      const uint8_t* pixels = grabber->Pixels();
      const auto stride = static_cast<size_t>(grabber->Stride());
      std::fill(active.begin(), active.end(), first ? 1 : 0);
      bool changed = first;
      for (int row = 0; row < height; ++row) {
        const uint8_t* now = pixels + row * stride;
        uint8_t* before = last.data() + row * rowBytes;
        if (!first && std::memcmp(now, before, rowBytes) == 0) continue;
        std::memcpy(before, now, rowBytes);
        changed = true;
        std::fill_n(active.begin() + static_cast<ptrdiff_t>(row / 16 * blocksAcross), blocksAcross,
                    uint8_t{1});
      }
      if (!changed) continue;
      first = false;
      libyuv::ARGBToI420(pixels, static_cast<int>(stride), y, width, u, width / 2, v, width / 2,
                         width, height);
      vpx_codec_control(&codec, VP8E_SET_ACTIVEMAP, &activeMap);
      if (vpx_codec_encode(&codec, &image, tick * ticksPerGrab,
                           static_cast<unsigned long>(ticksPerGrab), 0,
                           VPX_DL_REALTIME) != VPX_CODEC_OK)
        continue;
      vpx_codec_iter_t iter = nullptr;
      while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iter)) {
        if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        const uint32_t size = htonl(static_cast<uint32_t>(packet->data.frame.sz));
        if (!WriteAll(connection, reinterpret_cast<const uint8_t*>(&size), sizeof size) ||
            !WriteAll(connection, static_cast<const uint8_t*>(packet->data.frame.buf),
                      packet->data.frame.sz))
          return;
      }
    }
  });

  int signal = 0;
  sigwait(&stopSignals, &signal);
  stop = true;
  capture.join();
  close(connection);
  viewer.Stop();
  vpx_codec_destroy(&codec);
  return 0;
}
