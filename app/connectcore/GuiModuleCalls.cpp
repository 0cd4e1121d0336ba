// What the Qt GUI module calls in the core that no path of the core calls itself. The core's link
// keeps only the objects its own code reaches, so these are reached from here; the module's link
// (--no-undefined) names any that is still missing.

#include <optional>
#include <string_view>

#include "zarn/base/QrCode.h"
#include "zarn/net/SharingUrl.h"

namespace {

// The agent window's share link.
[[gnu::used]] constexpr void (zarn::SharingUrl::*kSharingUrl)() = &zarn::SharingUrl::Reset;
// The sign-in page's QR code.
[[gnu::used]] constexpr std::optional<zarn::QrCodeMatrix> (*kQrCode)(std::string_view) =
    &zarn::EncodeQrCode;

}  // namespace
