// The zrtc real-time library: flat ZRTC_ functions over opaque, reference-counted handles.
//
// A handle a function returns (also through an out-pointer) carries one reference for the
// caller; a handle passed into a callback is lent for that call. Records are packed and
// little-endian; bytes not named here are zero when the library writes them and ignored when
// it reads them.
#pragma once

#include <cstddef>
#include <cstdint>

#define ZRTC_API extern "C" __attribute__((visibility("default")))

typedef struct ZRTC_StringOpaque ZRTC_StringOpaque;
typedef struct ZRTC_ErrorRefOpaque ZRTC_ErrorRefOpaque;
typedef struct ZRTC_PeerConnectionFactoryOpaque ZRTC_PeerConnectionFactoryOpaque;
typedef struct ZRTC_PeerConnectionOpaque ZRTC_PeerConnectionOpaque;
typedef struct ZRTC_SessionDescriptionOpaque ZRTC_SessionDescriptionOpaque;
typedef struct ZRTC_SessionDescroptionObserverOpaque ZRTC_SessionDescroptionObserverOpaque;
typedef struct ZRTC_IceCandidateOpaque ZRTC_IceCandidateOpaque;
typedef struct ZRTC_DataChannelOpaque ZRTC_DataChannelOpaque;
typedef struct ZRTC_DataBufferOpaque ZRTC_DataBufferOpaque;
typedef struct ZRTC_AudioDeviceModuleOpaque ZRTC_AudioDeviceModuleOpaque;
typedef struct ZRTC_ZarnVideoEncoderFactoryOpaque ZRTC_ZarnVideoEncoderFactoryOpaque;
typedef struct ZRTC_ZarnVideoDecoderFactoryOpaque ZRTC_ZarnVideoDecoderFactoryOpaque;
typedef struct ZRTC_ZarnVideoEncoderOpaque ZRTC_ZarnVideoEncoderOpaque;
typedef struct ZRTC_SdpVideoFormatOpaque ZRTC_SdpVideoFormatOpaque;
typedef struct ZRTC_VideoTrackSourceOpaque ZRTC_VideoTrackSourceOpaque;
typedef struct ZRTC_VideoTrackOpaque ZRTC_VideoTrackOpaque;
typedef struct ZRTC_VideoFrameBufferOpaque ZRTC_VideoFrameBufferOpaque;
typedef struct ZRTC_NativeVideoFrameBufferOpaque ZRTC_NativeVideoFrameBufferOpaque;
typedef struct ZRTC_AudioDecoderFactoryOpaque ZRTC_AudioDecoderFactoryOpaque;
typedef struct ZRTC_NetworkMonitorFactoryOpaque ZRTC_NetworkMonitorFactoryOpaque;
typedef struct ZRTC_MediaStreamTrackOpaque ZRTC_MediaStreamTrackOpaque;
typedef struct ZRTC_RtpTransceiverOpaque ZRTC_RtpTransceiverOpaque;
typedef struct ZRTC_PeerConnectionStatsOpaque ZRTC_PeerConnectionStatsOpaque;
typedef struct ZRTC_ZarnVideoDecoderOpaque ZRTC_ZarnVideoDecoderOpaque;
typedef struct ZRTC_VideoSinkOpaque ZRTC_VideoSinkOpaque;
typedef struct ZRTC_RtpSenderOpaque ZRTC_RtpSenderOpaque;
typedef struct ZRTC_RtpReceiverOpaque ZRTC_RtpReceiverOpaque;
typedef struct ZRTC_ZarnVideoEncoderSelectorOpaque ZRTC_ZarnVideoEncoderSelectorOpaque;
typedef struct ZRTC_EventLogOutputOpaque ZRTC_EventLogOutputOpaque;
typedef struct ZRTC_LoggingOpaque ZRTC_LoggingOpaque;
typedef struct ZRTC_AudioSourceOpaque ZRTC_AudioSourceOpaque;
typedef struct ZRTC_AudioTrackOpaque ZRTC_AudioTrackOpaque;
// Named for the host's callback members; the library raises no event that carries them.
typedef struct ZRTC_NetworkMonitorOpaque ZRTC_NetworkMonitorOpaque;
typedef struct ZRTC_CandidateError ZRTC_CandidateError;
typedef struct ZRTC_Cricket_CandidatePairChangeEvent ZRTC_Cricket_CandidatePairChangeEvent;

// States, in the engine's numbering.
// 0 new, 1 connecting, 2 connected, 3 disconnected, 4 failed, 5 closed
typedef int32_t ZRTC_PeerConnection_State;
// 0 stable, 1 have-local-offer, 2 have-local-pranswer, 3 have-remote-offer,
// 4 have-remote-pranswer, 5 closed
typedef int32_t ZRTC_PeerConnection_SignalingState;
// 0 new, 1 checking, 2 connected, 3 completed, 4 failed, 5 disconnected, 6 closed
typedef int32_t ZRTC_PeerConnection_IceConnectionState;
// 0 new, 1 gathering, 2 complete
typedef int32_t ZRTC_PeerConnection_IceGatheringState;
// 0 connecting, 1 open, 2 closing, 3 closed
typedef int32_t ZRTC_DataChannel_State;

#pragma pack(push, 1)

// ---- RTC configuration (2,600 bytes, read) ----
struct ZRTC_IceServer {
  const char* url;  // null: a free entry
  const char* username;
  const char* password;
  const char* hostname;
};
struct ZRTC_Identity {
  const char* certificatePem;
  const char* privateKeyPem;
};
struct ZRTC_ProxyInfo {
  int32_t type;  // 0 none, 1 HTTPS, 2 SOCKS5, 3 unknown
  char host[256];
  int32_t port;
  char username[64];
  char password[64];
};
static_assert(sizeof(ZRTC_ProxyInfo) == 392);
static_assert(offsetof(ZRTC_ProxyInfo, host) == 4);
static_assert(offsetof(ZRTC_ProxyInfo, port) == 260);
static_assert(offsetof(ZRTC_ProxyInfo, username) == 264);
static_assert(offsetof(ZRTC_ProxyInfo, password) == 328);
struct ZRTC_RTCConfiguration {
  uint32_t size;  // 2600; creation refuses any other value
  int32_t minPort;
  int32_t maxPort;  // 0: any
  ZRTC_IceServer iceServers[64];
  ZRTC_Identity identities[4];
  int32_t iceTransportPolicy;  // 0 none, 1 relay, 2 no-host, 3 host only, 4 all
  ZRTC_ProxyInfo proxy;
  char name[64];  // the proxy user agent
  uint8_t disableIPv6;
  uint8_t disableLinkLocal;
  uint8_t enableDscp;
  uint8_t gatherContinually;
  uint8_t tcpCandidatesOff;  // 0: TCP candidates on
  int32_t candidatePoolSize;
  uint8_t reserved0;
  int32_t bundlePolicy;  // 0 balanced, 1 max-compat, 2 max-bundle
  uint8_t reserved1[2];
};
static_assert(sizeof(ZRTC_RTCConfiguration) == 2600);
static_assert(offsetof(ZRTC_RTCConfiguration, minPort) == 4);
static_assert(offsetof(ZRTC_RTCConfiguration, maxPort) == 8);
static_assert(offsetof(ZRTC_RTCConfiguration, iceServers) == 12);
static_assert(offsetof(ZRTC_RTCConfiguration, identities) == 2060);
static_assert(offsetof(ZRTC_RTCConfiguration, iceTransportPolicy) == 2124);
static_assert(offsetof(ZRTC_RTCConfiguration, proxy) == 2128);
static_assert(offsetof(ZRTC_RTCConfiguration, name) == 2520);
static_assert(offsetof(ZRTC_RTCConfiguration, disableIPv6) == 2584);
static_assert(offsetof(ZRTC_RTCConfiguration, gatherContinually) == 2587);
static_assert(offsetof(ZRTC_RTCConfiguration, tcpCandidatesOff) == 2588);
static_assert(offsetof(ZRTC_RTCConfiguration, candidatePoolSize) == 2589);
static_assert(offsetof(ZRTC_RTCConfiguration, bundlePolicy) == 2594);

// ---- Candidate (7,084 bytes, written; carries no password) ----
struct ZRTC_Cricket_IceCandidate {
  char id[64];
  int32_t component;
  char protocol[32];
  char relayProtocol[32];
  char hostname[256];
  char ip[64];
  int32_t port;
  uint32_t priority;
  char usernameFragment[256];
  uint8_t reserved0[256];
  char networkName[256];
  int32_t networkType;
  uint32_t generation;
  char foundation[64];
  char relatedIp[64];
  int32_t relatedPort;
  char tcpType[32];
  uint16_t networkId;
  uint16_t networkCost;
  uint8_t reserved1[240];
  char type[32];  // "local", "stun", "prflx" or "relay"
  char transportName[256];
  char url[2048];
  uint8_t reserved2[1056];
  char summary[2048];
};
static_assert(sizeof(ZRTC_Cricket_IceCandidate) == 7084);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, component) == 64);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, protocol) == 68);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, relayProtocol) == 100);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, hostname) == 132);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, ip) == 388);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, port) == 452);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, priority) == 456);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, usernameFragment) == 460);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, networkName) == 972);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, networkType) == 1228);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, generation) == 1232);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, foundation) == 1236);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, relatedIp) == 1300);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, relatedPort) == 1364);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, tcpType) == 1368);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, networkId) == 1400);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, networkCost) == 1402);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, type) == 1644);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, transportName) == 1676);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, url) == 1932);
static_assert(offsetof(ZRTC_Cricket_IceCandidate, summary) == 5036);

// ---- RTP parameters (148,728 bytes) ----
struct ZRTC_OptionalInt {
  uint8_t present;
  int32_t value;
};
struct ZRTC_OptionalDouble {
  uint8_t present;
  double value;
};
struct ZRTC_CodecParameter {
  char name[64];
  char value[64];
};
struct ZRTC_RtpCodec {
  char name[32];
  int32_t payloadType;
  int32_t kind;  // 0 audio, 1 video
  ZRTC_OptionalInt clockRate;
  ZRTC_OptionalInt channels;
  int32_t parameterCount;
  ZRTC_CodecParameter parameters[16];
};
static_assert(sizeof(ZRTC_RtpCodec) == 2102);
static_assert(offsetof(ZRTC_RtpCodec, kind) == 36);
static_assert(offsetof(ZRTC_RtpCodec, clockRate) == 40);
static_assert(offsetof(ZRTC_RtpCodec, channels) == 45);
static_assert(offsetof(ZRTC_RtpCodec, parameterCount) == 50);
static_assert(offsetof(ZRTC_RtpCodec, parameters) == 54);
struct ZRTC_RtpChosenCodec {  // a codec entry without the payload type
  char name[32];
  int32_t kind;
  ZRTC_OptionalInt clockRate;
  ZRTC_OptionalInt channels;
  int32_t parameterCount;
  ZRTC_CodecParameter parameters[16];
};
static_assert(sizeof(ZRTC_RtpChosenCodec) == 2098);
struct ZRTC_RtpEncoding {
  uint8_t active;
  uint8_t hasSsrc;
  uint32_t ssrc;
  ZRTC_OptionalInt maxBitrateBps;
  ZRTC_OptionalInt minBitrateBps;
  ZRTC_OptionalDouble maxFramerate;
  ZRTC_OptionalDouble scaleResolutionDownBy;
  double bitratePriority;
  int32_t networkPriority;
  char rid[16];
  uint8_t reserved[2];
};
static_assert(sizeof(ZRTC_RtpEncoding) == 64);
static_assert(offsetof(ZRTC_RtpEncoding, maxBitrateBps) == 6);
static_assert(offsetof(ZRTC_RtpEncoding, minBitrateBps) == 11);
static_assert(offsetof(ZRTC_RtpEncoding, maxFramerate) == 16);
static_assert(offsetof(ZRTC_RtpEncoding, scaleResolutionDownBy) == 25);
static_assert(offsetof(ZRTC_RtpEncoding, bitratePriority) == 34);
static_assert(offsetof(ZRTC_RtpEncoding, networkPriority) == 42);
static_assert(offsetof(ZRTC_RtpEncoding, rid) == 46);
struct ZRTC_RtpParameters {
  char transactionId[64];
  char mid[32];
  ZRTC_OptionalInt degradationPreference;
  uint8_t reserved0[27];
  ZRTC_RtpCodec codecs[32];
  int32_t codecCount;
  uint8_t reserved1[176];
  ZRTC_RtpChosenCodec chosenCodec;
  uint8_t hasChosenCodec;
  int32_t encodingCount;
  ZRTC_RtpEncoding encodings[8];
  uint8_t reserved2[78541];
};
static_assert(sizeof(ZRTC_RtpParameters) == 148728);
static_assert(offsetof(ZRTC_RtpParameters, mid) == 64);
static_assert(offsetof(ZRTC_RtpParameters, degradationPreference) == 96);
static_assert(offsetof(ZRTC_RtpParameters, codecs) == 128);
static_assert(offsetof(ZRTC_RtpParameters, codecCount) == 67392);
static_assert(offsetof(ZRTC_RtpParameters, chosenCodec) == 67572);
static_assert(offsetof(ZRTC_RtpParameters, hasChosenCodec) == 69670);
static_assert(offsetof(ZRTC_RtpParameters, encodingCount) == 69671);
static_assert(offsetof(ZRTC_RtpParameters, encodings) == 69675);

// ---- Video frame (148 bytes) ----
// The host's colour-space record as it stands, packed (73 bytes): the six H.273 codes, the HDR
// flag, the four chromaticities, the luminance range, MaxCLL and MaxFALL.
struct ZRTC_ColorSpace {
  int32_t primaries, transfer, matrix, range, chromaSitingHorizontal, chromaSitingVertical;
  uint8_t hasHdrMetadata;
  float primaryR[2], primaryG[2], primaryB[2], whitePoint[2];
  float luminanceMax, luminanceMin;
  uint32_t maxContentLightLevel, maxFrameAverageLightLevel;
};
static_assert(sizeof(ZRTC_ColorSpace) == 73);
struct ZRTC_UpdateRect {
  int32_t x, y, width, height;  // all zero: the whole frame
};
struct ZRTC_VideoFrameInfo {
  int64_t timestamp_us;
  uint32_t rtpTimestamp;
  int64_t ntpTimeMs;
  int64_t renderTimeMs;
  uint16_t frameId;
  int32_t rotation;
  uint8_t hasColorSpace;
  ZRTC_ColorSpace colorSpace;
  ZRTC_UpdateRect updateRect;
  void* buffer;  // a VideoFrameBuffer handle
  uint8_t reserved[16];
};
static_assert(sizeof(ZRTC_VideoFrameInfo) == 148);
static_assert(offsetof(ZRTC_VideoFrameInfo, rtpTimestamp) == 8);
static_assert(offsetof(ZRTC_VideoFrameInfo, ntpTimeMs) == 12);
static_assert(offsetof(ZRTC_VideoFrameInfo, renderTimeMs) == 20);
static_assert(offsetof(ZRTC_VideoFrameInfo, frameId) == 28);
static_assert(offsetof(ZRTC_VideoFrameInfo, rotation) == 30);
static_assert(offsetof(ZRTC_VideoFrameInfo, hasColorSpace) == 34);
static_assert(offsetof(ZRTC_VideoFrameInfo, colorSpace) == 35);
static_assert(offsetof(ZRTC_VideoFrameInfo, updateRect) == 108);
static_assert(offsetof(ZRTC_VideoFrameInfo, buffer) == 124);

// ---- Audio data (40 bytes) ----
struct ZRTC_AudioData {
  const void* samples;
  int32_t bitsPerSample;
  int32_t sampleRate;
  uint64_t channels;
  uint64_t frames;
  int64_t time;  // only journalled
};
static_assert(sizeof(ZRTC_AudioData) == 40);
static_assert(offsetof(ZRTC_AudioData, bitsPerSample) == 8);
static_assert(offsetof(ZRTC_AudioData, sampleRate) == 12);
static_assert(offsetof(ZRTC_AudioData, channels) == 16);
static_assert(offsetof(ZRTC_AudioData, frames) == 24);
static_assert(offsetof(ZRTC_AudioData, time) == 32);

// ---- Encoder records ----
struct ZRTC_EncodeInfo {  // 160 bytes, written
  ZRTC_VideoFrameInfo frame;
  const int32_t* frameTypes;  // 0 empty, 1 key, 2 delta
  uint32_t frameTypeCount;
};
static_assert(sizeof(ZRTC_EncodeInfo) == 160);
static_assert(offsetof(ZRTC_EncodeInfo, frameTypes) == 148);
static_assert(offsetof(ZRTC_EncodeInfo, frameTypeCount) == 156);

struct ZRTC_VideoEncoderInitInfo {  // 41 bytes, written
  int32_t width;
  int32_t height;
  int32_t startBitrateKbps;
  int32_t maxBitrateKbps;
  int32_t minBitrateKbps;
  int32_t maxFramerate;
  int32_t codec;  // 1 VP8, 2 VP9, 3 H264, 4 H265, 5 AV1
  int32_t maxQp;
  uint8_t mode;  // 0 video, 1 screen
  int32_t numberOfCores;
  uint32_t maxPayloadSize;
};
static_assert(sizeof(ZRTC_VideoEncoderInitInfo) == 41);
static_assert(offsetof(ZRTC_VideoEncoderInitInfo, codec) == 24);
static_assert(offsetof(ZRTC_VideoEncoderInitInfo, maxQp) == 28);
static_assert(offsetof(ZRTC_VideoEncoderInitInfo, mode) == 32);
static_assert(offsetof(ZRTC_VideoEncoderInitInfo, numberOfCores) == 33);
static_assert(offsetof(ZRTC_VideoEncoderInitInfo, maxPayloadSize) == 37);

struct ZRTC_RateControlParameters {  // 32 bytes, written
  double framerateFps;
  uint64_t bandwidthAllocationBps;
  uint64_t unadjustedTargetBps;
  uint64_t bitrateBps;  // the bitrate to encode at
};
static_assert(sizeof(ZRTC_RateControlParameters) == 32);
static_assert(offsetof(ZRTC_RateControlParameters, bandwidthAllocationBps) == 8);
static_assert(offsetof(ZRTC_RateControlParameters, unadjustedTargetBps) == 16);
static_assert(offsetof(ZRTC_RateControlParameters, bitrateBps) == 24);

struct ZRTC_PacketLossNotification {  // 8 bytes, written
  uint32_t lastDecodableRtpTimestamp;
  uint32_t lastReceivedRtpTimestamp;
};
static_assert(sizeof(ZRTC_PacketLossNotification) == 8);

struct ZRTC_ResolutionBitrateLimit {
  int32_t frameSizePixels;
  int32_t minStartBitrateBps;
  int32_t minBitrateBps;
  int32_t maxBitrateBps;
};
struct ZRTC_EncoderInfo {  // 174 bytes, read
  int32_t qpScaling;       // 0: off
  uint8_t supportsNativeHandle;
  char implementationName[32];
  uint8_t hasTrustedRateController;
  uint8_t isHardwareAccelerated;
  uint8_t supportsSimulcast;
  uint8_t hasIsQpTrusted;
  uint8_t isQpTrusted;
  ZRTC_ResolutionBitrateLimit resolutionBitrateLimits[8];
  int32_t resolutionBitrateLimitCount;
};
static_assert(sizeof(ZRTC_EncoderInfo) == 174);
static_assert(offsetof(ZRTC_EncoderInfo, supportsNativeHandle) == 4);
static_assert(offsetof(ZRTC_EncoderInfo, implementationName) == 5);
static_assert(offsetof(ZRTC_EncoderInfo, hasTrustedRateController) == 37);
static_assert(offsetof(ZRTC_EncoderInfo, isHardwareAccelerated) == 38);
static_assert(offsetof(ZRTC_EncoderInfo, supportsSimulcast) == 39);
static_assert(offsetof(ZRTC_EncoderInfo, hasIsQpTrusted) == 40);
static_assert(offsetof(ZRTC_EncoderInfo, resolutionBitrateLimits) == 42);
static_assert(offsetof(ZRTC_EncoderInfo, resolutionBitrateLimitCount) == 170);

struct ZRTC_EncodedImage {      // 163 bytes, read
  ZRTC_DataBufferOpaque* data;  // wrapped, not copied
  uint8_t hasColorSpace;
  ZRTC_ColorSpace colorSpace;
  int32_t frameType;  // 1 key, 2 delta
  uint32_t rtpTimestamp;
  int64_t encodeStartMs;
  int64_t encodeFinishMs;
  int64_t captureTimeMs;
  int64_t ntpTimeMs;
  int64_t frameId;       // the tracking id when non-zero
  int32_t encodedWidth;  // the encoded picture's size in pixels; the byte count is the buffer's
  int32_t encodedHeight;
  int32_t qp;
  uint8_t ignored[21];
};
static_assert(sizeof(ZRTC_EncodedImage) == 163);
static_assert(offsetof(ZRTC_EncodedImage, hasColorSpace) == 8);
static_assert(offsetof(ZRTC_EncodedImage, frameType) == 82);
static_assert(offsetof(ZRTC_EncodedImage, rtpTimestamp) == 86);
static_assert(offsetof(ZRTC_EncodedImage, encodeStartMs) == 90);
static_assert(offsetof(ZRTC_EncodedImage, encodeFinishMs) == 98);
static_assert(offsetof(ZRTC_EncodedImage, captureTimeMs) == 106);
static_assert(offsetof(ZRTC_EncodedImage, ntpTimeMs) == 114);
static_assert(offsetof(ZRTC_EncodedImage, frameId) == 122);
static_assert(offsetof(ZRTC_EncodedImage, encodedWidth) == 130);
static_assert(offsetof(ZRTC_EncodedImage, encodedHeight) == 134);
static_assert(offsetof(ZRTC_EncodedImage, qp) == 138);

struct ZRTC_CodecSepecificInfo {  // 42 bytes, read
  int32_t codec;
  union {
    struct {
      uint8_t nonReference;
      uint8_t temporalIndex;
      uint8_t layerSync;
      int8_t keyIndex;
      uint8_t useExplicitDependencies;
    } vp8;
    struct {
      int32_t packetizationMode;
      uint8_t temporalIndex;
      uint8_t baseLayerSync;
      uint8_t idrFrame;
    } h264;
    uint8_t raw[37];
  };
  uint8_t endOfPicture;
};
static_assert(sizeof(ZRTC_CodecSepecificInfo) == 42);
static_assert(offsetof(ZRTC_CodecSepecificInfo, endOfPicture) == 41);

// ---- Decoder records ----
struct ZRTC_VideoDecoderSettings {  // 16 bytes, written
  int32_t codec;                    // system codes 1 VP8 ... 5 AV1
  int32_t maxWidth;                 // 0: not known
  int32_t maxHeight;
  int32_t numberOfCores;
};
static_assert(sizeof(ZRTC_VideoDecoderSettings) == 16);
static_assert(offsetof(ZRTC_VideoDecoderSettings, numberOfCores) == 12);

struct ZRTC_DecodeInfo {  // 48 bytes, written; the bytes are lent for the call
  const uint8_t* data;
  uint64_t size;
  uint32_t rtpTimestamp;
  int32_t frameType;  // 1 key, 2 delta
  int64_t renderTimeMs;
  uint8_t missingFrames;
  uint8_t reserved0[3];
  int32_t encodedWidth;  // 0: not known
  int32_t encodedHeight;
  uint8_t reserved1[4];
};
static_assert(sizeof(ZRTC_DecodeInfo) == 48);
static_assert(offsetof(ZRTC_DecodeInfo, size) == 8);
static_assert(offsetof(ZRTC_DecodeInfo, rtpTimestamp) == 16);
static_assert(offsetof(ZRTC_DecodeInfo, frameType) == 20);
static_assert(offsetof(ZRTC_DecodeInfo, renderTimeMs) == 24);
static_assert(offsetof(ZRTC_DecodeInfo, missingFrames) == 32);
static_assert(offsetof(ZRTC_DecodeInfo, encodedWidth) == 36);
static_assert(offsetof(ZRTC_DecodeInfo, encodedHeight) == 40);

// ---- Small records ----
struct ZRTC_RtpTransceiverInit {  // 16 bytes
  int32_t direction;              // 0 sendrecv, 1 sendonly, 2 recvonly, 3 inactive
  uint8_t reserved[12];
};
static_assert(sizeof(ZRTC_RtpTransceiverInit) == 16);

struct ZRTC_DataChannelInit {  // 96 bytes
  uint8_t ordered;
  ZRTC_OptionalInt maxRetransmitTime;
  ZRTC_OptionalInt maxRetransmits;
  uint8_t negotiated;
  int32_t id;
  char protocol[64];
  int32_t priority;
  uint8_t reserved[12];
};
static_assert(sizeof(ZRTC_DataChannelInit) == 96);
static_assert(offsetof(ZRTC_DataChannelInit, maxRetransmits) == 6);
static_assert(offsetof(ZRTC_DataChannelInit, negotiated) == 11);
static_assert(offsetof(ZRTC_DataChannelInit, id) == 12);
static_assert(offsetof(ZRTC_DataChannelInit, protocol) == 16);
static_assert(offsetof(ZRTC_DataChannelInit, priority) == 80);

struct ZRTC_BandwidthEstimationSettings {  // 8 bytes
  uint8_t allowProbeWithoutMedia;
  uint8_t reserved[7];
};
static_assert(sizeof(ZRTC_BandwidthEstimationSettings) == 8);

#pragma pack(pop)

// ---- Error codes of the plug-in calls ----
enum {
  ZRTC_OK = 0,
  ZRTC_OK_REQUEST_KEYFRAME = 1,
  ZRTC_NO_OUTPUT = 3,
  ZRTC_UNINITIALIZED = 4,
  ZRTC_MEMORY = 5,
  ZRTC_ERR_PARAMETER = 6,
  ZRTC_FALLBACK_SOFTWARE = 8,
  ZRTC_TARGET_BITRATE_OVERSHOOT = 9,
  ZRTC_ENCODER_FAILURE = 10,
  ZRTC_ERROR = 11,
};

// ---- Objects, strings, errors ----
ZRTC_API void ZRTC_Object_AddRef(void* handle);
ZRTC_API void ZRTC_Object_Release(void* handle);

ZRTC_API ZRTC_StringOpaque* ZRTC_String_Create(const char* data, uint64_t length);
ZRTC_API const char* ZRTC_String_GetData(const ZRTC_StringOpaque* string);
ZRTC_API uint64_t ZRTC_String_Length(const ZRTC_StringOpaque* string);

ZRTC_API bool ZRTC_IsError(const ZRTC_ErrorRefOpaque* result);
ZRTC_API ZRTC_StringOpaque* ZRTC_Error_ToString(const ZRTC_ErrorRefOpaque* error);

ZRTC_API void ZRTC_FieldTrial_Set(const char* text);

// ---- Factory ----
ZRTC_API void ZRTC_PeerConnectionFactory_RTCConfiguration_Init(ZRTC_RTCConfiguration* config);
// The audio decoders a connection offers: the engine's built-in ones.
ZRTC_API ZRTC_AudioDecoderFactoryOpaque* ZRTC_ZarnAudioDecoderFactory_Create(void);
// Null plug-in handles mean the engine's built-in codecs; the network monitor is ignored. The
// factory keeps what it is given.
ZRTC_API ZRTC_PeerConnectionFactoryOpaque* ZRTC_PeerConnectionFactory_Create(
    ZRTC_AudioDeviceModuleOpaque* adm, ZRTC_ZarnVideoEncoderFactoryOpaque* videoEncoders,
    ZRTC_ZarnVideoDecoderFactoryOpaque* videoDecoders,
    ZRTC_AudioDecoderFactoryOpaque* audioDecoders,
    ZRTC_NetworkMonitorFactoryOpaque* networkMonitor);
ZRTC_API bool ZRTC_PeerConnectionFactory_CreatePeerConnection(
    ZRTC_PeerConnectionFactoryOpaque* factory, const ZRTC_RTCConfiguration* config,
    ZRTC_PeerConnectionOpaque** out, ZRTC_StringOpaque** error);

// ---- Session descriptions and candidates ----
// SDP types: 0 offer, 1 pranswer, 2 answer, 3 rollback.
ZRTC_API const char* ZRTC_SDPType_ToString(int type);
ZRTC_API int ZRTC_SDPType_FromString(const char* text);  // -1 when unknown
ZRTC_API bool ZRTC_SessionDescription_Create(int type, const char* sdp,
                                             ZRTC_SessionDescriptionOpaque** out,
                                             ZRTC_StringOpaque** error);
ZRTC_API int ZRTC_SessionDescription_GetType(const ZRTC_SessionDescriptionOpaque* desc);
ZRTC_API ZRTC_StringOpaque* ZRTC_SessionDescription_GetSDP(
    const ZRTC_SessionDescriptionOpaque* desc);

ZRTC_API ZRTC_SessionDescroptionObserverOpaque* ZRTC_SessionDescriptionObserver_Create(void);
// fn(context, error or null, description or null), once, on zrtc-signal.
typedef void (*ZRTC_SessionDescriptionObserver_OnComplete)(void* context,
                                                           ZRTC_ErrorRefOpaque* error,
                                                           ZRTC_SessionDescriptionOpaque* desc);
ZRTC_API void* ZRTC_AddCallback_SessionDescriptionObserver_OnComplete(
    ZRTC_SessionDescroptionObserverOpaque* observer, void* context,
    ZRTC_SessionDescriptionObserver_OnComplete fn);

ZRTC_API bool ZRTC_IceCandidate_Create(const char* sdpMid, int sdpMLineIndex, const char* line,
                                       ZRTC_IceCandidateOpaque** out, ZRTC_StringOpaque** error);
ZRTC_API ZRTC_StringOpaque* ZRTC_IceCandidate_GetSDP(const ZRTC_IceCandidateOpaque* candidate);
ZRTC_API ZRTC_StringOpaque* ZRTC_IceCandidate_GetSDPMid(const ZRTC_IceCandidateOpaque* candidate);
ZRTC_API int ZRTC_IceCandidate_GetSDPMLineIndex(const ZRTC_IceCandidateOpaque* candidate);
// The candidate's record, by value; all zero for a bad handle.
ZRTC_API ZRTC_Cricket_IceCandidate
ZRTC_IceCandidate_GetCricketCandidate(const ZRTC_IceCandidateOpaque* candidate);

// ---- Peer connection ----
ZRTC_API void ZRTC_PeerConnection_CreateOffer(ZRTC_PeerConnectionOpaque* pc,
                                              ZRTC_SessionDescroptionObserverOpaque* observer);
ZRTC_API void ZRTC_PeerConnection_CreateAnswer(ZRTC_PeerConnectionOpaque* pc,
                                               ZRTC_SessionDescroptionObserverOpaque* observer);
ZRTC_API void ZRTC_PeerConnection_SetLocalDescription(
    ZRTC_PeerConnectionOpaque* pc, const ZRTC_SessionDescriptionOpaque* desc,
    ZRTC_SessionDescroptionObserverOpaque* observer);
ZRTC_API void ZRTC_PeerConnection_SetRemoteDescription(
    ZRTC_PeerConnectionOpaque* pc, const ZRTC_SessionDescriptionOpaque* desc,
    ZRTC_SessionDescroptionObserverOpaque* observer);
ZRTC_API ZRTC_SessionDescriptionOpaque* ZRTC_PeerConnection_GetLocalDescription(
    ZRTC_PeerConnectionOpaque* pc);
ZRTC_API ZRTC_PeerConnection_SignalingState
ZRTC_PeerConnection_GetSignalingState(ZRTC_PeerConnectionOpaque* pc);
ZRTC_API bool ZRTC_PeerConnection_AddIceCandidate(ZRTC_PeerConnectionOpaque* pc,
                                                  const ZRTC_IceCandidateOpaque* candidate);
ZRTC_API bool ZRTC_PeerConnection_CreateDataChannel(ZRTC_PeerConnectionOpaque* pc,
                                                    const char* label,
                                                    const ZRTC_DataChannelInit* init,
                                                    ZRTC_DataChannelOpaque** out,
                                                    ZRTC_StringOpaque** error);
// Bandwidth-estimation settings. This engine has no counterpart: the record is checked and
// recorded only.
ZRTC_API void ZRTC_PeerConnection_ReconfigureBandwidthEstimation(
    ZRTC_PeerConnectionOpaque* pc, const ZRTC_BandwidthEstimationSettings* settings);
ZRTC_API ZRTC_ErrorRefOpaque* ZRTC_PeerConnection_SetBitrate(ZRTC_PeerConnectionOpaque* pc,
                                                             int minBps, int maxBps, int startBps);
ZRTC_API void ZRTC_PeerConnection_Close(ZRTC_PeerConnectionOpaque* pc);
// Applies a new configuration record (ICE servers, policy, ...); the identity stays. Changes the
// engine does not allow (the bundle policy, for one) come back as an error.
ZRTC_API ZRTC_ErrorRefOpaque* ZRTC_PeerConnection_SetConfiguration(
    ZRTC_PeerConnectionOpaque* pc, const ZRTC_RTCConfiguration* config);
// Collects the statistics; the answer comes through the statistics callback.
ZRTC_API void ZRTC_PeerConnection_RequestStats(ZRTC_PeerConnectionOpaque* pc);
// The W3C statistics as a JSON array.
ZRTC_API ZRTC_StringOpaque* ZRTC_PeerConnectionStats_ToJSON(
    const ZRTC_PeerConnectionStatsOpaque* stats);

// Connection events, all on zrtc-signal. States use the engine's numbering.
typedef void (*ZRTC_PeerConnection_OnConnectionChange)(void* context,
                                                       ZRTC_PeerConnection_State state);
typedef void (*ZRTC_PeerConnection_OnSignalingStateChange)(
    void* context, ZRTC_PeerConnection_SignalingState state);
typedef void (*ZRTC_PeerConnection_OnIceCandidate)(void* context,
                                                   ZRTC_IceCandidateOpaque* candidate);
typedef void (*ZRTC_PeerConnection_OnNegotiationNeededEvent)(void* context, uint32_t eventId);
typedef void (*ZRTC_PeerConnection_OnDataChannel)(void* context, ZRTC_DataChannelOpaque* channel);
typedef void (*ZRTC_PeerConnection_OnStats)(void* context, ZRTC_PeerConnectionStatsOpaque* stats);
ZRTC_API void* ZRTC_AddCallback_PeerConnection_OnConnectionChange(
    ZRTC_PeerConnectionOpaque* pc, void* context, ZRTC_PeerConnection_OnConnectionChange fn);
ZRTC_API void* ZRTC_AddCallback_PeerConnection_OnSignalingStateChange(
    ZRTC_PeerConnectionOpaque* pc, void* context, ZRTC_PeerConnection_OnSignalingStateChange fn);
ZRTC_API void* ZRTC_AddCallback_PeerConnection_OnIceCandidate(
    ZRTC_PeerConnectionOpaque* pc, void* context, ZRTC_PeerConnection_OnIceCandidate fn);
ZRTC_API void* ZRTC_AddCallback_PeerConnection_OnNegotiationNeededEvent(
    ZRTC_PeerConnectionOpaque* pc, void* context, ZRTC_PeerConnection_OnNegotiationNeededEvent fn);
ZRTC_API void* ZRTC_AddCallback_PeerConnection_OnStats(ZRTC_PeerConnectionOpaque* pc, void* context,
                                                       ZRTC_PeerConnection_OnStats fn);
ZRTC_API void* ZRTC_AddCallback_PeerConnection_OnDataChannel(ZRTC_PeerConnectionOpaque* pc,
                                                             void* context,
                                                             ZRTC_PeerConnection_OnDataChannel fn);

// ---- Data channels and buffers ----
ZRTC_API void ZRTC_DataChannel_DataChannelInit_SetDefaults(ZRTC_DataChannelInit* init);
ZRTC_API ZRTC_StringOpaque* ZRTC_DataChannel_GetLabel(ZRTC_DataChannelOpaque* channel);
ZRTC_API int ZRTC_DataChannel_GetId(ZRTC_DataChannelOpaque* channel);
ZRTC_API ZRTC_DataChannel_State ZRTC_DataChannel_GetState(ZRTC_DataChannelOpaque* channel);
ZRTC_API uint64_t ZRTC_DataChannel_GetBufferedAmount(ZRTC_DataChannelOpaque* channel);
ZRTC_API bool ZRTC_DataChannel_Send(ZRTC_DataChannelOpaque* channel,
                                    const ZRTC_DataBufferOpaque* buffer, bool binary);
// Sends on zrtc-signal, in call order; the buffer's bytes are shared, so the caller may release
// it at once. False only for bad arguments; a send the engine refuses (the channel is not open)
// comes back through the send-error callback, on zrtc-signal.
ZRTC_API bool ZRTC_DataChannel_SendAsync(ZRTC_DataChannelOpaque* channel,
                                         const ZRTC_DataBufferOpaque* buffer, bool binary);
ZRTC_API void ZRTC_DataChannel_Close(ZRTC_DataChannelOpaque* channel);
typedef void (*ZRTC_DataChannel_OnStateChange)(void* context, ZRTC_DataChannel_State state);
typedef void (*ZRTC_DataChannel_OnMessage)(void* context, ZRTC_DataBufferOpaque* buffer,
                                           bool binary);
typedef void (*ZRTC_DataChannel_OnBufferedAmountChange)(void* context, uint64_t amount);
// The error is lent for the call.
typedef void (*ZRTC_DataChannel_OnSendAsyncError)(void* context, ZRTC_ErrorRefOpaque* error);
ZRTC_API void* ZRTC_AddCallback_DataChannel_OnStateChange(ZRTC_DataChannelOpaque* channel,
                                                          void* context,
                                                          ZRTC_DataChannel_OnStateChange fn);
// The engine keeps arriving messages until this is registered.
ZRTC_API void* ZRTC_AddCallback_DataChannel_OnMessage(ZRTC_DataChannelOpaque* channel,
                                                      void* context, ZRTC_DataChannel_OnMessage fn);
ZRTC_API void* ZRTC_AddCallback_DataChannel_OnBufferedAmountChange(
    ZRTC_DataChannelOpaque* channel, void* context, ZRTC_DataChannel_OnBufferedAmountChange fn);
ZRTC_API void* ZRTC_AddCallback_DataChannel_OnSendAsyncError(ZRTC_DataChannelOpaque* channel,
                                                             void* context,
                                                             ZRTC_DataChannel_OnSendAsyncError fn);

// A buffer is created with a capacity, written through GetData, then sized.
ZRTC_API ZRTC_DataBufferOpaque* ZRTC_DataBuffer_Create(uint64_t capacity);
ZRTC_API uint8_t* ZRTC_DataBuffer_GetData(ZRTC_DataBufferOpaque* buffer);
ZRTC_API uint64_t ZRTC_DataBuffer_GetSize(const ZRTC_DataBufferOpaque* buffer);
ZRTC_API bool ZRTC_DataBuffer_SetSize(ZRTC_DataBufferOpaque* buffer, uint64_t size);

// ---- Tracks and audio ----
// The host's sound. What SendData gives goes to every sender of every track made on the source.
ZRTC_API ZRTC_AudioSourceOpaque* ZRTC_AudioSource_Create(void);
ZRTC_API ZRTC_AudioTrackOpaque* ZRTC_PeerConnectionFactory_CreateAudioTrack(
    ZRTC_PeerConnectionFactoryOpaque* factory, ZRTC_AudioSourceOpaque* source, const char* label);
// The same track as a media stream track (+1); null for a video track.
ZRTC_API ZRTC_MediaStreamTrackOpaque* ZRTC_AudioTrack_To_MediaStreamTrack(
    ZRTC_AudioTrackOpaque* track);
ZRTC_API const char* ZRTC_MediaStreamTrack_GetKind(ZRTC_MediaStreamTrackOpaque* track);  // "audio"
// Feeds one 10 ms chunk to the source's senders: 16- or 32-bit samples (32-bit ones are
// converted), at most 8 channels and 7,680 samples. Anything else is refused.
ZRTC_API bool ZRTC_AudioSource_SendData(ZRTC_AudioSourceOpaque* source, const ZRTC_AudioData* data);

// ---- Video: formats, native buffers, sources, tracks, transceivers ----
// A format from a name and `count` parameters (name and value strings at the same index).
ZRTC_API ZRTC_SdpVideoFormatOpaque* ZRTC_SdpVideoFormat_Create(const ZRTC_StringOpaque* name,
                                                               int32_t count,
                                                               ZRTC_StringOpaque* const* names,
                                                               ZRTC_StringOpaque* const* values);
ZRTC_API ZRTC_StringOpaque* ZRTC_SdpVideoFormat_GetName(const ZRTC_SdpVideoFormatOpaque* format);

// A buffer that carries the host's own frame: the library reads only its resolution, and hands
// it unscaled to the encoder plug-in. The delete callback runs once, when the last reference
// (the host's or the engine's) is gone.
ZRTC_API ZRTC_NativeVideoFrameBufferOpaque* ZRTC_NativeVideoFrameBuffer_Create(void);
ZRTC_API bool ZRTC_NativeVideoFrameBuffer_SetResolution(ZRTC_NativeVideoFrameBufferOpaque* buffer,
                                                        int32_t width, int32_t height);
ZRTC_API void ZRTC_NativeVideoFrameBuffer_SetUserData(ZRTC_NativeVideoFrameBufferOpaque* buffer,
                                                      void* data);
ZRTC_API void* ZRTC_NativeVideoFrameBuffer_GetUserData(ZRTC_NativeVideoFrameBufferOpaque* buffer);
ZRTC_API ZRTC_VideoFrameBufferOpaque* ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(
    ZRTC_NativeVideoFrameBufferOpaque* buffer);
// Null for a buffer that ZRTC_NativeVideoFrameBuffer_Create did not make.
ZRTC_API ZRTC_NativeVideoFrameBufferOpaque* ZRTC_NativeVideoFrameBuffer_FromVideoFrameBuffer(
    ZRTC_VideoFrameBufferOpaque* buffer);
typedef void (*ZRTC_NativeVideoFrameBuffer_OnDelete)(void* context);
ZRTC_API void* ZRTC_AddCallback_NativeVideoFrameBuffer_OnDelete(
    ZRTC_NativeVideoFrameBufferOpaque* buffer, void* context,
    ZRTC_NativeVideoFrameBuffer_OnDelete fn);

// The host's screen source. DeliverFrame reads the time, NTP time, rotation, colour space,
// update rectangle and buffer of the record, and takes its own buffer reference; a frame
// without a native buffer of non-zero size is refused.
ZRTC_API ZRTC_VideoTrackSourceOpaque* ZRTC_VideoTrackSource_Create(void);
ZRTC_API bool ZRTC_VideoTrackSource_DeliverFrame(ZRTC_VideoTrackSourceOpaque* source,
                                                 const ZRTC_VideoFrameInfo* frame);
ZRTC_API ZRTC_VideoTrackOpaque* ZRTC_PeerConnectionFactory_CreateVideoTrack(
    ZRTC_PeerConnectionFactoryOpaque* factory, ZRTC_VideoTrackSourceOpaque* source,
    const char* label);
ZRTC_API ZRTC_MediaStreamTrackOpaque* ZRTC_VideoTrack_To_MediaStreamTrack(
    ZRTC_VideoTrackOpaque* track);
// Null for an audio track.
ZRTC_API ZRTC_VideoTrackOpaque* ZRTC_VideoTrack_From_MediaStreamTrack(
    ZRTC_MediaStreamTrackOpaque* track);

// A transceiver that sends `track`. When a remote offer left a transceiver of the track's kind
// with nothing to send, that one takes the track, so an answer carries it.
ZRTC_API ZRTC_RtpTransceiverOpaque* ZRTC_PeerConnection_AddTransceiver(
    ZRTC_PeerConnectionOpaque* pc, ZRTC_MediaStreamTrackOpaque* track,
    const ZRTC_RtpTransceiverInit* init, ZRTC_ErrorRefOpaque** error);

// ---- Video encoder plug-ins ----
// Codes of ZRTC_ZarnVideoEncoder_OnDroppedFrame.
enum { ZRTC_DROP_MEDIA_OPTIMIZATION = 0, ZRTC_DROP_ENCODER = 1 };
typedef int32_t ZRTC_Video_ErrorCode;
typedef int32_t ZRTC_DropReason;

ZRTC_API ZRTC_ZarnVideoEncoderFactoryOpaque* ZRTC_ZarnVideoEncoderFactory_Create(void);
// fn(context, format (lent), out): writes an encoder handle without a reference, or leaves null.
typedef void (*ZRTC_ZarnVideoEncoderFactory_OnCreateVideoEncoder)(
    void* context, ZRTC_SdpVideoFormatOpaque* format, ZRTC_ZarnVideoEncoderOpaque** out);
// fn(context, room, array): writes up to `room` formats, each carrying one reference.
typedef void (*ZRTC_ZarnVideoEncoderFactory_OnGetSupportedFormats)(
    void* context, int32_t room, ZRTC_SdpVideoFormatOpaque** formats);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoderFactory_OnCreateVideoEncoder(
    ZRTC_ZarnVideoEncoderFactoryOpaque* factory, void* context,
    ZRTC_ZarnVideoEncoderFactory_OnCreateVideoEncoder fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoderFactory_OnGetSupportedFormats(
    ZRTC_ZarnVideoEncoderFactoryOpaque* factory, void* context,
    ZRTC_ZarnVideoEncoderFactory_OnGetSupportedFormats fn);
// The engine's own formats: the count, then up to `count` handles (+1 each).
ZRTC_API int32_t ZRTC_ZarnVideoEncoderFactory_GetNumBuiltInSupportedVideoFormats(void);
ZRTC_API int32_t ZRTC_ZarnVideoEncoderFactory_GetBuiltInSupportedVideoFormats(
    int32_t count, ZRTC_SdpVideoFormatOpaque** formats);

ZRTC_API ZRTC_ZarnVideoEncoderOpaque* ZRTC_ZarnVideoEncoder_Create(void);
typedef void (*ZRTC_ZarnVideoEncoder_Encode)(void* context, const ZRTC_EncodeInfo* info,
                                             ZRTC_Video_ErrorCode* result);
typedef void (*ZRTC_ZarnVideoEncoder_InitEncode)(void* context,
                                                 const ZRTC_VideoEncoderInitInfo* info,
                                                 ZRTC_Video_ErrorCode* result);
typedef void (*ZRTC_ZarnVideoEncoder_SetRates)(void* context,
                                               const ZRTC_RateControlParameters* rates);
typedef void (*ZRTC_ZarnVideoEncoder_PacketLossRateUpdate)(void* context, float lossRate);
typedef void (*ZRTC_ZarnVideoEncoder_RttUpdate)(void* context, int64_t rttMs);
typedef void (*ZRTC_ZarnVideoEncoder_LossNotification)(void* context,
                                                       const ZRTC_PacketLossNotification* loss);
typedef void (*ZRTC_ZarnVideoEncoder_Event)(void* context);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoder_Encode(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                        void* context,
                                                        ZRTC_ZarnVideoEncoder_Encode fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoder_InitEncode(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                            void* context,
                                                            ZRTC_ZarnVideoEncoder_InitEncode fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoder_SetRates(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                          void* context,
                                                          ZRTC_ZarnVideoEncoder_SetRates fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoder_PacketLossRateUpdate(
    ZRTC_ZarnVideoEncoderOpaque* encoder, void* context,
    ZRTC_ZarnVideoEncoder_PacketLossRateUpdate fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoder_RttUpdate(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                           void* context,
                                                           ZRTC_ZarnVideoEncoder_RttUpdate fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoder_LossNotification(
    ZRTC_ZarnVideoEncoderOpaque* encoder, void* context, ZRTC_ZarnVideoEncoder_LossNotification fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoder_Release(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                         void* context,
                                                         ZRTC_ZarnVideoEncoder_Event fn);
// Raised once when the library is done with the encoder; it drops its reference afterwards.
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoder_OnWebrtcDone(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                              void* context,
                                                              ZRTC_ZarnVideoEncoder_Event fn);
// Outputs, from any thread, during or after Encode; the records are borrowed for the call.
ZRTC_API bool ZRTC_ZarnVideoEncoder_OnEncodedImage(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                   const ZRTC_EncodedImage* image,
                                                   const ZRTC_CodecSepecificInfo* info);
ZRTC_API bool ZRTC_ZarnVideoEncoder_OnDroppedFrame(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                   ZRTC_DropReason reason);
ZRTC_API bool ZRTC_ZarnVideoEncoder_SetEncoderInfo(ZRTC_ZarnVideoEncoderOpaque* encoder,
                                                   const ZRTC_EncoderInfo* info);

// ---- Video decoder plug-ins ----
// As the encoder factory: the create callback writes a decoder handle without a reference, or
// leaves null (the engine then decodes nothing for that format).
ZRTC_API ZRTC_ZarnVideoDecoderFactoryOpaque* ZRTC_ZarnVideoDecoderFactory_Create(void);
typedef void (*ZRTC_ZarnVideoDecoderFactory_OnCreateVideoDecoder)(
    void* context, ZRTC_SdpVideoFormatOpaque* format, ZRTC_ZarnVideoDecoderOpaque** out);
typedef void (*ZRTC_ZarnVideoDecoderFactory_OnGetSupportedFormats)(
    void* context, int32_t room, ZRTC_SdpVideoFormatOpaque** formats);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoDecoderFactory_OnCreateVideoDecoder(
    ZRTC_ZarnVideoDecoderFactoryOpaque* factory, void* context,
    ZRTC_ZarnVideoDecoderFactory_OnCreateVideoDecoder fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoDecoderFactory_OnGetSupportedFormats(
    ZRTC_ZarnVideoDecoderFactoryOpaque* factory, void* context,
    ZRTC_ZarnVideoDecoderFactory_OnGetSupportedFormats fn);
ZRTC_API int32_t ZRTC_ZarnVideoDecoderFactory_GetNumBuiltInSupportedVideoFormats(void);
ZRTC_API int32_t ZRTC_ZarnVideoDecoderFactory_GetBuiltInSupportedVideoFormats(
    int32_t count, ZRTC_SdpVideoFormatOpaque** formats);

// A decoder: configured once, then given every encoded frame on the engine's decoding thread.
ZRTC_API ZRTC_ZarnVideoDecoderOpaque* ZRTC_ZarnVideoDecoder_Create(void);
typedef void (*ZRTC_ZarnVideoDecoder_Configure)(void* context,
                                                const ZRTC_VideoDecoderSettings* settings,
                                                bool* ok);
typedef void (*ZRTC_ZarnVideoDecoder_Decode)(void* context, const ZRTC_DecodeInfo* info,
                                             ZRTC_Video_ErrorCode* result);
typedef void (*ZRTC_ZarnVideoDecoder_Event)(void* context);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoDecoder_Configure(ZRTC_ZarnVideoDecoderOpaque* decoder,
                                                           void* context,
                                                           ZRTC_ZarnVideoDecoder_Configure fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoDecoder_Decode(ZRTC_ZarnVideoDecoderOpaque* decoder,
                                                        void* context,
                                                        ZRTC_ZarnVideoDecoder_Decode fn);
// Raised once when the library is done with the decoder; it drops its reference afterwards.
ZRTC_API void* ZRTC_AddCallback_ZarnVideoDecoder_OnWebrtcDone(ZRTC_ZarnVideoDecoderOpaque* decoder,
                                                              void* context,
                                                              ZRTC_ZarnVideoDecoder_Event fn);
// A decoded picture, from any thread, during or after Decode. Reads the time, RTP timestamp
// (that of the encoded frame), NTP time, rotation, colour space and buffer of the record, which
// must hold a buffer of non-zero size (a native one carries the host's own picture); qp < 0: none.
ZRTC_API bool ZRTC_ZarnVideoDecoder_OnDecodedFrame(ZRTC_ZarnVideoDecoderOpaque* decoder,
                                                   const ZRTC_VideoFrameInfo* frame, int32_t qp);

// ---- Video sinks, sources of tracks ----
ZRTC_API ZRTC_VideoSinkOpaque* ZRTC_VideoSink_Create(void);
// fn(context, frame): every frame of the sources the sink joined, with the buffer lent.
typedef void (*ZRTC_VideoSink_OnFrame)(void* context, const ZRTC_VideoFrameInfo* frame);
ZRTC_API void* ZRTC_AddCallback_VideoSink_OnFrame(ZRTC_VideoSinkOpaque* sink, void* context,
                                                  ZRTC_VideoSink_OnFrame fn);
// The sink receives the source's frames until its last reference is gone.
ZRTC_API bool ZRTC_VideoTrackSource_AddSink(ZRTC_VideoTrackSourceOpaque* source,
                                            ZRTC_VideoSinkOpaque* sink);
ZRTC_API ZRTC_VideoTrackSourceOpaque* ZRTC_VideoTrack_GetSource(ZRTC_VideoTrackOpaque* track);
ZRTC_API ZRTC_StringOpaque* ZRTC_MediaStreamTrack_GetId(ZRTC_MediaStreamTrackOpaque* track);

// ---- Transceivers, senders, receivers ----
// Writes at most `capacity` transceivers (+1 each) in the engine's order; returns how many.
ZRTC_API int32_t ZRTC_PeerConnection_GetTransceivers(ZRTC_PeerConnectionOpaque* pc,
                                                     ZRTC_RtpTransceiverOpaque** transceivers,
                                                     int32_t capacity);
ZRTC_API ZRTC_RtpSenderOpaque* ZRTC_RtpTransceiver_GetSender(ZRTC_RtpTransceiverOpaque* t);
ZRTC_API ZRTC_RtpReceiverOpaque* ZRTC_RtpTransceiver_GetReceiver(ZRTC_RtpTransceiverOpaque* t);
// The track, or null when the sender has none.
ZRTC_API ZRTC_MediaStreamTrackOpaque* ZRTC_RtpSender_GetTrack(ZRTC_RtpSenderOpaque* sender);
ZRTC_API ZRTC_MediaStreamTrackOpaque* ZRTC_RtpReceiver_GetTrack(ZRTC_RtpReceiverOpaque* receiver);
// Seconds, 0 to 10.
ZRTC_API bool ZRTC_RtpReceiver_SetJitterBufferMinimumDelay(ZRTC_RtpReceiverOpaque* receiver,
                                                           double seconds);
// Remote tracks, on zrtc-signal: the transceiver and the receiver are lent.
typedef void (*ZRTC_PeerConnection_OnTrack)(void* context, ZRTC_RtpTransceiverOpaque* t);
typedef void (*ZRTC_PeerConnection_OnRemoveTrack)(void* context, ZRTC_RtpReceiverOpaque* r);
ZRTC_API void* ZRTC_AddCallback_PeerConnection_OnTrack(ZRTC_PeerConnectionOpaque* pc, void* context,
                                                       ZRTC_PeerConnection_OnTrack fn);
ZRTC_API void* ZRTC_AddCallback_PeerConnection_OnRemoveTrack(ZRTC_PeerConnectionOpaque* pc,
                                                             void* context,
                                                             ZRTC_PeerConnection_OnRemoveTrack fn);

// ---- RTP parameters, encoder selectors ----
// The sender's parameters (codec entries read-only). An empty record for a bad handle.
ZRTC_API ZRTC_RtpParameters ZRTC_RtpSender_GetParameters(ZRTC_RtpSenderOpaque* sender);
// Applies the encodings and the degradation preference to the parameters the last
// GetParameters of this sender returned (matched by transaction id). A chosen codec must match
// a negotiated entry (video by name, audio by name and channels): video switches at the
// encoder's next question, audio after the next offer and answer (negotiation-needed is raised).
ZRTC_API ZRTC_ErrorRefOpaque* ZRTC_RtpSender_SetParameters(ZRTC_RtpSenderOpaque* sender,
                                                           const ZRTC_RtpParameters* parameters);
// 0 disabled, 1 maintain frame rate, 2 maintain resolution, 3 balanced.
ZRTC_API ZRTC_ErrorRefOpaque* ZRTC_RtpSender_SetDegredationPreference(ZRTC_RtpSenderOpaque* sender,
                                                                      int32_t preference);

// The host's say in which negotiated encoder a video sender uses, asked on the sender's encoder
// queue. The answering callbacks write a format (+1) or leave null to stay.
ZRTC_API ZRTC_ZarnVideoEncoderSelectorOpaque* ZRTC_ZarnVideoEncoderSelector_Create(void);
typedef void (*ZRTC_ZarnVideoEncoderSelector_OnCurrentEncoder)(void* context,
                                                               ZRTC_SdpVideoFormatOpaque* format);
typedef void (*ZRTC_ZarnVideoEncoderSelector_OnAvailableBitrate)(void* context, int64_t bitrateBps,
                                                                 ZRTC_SdpVideoFormatOpaque** out);
typedef void (*ZRTC_ZarnVideoEncoderSelector_OnResolutionChange)(void* context, int32_t width,
                                                                 int32_t height,
                                                                 ZRTC_SdpVideoFormatOpaque** out);
typedef void (*ZRTC_ZarnVideoEncoderSelector_OnEncoderBroken)(void* context,
                                                              ZRTC_SdpVideoFormatOpaque** out);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoderSelector_OnCurrentEncoder(
    ZRTC_ZarnVideoEncoderSelectorOpaque* selector, void* context,
    ZRTC_ZarnVideoEncoderSelector_OnCurrentEncoder fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoderSelector_OnAvailableBitrate(
    ZRTC_ZarnVideoEncoderSelectorOpaque* selector, void* context,
    ZRTC_ZarnVideoEncoderSelector_OnAvailableBitrate fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoderSelector_OnResolutionChange(
    ZRTC_ZarnVideoEncoderSelectorOpaque* selector, void* context,
    ZRTC_ZarnVideoEncoderSelector_OnResolutionChange fn);
ZRTC_API void* ZRTC_AddCallback_ZarnVideoEncoderSelector_OnEncoderBroken(
    ZRTC_ZarnVideoEncoderSelectorOpaque* selector, void* context,
    ZRTC_ZarnVideoEncoderSelector_OnEncoderBroken fn);
// The sender keeps a reference to the selector; a later call replaces it.
ZRTC_API bool ZRTC_RtpSender_SetZarnVideoEncoderSelector(
    ZRTC_RtpSenderOpaque* sender, ZRTC_ZarnVideoEncoderSelectorOpaque* selector);

// ---- Event log ----
// Where a connection's event log goes: the library writes bytes while IsActive answers true.
ZRTC_API ZRTC_EventLogOutputOpaque* ZRTC_EventLogOutput_Create(void);
typedef void (*ZRTC_EventLogOutput_OnWrite)(void* context, const uint8_t* data, uint64_t size);
typedef void (*ZRTC_EventLogOutput_IsActive)(void* context, bool* active);
typedef void (*ZRTC_EventLogOutput_OnFlush)(void* context);
ZRTC_API void* ZRTC_AddCallback_EventLogOutput_OnWrite(ZRTC_EventLogOutputOpaque* output,
                                                       void* context,
                                                       ZRTC_EventLogOutput_OnWrite fn);
ZRTC_API void* ZRTC_AddCallback_EventLogOutput_IsActive(ZRTC_EventLogOutputOpaque* output,
                                                        void* context,
                                                        ZRTC_EventLogOutput_IsActive fn);
ZRTC_API void* ZRTC_AddCallback_EventLogOutput_OnFlush(ZRTC_EventLogOutputOpaque* output,
                                                       void* context,
                                                       ZRTC_EventLogOutput_OnFlush fn);
// Starts the connection's event log into `output`, written every `outputPeriodMs` (0: at once)
// on the event-log task queue, until the connection goes; the connection keeps a reference. The
// engine's own log is used when this build has one; otherwise the library records the
// connection's events as text lines "<microseconds> <event> <value>".
ZRTC_API bool ZRTC_StartRtcEventLog(ZRTC_PeerConnectionOpaque* pc,
                                    ZRTC_EventLogOutputOpaque* output, int64_t outputPeriodMs);

// ---- Logging ----
// Severity codes: 0 none, 1 error, 2 info, 3 warning, 4 verbose.
// A sink for the engine's log lines from `code` up; each text loses its trailing newline. The
// callback runs under the engine's log lock, on any thread that logs: it must not call the
// library. The sink stays until its last reference is gone.
ZRTC_API ZRTC_LoggingOpaque* ZRTC_Logging_Create(int32_t code);
typedef void (*ZRTC_Logging_OnLog)(void* context, const char* text);
ZRTC_API void* ZRTC_AddCallback_Logging_OnLog(ZRTC_LoggingOpaque* logging, void* context,
                                              ZRTC_Logging_OnLog fn);
// The engine's own output on stderr; off (0) until asked.
ZRTC_API void ZRTC_Logging_SetLogToDebugSeverity(int32_t code);
ZRTC_API void ZRTC_Logging_SetLogThreadID(bool on);

// ---- The pulled audio device module ----
// No sound device: the host pulls what the connections receive. A factory made with it plays
// out once ZRTC_PeerConnection_SetAudioPlayout(pc, true) ran.
ZRTC_API ZRTC_AudioDeviceModuleOpaque* ZRTC_ZarnAudioDeviceModule_Create(void);
// Mixed received audio (silence when nothing arrives) as 16-bit interleaved samples of one 10 ms
// chunk (frames x 100 = rate), 1 to 8 channels; beyond 2, channels 0-1 carry the stereo mix and
// the rest stay silent. False without playout, on another shape or without room in `dst`.
ZRTC_API bool ZRTC_AudioDeviceModule_Pull(ZRTC_AudioDeviceModuleOpaque* adm, int32_t bitsPerSample,
                                          int32_t sampleRate, int32_t channels, int32_t frames,
                                          void* dst);
ZRTC_API void ZRTC_PeerConnection_SetAudioPlayout(ZRTC_PeerConnectionOpaque* pc, bool playout);

// ---- Clocks ----
ZRTC_API int64_t ZRTC_Clock_GetCurrentNtpTimeMS(void);
ZRTC_API uint64_t ZRTC_VideoFrame_GetCurrentTimestampMicros(void);
ZRTC_API int64_t ZRTC_AudioSink_GetCurrentTimestampMillis(void);
