/*
 * Exercises ControlState as a round trip: requests and events are recorded in one hub's state,
 * Snapshot turns that state into an addressed message, and Apply loads it into another hub's
 * state. The cases look at field presence as much as at values, since presence decides which
 * stored items a snapshot replaces. They also pin where a recorder merges with what was kept and
 * where it replaces it.
 */
#include "zarn/protocol/messages/ControlState.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

using rtcproto::ControlEvent;
using Status = rtcproto::ControlEvent_VirtualDisplaysReconfigureResult;

TEST(ControlStateTest, SnapshotCarriesEveryItem) {
  ControlState state;
  EXPECT_EQ(state.AccessMask(), 0u);
  rtcproto::DesktopClientMesg requests;
  auto* capture = requests.mutable_set_capture_display();
  capture->set_retina(true);
  capture->set_encoding_format(rtcproto::SetDesktopCaptureDisplayMesg::Format_444_8bit);
  capture->mutable_set_display()->set_restore(true);
  requests.mutable_pointer_updates_request()->set_enabled(true);
  state.RecordViewerRequests(requests);
  // The mask arrives as an event here, while the replay case below uses SetAccessMask; both must
  // end up in the same access_mask item.
  ControlEvent mask;
  mask.mutable_local_access_mask_changed()->set_access_mask(3);
  state.RecordEvent(mask);

  auto snapshot = state.Snapshot("dp");
  EXPECT_EQ(snapshot.control_id(), "dp");
  EXPECT_EQ(snapshot.access_mask(), 3u);
  EXPECT_TRUE(snapshot.retina());
  EXPECT_TRUE(snapshot.set_display().restore());
  // Every item is present, also those never recorded.
  EXPECT_TRUE(snapshot.has_display_config() && snapshot.has_physical_screen_control() &&
              snapshot.has_virtual_display_control() && snapshot.has_active_connection_infos() &&
              snapshot.has_set_audio_capture_device() && snapshot.has_full_range_color() &&
              snapshot.has_diagnostics_request() && snapshot.has_color_passthrough());
}

TEST(ControlStateTest, ReplayAppliesOnlyAtTheAskingHub) {
  ControlState source;
  ControlEvent changed;
  changed.mutable_display_config_changed()->mutable_display_config()->set_current_display_id("1");
  source.RecordEvent(changed);
  source.SetAccessMask(5);
  const auto snapshot = source.Snapshot("rcsc:c1");

  ControlState other;
  // The snapshot is addressed to rcsc:c1, so a hub named dp gets nullopt, not an empty list, and
  // its mask stays at the initial 0 instead of becoming 5.
  EXPECT_EQ(other.Apply(snapshot, "dp"), std::nullopt);
  EXPECT_EQ(other.AccessMask(), 0u);

  ControlState late;
  auto lines = late.Apply(snapshot, "rcsc:c1");
  ASSERT_TRUE(lines);
  // A full snapshot gives one line per item: its 14 fields less control_id, which only addresses
  // it, make 13. The indexed checks below pin the replay order, access mask first and diagnostics
  // request last.
  ASSERT_EQ(lines->size(), 13u);
  EXPECT_EQ(lines->front(), "   AccessMask: 5");
  EXPECT_EQ((*lines)[1], "   DisplayConfig: Current Display: 1");
  EXPECT_EQ((*lines)[6], "   ActievConnectionsInfos (0): Received");
  EXPECT_EQ(lines->back(), "   DiagnosticsRequest: Received");
  EXPECT_EQ(late.AccessMask(), 5u);

  // A snapshot without a display configuration keeps the stored one.
  rtcproto::ControlEvent_ControlSetStateEvent partial;
  partial.set_control_id("rcsc:c1");
  partial.set_access_mask(1);
  lines = late.Apply(partial, "rcsc:c1");
  ASSERT_TRUE(lines);
  // Only access_mask is present besides the address, so one item is applied; absent items are
  // skipped rather than reset to their defaults.
  EXPECT_EQ(lines->size(), 1u);
  EXPECT_EQ(late.Items().display_config().current_display_id(), "1");
}

TEST(ControlStateTest, ReconfigureStatus) {
  EXPECT_EQ(ReconfigureStatus(2, 2), Status::OK);
  EXPECT_EQ(ReconfigureStatus(1, 2), Status::CAPPED);
  EXPECT_EQ(ReconfigureStatus(0, 2), Status::FAILED);
  EXPECT_EQ(ReconfigureStatus(3, 2), Status::FAILED);
}

TEST(ControlStateTest, ViewerRequestsOneAtATime) {
  ControlState state;
  EXPECT_EQ(state.Items().encoding_format(),
            rtcproto::SetDesktopCaptureDisplayMesg::Format_420_8bit);

  // The pointer request is merged; its image request id is not kept.
  rtcproto::PointerUpdatesRequest first;
  first.set_enabled(true);
  state.RecordPointerUpdatesRequest(first);
  rtcproto::PointerUpdatesRequest second;
  // enabled stays unset in this second request, so finding it still true afterwards shows that an
  // absent field leaves the kept value alone.
  second.set_position_updates(true);
  second.set_image_request_id("img");
  state.RecordPointerUpdatesRequest(second);
  const auto& pointer = state.Items().pointer_updates_request();
  EXPECT_TRUE(pointer.enabled() && pointer.position_updates());
  EXPECT_FALSE(pointer.has_image_request_id());

  // Screen control is replaced whole.
  rtcproto::PhysicalScreenControlMesg blank;
  blank.set_blank_screen(true);
  state.RecordPhysicalScreenControl(blank);
  rtcproto::PhysicalScreenControlMesg block;
  // blank_screen is left unset here, so the check below is on presence: the earlier blank_screen
  // must be gone, not merely false.
  block.set_block_input(true);
  state.RecordPhysicalScreenControl(block);
  EXPECT_FALSE(state.Items().physical_screen_control().has_blank_screen());
  EXPECT_TRUE(state.Items().physical_screen_control().block_input());

  // A capture request without an encoding format keeps the kept one.
  rtcproto::SetDesktopCaptureDisplayMesg capture;
  capture.set_retina(true);
  state.RecordCaptureDisplay(capture);
  EXPECT_TRUE(state.Items().retina());
  EXPECT_EQ(state.Snapshot("dp").encoding_format(),
            rtcproto::SetDesktopCaptureDisplayMesg::Format_420_8bit);
}

}  // namespace
}  // namespace zarn
