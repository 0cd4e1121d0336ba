// Test control of the zrtc library: live objects, journal, records, faults, clock, network mode.
// For tests only; product code never includes it.
#pragma once

#include <cstdint>
#include <string>

#include "zrtc/zrtc.h"

// Kinds for the live-object counts: 0 counts every handle.
enum {
  ZRTC_SIM_KIND_ALL = 0,
  ZRTC_SIM_KIND_STRING,
  ZRTC_SIM_KIND_ERROR,
  ZRTC_SIM_KIND_FACTORY,
  ZRTC_SIM_KIND_PEER_CONNECTION,
  ZRTC_SIM_KIND_SESSION_DESCRIPTION,
  ZRTC_SIM_KIND_SESSION_DESCRIPTION_OBSERVER,
  ZRTC_SIM_KIND_ICE_CANDIDATE,
  ZRTC_SIM_KIND_DATA_CHANNEL,
  ZRTC_SIM_KIND_DATA_BUFFER,
  ZRTC_SIM_KIND_REGISTRATION,
  ZRTC_SIM_KIND_VIEWER,
  ZRTC_SIM_KIND_TRACK,
  ZRTC_SIM_KIND_STATS,
  ZRTC_SIM_KIND_SDP_VIDEO_FORMAT,
  ZRTC_SIM_KIND_VIDEO_FRAME_BUFFER,
  ZRTC_SIM_KIND_VIDEO_TRACK_SOURCE,
  ZRTC_SIM_KIND_VIDEO_ENCODER_FACTORY,
  ZRTC_SIM_KIND_VIDEO_ENCODER,
  ZRTC_SIM_KIND_TRANSCEIVER,
  ZRTC_SIM_KIND_VIDEO_DECODER_FACTORY,
  ZRTC_SIM_KIND_VIDEO_DECODER,
  ZRTC_SIM_KIND_VIDEO_SINK,
  ZRTC_SIM_KIND_RTP_SENDER,
  ZRTC_SIM_KIND_RTP_RECEIVER,
  ZRTC_SIM_KIND_ENCODER_SELECTOR,
  ZRTC_SIM_KIND_EVENT_LOG_OUTPUT,
  ZRTC_SIM_KIND_LOGGING,
  ZRTC_SIM_KIND_AUDIO_DEVICE_MODULE,
  ZRTC_SIM_KIND_SIM_DRIVER,
  ZRTC_SIM_KIND_AUDIO_SOURCE,
  ZRTC_SIM_KIND_AUDIO_DECODER_FACTORY,
};

struct ZRTC_Sim_ViewerOptions {
  const char* channels;  // labels to open, comma-separated, for example "rtc"
  uint8_t receiveVideo;
  uint8_t receiveAudio;
  uint8_t trickle;  // 0: complete SDP with the candidates inside
  int32_t toneHz;   // > 0: sends a sine tone of this pitch as its audio (48 kHz, stereo)
  // 6 or 8: its offer also names "multiopus" with this many channels (0: not).
  int32_t multiopusChannels;
  const char*
      videoCodec;  // preferred codec to receive, for example "VP9"; null: the engine's order
};

ZRTC_API int64_t ZRTC_Sim_LiveObjects(int kind);
ZRTC_API bool ZRTC_Sim_WaitLiveObjects(int kind, int64_t count, int64_t timeoutMs);
ZRTC_API bool ZRTC_Sim_WaitIdle(int64_t timeoutMs);
ZRTC_API ZRTC_StringOpaque* ZRTC_Sim_Journal(void);
ZRTC_API void ZRTC_Sim_ClearJournal(void);
ZRTC_API ZRTC_StringOpaque* ZRTC_Sim_LastRecord(const char* function);
ZRTC_API ZRTC_StringOpaque* ZRTC_Sim_FieldTrials(void);
ZRTC_API void ZRTC_Sim_FailNext(const char* function, int count, int after);
ZRTC_API void ZRTC_Sim_SetManualClock(int64_t us);
ZRTC_API void ZRTC_Sim_ClearManualClock(void);
ZRTC_API bool ZRTC_Sim_SetNetworkMode(const char* mode);

// ---- Drivers: host objects driven without the engine, inline or on zrtc-signal ----
// Raises a connection event on zrtc-signal: "connection" or "signaling" (a state) or
// "negotiation" (an event id). False for an unknown event.
ZRTC_API bool ZRTC_Sim_FireConnection(ZRTC_PeerConnectionOpaque* pc, const char* event,
                                      int64_t value);
// Raises a channel event on zrtc-signal: "state" (value), "bufferedAmount" (value), "message"
// (the bytes; binary when value is not 0; kept, as the engine keeps a received message, until
// a message callback is registered, and handed over during that registration) or "sendError" (an
// error of the engine's type `value`, 0 to 11, 0 being no error, with the bytes as its text).
ZRTC_API bool ZRTC_Sim_FireDataChannel(ZRTC_DataChannelOpaque* channel, const char* event,
                                       int64_t value, const void* data, uint64_t size);
// Hands a frame record to a sink's callback on the calling thread.
ZRTC_API bool ZRTC_Sim_FireSinkFrame(ZRTC_VideoSinkOpaque* sink, const ZRTC_VideoFrameInfo* frame);
// A statistics report of fixed text.
ZRTC_API ZRTC_PeerConnectionStatsOpaque* ZRTC_Sim_MakeStats(const char* json);
// Asks a selector 0 (bitrate a), 1 (resolution a x b) or 2 (encoder broken); gives the answered
// format's name, empty for none.
ZRTC_API ZRTC_StringOpaque* ZRTC_Sim_AskSelector(ZRTC_ZarnVideoEncoderSelectorOpaque* selector,
                                                 int question, int64_t a, int64_t b);
// The encoder factory's formats as the engine reads them: names, comma-separated.
ZRTC_API ZRTC_StringOpaque* ZRTC_Sim_EncoderFactorySupported(ZRTC_ZarnVideoEncoderFactoryOpaque* f);
// Asks the factory for an encoder of `name` as the engine does and lets it go at once; true
// when one was made (its done callback has run on return).
ZRTC_API bool ZRTC_Sim_EncoderFactoryCreate(ZRTC_ZarnVideoEncoderFactoryOpaque* f,
                                            const char* name);
// An encoder as the engine holds it, capturing what the host's encoder sends back.
ZRTC_API void* ZRTC_Sim_EncoderDriver_Create(ZRTC_ZarnVideoEncoderOpaque* encoder);
ZRTC_API int32_t ZRTC_Sim_EncoderDriver_Init(void* driver, int32_t codec, int32_t width,
                                             int32_t height, int32_t startKbps);
// Frame types: 1 key, 2 delta. Returns the encoder's code.
ZRTC_API int32_t ZRTC_Sim_EncoderDriver_Encode(void* driver, ZRTC_VideoFrameBufferOpaque* buffer,
                                               int64_t timestampUs, int32_t frameType);
ZRTC_API void ZRTC_Sim_EncoderDriver_SetRates(void* driver, int64_t bitrateBps, double fps);
// "images=<n> keys=<n> drops=<n> bytes=<n>" of what came back so far, then for H.264
// " h264=non-interleaved" or " h264=single-nal-unit": how the engine packetises the last image.
ZRTC_API ZRTC_StringOpaque* ZRTC_Sim_EncoderDriver_Taken(void* driver);
// Ends the engine's hold of the encoder: its done callback runs.
ZRTC_API void ZRTC_Sim_EncoderDriver_Done(void* driver);
ZRTC_API bool ZRTC_Sim_EventLogWrite(ZRTC_EventLogOutputOpaque* output, const void* data,
                                     uint64_t size);
ZRTC_API bool ZRTC_Sim_EventLogIsActive(ZRTC_EventLogOutputOpaque* output);
ZRTC_API void ZRTC_Sim_EventLogFlush(ZRTC_EventLogOutputOpaque* output);
// Adds a codec entry the engine lacks (`name`, 48 kHz, `channels`) to the parameters of every
// audio sender; choosing it through ZRTC_RtpSender_SetParameters succeeds without changing what
// the engine sends. A null or empty name ends the script.
ZRTC_API void ZRTC_Sim_ScriptSenderCodec(const char* name, int32_t channels);
// Scripts the module's next pulls: with `ramp`, they give samples 0, 1, 2, ... instead of the
// received audio; after `failAfter` pulls (negative: never) they fail. (false, -1) ends it.
ZRTC_API bool ZRTC_Sim_ScriptPull(ZRTC_AudioDeviceModuleOpaque* adm, bool ramp, int32_t failAfter);
// A line through the engine's logging at a severity code (1 error ... 4 verbose).
ZRTC_API void ZRTC_Sim_Log(int32_t code, const char* text);

// The in-process viewer: a second real peer with the engine's built-in codecs.
ZRTC_API void* ZRTC_Sim_Viewer_Create(const ZRTC_Sim_ViewerOptions* options);
ZRTC_API ZRTC_StringOpaque* ZRTC_Sim_Viewer_CreateOffer(void* viewer);
ZRTC_API ZRTC_StringOpaque* ZRTC_Sim_Viewer_Answer(void* viewer, const char* offerSdp);
ZRTC_API bool ZRTC_Sim_Viewer_SetAnswer(void* viewer, const char* answerSdp);
ZRTC_API bool ZRTC_Sim_Viewer_AddCandidate(void* viewer, const char* mid, int index,
                                           const char* line);
// One candidate a line: "<mid> <index> <candidate line>".
ZRTC_API ZRTC_StringOpaque* ZRTC_Sim_Viewer_TakeLocalCandidates(void* viewer);
ZRTC_API bool ZRTC_Sim_Viewer_WaitState(void* viewer, bool connected, int64_t timeoutMs);
ZRTC_API bool ZRTC_Sim_Viewer_WaitChannelOpen(void* viewer, const char* label, int64_t timeoutMs);
ZRTC_API bool ZRTC_Sim_Viewer_Send(void* viewer, const char* label, const void* data,
                                   uint64_t size);
ZRTC_API ZRTC_StringOpaque* ZRTC_Sim_Viewer_WaitMessage(void* viewer, const char* label,
                                                        int64_t timeoutMs);
ZRTC_API ZRTC_StringOpaque* ZRTC_Sim_Viewer_RemoteChannels(void* viewer);
ZRTC_API bool ZRTC_Sim_Viewer_WaitFrames(void* viewer, int64_t count, int64_t timeoutMs);
ZRTC_API void ZRTC_Sim_Viewer_Close(void* viewer);

namespace zrtc::sim {

enum class Kind : int {
  All = ZRTC_SIM_KIND_ALL,
  String = ZRTC_SIM_KIND_STRING,
  Error = ZRTC_SIM_KIND_ERROR,
  Factory = ZRTC_SIM_KIND_FACTORY,
  PeerConnection = ZRTC_SIM_KIND_PEER_CONNECTION,
  SessionDescription = ZRTC_SIM_KIND_SESSION_DESCRIPTION,
  SessionDescriptionObserver = ZRTC_SIM_KIND_SESSION_DESCRIPTION_OBSERVER,
  IceCandidate = ZRTC_SIM_KIND_ICE_CANDIDATE,
  DataChannel = ZRTC_SIM_KIND_DATA_CHANNEL,
  DataBuffer = ZRTC_SIM_KIND_DATA_BUFFER,
  Registration = ZRTC_SIM_KIND_REGISTRATION,
  Viewer = ZRTC_SIM_KIND_VIEWER,
  Track = ZRTC_SIM_KIND_TRACK,
  Stats = ZRTC_SIM_KIND_STATS,
  SdpVideoFormat = ZRTC_SIM_KIND_SDP_VIDEO_FORMAT,
  VideoFrameBuffer = ZRTC_SIM_KIND_VIDEO_FRAME_BUFFER,
  VideoTrackSource = ZRTC_SIM_KIND_VIDEO_TRACK_SOURCE,
  VideoEncoderFactory = ZRTC_SIM_KIND_VIDEO_ENCODER_FACTORY,
  VideoEncoder = ZRTC_SIM_KIND_VIDEO_ENCODER,
  Transceiver = ZRTC_SIM_KIND_TRANSCEIVER,
  VideoDecoderFactory = ZRTC_SIM_KIND_VIDEO_DECODER_FACTORY,
  VideoDecoder = ZRTC_SIM_KIND_VIDEO_DECODER,
  VideoSink = ZRTC_SIM_KIND_VIDEO_SINK,
  RtpSender = ZRTC_SIM_KIND_RTP_SENDER,
  RtpReceiver = ZRTC_SIM_KIND_RTP_RECEIVER,
  EncoderSelector = ZRTC_SIM_KIND_ENCODER_SELECTOR,
  EventLogOutput = ZRTC_SIM_KIND_EVENT_LOG_OUTPUT,
  Logging = ZRTC_SIM_KIND_LOGGING,
  AudioDeviceModule = ZRTC_SIM_KIND_AUDIO_DEVICE_MODULE,
  SimDriver = ZRTC_SIM_KIND_SIM_DRIVER,
  AudioSource = ZRTC_SIM_KIND_AUDIO_SOURCE,
  AudioDecoderFactory = ZRTC_SIM_KIND_AUDIO_DECODER_FACTORY,
};

// Takes a returned string (+1) and gives its text.
inline std::string Take(ZRTC_StringOpaque* s) {
  if (s == nullptr) {
    return {};
  }
  std::string text(ZRTC_String_GetData(s), ZRTC_String_Length(s));
  ZRTC_Object_Release(s);
  return text;
}

inline int64_t LiveObjects(Kind kind = Kind::All) {
  return ZRTC_Sim_LiveObjects(static_cast<int>(kind));
}
inline bool WaitLiveObjects(Kind kind, int64_t count, int64_t timeoutMs = 5000) {
  return ZRTC_Sim_WaitLiveObjects(static_cast<int>(kind), count, timeoutMs);
}
// "kind=count " of every kind with live objects, for a failure message.
inline std::string LiveKinds() {
  std::string text;
  for (int kind = 1; kind <= ZRTC_SIM_KIND_AUDIO_DECODER_FACTORY; ++kind) {
    const int64_t n = ZRTC_Sim_LiveObjects(kind);
    if (n != 0) text += std::to_string(kind) + "=" + std::to_string(n) + " ";
  }
  return text;
}
inline bool WaitIdle(int64_t timeoutMs = 5000) { return ZRTC_Sim_WaitIdle(timeoutMs); }
inline std::string Journal() { return Take(ZRTC_Sim_Journal()); }
inline void ClearJournal() { ZRTC_Sim_ClearJournal(); }
inline std::string LastRecord(const std::string& function) {
  return Take(ZRTC_Sim_LastRecord(function.c_str()));
}
inline std::string FieldTrials() { return Take(ZRTC_Sim_FieldTrials()); }
inline void FailNext(const std::string& function, int count = 1, int after = 0) {
  ZRTC_Sim_FailNext(function.c_str(), count, after);
}
// Scripts a module's next pulls (see ZRTC_Sim_ScriptPull); (false, -1) ends it.
inline bool ScriptPull(ZRTC_AudioDeviceModuleOpaque* adm, bool ramp, int32_t failAfter) {
  return ZRTC_Sim_ScriptPull(adm, ramp, failAfter);
}
// Scripts an audio sender codec entry (see ZRTC_Sim_ScriptSenderCodec); an empty name ends it.
inline void ScriptSenderCodec(const std::string& name, int32_t channels) {
  ZRTC_Sim_ScriptSenderCodec(name.c_str(), channels);
}
inline void SetManualClock(int64_t us) { ZRTC_Sim_SetManualClock(us); }
inline void ClearManualClock() { ZRTC_Sim_ClearManualClock(); }
// A line through the engine's logging at a severity code (1 error ... 4 verbose).
inline void Log(int32_t code, const std::string& text) { ZRTC_Sim_Log(code, text.c_str()); }
inline bool SetNetworkMode(const std::string& mode) {
  return ZRTC_Sim_SetNetworkMode(mode.c_str());
}

struct ViewerOptions {
  std::string channels{};  // comma-separated labels to open
  bool receiveVideo = false;
  bool receiveAudio = false;
  bool trickle = false;
  int toneHz = 0;
  int multiopusChannels = 0;
  std::string videoCodec{};  // preferred codec to receive; empty: the engine's order
};

// The in-process viewer; owns its handle.
class Viewer {
 public:
  explicit Viewer(const ViewerOptions& options = {}) {
    ZRTC_Sim_ViewerOptions o{options.channels.c_str(),
                             options.receiveVideo,
                             options.receiveAudio,
                             options.trickle,
                             options.toneHz,
                             options.multiopusChannels,
                             options.videoCodec.empty() ? nullptr : options.videoCodec.c_str()};
    handle_ = ZRTC_Sim_Viewer_Create(&o);
  }
  ~Viewer() { ZRTC_Object_Release(handle_); }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  bool valid() const { return handle_ != nullptr; }
  std::string CreateOffer() { return Take(ZRTC_Sim_Viewer_CreateOffer(handle_)); }
  std::string Answer(const std::string& offerSdp) {
    return Take(ZRTC_Sim_Viewer_Answer(handle_, offerSdp.c_str()));
  }
  bool SetAnswer(const std::string& sdp) { return ZRTC_Sim_Viewer_SetAnswer(handle_, sdp.c_str()); }
  bool AddCandidate(const std::string& mid, int index, const std::string& line) {
    return ZRTC_Sim_Viewer_AddCandidate(handle_, mid.c_str(), index, line.c_str());
  }
  std::string TakeLocalCandidates() { return Take(ZRTC_Sim_Viewer_TakeLocalCandidates(handle_)); }
  bool WaitState(bool connected, int64_t timeoutMs = 5000) {
    return ZRTC_Sim_Viewer_WaitState(handle_, connected, timeoutMs);
  }
  bool WaitChannelOpen(const std::string& label, int64_t timeoutMs = 5000) {
    return ZRTC_Sim_Viewer_WaitChannelOpen(handle_, label.c_str(), timeoutMs);
  }
  bool Send(const std::string& label, const std::string& bytes) {
    return ZRTC_Sim_Viewer_Send(handle_, label.c_str(), bytes.data(), bytes.size());
  }
  // The next message on `label`; false on time-out.
  bool WaitMessage(const std::string& label, std::string* message, int64_t timeoutMs = 5000) {
    ZRTC_StringOpaque* s = ZRTC_Sim_Viewer_WaitMessage(handle_, label.c_str(), timeoutMs);
    if (s == nullptr) return false;
    *message = Take(s);
    return true;
  }
  std::string RemoteChannels() { return Take(ZRTC_Sim_Viewer_RemoteChannels(handle_)); }
  bool WaitFrames(int64_t count, int64_t timeoutMs = 5000) {
    return ZRTC_Sim_Viewer_WaitFrames(handle_, count, timeoutMs);
  }
  void Close() { ZRTC_Sim_Viewer_Close(handle_); }

 private:
  void* handle_ = nullptr;
};

}  // namespace zrtc::sim
