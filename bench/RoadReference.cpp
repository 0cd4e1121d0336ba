// zarn_road_reference WIDTH HEIGHT [viewer arguments]: the road benchmark's reference
// (RoadLatencyBench.cpp), the road from the X desktop to the viewer through the libraries the
// host uses, in one process. XShm grabs of the screen (DISPLAY) on the host's capture grid of 60
// a second, libyuv's ARGB to I420 of the rows of 16 x 16 blocks that differ from the last grab,
// and a video track of the real-time library (sim/zrtc) whose VP8 encoder runs libvpx with the
// host's settings and thread rule, at the host's bitrates, on those blocks only (an active map,
// as the host's encoder). As the host's frame-rate governor, it
// repeats the last picture when nothing changed for 2.1 intervals. The viewer is the aiortc peer of
// zarn-sim-viewer, started here with the viewer arguments and answered in this process. Runs
// until SIGTERM or SIGINT; exits 1 when the connection could not be set up.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <nlohmann/json.hpp>

#include "VpxTestEncoder.h"
#include "viewer/ExternalPeer.h"
#include "win32/internal/X11Desktop.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/rtc/encoder/RtcVPXEncoder.h"
#include "zarn/protocol/rtc/session/video/EncoderQualityTracker.h"
#include "zarn/protocol/rtc/session/video/Vp8ScreenSettings.h"
#include "zrtc/zrtc.h"

namespace {

using Clock = std::chrono::steady_clock;

// The host's defaults: the session's bitrates, the VP8 collection's thread limit and token
// partitions, the governor's rate and its repeat delay.
constexpr int kMinBps = 300000;
constexpr int kMaxBps = 20000000;
constexpr int kStartBps = 5000000;
constexpr int32_t kMaxThreads = 16;
constexpr int32_t kTokenPartitions = 3;
constexpr double kFps = 60;
constexpr double kRepeatAfterIntervals = 2.1;

std::string Text(ZRTC_StringOpaque* string) {
  std::string text;
  if (string) text.assign(ZRTC_String_GetData(string), ZRTC_String_Length(string));
  ZRTC_Object_Release(string);
  return text;
}

// Lines from the aiortc peer, handed from its reader thread to the signalling below.
class Lines {
 public:
  void Push(const nlohmann::json& line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    wake_.notify_all();
  }
  // The next line whose type is `type` (others are dropped); null after 30 s or at the end.
  nlohmann::json Next(const std::string& type) {
    std::unique_lock lock(mutex_);
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (!wake_.wait_until(lock, until, [this] { return !lines_.empty(); })) return nullptr;
      nlohmann::json line = std::move(lines_.front());
      lines_.pop_front();
      if (line.is_null() || line.value("type", "") == type) return line;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<nlohmann::json> lines_;
};

// One description operation of the connection, waited for.
class Completion {
 public:
  Completion()
      : observer_(ZRTC_SessionDescriptionObserver_Create()),
        registration_(ZRTC_AddCallback_SessionDescriptionObserver_OnComplete(
            observer_, this,
            [](void* context, ZRTC_ErrorRefOpaque* error, ZRTC_SessionDescriptionOpaque* desc) {
              auto* self = static_cast<Completion*>(context);
              std::lock_guard lock(self->mutex_);
              self->failed_ = ZRTC_IsError(error);
              if (desc) ZRTC_Object_AddRef(desc);
              self->desc_ = desc;
              self->done_ = true;
              self->wake_.notify_all();
            })) {}
  ~Completion() {
    ZRTC_Object_Release(registration_);
    ZRTC_Object_Release(observer_);
    ZRTC_Object_Release(desc_);
  }
  ZRTC_SessionDescroptionObserverOpaque* observer() const { return observer_; }
  // True when it completed without an error within 30 s.
  bool Wait() {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; }) && !failed_;
  }
  ZRTC_SessionDescriptionOpaque* desc() const { return desc_; }

 private:
  ZRTC_SessionDescroptionObserverOpaque* observer_;
  void* registration_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool failed_ = false;
  ZRTC_SessionDescriptionOpaque* desc_ = nullptr;
};

// The host's VP8 settings for the test plug-in: the screen configuration and controls, and per
// frame the speed, static threshold, quantizer floor and rate the host's encoder takes for the
// rate asked.
zrtctest::VpxTuning HostVp8() {
  zrtctest::VpxTuning tuning;
  tuning.configure = [](vpx_codec_enc_cfg_t& config, unsigned width, unsigned height,
                        unsigned kbps) {
    // The host's rule for the thread count: by the picture's size, at most half the cores idle
    // since the last measurement.
    const int32_t threads = zarn::Vp8EncoderThreads(width, height, CPUInfo::GetCoreCount(),
                                                    CPUInfo::GetIdleCoreCount(), kMaxThreads);
    return zarn::ConfigureScreenVp8(config, width, height, kbps, threads, 0);
  };
  tuning.opened = [](vpx_codec_ctx_t& codec) {
    zarn::ApplyScreenVp8Controls(codec, kTokenPartitions);
  };
  // The encoders of one connection run on its encoder queue, one call at a time.
  auto quality = std::make_shared<zarn::EncoderQualityTracker>(
      zarn::Logger::Instance()->CreateComponent("reference", {}));
  quality->SetQualityTable(RtcVPXEncoder::QualityTable());
  tuning.beforeFrame = [quality](vpx_codec_ctx_t& codec, vpx_codec_enc_cfg_t& config,
                                 uint64_t bps) {
    quality->SetLevel(static_cast<uint32_t>(bps));
    vpx_codec_control(&codec, VP8E_SET_CPUUSED,
                      zarn::EncoderQualityTracker::CpuUsedForLevel(quality->Level()));
    vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD,
                      zarn::EncoderQualityTracker::StaticThresholdForLevel(quality->Level()));
    config.rc_target_bitrate = static_cast<unsigned>(static_cast<double>(bps) / 1024 * 0.85);
    config.rc_max_quantizer = 63;
    config.rc_min_quantizer = static_cast<unsigned>(quality->ValueForLevel());
    vpx_codec_enc_config_set(&codec, &config);
  };
  return tuning;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zarn_road_reference WIDTH HEIGHT [viewer arguments]\n");
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const std::vector<std::string> viewerArguments(argv + 3, argv + argc);
  // Every thread started from here on leaves the stop signals to the main thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto grabber = win32::detail::x11::Grabber::Open(0, 0, width, height);
  if (!grabber) {
    std::fprintf(stderr, "zarn_road_reference: no X11 desktop\n");
    return 1;
  }

  // As the host's encoder server does when it starts: the first encoder then finds the cores
  // idle since here, not every core's count for want of a measurement.
  CPUInfo::GetIdleCoreCount();
  zrtctest::VpxEncoderFactory encoders(nullptr, HostVp8());
  ZRTC_PeerConnectionFactoryOpaque* factory =
      ZRTC_PeerConnectionFactory_Create(nullptr, encoders.handle(), nullptr, nullptr, nullptr);
  ZRTC_RTCConfiguration config;
  ZRTC_PeerConnectionFactory_RTCConfiguration_Init(&config);
  ZRTC_PeerConnectionOpaque* pc = nullptr;
  if (!ZRTC_PeerConnectionFactory_CreatePeerConnection(factory, &config, &pc, nullptr)) {
    std::fprintf(stderr, "zarn_road_reference: no peer connection\n");
    return 1;
  }
  ZRTC_Object_Release(ZRTC_PeerConnection_SetBitrate(pc, kMinBps, kMaxBps, kStartBps));

  // The connection's candidates go to the viewer: the first ones inside the answer (aiortc
  // starts its checks with those), the others trickled once the answer is out. The callback runs
  // on the library's signalling thread: nothing may call the library while holding the mutex.
  struct Candidates {
    std::mutex mutex;
    std::condition_variable arrived;
    cloud::viewer::ExternalPeer* peer = nullptr;  // set once the answer is out
    std::vector<nlohmann::json> held;             // until then
  } candidates;
  void* candidateRegistration = ZRTC_AddCallback_PeerConnection_OnIceCandidate(
      pc, &candidates, [](void* context, ZRTC_IceCandidateOpaque* candidate) {
        auto* c = static_cast<Candidates*>(context);
        nlohmann::json line = {{"type", "candidate"},
                               {"mid", Text(ZRTC_IceCandidate_GetSDPMid(candidate))},
                               {"index", ZRTC_IceCandidate_GetSDPMLineIndex(candidate)},
                               {"candidate", Text(ZRTC_IceCandidate_GetSDP(candidate))}};
        std::lock_guard lock(c->mutex);
        if (c->peer) {
          c->peer->Write(line);
        } else {
          c->held.push_back(std::move(line));
          c->arrived.notify_all();
        }
      });

  Lines lines;
  cloud::viewer::ExternalPeer peer;
  if (!peer.Start(viewerArguments, [&](const nlohmann::json& line) { lines.Push(line); })) {
    std::fprintf(stderr, "zarn_road_reference: the aiortc peer did not start\n");
    return 1;
  }
  const nlohmann::json offer = lines.Next("offer");
  ZRTC_SessionDescriptionOpaque* remote = nullptr;
  if (offer.is_null() ||
      !ZRTC_SessionDescription_Create(0, offer.value("sdp", "").c_str(), &remote, nullptr)) {
    std::fprintf(stderr, "zarn_road_reference: no offer from the viewer\n");
    return 1;
  }
  Completion setRemote;
  ZRTC_PeerConnection_SetRemoteDescription(pc, remote, setRemote.observer());
  ZRTC_Object_Release(remote);

  ZRTC_VideoTrackSourceOpaque* source = ZRTC_VideoTrackSource_Create();
  ZRTC_VideoTrackOpaque* track =
      ZRTC_PeerConnectionFactory_CreateVideoTrack(factory, source, "screen");
  ZRTC_MediaStreamTrackOpaque* media = ZRTC_VideoTrack_To_MediaStreamTrack(track);
  ZRTC_RtpTransceiverInit init{};
  init.direction = 1;  // send only
  ZRTC_RtpTransceiverOpaque* transceiver = nullptr;
  Completion answer;
  Completion setLocal;
  bool ready = setRemote.Wait();
  if (ready) transceiver = ZRTC_PeerConnection_AddTransceiver(pc, media, &init, nullptr);
  if (ready && transceiver) {
    ZRTC_PeerConnection_CreateAnswer(pc, answer.observer());
    ready = answer.Wait() && answer.desc();
  }
  if (ready) {
    ZRTC_PeerConnection_SetLocalDescription(pc, answer.desc(), setLocal.observer());
    ready = setLocal.Wait();
  }
  if (ready) {
    std::unique_lock lock(candidates.mutex);
    ready = candidates.arrived.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return !candidates.held.empty(); });
  }
  if (ready) {
    ZRTC_SessionDescriptionOpaque* local = ZRTC_PeerConnection_GetLocalDescription(pc);
    const std::string sdp = local ? Text(ZRTC_SessionDescription_GetSDP(local)) : "";
    ZRTC_Object_Release(local);
    std::lock_guard lock(candidates.mutex);
    peer.Write({{"type", "answer"}, {"sdp", sdp}});
    for (const nlohmann::json& line : candidates.held)
      if (sdp.find(line.value("candidate", "")) == std::string::npos) peer.Write(line);
    candidates.peer = &peer;
  }
  if (!ready) {
    std::fprintf(stderr, "zarn_road_reference: the connection was not set up\n");
    return 1;
  }

  // The capture loop: grab on the grid, convert and send what changed, repeat a still picture.
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    const auto interval = std::chrono::duration<double>(1.0 / kFps);
    const auto repeatAfter = interval * kRepeatAfterIntervals;
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> last(rowBytes * static_cast<size_t>(height));
    std::shared_ptr<const zrtctest::I420Frame> picture;
    auto sentAt = Clock::now();
    const auto start = Clock::now();
    for (int64_t tick = 0; !stop; ++tick) {
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<Clock::duration>(interval * tick));
      if (!grabber->Grab()) continue;
      const uint8_t* pixels = grabber->Pixels();
      const auto stride = static_cast<size_t>(grabber->Stride());
      // The rows from the first to the last that differ from the last grab (all of the first).
      const auto same = [&](int y) {
        return std::memcmp(pixels + y * stride, last.data() + y * rowBytes, rowBytes) == 0;
      };
      int top = 0;
      int bottom = height;
      if (picture) {
        while (top < height && same(top)) ++top;
        while (bottom > top && same(bottom - 1)) --bottom;
      }
      const bool changed = top < bottom;
      if (!changed && Clock::now() - sentAt < repeatAfter) continue;
      if (changed) {
        // As the host's encoder, only the changed blocks are converted and encoded: rows of
        // 16 x 16 blocks, over the picture before. (A frame the library drops leaves its blocks
        // out of the next one's map; the benchmark's changes keep to the same rows.)
        top = top / 16 * 16;
        bottom = std::min(height, (bottom + 15) / 16 * 16);
        for (int y = top; y < bottom; ++y)
          std::memcpy(last.data() + y * rowBytes, pixels + y * stride, rowBytes);
        auto frame = picture ? std::make_shared<zrtctest::I420Frame>(*picture)
                             : std::make_shared<zrtctest::I420Frame>(width, height);
        libyuv::ARGBToI420(pixels + top * stride, static_cast<int>(stride),
                           frame->y() + top * width, width, frame->u() + top / 2 * (width / 2),
                           width / 2, frame->v() + top / 2 * (width / 2), width / 2, width,
                           bottom - top);
        const int across = (width + 15) / 16;
        frame->activeMap.assign(static_cast<size_t>(across) * ((height + 15) / 16), 0);
        std::fill(frame->activeMap.begin() + top / 16 * across,
                  frame->activeMap.begin() + (bottom + 15) / 16 * across, 1);
        picture = std::move(frame);
      }
      ZRTC_NativeVideoFrameBufferOpaque* native = zrtctest::WrapFrame(picture);
      ZRTC_VideoFrameBufferOpaque* buffer = ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native);
      ZRTC_VideoFrameInfo info;
      std::memset(&info, 0, sizeof info);
      info.timestamp_us = static_cast<int64_t>(ZRTC_VideoFrame_GetCurrentTimestampMicros());
      info.buffer = buffer;
      ZRTC_VideoTrackSource_DeliverFrame(source, &info);
      ZRTC_Object_Release(buffer);
      ZRTC_Object_Release(native);
      sentAt = Clock::now();
    }
  });

  int signal = 0;
  sigwait(&stopSignals, &signal);
  stop = true;
  capture.join();
  {
    std::lock_guard lock(candidates.mutex);
    candidates.peer = nullptr;
  }
  peer.Stop();
  ZRTC_Object_Release(candidateRegistration);
  ZRTC_PeerConnection_Close(pc);
  ZRTC_Object_Release(transceiver);
  ZRTC_Object_Release(media);
  ZRTC_Object_Release(track);
  ZRTC_Object_Release(source);
  ZRTC_Object_Release(pc);
  ZRTC_Object_Release(factory);
  return 0;
}
