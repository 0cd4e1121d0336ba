// What the Qt GUI module calls in the core that no path of the core calls itself. The core's link
// keeps only the objects its own code reaches, so these are reached from here; the module's link
// (--no-undefined) names any that is still missing.

#include <optional>
#include <string_view>

#include "zarn/base/QrCode.h"
#include "zarn/net/SharingUrl.h"
#include "zarn/platform/win/LocalUser.h"
#include "zarn/protocol/messages/cloud_server.pb.h"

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

}  // namespace
