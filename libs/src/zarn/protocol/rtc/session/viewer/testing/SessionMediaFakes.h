/*
 * Test doubles that let the session's media code run with no real desktop, encoder or network peer
 * behind it. FakeDesktop hands out extensions, a capturer and an injector that share one
 * AttachLog, so a single vector shows in which order they were given a control. MediaPeer stores
 * the arguments of the calls it overrides and answers with result fields that a test can set
 * beforehand. The encoder fakes make it visible which source served a request. The recording
 * vectors and counters have no lock, so a test must not read them while another thread may still
 * be calling the fake.
 */
#pragma once

// A desktop, a capturer and a peer connection that record what the session asks of them, for
// the tests of the session's media.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/RefCountedObject.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"
#include "zarn/protocol/rtc/peer/RtcDesktopVideoCapturer.h"
#include "zarn/protocol/rtc/peer/testing/TestAudioTrack.h"
#include "zarn/protocol/rtc/session/RtcDesktopInterface.h"
#include "zarn/protocol/rtc/session/testing/FakeRtcPeer.h"
#include "zarn/protocol/rtc/session/video/VideoDecoderFactory.h"

namespace zarn::test {

// Where each fake extension writes its name when it is attached.
using AttachLog = std::shared_ptr<std::vector<std::string>>;

// Stands in for both the clipboard and the capturer extension; the two differ just in the name
// they log.
class NamedExtension : public RtcControlExtension {
 public:
  NamedExtension(AttachLog log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}
  void SetControl(std::shared_ptr<RtcControl> control) override {
    // A null control leaves no entry, so detaching does not show in the log, while attaching twice
    // gives two entries. The log pointer is used unchecked and must not be null.
    if (control) log_->push_back(name_);
  }

 private:
  AttachLog log_;
  std::string name_;
};

class NamedInjector : public RtcInputInjector {
 public:
  explicit NamedInjector(AttachLog log) : log_(std::move(log)) {}
  void SetControl(std::shared_ptr<RtcControl> control) override {
    // Goes into the same vector as "clipboard" and "capturer", so a test can compare the order of
    // all three.
    if (control) log_->push_back("input");
  }
  void SetStylusAllowed(bool) override {}

 private:
  AttachLog log_;
};

// A capturer that raises frames only when a test tells it to.
class ScriptedDesktopCapturer : public RtcDesktopVideoCapturer {
 public:
  // The capturer itself logs nothing: "capturer" appears once the extension from
  // GetControlExtension is given a control.
  explicit ScriptedDesktopCapturer(AttachLog log) : extension_(std::move(log), "capturer") {}
  // Takes whatever format is asked for and counts as running at once. The flag does not gate
  // Capture, which raises a frame even before Start or after Stop.
  cricket::CaptureState Start(const cricket::VideoFormat&) override {
    running_ = true;
    return cricket::CS_RUNNING;
  }
  void Stop() override { running_ = false; }
  bool IsRunning() override { return running_; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>*) override { return false; }
  // Points at a member, so it is valid only while the capturer lives and must not be deleted by
  // the caller.
  RtcControlExtension* GetControlExtension() override { return &extension_; }

  // Raises `bitmap` as a captured frame, on the calling thread.
  void Capture(const BitmapBuffer& bitmap) {
    const Size size = bitmap.GetSize();
    // The buffer carries the address of `bitmap`, not a copy of its pixels, so the bitmap must
    // outlive every use of the frame. The const_cast is there because a native handle is a
    // non-const pointer; RefCountedObject supplies the reference counting that scoped_refptr
    // needs.
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(
        new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(const_cast<BitmapBuffer*>(&bitmap),
                                                              size.width, size.height));
    const cricket::VideoFrame frame(buffer, 0, 0);
    // The frame lives on this stack: a receiver must not keep the pointer after it returns. The
    // capture time travels beside the frame as its own argument.
    frameCaptured(&frame, ZRTC_Clock_GetCurrentNtpTimeMS());
  }

 private:
  NamedExtension extension_;
  // Atomic, so that one thread can ask IsRunning while another starts or stops the capturer.
  std::atomic<bool> running_{false};
};

// An audio track that delivers nothing; made through rtc::RefCountedObject, so reference
// counted like the real ones.
class SilentAudioTrack : public test::TestAudioTrack {};

// An encoder that encodes nothing; `name` tells where it came from.
class NamedEncoder : public RtcVideoEncoderInterface {
 public:
  explicit NamedEncoder(std::string name) : name_(std::move(name)) {}
  void SetControl(std::shared_ptr<RtcControl>) override {}
  ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo&) override { return 0; }
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo&) override { return 0; }
  RtcVideoEncoderInfo GetEncoderInfo() override { return {name_, false}; }
  void Release() override {}
  void SetRates(const ZRTC_RateControlParameters&) override {}
  void OnPacketLossRateUpdate(float) override {}
  void OnRttUpdate(int64_t) override {}
  void OnLossNotification(const ZRTC_PacketLossNotification&) override {}

 private:
  std::string name_;
};

// A collection that lists the given encoders and makes a NamedEncoder "local" for each.
class ListedCollection : public RtcVideoEncoderCollection {
 public:
  explicit ListedCollection(std::vector<RtcVideoEncoderDescription> encoders)
      : encoders_(std::move(encoders)) {}
  // Picks the first entry with an equal id and gives nullptr for an id that is not listed. The
  // name is "local" whatever the id, so GetEncoderInfo on the result tells that this collection
  // made it, not which entry was chosen.
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id) override {
    for (const auto& e : encoders_) {
      if (e.id == id) return std::make_unique<NamedEncoder>("local");
    }
    return nullptr;
  }
  std::vector<RtcVideoEncoderDescription> GetEncoders() override { return encoders_; }

 private:
  std::vector<RtcVideoEncoderDescription> encoders_;
};

// Encoders of the desktop proxy by script: `encoders` ids it can serve.
class ScriptedRemoteEncoderFactory : public RemoteEncoderFactory_Client {
 public:
  using MakeEncoder = std::function<std::unique_ptr<RtcVideoEncoderInterface>()>;
  explicit ScriptedRemoteEncoderFactory(std::shared_ptr<Logger::LogComponent> log)
      : RemoteEncoderFactory_Client(std::move(log), nullptr) {}
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& encoderId) override {
    // Recorded before the look-up, so `asked` also holds the ids that could not be served, in
    // order and with repeats.
    asked.push_back(encoderId);
    const auto found = encoders.find(encoderId);
    // The maker runs anew for each request and may itself return nullptr to play a failure. An
    // entry holding an empty function would throw here.
    return found == encoders.end() ? nullptr : found->second();
  }
  std::map<std::string, MakeEncoder> encoders;
  std::vector<std::string> asked;
};

// Counts every request for a part and answers with a fresh object, so a test can tell a part that
// was reused from one that was made again. The audio puller and the remote encoder factory are
// null unless the test sets them.
class FakeDesktop : public RtcDesktopInterface {
 public:
  explicit FakeDesktop(AttachLog log) : log_(std::move(log)) {}

  std::unique_ptr<RtcControlExtension> CreateClipboardExtension() override {
    ++clipboards;
    return std::make_unique<NamedExtension>(log_, "clipboard");
  }
  std::unique_ptr<RtcDesktopVideoCapturer> CreateVideoCapturer() override {
    ++capturers;
    // The count is already raised at this point, so a `makeCapturer` that returns null still shows
    // up as a request.
    if (makeCapturer) return makeCapturer();
    return std::make_unique<ScriptedDesktopCapturer>(log_);
  }
  rtc::scoped_refptr<webrtc::AudioTrackInterface> CreateAudioTrack() override {
    ++audioTracks;
    return rtc::scoped_refptr<webrtc::AudioTrackInterface>(
        new rtc::RefCountedObject<SilentAudioTrack>());
  }
  std::unique_ptr<RtcInputInjector> CreateInputInjector() override {
    ++injectors;
    return std::make_unique<NamedInjector>(log_);
  }
  std::shared_ptr<RDClientAudioStreamPuller> GetAudioInputPuller() override { return puller; }
  std::shared_ptr<RemoteEncoderFactory_Client> GetRemoteEncoderFactory() override {
    return remoteFactory;
  }

  int clipboards = 0;
  int capturers = 0;
  int audioTracks = 0;
  int injectors = 0;
  std::function<std::unique_ptr<RtcDesktopVideoCapturer>()> makeCapturer;
  std::shared_ptr<RDClientAudioStreamPuller> puller;
  std::shared_ptr<RemoteEncoderFactory_Client> remoteFactory;

 private:
  AttachLog log_;
};

// The peer connection side of the session's media: streams, suspension and codec switches.
class MediaPeer : public FakeRtcPeer {
 public:
  using FakeRtcPeer::FakeRtcPeer;
  using FakeRtcPeer::SetSendingCodec;

  // One AddStreams call. Capturer and audio track are reduced to whether they were given; the
  // order of the fields must match the braced list in AddStreams.
  struct Streams {
    std::string stream, video, audio;
    bool hasCapturer = false;
    bool hasAudio = false;
    bool startSuspended = false;
  };

  bool AddStreams(const std::string& streamLabel, const std::string& videoTrackId,
                  RtcDesktopVideoCapturer* capturer, const std::string& audioTrackId,
                  webrtc::AudioTrackInterface* audioTrack, bool startSuspended) override {
    // Takes ownership of the raw pointer: the capturer lives until this peer is destroyed or a
    // test removes it, and the caller must not delete it. A null capturer adds a null entry, which
    // keeps `capturers` and `streams` at matching indexes.
    capturers.emplace_back(capturer);
    streams.push_back({streamLabel, videoTrackId, audioTrackId, capturer != nullptr,
                       audioTrack != nullptr, startSuspended});
    return true;
  }
  bool SuspendLocalVideo(const std::string& trackId, bool suspend) override {
    // Recorded whatever the result will be, so with `suspendResult` false a test can still see
    // that the session tried.
    suspends.emplace_back(trackId, suspend);
    return suspendResult;
  }
  // The two overloads differ only in the type of the second argument: a VideoCodec lands in
  // `videoCodecs`, an integer in `audioCodecs`, each with its own result.
  bool SetSendingCodec(std::string trackId, VideoCodec codec) override {
    videoCodecs.emplace_back(trackId, codec);
    return videoCodecResult;
  }
  bool SetSendingCodec(std::string trackId, int32_t audioCodec) override {
    audioCodecs.emplace_back(trackId, audioCodec);
    return audioCodecResult;
  }
  void SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller> p, const TimeVal&) override {
    // Counts calls with a null puller too, while `puller` holds just the latest one; the time
    // argument is dropped.
    ++pullerCalls;
    puller = std::move(p);
  }
  zrtc::ZarnVideoEncoderFactory* GetVideoEncoderFactory() override { return encoderFactory; }
  zrtc::ZarnVideoDecoderFactory* GetVideoDecoderFactory() override { return decoderFactory; }

  std::vector<std::unique_ptr<RtcDesktopVideoCapturer>> capturers;
  std::vector<Streams> streams;
  std::vector<std::pair<std::string, bool>> suspends;
  bool suspendResult = true;
  std::vector<std::pair<std::string, VideoCodec>> videoCodecs;
  bool videoCodecResult = true;
  std::vector<std::pair<std::string, int32_t>> audioCodecs;
  bool audioCodecResult = true;
  int pullerCalls = 0;
  std::shared_ptr<RDClientAudioStreamPuller> puller;
  // Neither factory is owned: the test must keep them alive for as long as the peer may be asked
  // for them.
  zrtc::ZarnVideoEncoderFactory* encoderFactory = nullptr;
  zrtc::ZarnVideoDecoderFactory* decoderFactory = nullptr;
};

// A decoder factory that keeps what the session hands it and makes no decoder.
class RecordingDecoderFactory : public VideoDecoderFactory {
 public:
  std::unique_ptr<zrtc::ZarnVideoDecoder> CreateVideoDecoder(zrtc::SdpVideoFormat&) override {
    return nullptr;
  }
  std::vector<zrtc::SdpVideoFormat> GetSupportedFormats() override { return {}; }
  // Null is kept as well, so a detach shows up as a null entry at the end.
  void SetControl(std::shared_ptr<RtcControl> value) override { controls.push_back(value); }
  void SetThreads(int count, bool flag) override { threads.emplace_back(count, flag); }
  void SetBitmapStorageFactory(std::shared_ptr<BitmapStorageFactory> value) override {
    storageFactories.push_back(value);
  }

  std::vector<std::shared_ptr<RtcControl>> controls;
  std::vector<std::pair<int, bool>> threads;
  std::vector<std::shared_ptr<BitmapStorageFactory>> storageFactories;
};

}  // namespace zarn::test
