/*
 * Checks the desktop message helpers through the values and field presence of what they return.
 * The access-rights case runs them inside a container visitor, which takes its order from
 * kDesktopClientMesgHandlingOrder and passes the viewer's mask to the handlers, so dispatch order
 * and filtering are seen together. The other cases go through error codes, approval answers and
 * virtual display statuses, including numbers just outside the known ranges.
 */
#include "zarn/protocol/messages/DesktopMessages.h"

#include <gtest/gtest.h>

#include <vector>

#include "zarn/protocol/messages/ContainerVisitor.h"

namespace zarn {
namespace {

using rtcproto::DesktopClientMesg;
using rtcproto::ErrorMesg;

TEST(DesktopMessagesTest, ViewerRequestsInHandlingOrderWithAccessRights) {
  using M = DesktopClientMesg;
  std::vector<int> handled;
  // Builds the handler for one field number. number is captured by value because it is a parameter
  // that is gone once kind returns, while handled must be a reference so that all handlers append
  // to the same list.
  auto kind = [&](int number) {
    return [&handled, number](const auto&, uint32_t mask) {
      if (DesktopClientKindAllowed(number, mask)) handled.push_back(number);
    };
  };
  // The kinds are registered by field number, which differs from the handling order, so the
  // recorded list shows that the array decides: 5 comes straight after 1.
  auto receiver = MakeContainerVisitor<M, kDesktopClientMesgHandlingOrder>(
      OnKind<1, &M::has_input, &M::input>(kind(1)),
      OnKind<2, &M::has_add_media_stream, &M::add_media_stream>(kind(2)),
      OnKind<3, &M::has_clipboard, &M::clipboard>(kind(3)),
      OnKind<4, &M::has_set_capture_display, &M::set_capture_display>(kind(4)),
      OnKind<5, &M::has_pointer_updates_request, &M::pointer_updates_request>(kind(5)),
      OnKind<6, &M::has_virtual_display_control, &M::virtual_display_control>(kind(6)),
      OnKind<7, &M::has_physical_screen_control, &M::physical_screen_control>(kind(7)),
      OnKind<8, &M::has_set_audio_capture_device, &M::set_audio_capture_device>(kind(8)),
      OnKind<9, &M::has_audio_encoder_control, &M::audio_encoder_control>(kind(9)),
      OnKind<10, &M::has_video_encoder_control, &M::video_encoder_control>(kind(10)));

  M everything;
  // Calling mutable_ on a submessage is enough to make it present, so even these empty ones are
  // visited.
  everything.mutable_input();
  everything.mutable_add_media_stream();
  everything.mutable_clipboard();
  everything.mutable_set_capture_display();
  everything.mutable_pointer_updates_request();
  everything.mutable_virtual_display_control();
  everything.mutable_physical_screen_control();
  everything.mutable_set_audio_capture_device();
  everything.mutable_audio_encoder_control();
  everything.mutable_video_encoder_control();

  receiver.Visit(everything, kAccessView | kAccessInput | kAccessClipboard);
  EXPECT_EQ(handled, (std::vector<int>{1, 5, 2, 4, 6, 3, 7, 8, 10, 9}));
  handled.clear();
  receiver.Visit(everything, kAccessView);  // view only: input and clipboard dropped
  EXPECT_EQ(handled, (std::vector<int>{5, 2, 4, 6, 7, 8, 10, 9}));
  handled.clear();
  receiver.Visit(everything, 0u);
  // With no rights left, just the two encoder controls remain: they need no bit, and (mask & 0) ==
  // 0 holds for any mask.
  EXPECT_EQ(handled, (std::vector<int>{10, 9}));

  EXPECT_EQ(DesktopServerKindAccess(rtcproto::DesktopServerMesg::kClipboardFieldNumber),
            kAccessClipboard);
  EXPECT_TRUE(DesktopServerKindAllowed(rtcproto::DesktopServerMesg::kDisplayConfigFieldNumber, 0));

  auto report = MakeAccessMaskReport(0);
  EXPECT_TRUE(report.has_access_mask());
  // One byte of tag and one of varint: the explicitly set 0 is written to the wire, where an unset
  // field would take no bytes.
  EXPECT_EQ(report.ByteSizeLong(), 2u);
}

TEST(DesktopMessagesTest, ErrorVocabulary) {
  struct Case {
    ErrorMesg::ErrorCode code;
    const char* text;
  };
  // An empty text stands for codes that HostErrorText has no wording for; the loop still expects
  // the field to be present.
  const Case cases[] = {
      {ErrorMesg::LocalAuthFailed, ""},
      {ErrorMesg::PingTimeout, "Ping Timeout"},
      {ErrorMesg::InternalServerError, "Failed to create desktop interface"},
      {ErrorMesg::UnknownCompressionMethod, "Unknown compression method"},
      {ErrorMesg::ScreenRecordingPermissionNotAvailable,
       "Can not record the screen due to permissions"},
      {ErrorMesg::IdleTimeout, "Idle Timeout"},
      {ErrorMesg::TooManyConcurrentConnections, "Too many concurrent connections"},
      {ErrorMesg::UnauthroizedStreamAdded, "The peer tried to add an unauthorized stream"},
      {ErrorMesg::MaxSessionTimeout, "Maximum session duration reached"},
      {ErrorMesg::PeerEndedSession, ""},
  };
  for (const Case& c : cases) {
    ErrorMesg error = MakeErrorMesg(c.code);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_TRUE(error.has_text());
    EXPECT_EQ(error.text(), c.text);
    EXPECT_FALSE(error.has_interactive_result());
  }
  EXPECT_EQ(MakeErrorMesg(ErrorMesg::InternalServerError, kErrorTextTooManyRelaunches).text(),
            "Too many desktop proxy relaunch attempts");

  ErrorMesg reauth = MakeErrorMesg(ErrorMesg::AuthFailedTriedToReauth, ErrorMesg::Reject);
  EXPECT_TRUE(reauth.has_interactive_result());
  EXPECT_EQ(reauth.interactive_result(), ErrorMesg::Reject);
  EXPECT_EQ(reauth.text(), "");

  // The index is the numeric answer, so 1 to 7 are the known ones, and 0 and 8 probe both sides of
  // that range.
  const char* results[] = {"Unknown",
                           "Accepted",
                           "Rejected",
                           "Timedout",
                           "User was not available",
                           "Bad authentication code",
                           "Not supported",
                           "No Peer Information sent",
                           "Unknown"};
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(InteractiveAuthResultText(i), results[i]) << i;
}

TEST(DesktopMessagesTest, VirtualDisplayStatusReports) {
  auto okay = MakeVirtualDisplaysStatusReport(1);
  ASSERT_TRUE(okay);
  EXPECT_FALSE(okay->session_status().has_audio_streaming());
  EXPECT_TRUE(okay->session_status().virtual_displays().has_status());
  EXPECT_FALSE(okay->session_status().virtual_displays().has_text());
  auto locked = MakeVirtualDisplaysStatusReport(3);
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->session_status().virtual_displays().text(),
            "Virtual display not available because in use by another session");
  EXPECT_EQ(MakeVirtualDisplaysStatusReport(0), std::nullopt);
  EXPECT_EQ(MakeVirtualDisplaysStatusReport(5), std::nullopt);

  rtcproto::MediaControlMesg media;
  media.set_track_id("desktopvideo");
  EXPECT_FALSE(IsCompleteMediaControl(media));
  // false is a real value here: the check asks whether suspend is present, so an explicit false
  // completes the message.
  media.set_suspend(false);
  EXPECT_TRUE(IsCompleteMediaControl(media));
}

}  // namespace
}  // namespace zarn
