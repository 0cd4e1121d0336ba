#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zarn/protocol/messages/multi_partner.pb.h"

namespace zarn {

// The presenter's own participant id.
inline constexpr std::string_view kPresenterPartnerId = "local";

// The colour a joining participant gets, from how many participants use each entry of the colour
// table: the first entry nobody uses, or, when all are taken, the least-used entry after the
// first (the lowest on a tie). Entry 0 is the presenter's and goes to nobody else.
size_t ChoosePartnerColor(const std::vector<size_t>& useCounts);

// One participant for partner_joined, the colour (red, green, blue, alpha as doubles from 0 to 1)
// narrowed to float with all four components set.
rtcproto::MultiPartner_PartnerInfo MakePartnerInfo(std::string_view partnerId,
                                                   std::string_view firstName,
                                                   std::string_view lastName,
                                                   std::string_view avatarUrl,
                                                   const std::array<double, 4>& rgba);

// The pointer form of partner_input for one receiver: a copy of the participant's mouse event
// with the position mapped to the receiver's coordinates, both as PointD and truncated to whole
// numbers; every other field copied unchanged.
rtcproto::MultiPartner MakePartnerPointerInput(std::string_view partnerId,
                                               const rtcproto::MouseEvent& source, double x,
                                               double y);
// The same form written over `message`, whose earlier content goes, while the memory it holds is
// kept: a sender that relays every move to several receivers builds it without allocating.
void FillPartnerPointerInput(rtcproto::MultiPartner& message, std::string_view partnerId,
                             const rtcproto::MouseEvent& source, double x, double y);
// Rewrites the position of a message FillPartnerPointerInput wrote, for the next receiver.
void MovePartnerPointer(rtcproto::MultiPartner& message, double x, double y);

// The blocked form for the receiver itself.
rtcproto::MultiPartner MakePartnerBlocked(std::string_view receiverId, bool blocked);

// A partner is blocked while it does not hold the input focus and the focus lock is 2.
inline bool PartnerBlocked(bool holdsFocus, int focusLockType) {
  return !holdsFocus && focusLockType == 2;
}

}  // namespace zarn
