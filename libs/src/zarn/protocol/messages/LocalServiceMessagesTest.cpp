/*
 * Pins the schema details that the local service messages depend on, such as required fields,
 * defaults and type names, and the helpers that restrict tools and shorten tokens. It also covers
 * the multi-partner helpers: the choice of colour, the partner details, the forwarding of pointer
 * input and the blocked state. The reuse of a kept message is checked by comparing its bytes with
 * those of a freshly made one.
 */
#include "zarn/protocol/messages/LocalServiceMessages.h"

#include <gtest/gtest.h>

#include "zarn/protocol/messages/MultiPartnerMessages.h"

namespace zarn {
namespace {

using connect::RemoteConnectClientMesg;
using connect::RemoteConnectServerMesg;

TEST(LocalServiceMessagesTest, RequiredFieldsAndDefaults) {
  RemoteConnectServerMesg state;
  auto* change = state.mutable_server_state_change();
  change->set_old_state(1);
  change->set_new_state(2);
  change->set_close_code(0);
  RemoteConnectServerMesg parsed;
  // The partial form writes the message although close_detail is missing; the refusal must come
  // from the parser.
  EXPECT_FALSE(parsed.ParseFromString(state.SerializePartialAsString()));
  // A present 0 satisfies a required field.
  change->set_close_detail(0);
  EXPECT_TRUE(parsed.ParseFromString(state.SerializeAsString()));

  // A string-list setting with an empty list round-trips with no elements.
  RemoteConnectClientMesg set;
  auto* value = set.mutable_set_server_config()->mutable_value();
  value->set_name("RtcLocalAuthAllowedUsers");
  value->set_type(1);
  RemoteConnectClientMesg back;
  ASSERT_TRUE(back.ParseFromString(set.SerializeAsString()));
  EXPECT_EQ(back.set_server_config().value().string_list_value_size(), 0);
  // The name alone is not enough: without its type the nested value makes the whole message fail
  // to parse.
  set.mutable_set_server_config()->mutable_value()->clear_type();
  EXPECT_FALSE(back.ParseFromString(set.SerializePartialAsString()));

  EXPECT_EQ(connect::InteractiveAuthComplete().result(), rtcproto::ErrorMesg::Accept);
  // These names follow from the package and the nesting in the schema, so moving or renaming a
  // message changes them.
  EXPECT_EQ(connect::SendRtcControlPeerAndEvent().GetTypeName(),
            "zarn.connect.SendRtcControlPeerAndEvent");
  EXPECT_EQ(
      rtcproto::
          ControlEvent_DisplayCaptureControllerCommands_VirtualDisplaysCommands_UpdateDisplay()
              .GetTypeName(),
      "zarn.rtcproto.ControlEvent.DisplayCaptureControllerCommands.VirtualDisplaysCommands."
      "UpdateDisplay");
  EXPECT_EQ(rtcproto::IncommingConnectionInfo_BrdigeInfo_DirectIPPeerInfo().GetTypeName(),
            "zarn.rtcproto.IncommingConnectionInfo.BrdigeInfo.DirectIPPeerInfo");
}

TEST(LocalServiceMessagesTest, ToolsAndTokens) {
  RemoteConnectClientMesg message;
  // Calling the mutable accessor is enough to make an empty sub-message present, which is all the
  // restriction looks at.
  message.mutable_add_auth_nonce();
  EXPECT_FALSE(IsRestrictedForTools(message));
  message.mutable_close_active_connection();
  EXPECT_TRUE(IsRestrictedForTools(message));

  EXPECT_EQ(RedactTokenForClients("head.body.signature"), "head.body");
  EXPECT_EQ(RedactTokenForClients("head.body.sig.more"), "head.body");
  EXPECT_EQ(RedactTokenForClients("head.body"), "head.body");
  EXPECT_EQ(RedactTokenForClients("opaque"), "opaque");
}

TEST(LocalServiceMessagesTest, MultiPartnerMessages) {
  // The first free entry; with all taken, the least-used after the presenter's, lowest on a
  // tie, and never the presenter's own even when it is the least used.
  const struct {
    // Uses of each colour, with the presenter's at index 0. For {1, 2, 2, 1, 2, 2} no entry is
    // free, and index 3 has the lowest count after the presenter's, so 3 is chosen. An empty list
    // gives 0.
    std::vector<size_t> counts;
    size_t chosen;
  } colours[] = {
      {{1, 0, 0, 0, 0, 0}, 1u}, {{1, 1, 1, 0, 1, 0}, 3u}, {{1, 1, 1, 1, 1, 1}, 1u},
      {{1, 2, 2, 1, 2, 2}, 3u}, {{1, 2, 2, 2, 2, 2}, 1u}, {{5, 3, 3, 3, 3, 2}, 5u},
      {{}, 0u},
  };
  for (const auto& c : colours) EXPECT_EQ(ChoosePartnerColor(c.counts), c.chosen);

  auto info = MakePartnerInfo("local", "Ann", "", "", {1.0, 0.5, 0.25, 1.0});
  EXPECT_TRUE(info.color().has_alpha());
  EXPECT_FLOAT_EQ(info.color().green(), 0.5f);
  // An empty last name is still written as present.
  EXPECT_TRUE(info.has_last_name());

  rtcproto::MouseEvent mouse;
  mouse.set_x(1);
  mouse.set_button(rtcproto::MouseButtonLeft);
  mouse.set_pressed(true);
  auto pointer = MakePartnerPointerInput("c2", mouse, 100.75, -3.5);
  const auto& copy = pointer.partner_input().input().mouse();
  EXPECT_EQ(pointer.partner_input().partner_id(), "c2");
  EXPECT_FALSE(pointer.partner_input().has_blocked());
  EXPECT_EQ(copy.x(), 100);
  // The whole-number copy truncates toward zero, so -3.5 gives -3 where rounding down would give
  // -4. The fractions survive in `position`.
  EXPECT_EQ(copy.y(), -3);
  EXPECT_EQ(copy.position().x(), 100.75);
  EXPECT_EQ(copy.button(), rtcproto::MouseButtonLeft);
  EXPECT_TRUE(copy.pressed());
  EXPECT_FALSE(pointer.partner_input().input().has_key());
  // Written over a kept message, nothing of its earlier content stays.
  rtcproto::MultiPartner kept = MakePartnerBlocked("c3", true);
  rtcproto::MouseEvent wheel;
  wheel.set_scroll_y(2);
  FillPartnerPointerInput(kept, "a-much-longer-partner-id", wheel, 7, 8);
  FillPartnerPointerInput(kept, "c2", mouse, 1, 2);
  // The earlier fill used other coordinates, so equal bytes need the move to update both the
  // whole-number and the fractional position.
  MovePartnerPointer(kept, 100.75, -3.5);
  EXPECT_EQ(kept.SerializeAsString(), pointer.SerializeAsString());

  EXPECT_TRUE(PartnerBlocked(false, 2));
  EXPECT_FALSE(PartnerBlocked(true, 2));
  EXPECT_FALSE(PartnerBlocked(false, 1));
  // Unblocking is sent as a present false; leaving the field out would look like plain pointer
  // input.
  EXPECT_TRUE(MakePartnerBlocked("c3", false).partner_input().has_blocked());
}

}  // namespace
}  // namespace zarn
