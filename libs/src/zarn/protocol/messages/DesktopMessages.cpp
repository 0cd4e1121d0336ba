/*
 * Maps the numeric vocabulary of desktop sessions, such as field numbers, status values and error
 * codes, to access bits, fixed texts and ready-made protobuf messages. The functions keep no
 * state, so results depend on the arguments alone. Unlisted values get a fallback that differs by
 * function: a viewer request needs the view right, a server message needs none, a status yields no
 * report, and a text is empty or "Unknown".
 */
#include "zarn/protocol/messages/DesktopMessages.h"

#include <string>

namespace zarn {

namespace {
using rtcproto::DesktopClientMesg;
using rtcproto::DesktopServerMesg;
using rtcproto::ErrorMesg;
using VdStatus = rtcproto::DesktopSessionStatusMesg_VirtualDisplaysStatus;
}  // namespace

rtcproto::AuthMesg MakeAccessMaskReport(uint32_t accessMask) {
  rtcproto::AuthMesg report;
  // The mask is set even when it is 0, so a viewer without any rights gets a report with the field
  // present rather than an empty message.
  report.set_access_mask(accessMask);
  return report;
}

uint32_t DesktopClientKindAccess(int fieldNumber) {
  switch (fieldNumber) {
    case DesktopClientMesg::kInputFieldNumber:
      return kAccessInput;
    case DesktopClientMesg::kClipboardFieldNumber:
      return kAccessClipboard;
    case DesktopClientMesg::kVideoEncoderControlFieldNumber:
    case DesktopClientMesg::kAudioEncoderControlFieldNumber:
      return 0;
    // Every other number ends up here, so a kind added to the message later needs the view right
    // until it is given a case of its own.
    default:
      return kAccessView;
  }
}

uint32_t DesktopServerKindAccess(int fieldNumber) {
  return fieldNumber == DesktopServerMesg::kClipboardFieldNumber ? kAccessClipboard : 0;
}

std::optional<DesktopServerMesg> MakeVirtualDisplaysStatusReport(int status) {
  // A null text marks the okay status, for which the text field is left absent, not empty.
  const char* text = nullptr;
  switch (status) {
    case VdStatus::VirtualDisplaysStatusOkay:
      break;
    case VdStatus::NotAvailableInBackgroundSession:
      text = "Virtual display not available in background session";
      break;
    case VdStatus::NotAvailableAnotherSessionLocked:
      text = "Virtual display not available because in use by another session";
      break;
    case VdStatus::NotAvailableInLoginSession:
      text = "Virtual display not available in login session";
      break;
    default:
      return std::nullopt;
  }
  DesktopServerMesg report;
  auto* virtualDisplays = report.mutable_session_status()->mutable_virtual_displays();
  // The switch has already returned for ints outside the four listed values, so the cast yields a
  // named enumerator.
  virtualDisplays->set_status(static_cast<VdStatus::Status>(status));
  if (text) virtualDisplays->set_text(text);
  return report;
}

std::string_view HostErrorText(ErrorMesg::ErrorCode code) {
  switch (code) {
    case ErrorMesg::PingTimeout:
      return "Ping Timeout";
    case ErrorMesg::InternalServerError:
      return kErrorTextDesktopInterface;
    case ErrorMesg::UnknownCompressionMethod:
      return "Unknown compression method";
    case ErrorMesg::ScreenRecordingPermissionNotAvailable:
      return "Can not record the screen due to permissions";
    case ErrorMesg::IdleTimeout:
      return "Idle Timeout";
    case ErrorMesg::TooManyConcurrentConnections:
      return "Too many concurrent connections";
    case ErrorMesg::UnauthroizedStreamAdded:
      return "The peer tried to add an unauthorized stream";
    case ErrorMesg::MaxSessionTimeout:
      return "Maximum session duration reached";
    default:
      return {};
  }
}

ErrorMesg MakeErrorMesg(ErrorMesg::ErrorCode code) {
  return MakeErrorMesg(code, HostErrorText(code));
}

ErrorMesg MakeErrorMesg(ErrorMesg::ErrorCode code, std::string_view text) {
  ErrorMesg error;
  error.set_code(code);
  // Setting the text marks the field present even when it is empty, which a receiver can tell from
  // a field that was never set.
  error.set_text(std::string(text));
  return error;
}

ErrorMesg MakeErrorMesg(ErrorMesg::ErrorCode code, ErrorMesg::InteractiveAuthResult result) {
  // The empty view selects the text overload, so the code's own text is not looked up; the answer
  // travels in interactive_result instead.
  ErrorMesg error = MakeErrorMesg(code, std::string_view());
  error.set_interactive_result(result);
  return error;
}

std::string_view InteractiveAuthResultText(int result) {
  switch (result) {
    case ErrorMesg::Accept:
      return "Accepted";
    case ErrorMesg::Reject:
      return "Rejected";
    case ErrorMesg::Timeout:
      return "Timedout";
    case ErrorMesg::UserNotAvailable:
      return "User was not available";
    case ErrorMesg::BadAuthCode:
      return "Bad authentication code";
    case ErrorMesg::NotSupported:
      return "Not supported";
    case ErrorMesg::NoPeerInfo:
      return "No Peer Information sent";
    default:
      return "Unknown";
  }
}

}  // namespace zarn
