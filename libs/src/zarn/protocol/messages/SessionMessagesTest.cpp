// The session protocol's schemas under the shared encoding rules: required geometry, declared
// defaults and closed enums.
#include <gtest/gtest.h>

#include <string>

#include "zarn/protocol/messages/TestBytes.h"

#include "zarn/protocol/messages/auth.pb.h"
#include "zarn/protocol/messages/bulk_transfer.pb.h"
#include "zarn/protocol/messages/clipboard.pb.h"
#include "zarn/protocol/messages/desktop.pb.h"
#include "zarn/protocol/messages/display.pb.h"
#include "zarn/protocol/messages/geometry.pb.h"
#include "zarn/protocol/messages/input.pb.h"
#include "zarn/protocol/messages/media.pb.h"
#include "zarn/protocol/messages/pointer.pb.h"
#include "zarn/protocol/messages/stats.pb.h"

namespace zarn::rtcproto {
namespace {

using test::Bytes;

// A nested message's C++ class joins its names with underscores, while the schema's full name uses
// dots. The strings pin the package and the nesting, which the class names alone do not show.
TEST(SessionMessagesTest, FullTypeNames) {
  EXPECT_EQ(Point().GetTypeName(), "zarn.rtcproto.Point");
  EXPECT_EQ(AuthMesg_UserPass().GetTypeName(), "zarn.rtcproto.AuthMesg.UserPass");
  EXPECT_EQ(PointerUpdateMesg_PointerImage().GetTypeName(),
            "zarn.rtcproto.PointerUpdateMesg.PointerImage");
  EXPECT_EQ(VirtualDisplayControlMesg_CreateDisplays().GetTypeName(),
            "zarn.rtcproto.VirtualDisplayControlMesg.CreateDisplays");
  EXPECT_EQ(DesktopSessionStatusMesg_VirtualDisplaysStatus().GetTypeName(),
            "zarn.rtcproto.DesktopSessionStatusMesg.VirtualDisplaysStatus");
  EXPECT_EQ(AudioCaptureServerMesg_AudioDevicesChanged().GetTypeName(),
            "zarn.rtcproto.AudioCaptureServerMesg.AudioDevicesChanged");
  EXPECT_EQ(TouchEvent_TouchInfo().GetTypeName(), "zarn.rtcproto.TouchEvent.TouchInfo");
  EXPECT_EQ(GestureEvent_GesturePinch().GetTypeName(), "zarn.rtcproto.GestureEvent.GesturePinch");
  EXPECT_EQ(ClipboardContentMesg().GetTypeName(), "zarn.rtcproto.ClipboardContentMesg");
  EXPECT_EQ(BulkTransferMesg_ResourcePublisher_ChunkResponse().GetTypeName(),
            "zarn.rtcproto.BulkTransferMesg.ResourcePublisher.ChunkResponse");
  EXPECT_EQ(BulkTransferMesg_DiagnosticFrames_Frame().GetTypeName(),
            "zarn.rtcproto.BulkTransferMesg.DiagnosticFrames.Frame");
  EXPECT_EQ(StatsVideoEncoderCombinedMesg().GetTypeName(),
            "zarn.rtcproto.StatsVideoEncoderCombinedMesg");
}

// Width and height are required fields, and parsing checks them through all nested messages, so
// one incomplete size makes the parse of the whole configuration return false.
TEST(SessionMessagesTest, IncompleteGeometryFailsTheWholeMessage) {
  DisplayConfigMesg config;
  auto* display = config.add_displays();
  display->mutable_pixel_size()->set_width(1920);
  EXPECT_FALSE(config.IsInitialized());
  DisplayConfigMesg parsed;
  // The partial form is needed here because SerializeAsString expects all required fields to be
  // set; this way the incomplete bytes reach the parser, which is what is tested.
  EXPECT_FALSE(parsed.ParseFromString(config.SerializePartialAsString()));

  display->mutable_pixel_size()->set_height(0);  // both present, even 0, is complete
  EXPECT_TRUE(parsed.ParseFromString(config.SerializeAsString()));

  // At any depth: a viewer's layout request with an incomplete rectangle.
  DesktopClientMesg request;
  // Only x is set, three message levels below the request, so the failure has to travel up from
  // the rectangle to the outermost message.
  request.mutable_set_capture_display()
      ->mutable_set_display()
      ->add_displays()
      ->mutable_capture_rect()
      ->set_x(-10);
  DesktopClientMesg parsedRequest;
  EXPECT_FALSE(parsedRequest.ParseFromString(request.SerializePartialAsString()));
  auto* rect = request.mutable_set_capture_display()
                   ->mutable_set_display()
                   ->mutable_displays(0)
                   ->mutable_capture_rect();
  // Fills in the three missing fields of the same rectangle; nothing else changes, so the success
  // below is due to them alone.
  rect->set_y(-5);
  rect->set_width(800);
  rect->set_height(600);
  ASSERT_TRUE(parsedRequest.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(parsedRequest.set_capture_display().set_display().displays(0).capture_rect().x(), -10);
}

TEST(SessionMessagesTest, DeclaredDefaults) {
  Colorspace colorspace;
  EXPECT_EQ(colorspace.type(), Colorspace::Unknown);
  EXPECT_FALSE(colorspace.has_type());
  // Writing the default value explicitly still makes the field present, so it is serialized: 0x08
  // is field 1 as a varint and 0x01 is the number of Unknown.
  colorspace.set_type(Colorspace::Unknown);
  EXPECT_EQ(colorspace.SerializeAsString(), Bytes({0x08, 0x01}));
  // Unknown is number 1 here, so Clear has to restore the declared default and not simply zero the
  // field.
  colorspace.Clear();
  EXPECT_EQ(colorspace.type(), Colorspace::Unknown);

  EXPECT_EQ(DisplayInfo().refresh_rate(), 60);
  EXPECT_EQ(AudioStreamEncoderControl().codec(), AudioStreamEncoderControl::Opus_2);
  EXPECT_EQ(SetDesktopCaptureDisplayMesg().encoding_format(),
            SetDesktopCaptureDisplayMesg::Invalid);
  EXPECT_EQ(DesktopSessionStatusMesg_VirtualDisplaysStatus().status(),
            DesktopSessionStatusMesg_VirtualDisplaysStatus::VirtualDisplaysStatusOkay);
  EXPECT_EQ(Image().format(), Image::Unknown);
  ErrorMesg error;
  EXPECT_EQ(error.code(), ErrorMesg::Okay);
  EXPECT_EQ(error.interactive_result(), ErrorMesg::Accept);
  // The reads above returned defaults without making the fields present.
  EXPECT_FALSE(error.has_code() || error.has_interactive_result());

  // Input and clipboard defaults.
  MouseEvent mouse;
  EXPECT_EQ(mouse.proximity(), PenProximityEnter);
  // Moves the field off its default first, so that Clear has something to undo.
  mouse.set_proximity(PenProximityLeave);
  mouse.Clear();
  EXPECT_EQ(mouse.proximity(), PenProximityEnter);
  EXPECT_EQ(TouchEvent().mode(), TouchEvent::TouchMode1);
  EXPECT_EQ(GestureEvent_GesturePinch().phase(), GesturePhaseBegin);
  EXPECT_EQ(ClipboardContentMesg().type(), ClipboardTypeText);

  // An access report of 0 is a present field.
  AuthMesg report;
  // Presence and not the value decides what is written: 0x20 is field 4 as a varint, (4 << 3) | 0,
  // followed by the 0 itself.
  report.set_access_mask(0);
  EXPECT_EQ(report.SerializeAsString(), Bytes({0x20, 0x00}));
}

// Codes 0 to 31 are declared without a gap, so 32 serves as the first code a newer peer could
// send.
TEST(SessionMessagesTest, EveryErrorCodeRoundTripsAndANewerOneIsKept) {
  for (int code = 0; code <= 31; ++code) {
    // Checked before the cast below, since the setter takes declared values only.
    ASSERT_TRUE(ErrorMesg::ErrorCode_IsValid(code));
    ErrorMesg error;
    error.set_code(static_cast<ErrorMesg::ErrorCode>(code));
    ErrorMesg parsed;
    ASSERT_TRUE(parsed.ParseFromString(error.SerializeAsString()));
    EXPECT_TRUE(parsed.has_code());
    EXPECT_EQ(parsed.code(), code);
  }
  EXPECT_EQ(ErrorMesg::ErrorCode_Name(ErrorMesg::Reserved31), "Reserved31");

  const std::string newer = Bytes({0x08, 0x20, 0x12, 0x01, 'x'});  // code 32, text "x"
  ErrorMesg parsed;
  ASSERT_TRUE(parsed.ParseFromString(newer));
  // A value outside a closed enum goes to the unknown fields, so code() falls back to Okay. Only
  // has_code() tells this apart from a peer that really sent Okay.
  EXPECT_FALSE(parsed.has_code());
  EXPECT_EQ(parsed.code(), ErrorMesg::Okay);
  // Unknown fields are written after the known ones, so the text now comes first and the code,
  // kept as it arrived, moves to the end.
  EXPECT_EQ(parsed.SerializeAsString(), Bytes({0x12, 0x01, 'x', 0x08, 0x20}));
}

TEST(SessionMessagesTest, UndeclaredEnumValuesReadAsAbsent) {
  // encoding_format 7.
  SetDesktopCaptureDisplayMesg capture;
  // 0x30 is field 6 as a varint, (6 << 3) | 0, and 7 is its undeclared value.
  ASSERT_TRUE(capture.ParseFromString(Bytes({0x30, 0x07})));
  EXPECT_FALSE(capture.has_encoding_format());
  EXPECT_EQ(capture.SerializeAsString(), Bytes({0x30, 0x07}));

  // A mouse button beyond the enum: absent, sent on byte for byte after the known fields.
  const std::string mouseWire = Bytes({0x28, 0x0C, 0x08, 0x05});  // button 12, x 5
  MouseEvent mouse;
  ASSERT_TRUE(mouse.ParseFromString(mouseWire));
  EXPECT_FALSE(mouse.has_button());
  EXPECT_EQ(mouse.x(), 5);
  EXPECT_EQ(mouse.SerializeAsString(), Bytes({0x08, 0x05, 0x28, 0x0C}));

  // Clipboard types [5] and a packed [1, 5, 3]: undeclared entries leave the list.
  ClipboardAvailableMesg available;
  // One unpacked entry: 0x08 is field 1 as a varint.
  ASSERT_TRUE(available.ParseFromString(Bytes({0x08, 0x05})));
  EXPECT_EQ(available.types_size(), 0);
  // The same field in packed form: 0x0A is field 1 with a length, here 3 bytes. The parser accepts
  // both forms, and ParseFromString clears the message first, so nothing stays from the call
  // above.
  ASSERT_TRUE(available.ParseFromString(Bytes({0x0A, 0x03, 0x01, 0x05, 0x03})));
  ASSERT_EQ(available.types_size(), 2);
  // The 3 that came third is now at index 1, because the 5 before it left the list.
  EXPECT_EQ(available.types(1), ClipboardTypeHtml);
  ClipboardRequestContentMesg request;
  ASSERT_TRUE(request.ParseFromString(Bytes({0x08, 0x05})));
  // For a single field the undeclared 5 reads as the default type.
  EXPECT_EQ(request.type(), ClipboardTypeText);

  GestureEvent_GesturePinch pinch;
  // 0x10 is field 2 as a varint, and 3 is no declared phase.
  ASSERT_TRUE(pinch.ParseFromString(Bytes({0x10, 0x03})));
  EXPECT_FALSE(pinch.has_phase());
  EXPECT_EQ(pinch.phase(), GesturePhaseBegin);
}

}  // namespace
}  // namespace zarn::rtcproto
