#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/protocol/messages/desktop_proxy.pb.h"

namespace zarn {

// ---- Initialising the desktop proxy ----

struct InitInputs {
  std::vector<std::pair<std::string, std::string>> loggingFields;  // the root log component's
  bool interactive = false;            // the connection was authorised by interactive approval
  bool allowClipboardSharing = false;  // "RtcFeatureAllowClipboardSharing"
  bool allowResolutionChange = false;  // "RtcFeatureAllowResolutionChange"
  bool allowAudioInput = false;        // "RtcAllowAudioInput"
  bool allowVirtualDisplays = false;   // "RtcAllowVirtualDisplays"
  uint32_t maxVirtualDisplays = 0;     // what the virtual display manager allows now
  bool useRtcV2 = false;               // use_rtc_v2 of the RTC proxy channel
  std::optional<std::string> config;   // the length-prefixed settings snapshot
  bool hasAuthResult = false;
  bool userHasOwnSession = true;  // the authenticated user has a usable session of their own
  bool startReported = false;     // a desktop proxy of this server reported launch_success
};
rtcproto::DesktopProxyServerMesg MakeInitClientMesg(const InitInputs& inputs);

// ---- Handling orders ----

// The desktop proxy handles a DesktopProxyServerMesg as video_capture, control_peer_and_event,
// init, audio_capture_start, audio_input, remote_bitmap_client, remote_encoder_client.
inline constexpr std::array<int, 7> kDesktopProxyServerMesgHandlingOrder{2, 4, 1, 3, 5, 6, 7};
// The RTC session proxy handles a DesktopProxyClientMesg as shared_memory_frame,
// remote_bitmap_frame, control_peer_and_event, launch_success, audio_capture, permissions_report,
// audio_input, remote_encoder_server, remote_bitmap_server.
inline constexpr std::array<int, 9> kDesktopProxyClientMesgHandlingOrder{1, 9, 3, 4, 2, 5, 6, 8, 7};

// ---- Shared-memory frames ----

inline constexpr size_t kFrameRecordSize = 128;
inline constexpr size_t kFrameColorSpaceSize = 76;
// The region before the planes in the desktop proxy's blocks.
inline constexpr uint64_t kFrameBlockHeader = 16448;
inline constexpr uint64_t kMinFrameBlockSize = 16392;

inline constexpr uint32_t kPixelFormatRGBA = 10;
inline constexpr uint32_t kPixelFormatBGRA = 11;
inline constexpr uint32_t kPixelFormatI420 = 14;
inline constexpr uint32_t kPixelFormatNV12 = 15;
inline constexpr uint32_t kPixelFormatI444 = 16;
inline constexpr uint32_t kPixelFormatI44410 = 18;
inline constexpr uint32_t kPixelFormatI42010 = 20;
inline constexpr uint32_t kPixelFormatI42012 = 21;
inline constexpr uint32_t kPixelFormatI44412 = 22;

// The 128-byte little-endian record of a shared-memory frame. The fields are those of the planar
// YUV formats; the other formats reuse them (SetPackedPlane, SetNv12Planes, FramePlanesOf).
struct FrameRecord {
  std::array<uint64_t, 3> planeOffset{};  // Y, U, V
  std::array<uint32_t, 3> planeStride{};
  uint32_t pixelFormat = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::array<uint8_t, kFrameColorSpaceSize> colorSpace{};  // copied unchanged
};
// The single plane of rgba and bgra: its offset at 0 and its row stride as a uint64 at 8.
void SetPackedPlane(FrameRecord& record, uint64_t offset, uint32_t stride);
// nv12: luma offset at 0, interleaved chroma offset at 8, the two strides as uint32 at 16 and 20.
void SetNv12Planes(FrameRecord& record, uint64_t lumaOffset, uint64_t chromaOffset,
                   uint32_t lumaStride, uint32_t chromaStride);
std::string EncodeFrameRecord(const FrameRecord& record);
// Nothing unless `layout` is exactly 128 bytes.
std::optional<FrameRecord> DecodeFrameRecord(std::string_view layout);

// One plane as a record places it: `rows` rows of `rowBytes` bytes, `stride` bytes apart.
struct FramePlane {
  uint64_t offset = 0;
  uint64_t stride = 0;
  uint64_t rowBytes = 0;
  uint64_t rows = 0;
};
struct FramePlaneList {
  std::array<FramePlane, 3> planes{};
  size_t count = 0;
};
// The planes of the record's format: Y, U, V of the six planar formats; luma and interleaved
// chroma of nv12; the one plane of rgba and bgra. Nothing for any other format.
std::optional<FramePlaneList> FramePlanesOf(const FrameRecord& record);

// The block size a frame needs: the planes' samples plus the 16,448-byte header region; nothing
// for a pixel format that has no shared-memory layout (see FramePlanesOf), or on overflow.
std::optional<uint64_t> FrameBlockSizeNeeded(uint32_t pixelFormat, uint32_t width, uint32_t height);

struct FrameCheck {
  bool accepted = false;
  std::vector<std::string> errors;  // the lines the RTC session proxy logs, in order
};
// Validates a frame announcement against the attached block of `blockSize` bytes: the record's
// size, the block size the format needs, every plane inside the block, and the minimum block
// size. A plane must have a stride of at least its row's bytes and lie wholly in the block
// (offset + stride * (rows - 1) + row bytes <= block size, computed without overflow).
FrameCheck CheckSharedMemoryFrame(std::string_view layout, uint64_t blockSize);

// ---- Audio rings ----

// A MappedRingBuffer<unsigned char, 524288>: two 32-bit counters and the data.
inline constexpr uint64_t kAudioRingBlockSize = 524296;
inline bool AudioRingBlockUsable(uint64_t blockSize) { return blockSize >= kAudioRingBlockSize; }

// ---- Permissions ----

enum class PermissionsAction {
  None,
  ForceDisconnect,  // ScreenRecordingPermissionNotAvailable: the only close of this channel
  LogNoInput,       // "Client does not have the ability to inject input"
};
PermissionsAction PermissionsReportAction(const rtcproto::ClientPermissionsReport& report);

}  // namespace zarn
