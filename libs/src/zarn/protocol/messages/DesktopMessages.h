#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zarn/protocol/messages/auth.pb.h"
#include "zarn/protocol/messages/desktop.pb.h"

namespace zarn {

// ---- Access rights (access_mask of AuthMesg) ----

inline constexpr uint32_t kAccessView = 1;       // pointer, media, displays, screen, audio
inline constexpr uint32_t kAccessInput = 2;      // inject input
inline constexpr uint32_t kAccessClipboard = 4;  // synchronise the clipboard

// The host's report of a viewer's access rights: an AuthMesg holding only access_mask.
rtcproto::AuthMesg MakeAccessMaskReport(uint32_t accessMask);

// ---- Desktop containers ----

// Session control hands a viewer's DesktopClientMesg on in this order, not by field number.
inline constexpr std::array<int, 10> kDesktopClientMesgHandlingOrder{
    rtcproto::DesktopClientMesg::kInputFieldNumber,
    rtcproto::DesktopClientMesg::kPointerUpdatesRequestFieldNumber,
    rtcproto::DesktopClientMesg::kAddMediaStreamFieldNumber,
    rtcproto::DesktopClientMesg::kSetCaptureDisplayFieldNumber,
    rtcproto::DesktopClientMesg::kVirtualDisplayControlFieldNumber,
    rtcproto::DesktopClientMesg::kClipboardFieldNumber,
    rtcproto::DesktopClientMesg::kPhysicalScreenControlFieldNumber,
    rtcproto::DesktopClientMesg::kSetAudioCaptureDeviceFieldNumber,
    rtcproto::DesktopClientMesg::kVideoEncoderControlFieldNumber,
    rtcproto::DesktopClientMesg::kAudioEncoderControlFieldNumber,
};

// The access bit a kind of DesktopClientMesg needs (0: none).
uint32_t DesktopClientKindAccess(int fieldNumber);
// The access bit a kind of DesktopServerMesg needs when relayed (0: none).
uint32_t DesktopServerKindAccess(int fieldNumber);

// Whether a viewer holding `accessMask` may have the kind handled; a kind without the right is
// dropped and the others are still handled.
inline bool DesktopClientKindAllowed(int fieldNumber, uint32_t accessMask) {
  const uint32_t needed = DesktopClientKindAccess(fieldNumber);
  return (accessMask & needed) == needed;
}
inline bool DesktopServerKindAllowed(int fieldNumber, uint32_t accessMask) {
  const uint32_t needed = DesktopServerKindAccess(fieldNumber);
  return (accessMask & needed) == needed;
}

// A MediaControlMesg acts only with both fields present.
inline bool IsCompleteMediaControl(const rtcproto::MediaControlMesg& m) {
  return m.has_track_id() && m.has_suspend();
}

// The DesktopServerMesg the virtual-display server sends when a session's status changes: only
// session_status, with only virtual_displays, and the explanation for values 2 to 4. Nothing for a
// value outside 1..4 (it is only logged).
std::optional<rtcproto::DesktopServerMesg> MakeVirtualDisplaysStatusReport(int status);

// ---- Why a session ends ----

inline constexpr std::string_view kErrorTextDesktopInterface = "Failed to create desktop interface";
inline constexpr std::string_view kErrorTextTooManyRelaunches =
    "Too many desktop proxy relaunch attempts";

// The text the host sends with a code: empty for the authentication failures and the codes it
// never sends; for InternalServerError kErrorTextDesktopInterface (the relaunch limit sends
// kErrorTextTooManyRelaunches instead).
std::string_view HostErrorText(rtcproto::ErrorMesg_ErrorCode code);

// The ErrorMesg the host sends: code and its text (always present, possibly empty).
rtcproto::ErrorMesg MakeErrorMesg(rtcproto::ErrorMesg_ErrorCode code);
rtcproto::ErrorMesg MakeErrorMesg(rtcproto::ErrorMesg_ErrorCode code, std::string_view text);
// An interactive-approval failure carrying the user's answer (AuthFailedInteractiveAuthFailed,
// or AuthFailedTriedToReauth with Reject).
rtcproto::ErrorMesg MakeErrorMesg(rtcproto::ErrorMesg_ErrorCode code,
                                  rtcproto::ErrorMesg_InteractiveAuthResult result);

// How an interactive-approval answer is logged and reported: "Accepted", "Rejected", ...;
// "Unknown" for any other value.
std::string_view InteractiveAuthResultText(int result);

}  // namespace zarn
