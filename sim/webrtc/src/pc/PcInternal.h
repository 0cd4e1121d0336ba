#pragma once

// Pieces both engines share: posting closures to a thread, the data channel with the host's
// send rules, local and remote media objects, and the registry the bitrate setters walk.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cricket/VideoCapturer.h"
#include "rtc/MessageHandler.h"
#include "rtc/RefCountedObject.h"
#include "rtc/Thread.h"
#include "webrtc/DataChannelInterface.h"
#include "webrtc/MediaStreamInterface.h"
#include "webrtc/PeerConnectionInterface.h"
#include "webrtc/StatsTypes.h"

namespace webrtc::internal {

// Runs closures on one thread. Messages die with the poster: nothing posted runs after it is
// destroyed.
class ClosurePoster : public rtc::MessageHandler {
 public:
  explicit ClosurePoster(rtc::Thread* thread) : thread_(thread) {}
  ~ClosurePoster() override;
  void Post(std::function<void()> fn);
  void OnMessage(rtc::Message* msg) override;
  rtc::Thread* thread() const { return thread_; }

 private:
  rtc::Thread* const thread_;
};

// A data channel with the stack's send rules and the host's ready-to-send addition. The engine
// drives it through the On* calls, on the signalling thread; the observer is called there.
class LegacyDataChannel : public DataChannelInterface {
 public:
  // What the engine does with an accepted message; the channel keeps the buffered amount.
  using Sender = std::function<void(const DataBuffer&)>;
  using Closer = std::function<void()>;

  LegacyDataChannel(std::string label, const DataChannelInit& init, DataState state);

  void SetSender(Sender sender) { sender_ = std::move(sender); }
  void SetCloser(Closer closer) { closer_ = std::move(closer); }

  void RegisterObserver(DataChannelObserver* observer) override;
  void UnregisterObserver() override;
  std::string label() const override { return label_; }
  bool reliable() const override;
  bool ordered() const override { return init_.ordered; }
  int id() const override { return init_.id; }
  DataState state() const override;
  uint64_t buffered_amount() const override;
  void Close() override;
  bool Send(const DataBuffer& buffer) override;

  // Engine side.
  void OnStateChange(DataState state);
  void OnMessage(const DataBuffer& buffer);
  // The transport's buffered amount; a blocked, open channel that drained to 1 MiB or less
  // reports ready to send.
  void OnBufferedAmount(uint64_t amount);

 protected:
  ~LegacyDataChannel() override = default;

 private:
  const std::string label_;
  const DataChannelInit init_;
  mutable std::mutex mutex_;
  DataState state_;
  uint64_t buffered_ = 0;
  bool blocked_ = false;
  DataChannelObserver* observer_ = nullptr;
  Sender sender_;
  Closer closer_;
};

class MediaStream : public MediaStreamInterface {
 public:
  explicit MediaStream(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  AudioTrackVector GetAudioTracks() override;
  VideoTrackVector GetVideoTracks() override;
  rtc::scoped_refptr<AudioTrackInterface> FindAudioTrack(const std::string& id) override;
  rtc::scoped_refptr<VideoTrackInterface> FindVideoTrack(const std::string& id) override;
  bool AddTrack(AudioTrackInterface* track) override;
  bool AddTrack(VideoTrackInterface* track) override;
  bool RemoveTrack(AudioTrackInterface* track) override;
  bool RemoveTrack(VideoTrackInterface* track) override;
  void RegisterObserver(ObserverInterface*) override {}
  void UnregisterObserver(ObserverInterface*) override {}

 protected:
  ~MediaStream() override = default;

 private:
  const std::string label_;
  std::mutex mutex_;
  AudioTrackVector audio_;
  VideoTrackVector video_;
};

class StreamCollection : public StreamCollectionInterface {
 public:
  explicit StreamCollection(std::vector<rtc::scoped_refptr<MediaStreamInterface>> streams)
      : streams_(std::move(streams)) {}
  size_t count() override { return streams_.size(); }
  MediaStreamInterface* at(size_t index) override {
    return index < streams_.size() ? streams_[index].get() : nullptr;
  }
  MediaStreamInterface* find(const std::string& label) override;

 protected:
  ~StreamCollection() override = default;

 private:
  std::vector<rtc::scoped_refptr<MediaStreamInterface>> streams_;
};

// Owns its capturer: starts it with the best format for an all-zero request, stops and restarts
// it, and deletes it last.
class VideoSource : public VideoSourceInterface {
 public:
  explicit VideoSource(cricket::VideoCapturer* capturer);

  cricket::VideoCapturer* GetVideoCapturer() override { return capturer_.get(); }
  void Stop() override;
  void Restart() override;
  SourceState state() const override { return state_; }
  void RegisterObserver(ObserverInterface*) override {}
  void UnregisterObserver(ObserverInterface*) override {}

 protected:
  ~VideoSource() override;

 private:
  std::unique_ptr<cricket::VideoCapturer> capturer_;
  cricket::VideoFormat format_;
  SourceState state_ = kInitializing;
};

class VideoTrack : public VideoTrackInterface {
 public:
  VideoTrack(std::string id, VideoSourceInterface* source) : id_(std::move(id)), source_(source) {}

  std::string kind() const override { return "video"; }
  std::string id() const override { return id_; }
  bool enabled() const override { return enabled_; }
  TrackState state() const override { return state_; }
  bool set_enabled(bool enable) override;
  bool set_state(TrackState state) override;
  void RegisterObserver(ObserverInterface*) override {}
  void UnregisterObserver(ObserverInterface*) override {}
  void AddRenderer(VideoRendererInterface* renderer) override;
  void RemoveRenderer(VideoRendererInterface* renderer) override;
  VideoSourceInterface* GetSource() const override { return source_.get(); }

  // Hands the frame to every renderer, on the calling thread; the number reached.
  int Render(const cricket::VideoFrame* frame);
  size_t RendererCount();

 protected:
  ~VideoTrack() override = default;

 private:
  const std::string id_;
  rtc::scoped_refptr<VideoSourceInterface> source_;
  bool enabled_ = true;
  TrackState state_ = kLive;
  std::mutex mutex_;
  std::vector<VideoRendererInterface*> renderers_;
};

// A received audio track: no source, no sinks of its own.
class RemoteAudioTrack : public AudioTrackInterface {
 public:
  explicit RemoteAudioTrack(std::string id) : id_(std::move(id)) {}
  std::string kind() const override { return "audio"; }
  std::string id() const override { return id_; }
  bool enabled() const override { return true; }
  TrackState state() const override { return kLive; }
  bool set_enabled(bool) override { return false; }
  bool set_state(TrackState) override { return false; }
  void RegisterObserver(ObserverInterface*) override {}
  void UnregisterObserver(ObserverInterface*) override {}
  AudioSourceInterface* GetSource() const override { return nullptr; }
  void AddSink(AudioTrackSinkInterface*) override {}
  void RemoveSink(AudioTrackSinkInterface*) override {}

 protected:
  ~RemoteAudioTrack() override = default;

 private:
  const std::string id_;
};

// A connection the bitrate setters re-apply the bounds to.
class BoundsListener {
 public:
  virtual void ApplyBitrateBounds(int minBps, int startBps, int maxBps) = 0;

 protected:
  virtual ~BoundsListener() = default;
};
void AddBoundsListener(BoundsListener* listener);
void RemoveBoundsListener(BoundsListener* listener);

// The old type name of a standard candidate type ("host" -> "local", ...); empty when unknown.
std::string OldCandidateTypeName(const std::string& standardType);
// The standard type ("host", "srflx", "prflx", "relay") of a candidate line; empty when the
// line is no candidate line.
std::string CandidateLineType(const std::string& line);
// The filter bit of a standard candidate type (1 host, 2 server-reflexive, 4 relay; prflx
// counts as server-reflexive).
uint32_t CandidateFilterBit(const std::string& standardType);

// The library's statistics (a JSON array of W3C reports) as legacy reports: the report type from
// "type", numbers as int64 or float, strings, booleans; members without a legacy name are left
// out. Text that does not parse gives no reports.
std::vector<StatsReport> ReportsFromJson(const std::string& json);

}  // namespace webrtc::internal
