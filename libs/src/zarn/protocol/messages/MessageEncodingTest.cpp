// The encoding rules every message class shares: presence, closed enums, unknown fields, packed
// input, required fields, merging and type names.
#include <gtest/gtest.h>

#include <string>

#include "zarn/protocol/messages/TestBytes.h"

#include "zarn/protocol/messages/cloud_client.pb.h"
#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/messages/device_config.pb.h"
#include "zarn/protocol/messages/lan.pb.h"
#include "zarn/protocol/messages/peer_connection.pb.h"
#include "zarn/protocol/messages/relay.pb.h"

namespace zarn::connect {
namespace {

using test::Bytes;

// A nested message's C++ class joins the levels with underscores, while its full type name
// separates them with dots.
TEST(MessageEncodingTest, FullTypeNames) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {PeerConnectionMesg().GetTypeName(), "zarn.connect.PeerConnectionMesg"},
      {ConnectZarnMesgServerInfo_OSVersion().GetTypeName(),
       "zarn.connect.ConnectZarnMesgServerInfo.OSVersion"},
      {ConnectZarnMesgConnectedSession_ConnectedUserInfo().GetTypeName(),
       "zarn.connect.ConnectZarnMesgConnectedSession.ConnectedUserInfo"},
      {ConnectClientMesgEvent_IncommingConnectionEvent_DirectConnectionInfo().GetTypeName(),
       "zarn.connect.ConnectClientMesgEvent.IncommingConnectionEvent.DirectConnectionInfo"},
      {ConnectServerMesgIceServers_IceServer().GetTypeName(),
       "zarn.connect.ConnectServerMesgIceServers.IceServer"},
      {ConnectDeviceConfig_VirtualMonitorConfig_VirtualMonitorMode().GetTypeName(),
       "zarn.connect.ConnectDeviceConfig.VirtualMonitorConfig.VirtualMonitorMode"},
      {ConnectDeviceConfig_WatermarkConfig_RandomStrategyConfig().GetTypeName(),
       "zarn.connect.ConnectDeviceConfig.WatermarkConfig.RandomStrategyConfig"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, c.expected);
}

// Defaults declared in the schema are supplied by the getters and are not stored in the message,
// which is why the empty config reads useful values and still takes zero bytes.
TEST(MessageEncodingTest, EmptyDeviceConfigReadsDeclaredDefaults) {
  ConnectDeviceConfig config;
  EXPECT_EQ(config.rdp_port(), 3389u);
  EXPECT_EQ(config.vnc_port(), 5900u);
  EXPECT_EQ(config.rtc_local_server_port(), 35384u);
  EXPECT_EQ(config.candidate_port_range_min(), 35385);
  EXPECT_EQ(config.candidate_port_range_max(), 35485);
  EXPECT_TRUE(config.rtc_enabled());
  EXPECT_TRUE(config.announce_active_sessions());
  EXPECT_TRUE(config.rtc_allow_change_preferred_audio_capture_device_name());
  EXPECT_FALSE(config.rdp_enabled());
  // Reading the port above returned its default without making the field present.
  EXPECT_FALSE(config.has_rdp_port());
  // An absent sub-message reads as its default instance, so the defaults declared inside it show
  // through at both levels.
  EXPECT_FLOAT_EQ(config.watermark_config().opacity(), 1.0f);
  EXPECT_EQ(config.watermark_config().random_strategy().interval_secs(), 30u);
  EXPECT_TRUE(config.usb_config().hid());
  EXPECT_TRUE(config.virtual_monitor_config().monitors().empty());
  EXPECT_EQ(config.ByteSizeLong(), 0u);

  // The defaults come back after Clear.
  config.set_rdp_port(1);
  config.Clear();
  EXPECT_EQ(config.rdp_port(), 3389u);
}

TEST(MessageEncodingTest, PresentDefaultValuesAreWritten) {
  ConnectDeviceConfig config;
  config.set_rdp_enabled(false);           // field 2, bool false
  config.set_candidate_port_range_min(0);  // field 23, int32 0
  config.set_config_name("");              // field 1, empty string
  // Fields come out in order of number, not in the order they were set. A tag is the number times
  // 8 plus the wire type: field 1 as a string is 0x0A, field 2 as a varint is 0x10, and field 23
  // gives 184, which takes the two bytes 0xB8 0x01.
  EXPECT_EQ(config.SerializeAsString(), Bytes({0x0A, 0x00, 0x10, 0x00, 0xB8, 0x01, 0x00}));

  config.clear_rdp_enabled();
  config.clear_candidate_port_range_min();
  config.clear_config_name();
  EXPECT_EQ(config.SerializeAsString(), "");

  // A present sub-message without fields is its tag and a zero length; an empty container is
  // zero bytes.
  ConnectLocalClientMesg container;
  EXPECT_EQ(container.SerializeAsString(), "");
  container.mutable_client_hello();
  EXPECT_EQ(container.SerializeAsString(), Bytes({0x1A, 0x00}));

  // A negative int32 takes a ten-byte varint.
  PeerConnectionIceCandidateMesg candidate;
  candidate.set_sdp_mline_index(-1);
  // One byte for the tag and ten for the value, because a negative int32 is sign-extended to 64
  // bits before it is encoded.
  EXPECT_EQ(candidate.ByteSizeLong(), 11u);
}

TEST(MessageEncodingTest, UndeclaredEnumAndUnknownFieldSurviveAfterKnownFields) {
  // channel (3) = 9, undeclared; field 50 = varint 7, unknown; version (2) = "x".
  const std::string wire = Bytes({0x18, 0x09, 0x90, 0x03, 0x07, 0x12, 0x01, 'x'});
  ClientInfo info;
  ASSERT_TRUE(info.ParseFromString(wire));
  // With closed enums, an undeclared number is kept among the unknown fields, so the getter
  // reports the field as absent and returns its default.
  EXPECT_FALSE(info.has_channel());
  EXPECT_EQ(info.channel(), ClientInfo::UnknownChannel);
  EXPECT_EQ(info.version(), "x");
  // The known version moves to the front, and the two unknown entries follow in the order they
  // arrived. Nothing is lost when a message passes through a program with an older schema.
  EXPECT_EQ(info.SerializeAsString(), Bytes({0x12, 0x01, 'x', 0x18, 0x09, 0x90, 0x03, 0x07}));

  // A close reason from a newer peer: absent, reads as NoError, sent on unchanged.
  PeerConnectionCloseMesg close;
  // Field 1 with the value 42, which the enum does not declare.
  ASSERT_TRUE(close.ParseFromString(Bytes({0x08, 0x2A})));
  EXPECT_FALSE(close.has_reason());
  EXPECT_EQ(close.reason(), PeerConnectionCloseMesg::NoError);
  EXPECT_EQ(close.SerializeAsString(), Bytes({0x08, 0x2A}));
}

TEST(MessageEncodingTest, PackedRepeatedEnumIsReadAndWrittenUnpacked) {
  // rtc_versions (3) packed: 1, 2, 3 (3 is undeclared).
  ConnectZarnMesgServerList list;
  ASSERT_TRUE(list.ParseFromString(Bytes({0x1A, 0x03, 0x01, 0x02, 0x03})));
  // The undeclared 3 is left out of the list, so the size can be smaller than the number of values
  // sent.
  ASSERT_EQ(list.rtc_versions_size(), 2);
  EXPECT_EQ(list.rtc_versions(0), ConnectZarnMesgServerList::Rtcv1);
  EXPECT_EQ(list.rtc_versions(1), ConnectZarnMesgServerList::Rtcv2);
  // The packed run under one 0x1A tag becomes a separate 0x18 tag for each value. The 3 still
  // appears, written last from the unknown fields.
  EXPECT_EQ(list.SerializeAsString(), Bytes({0x18, 0x01, 0x18, 0x02, 0x18, 0x03}));
}

TEST(MessageEncodingTest, MissingRequiredFieldFailsTheWholeContainer) {
  ConnectZarnMesg presence;
  auto* property = presence.mutable_server_list()->add_servers()->add_properties();
  property->set_key("name");
  // Serialized without the check for required fields, because the property still lacks its value.
  const std::string incomplete = presence.SerializePartialAsString();

  ConnectZarnMesg parsed;
  // One missing field three levels down fails the outermost message, so a single bad property
  // costs the receiver the whole server list.
  EXPECT_FALSE(parsed.ParseFromString(incomplete));
  // The bytes are well formed; only the required-field check separates the two ways of parsing.
  EXPECT_TRUE(parsed.ParsePartialFromString(incomplete));

  // An empty string counts, as the rule asks for presence and not for content.
  property->set_value("");
  EXPECT_TRUE(parsed.ParseFromString(presence.SerializeAsString()));
}

TEST(MessageEncodingTest, MalformedInputFails) {
  ConnectZarnMesgPeerSignal signal;
  // The string announces five bytes and only one follows.
  EXPECT_FALSE(signal.ParseFromString(Bytes({0x0A, 0x05, 'a'})));  // length beyond the end
  // The top bit of 0xFF says that another byte follows, but the input ends.
  EXPECT_FALSE(signal.ParseFromString(Bytes({0x08, 0xFF})));       // truncated varint
  // 0x0C is field 1 with wire type 4, which closes a group that was never opened.
  EXPECT_FALSE(signal.ParseFromString(Bytes({0x0C})));             // end-group tag
}

TEST(MessageEncodingTest, RepeatedOccurrencesMergeOrReplace) {
  // connection_id twice: the last wins; a sub-message twice: merged.
  ConnectServerMesg message;
  ConnectServerMesg first;
  first.mutable_incomming()->set_client_id("a");
  first.mutable_incomming()->set_data("d");
  ConnectServerMesg second;
  second.mutable_incomming()->set_client_id("b");
  // Joining two serialized messages parses like merging the second into the first, so `incomming`
  // occurs twice here.
  ASSERT_TRUE(message.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
  EXPECT_EQ(message.incomming().client_id(), "b");
  // Only the first part carried data, and the second leaves it in place because merging replaces
  // just the fields that are present.
  EXPECT_EQ(message.incomming().data(), "d");
}

TEST(MessageEncodingTest, MergeAppendsRepeatedAndKeepsUnknownFields) {
  ConnectZarnMesgSendWOL destination;
  for (const char* mac : {"aaaaaa", "bbbbbb", "cccccc"}) destination.add_mac_addresses(mac);
  ConnectZarnMesgSendWOL source;
  // Parsing comes first because it clears the message; addresses added earlier would be lost.
  ASSERT_TRUE(source.ParseFromString(Bytes({0x10, 0x01})));  // unknown field 2
  source.add_mac_addresses("dddddd");
  source.add_mac_addresses("eeeeee");

  destination.MergeFrom(source);
  ASSERT_EQ(destination.mac_addresses_size(), 5);
  EXPECT_EQ(destination.mac_addresses(2), "cccccc");
  EXPECT_EQ(destination.mac_addresses(3), "dddddd");
  // Each address takes 8 bytes, a tag, a length and six characters, so the five fill the first 40
  // and the unknown field follows.
  EXPECT_EQ(destination.SerializeAsString().substr(40), Bytes({0x10, 0x01}));

  ConnectZarnMesgSendWOL copy(destination);
  // Copying a message onto itself must do nothing; clearing the target first would empty the
  // source as well.
  copy.CopyFrom(copy);
  EXPECT_EQ(copy.SerializeAsString(), destination.SerializeAsString());
}

TEST(MessageEncodingTest, StringFieldsAreNotCheckedForUtf8) {
  ConnectZarnMesgPeerSignal signal;
  // 0xFF and 0xFE never occur in valid UTF-8, so this id would be refused if text were checked on
  // writing or parsing. Code that shows such strings cannot rely on them being valid text.
  signal.set_connection_id(Bytes({0xFF, 0xFE}));
  ConnectZarnMesgPeerSignal parsed;
  ASSERT_TRUE(parsed.ParseFromString(signal.SerializeAsString()));
  EXPECT_EQ(parsed.connection_id(), Bytes({0xFF, 0xFE}));
}

}  // namespace
}  // namespace zarn::connect
