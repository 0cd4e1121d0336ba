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
  EXPECT_EQ(other.Apply(snapshot, "dp"), std::nullopt);
  EXPECT_EQ(other.AccessMask(), 0u);

  ControlState late;
  auto lines = late.Apply(snapshot, "rcsc:c1");
  ASSERT_TRUE(lines);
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
  EXPECT_EQ(lines->size(), 1u);
  EXPECT_EQ(late.Items().display_config().current_display_id(), "1");
}

TEST(ControlStateTest, ReconfigureStatus) {
  EXPECT_EQ(ReconfigureStatus(2, 2), Status::OK);
  EXPECT_EQ(ReconfigureStatus(1, 2), Status::CAPPED);
  EXPECT_EQ(ReconfigureStatus(0, 2), Status::FAILED);
  EXPECT_EQ(ReconfigureStatus(3, 2), Status::FAILED);
}

}  // namespace
}  // namespace zarn
