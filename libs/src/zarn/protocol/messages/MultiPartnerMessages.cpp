/*
 * Builds the multi-partner messages about participants, their pointers and their blocked state,
 * and picks the colour a new participant gets. The pointer path has one full writer, which clears
 * a message and copies the mouse event into it, and a cheap follow-up that replaces only the
 * position. A sender therefore fills one message and then moves it for each further receiver.
 */
#include "zarn/protocol/messages/MultiPartnerMessages.h"

#include <algorithm>
#include <string>

#include "zarn/protocol/messages/SaturatingCast.h"

namespace zarn {

size_t ChoosePartnerColor(const std::vector<size_t>& useCounts) {
  for (size_t i = 0; i < useCounts.size(); ++i) {
    // An unused entry 0 is returned like any other, so it stays reserved only while its own count
    // is above zero.
    if (useCounts[i] == 0) return i;
  }
  // With fewer than two entries the search below would have nothing to look at, and its end
  // position is no valid index.
  if (useCounts.size() < 2) return 0;
  // min_element returns the first of equal minima: counts {1, 2, 1, 1} give index 2.
  return static_cast<size_t>(std::min_element(useCounts.begin() + 1, useCounts.end()) -
                             useCounts.begin());
}

rtcproto::MultiPartner_PartnerInfo MakePartnerInfo(std::string_view partnerId,
                                                   std::string_view firstName,
                                                   std::string_view lastName,
                                                   std::string_view avatarUrl,
                                                   const std::array<double, 4>& rgba) {
  rtcproto::MultiPartner_PartnerInfo info;
  info.set_partner_id(std::string(partnerId));
  info.set_first_name(std::string(firstName));
  info.set_last_name(std::string(lastName));
  info.set_avatar_url(std::string(avatarUrl));
  auto* color = info.mutable_color();
  color->set_red(static_cast<float>(rgba[0]));
  color->set_green(static_cast<float>(rgba[1]));
  color->set_blue(static_cast<float>(rgba[2]));
  color->set_alpha(static_cast<float>(rgba[3]));
  return info;
}

rtcproto::MultiPartner MakePartnerPointerInput(std::string_view partnerId,
                                               const rtcproto::MouseEvent& source, double x,
                                               double y) {
  rtcproto::MultiPartner message;
  FillPartnerPointerInput(message, partnerId, source, x, y);
  return message;
}

void FillPartnerPointerInput(rtcproto::MultiPartner& message, std::string_view partnerId,
                             const rtcproto::MouseEvent& source, double x, double y) {
  // Clear keeps the sub-messages and the id's buffer; the copy below writes into them.
  message.Clear();
  auto* input = message.mutable_partner_input();
  input->mutable_partner_id()->assign(partnerId);
  rtcproto::MouseEvent* mouse = input->mutable_input()->mutable_mouse();
  *mouse = source;
  // Must follow the copy, which brings the source's own position with it.
  MovePartnerPointer(message, x, y);
}

void MovePartnerPointer(rtcproto::MultiPartner& message, double x, double y) {
  // Creates missing sub-messages, so an empty message would end up with a position and nothing
  // else.
  rtcproto::MouseEvent* mouse = message.mutable_partner_input()->mutable_input()->mutable_mouse();
  // Whole-number and double positions are written together so that the two forms never describe
  // different points.
  mouse->set_x(SaturatingInt32(x));
  mouse->set_y(SaturatingInt32(y));
  mouse->mutable_position()->set_x(x);
  mouse->mutable_position()->set_y(y);
}

rtcproto::MultiPartner MakePartnerBlocked(std::string_view receiverId, bool blocked) {
  rtcproto::MultiPartner message;
  message.mutable_partner_input()->set_partner_id(std::string(receiverId));
  message.mutable_partner_input()->set_blocked(blocked);
  return message;
}

}  // namespace zarn
