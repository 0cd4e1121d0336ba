// What the Qt GUI module calls in the core that no path of the core calls itself. The core's link
// keeps only the objects its own code reaches, so these are reached from here; the module's link
// (--no-undefined) names any that is still missing.

#include <optional>
#include <string_view>

#include "win32/Dwm.h"
#include "win32/Processes.h"
#include "zarn/base/QrCode.h"
#include "zarn/connect/app/RedeemConnectCode.h"
#include "zarn/net/SharingUrl.h"
#include "zarn/platform/win/LocalUser.h"
#include "zarn/platform/win/WindowFront.h"
#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/rtc/input/MousePointerCapturer.h"
#include "zarn/protocol/rtc/input/RtcMapPartnerCordsWin.h"
#include "zarn/protocol/rtc/multipartner/MultiPartnerServer.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcDesktopProxy_Server.h"
#include "zarn/protocol/rtc/session/RtcControlRouter.h"

namespace {

// The agent window's share link.
[[gnu::used]] constexpr void (zarn::SharingUrl::*kSharingUrl)() = &zarn::SharingUrl::Reset;
// The screen-sharing prompt: who answers, and the copy it keeps of who asks.
[[gnu::used]] constexpr auto kCurrentUser = &LocalUser::CurrentUser;
[[gnu::used]] constexpr auto kAccountName = &LocalUser::GetAccountName;
[[gnu::used]] constexpr void (zarn::connect::ConnectServerMesgPeerInfo::*kPeerInfoCopy)(
    const zarn::connect::ConnectServerMesgPeerInfo&) =
    &zarn::connect::ConnectServerMesgPeerInfo::CopyFrom;
// The sign-in page's QR code.
[[gnu::used]] constexpr std::optional<zarn::QrCodeMatrix> (*kQrCode)(std::string_view) =
    &zarn::EncodeQrCode;
// The connect codes the URL handler and the sign-in page log, masked by the one rule.
[[gnu::used]] constexpr std::string (*kMaskConnectCode)(const std::string&) =
    &zarn::MaskConnectCode;
// The sign-in page brings the agent forward when the sign-in completes.
[[gnu::used]] constexpr void (*kWindowFront)() = &zarn::BringProcessWindowToFront;
// The settings dialog's configuration wizard.
[[gnu::used]] constexpr win32::BOOL (*kShellExecute)(win32::SHELLEXECUTEINFOW*) =
    &win32::ShellExecuteExW;

// The presenter's floating windows shape themselves where the desktop does not compose.
[[gnu::used]] constexpr win32::HRESULT (*kDwmComposes)(win32::BOOL*) =
    &win32::DwmIsCompositionEnabled;

// The agent window's presentation: its control router, the multi-partner server, the
// presenter's coordinate mapper and pointer, and the elevated injector.
[[gnu::used]] constexpr auto kFollowServiceClient = &zarn::FollowServiceClient;
[[gnu::used]] constexpr auto kMapperCreate = &zarn::RtcMapPartnerCordsWin::Create;
[[gnu::used]] constexpr auto kPointerCapturer = &zarn::CreateMousePointerCapturer;
// Constructors have no address to take: this function, never called, names them.
[[gnu::used]] void KeepPresenting(zarn::RtcControlRouter* router) {
  zarn::MultiPartnerServer server(nullptr, nullptr, router, nullptr, nullptr);
  zarn::RtcDesktopProxy_Server injector(nullptr, nullptr, {}, nullptr);
}

}  // namespace
