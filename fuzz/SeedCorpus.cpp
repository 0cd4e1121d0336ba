// Writes the seed corpus of every fuzz target: valid messages made by the system's own encoders,
// in each target's input layout, plus the cloud stand-in's malformed frames.
//
//   zarn_fuzz_seeds <folder>   writes <folder>/<target>/<seed name>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "FuzzSupport.h"
#include "cloud/FrameCodec.h"
#include "zarn/base/Base64.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/cloud/CloudProtocol.h"
#include "zarn/ipc/CompressZSTD.h"
#include "zarn/ipc/RemoteConfig.h"
#include "zarn/net/ConnectEventReporter.h"
#include "zarn/net/RestApiClient.h"
#include "zarn/net/core/ConnectTokens.h"
#include "zarn/net/core/Url.h"
#include "zarn/protocol/messages/BulkTransfer.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/messages/PeerSignalling.h"
#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/messages/device_config.pb.h"
#include "zarn/protocol/messages/display.pb.h"
#include "zarn/protocol/messages/input.pb.h"
#include "zarn/protocol/messages/local_service.pb.h"
#include "zarn/protocol/messages/peer_connection.pb.h"
#include "zarn/protocol/messages/relay.pb.h"
#include "zarn/protocol/messages/rtc_proxy.pb.h"
#include "zarn/usb/zarn.usb.pb.h"
#include "driver/usb/testing/UsbDefinitions.h"

using namespace zarn;

namespace {

// Filled through Add and written out at the end of main. A seed's place in its target's list
// becomes the number in its file name, so moving an Add call renames files.
std::map<std::string, std::vector<std::string>> seeds;

void Add(const std::string& target, std::string bytes) {
  seeds[target].push_back(std::move(bytes));
}

std::string Framed(const google::protobuf::MessageLite& message) {
  fuzz::StringOutput out;
  WriteDelimitedMessage(out, message);
  return out.bytes;
}

// The piece layout of the stream targets: every piece is preceded by its length minus one.
std::string Pieces(const std::string& bytes, size_t piece = 7) {
  // SplitPieces adds back the one that is subtracted here. Sixteen bytes with piece 7 become 06
  // and seven bytes, 06 and seven bytes, 01 and two bytes. The piece size must lie between 1 and
  // 256: 0 would never advance the offset, and 257 would not fit the length byte. Empty input
  // gives an empty result.
  std::string out;
  for (size_t offset = 0; offset < bytes.size(); offset += piece) {
    const std::string part = bytes.substr(offset, piece);
    out.push_back(static_cast<char>(part.size() - 1));
    out += part;
  }
  return out;
}

// A text as FuzzedDataProvider::ConsumeRandomLengthString reads it, ended.
std::string ProviderString(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    // The provider turns a doubled backslash back into one and ends the string at a backslash
    // followed by anything else. So a\b is written as a\\b, and the final backslash and n mark the
    // end without being part of the text; whatever is added behind them is left for the target's
    // later reads.
    if (c == '\\') out.push_back('\\');
  }
  return out + "\\n";
}

std::string Base64Url(const std::string& bytes) {
  // JSON Web Tokens use the URL alphabet without padding. The bytes fb ff encode to +/8= and leave
  // here as -_8.
  std::string text = Base64Encode(bytes);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

connect::ConfigValue StringValue(const std::string& name, const std::string& value) {
  connect::ConfigValue config;
  config.set_name(name);
  config.set_type(0);
  config.set_string_value(value);
  return config;
}

void LocalPipes() {
  connect::RemoteConnectClientMesg connect;
  connect.mutable_connect();
  connect::RemoteConnectClientMesg set;
  *set.mutable_set_server_config()->mutable_value() = StringValue("ComputerName", "desk");
  connect::RemoteConnectClientMesg remove;
  remove.mutable_delete_server_config()->set_name("ProxyAddress");
  connect::RemoteConnectClientMesg code;
  code.mutable_add_pre_connect_auth_code()->set_auth_code("123456");
  connect::RemoteConnectClientMesg close;
  close.mutable_close_active_connection()->set_connection_id("own");
  connect::RemoteConnectClientMesg list;
  list.mutable_get_active_connection_infos();
  const std::string stream =
      Framed(connect) + Framed(set) + Framed(remove) + Framed(code) + Framed(close) + Framed(list);

  Add("delimited_message", Pieces(stream));
  Add("delimited_message", Pieces(stream + cloud::sim::FrameCodec::UnparsableThen(set)));
  Add("delimited_message", Pieces(cloud::sim::FrameCodec::SixByteVarint()));
  // The count of 2 is given because the second byte is zero: built from the literal alone, the
  // string would stop ahead of it.
  Add("pipe_buffer", std::string("\x04\x00", 2) + Pieces(stream));
  Add("pipe_buffer", std::string("\x04\x03", 2) + Pieces(stream, 3));
  Add("pipe_buffer", std::string("\x01\x01", 2) + Pieces(cloud::sim::FrameCodec::ShortBody(4000)));
  for (const char* target : {"service_pipe_tool", "service_pipe_agent"}) {
    Add(target, "\x01" + Pieces(stream));
    Add(target, "\x00" + Pieces(Framed(set) + Framed(code) + Framed(remove)));
  }

  test::InMemoryConnectConfig config;
  config.SetComputerName("desk");
  config.SetProxyAddress("proxy.example.com:3128");
  const std::optional<std::string> snapshot = SerializeConfigForProxy(config);
  if (snapshot) Add("remote_config", *snapshot);

  connect::RemoteConnectServerMesg state;
  auto* change = state.mutable_server_state_change();
  change->set_old_state(1);
  change->set_new_state(2);
  change->set_close_code(0);
  change->set_close_detail(0);
  connect::RemoteConnectServerMesg pushed;
  *pushed.mutable_server_config() = ConfigForClients(config);
  connect::RemoteConnectServerMesg cancel;
  cancel.mutable_interactive_auth_request_cancel()->set_request_id("r1");
  Add("local_service_client", "\x05" + Framed(state) + Framed(pushed) + Framed(cancel));
}

void Compression() {
  const auto log = Logger::Instance()->CreateComponent("seeds", {});
  const std::vector<std::string> writes = {"short", std::string(4000, 'a'),
                                           "a message of some length, compressed as a whole frame"};
  // One compressor takes all three writes, in this order and into the same transport, so the bytes
  // are one session's output and not three separate ones. The 4000 equal letters compress far
  // below their size, unlike the short texts around them.
  CompressZSTD compress(log);
  FilterBuffer transport;
  for (const auto& write : writes) {
    fuzz::ArrivedBytes in;
    in.Append(write);
    compress.Process(in, transport);
  }
  const std::string bytes(reinterpret_cast<const char*>(transport.data), transport.size);
  Add("zstd_decompress", Pieces(bytes, 16));
  Add("zstd_decompress", Pieces(bytes, 200));
  std::string roundtrip = "\x10";
  // Here the text goes in uncompressed. A piece never spans two writes, as each is cut on its own:
  // "short" is one piece, the 4000 letters are fifteen pieces of 255 and one of 175, and the last
  // text is one piece.
  for (const auto& write : writes) roundtrip += Pieces(write, 255);
  Add("zstd_roundtrip", roundtrip);
}

// Builds the nested message from the inside out, as each layer carries the one below it as bytes:
// the offer is framed into the peer signal's data, the peer message is serialized without a length
// into the server message's data, and that is framed for the stream. A reader therefore meets a
// length prefix on the outermost and innermost layers but not on the middle one.
void Cloud() {
  using cloud::sim::FrameCodec;
  connect::ConnectServerMesg ping;
  ping.mutable_ping();
  connect::ConnectZarnMesg peer;
  connect::PeerConnectionMesg offer;
  offer.mutable_sdp()->set_type("offer");
  offer.mutable_sdp()->set_sdp("v=0");
  offer.mutable_sdp()->set_rtcv2(true);
  peer.mutable_peer_signal()->set_connection_id("c1");
  peer.mutable_peer_signal()->set_data(Framed(offer));
  connect::ConnectServerMesg incomming;
  incomming.mutable_incomming()->set_client_id("viewer-1");
  incomming.mutable_incomming()->set_data(peer.SerializeAsString());
  incomming.mutable_incomming()->mutable_peer_info()->set_email("a@example.com");
  connect::ConnectServerMesg force;
  force.mutable_force_session_disconnect()->set_email("a@example.com");
  force.mutable_force_session_disconnect()->set_connection_id("c2");
  const std::string stream = Framed(ping) + Framed(incomming) + Framed(force);
  Add("cloud_protocol", Pieces(stream, 9));
  Add("cloud_protocol", Pieces(FrameCodec::TwoFrames(ping, incomming) + FrameCodec::ZeroLength()));
  Add("cloud_protocol", Pieces(FrameCodec::UnparsableThen(force) + FrameCodec::PrefixAllOnes()));
  Add("cloud_protocol", Pieces(FrameCodec::WithUnknownField(ping)));
  Add("cloud_protocol", Pieces(FrameCodec::PresenceMissingRequired("viewer-2") +
                               FrameCodec::PresenceShortMacs("viewer-3")));

  connect::ConnectZarnMesg presence;
  auto* servers = presence.mutable_server_list();
  // The address begins with a zero byte, so the length of 6 must be passed; without it the string
  // would be empty.
  servers->add_mac_addresses(std::string("\x00\x11\x22\x33\x44\x55", 6));
  servers->add_rtc_versions(connect::ConnectZarnMesgServerList::Rtcv2);
  if (std::optional<std::string> encoded = EncodePresence(presence))
    Add("signalling_payloads", *encoded);
  Add("signalling_payloads", Framed(offer));
  connect::PeerConnectionMesg close;
  close.mutable_close();
  Add("signalling_payloads", Framed(close));
}

void Texts() {
  {
    // The watermark policy: '\1' then the framed message (encoded by the target), or '\0'
    // then the setting's base64 text.
    connect::ConnectDeviceConfig_WatermarkConfig policy;
    policy.set_enabled(true);
    policy.set_text("{email} {time}");
    policy.set_opacity(0.5f);
    policy.mutable_static_strategy()->set_top_left(true);
    policy.mutable_static_strategy()->set_bottom_right(true);
    Add("watermark_policy", "\1" + Framed(policy));
    // Changes the policy already used: the second seed and the base64 one below carry the random
    // strategy, the first does not. Moving an Add across this line changes what its seed holds.
    policy.mutable_random_strategy()->set_count(3);
    Add("watermark_policy", "\1" + Framed(policy));
    // The first byte comes from the count-and-character constructor, since a literal holding only
    // a zero byte reads as an empty string. The rest is the framed message as text, not as bytes.
    Add("watermark_policy", std::string(1, '\0') + Base64Encode(Framed(policy)));
  }
  Add("base64", Base64Encode(std::string("\x00\x01\x02 binary \xff", 12)));
  // Two full groups with a line break between them and padding behind the second, where eight
  // characters need none.
  Add("base64", "QUJD\nREVG==");

  const std::string header = Base64Url(R"({"alg":"RS256","typ":"JWT"})");
  const std::string payload =
      Base64Url(R"({"jti":"0b1e","sub":"device-42","exp":1900000000,"email":"a@example.com"})");
  // Three parts joined by dots, the shape of a signed token. The last one is a fixed text, not
  // computed from the other two, so header and payload can be edited without a key, but the token
  // does not pass a signature check.
  const std::string jwt = header + "." + payload + ".c2lnbmF0dXJl";
  ConnectTokens tokens;
  tokens.tokens.emplace_back("", jwt, "", "", "", "", TimeVal());
  tokens.tokens.emplace_back("a@example.com", jwt, "Ann", "Lee", "https://example.com/a.png",
                             "Team", TimeVal::FromMilliseconds(1700000000123));
  Add("tokens", tokens.ToJson());
  Add("tokens", jwt);

  Url url("https://user:pw@cloud.example.com:8443/api/v1?a=1&b=two#frag");
  Add("url", ProviderString(url.ToString()) + "MIIB");
  std::optional<std::string> link = BuildConnectionUrl("192.168.1.2", 8443, "");
  Add("url", ProviderString(link ? *link : "zarn://[::1]:8443/?protocol=2&rtcv2=1") + "AAAA");

  Add("http_client", ProviderString("http://proxy.example.com:3128") +
                         ProviderString("proxy.example.com:3128") +
                         "HTTP/1.1 200 Connection established\r\n\r\nHTTP/2 200\r\n"
                         "content-type: application/json\r\nx-request-id:  42 \r\n\r\n\x02");
  Add("http_client", ProviderString("socks5://user:secret@[::1]:1080") +
                         ProviderString("[::1]:1080") + "Location: /next\n\x03");
}

// An input event goes out as one leading byte and the bare message, without a length, because the
// message runs to the end of the input. The byte is 0 before the mouse event and 1 before the key
// event. The display requests have two such bytes, the first counting 0, 1, 2 through the three
// message types.
void Viewer() {
  rtcproto::MouseEvent mouse;
  mouse.set_x(10);
  mouse.set_y(20);
  mouse.set_button(rtcproto::MouseButtonLeft);
  mouse.set_pressed(true);
  mouse.set_scroll_x(1.5f);
  mouse.set_scroll_y(-2.0f);
  mouse.mutable_delta()->set_x(3.4);
  mouse.mutable_delta()->set_y(-1.6);
  mouse.set_pointer_kind(rtcproto::PointerKindPen);
  mouse.set_pointer_id(1);
  mouse.set_pressure(0.5);
  mouse.mutable_tilt()->set_x(0.2);
  mouse.mutable_tilt()->set_y(-0.3);
  Add("input_events", std::string(1, '\0') + mouse.SerializeAsString());
  rtcproto::KeyEvent key;
  key.set_usb_usage(0x70032);
  key.set_pressed(true);
  Add("input_events", "\x01" + key.SerializeAsString());

  Add("clipboard_html",
      "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000199\r\nStartFragment:0000000141\r\n"
      "EndFragment:0000000163\r\n<html><body>\r\n<!--StartFragment--><b>hello</b>"
      "<!--EndFragment-->\r\n</body>\r\n</html>");

  rtcproto::VirtualDisplayControlMesg_CreateDisplays create;
  for (uint32_t id : {1u, 2u}) {
    auto* display = create.add_displays();
    display->set_virtual_monitor_id(id);
    auto* mode = display->add_modes();
    mode->mutable_size()->set_width(1920);
    mode->mutable_size()->set_height(1080);
    mode->set_refresh_rate(60);
  }
  Add("display_requests", std::string("\x00\x08", 2) + create.SerializeAsString());
  rtcproto::SetDisplayMesg layout;
  layout.add_displays();
  layout.add_displays();
  Add("display_requests", std::string("\x01\x01", 2) + layout.SerializeAsString());
  rtcproto::SetDesktopCaptureDisplayMesg capture;
  capture.set_display_id("\\\\.\\DISPLAY1");
  capture.set_max_fps(144.5f);
  capture.set_max_fps_legacy(30.0f);
  Add("display_requests", std::string("\x02\x3b", 2) + capture.SerializeAsString());

  rtcproto::BulkTransferMesg_ResourcePublisher_Publish publish;
  auto* frame = publish.mutable_diagnostic_frames()->add_frames();
  frame->mutable_resource()->set_resource_id("frame-1");
  // Five bytes more than three whole chunks: with chunks longer than that, the resource needs
  // four, the last of them only 5 bytes long.
  frame->mutable_resource()->set_size(3 * kBulkChunkSize + 5);
  frame->set_stage("capture");
  Add("bulk_transfer", publish.SerializeAsString() + std::string("\x02\x01", 2));
  // The count of 17 is needed for the zero bytes, the first of which would otherwise end the
  // string. A byte added to or taken from the literal must change the count with it.
  Add("bulk_transfer", std::string(64, '\x01') + std::string("\x00\x00\x00\x00\x00\x05\x00\x00"
                                                             "\x00\x00\x00\x00\x00\x00\x00\x04\x00",
                                                             17));
}

// A LAN viewer's first frames, and the desktop proxy's frame records.
void LocalNetwork() {
  connect::ConnectLocalClientMesg hello;
  hello.mutable_client_hello();
  connect::ConnectLocalClientMesg signal;
  *signal.mutable_peer_signal_after_hello() = MakePeerSignal("conn-1", "{\"sdp\":\"v=0\"}", "");
  connect::ConnectLocalClientMesg early;
  *early.mutable_peer_signal() = MakePeerSignal("conn-1", "candidate", "123456");
  connect::ConnectLocalClientMesg ping;
  ping.mutable_ping();
  Add("lan_server", Pieces(Framed(hello) + Framed(signal) + Framed(ping)));
  Add("lan_server", Pieces(Framed(early) + Framed(hello) + Framed(signal), 3));
  // The middle bytes announce a body of 5 but bring only two, so a reader fills it with the first
  // three bytes of the framed hello and loses its place in the stream.
  Add("lan_server", Pieces(Framed(ping) + std::string("\x05\xff\xff", 3) + Framed(hello)));

  // The flag says that the chroma planes have half the width and half the height of the luma
  // plane, as in 4:2:0; without it all three planes are 640 by 480.
  const std::pair<uint32_t, bool> formats[] = {{kPixelFormatI420, true},
                                               {kPixelFormatI444, false},
                                               {kPixelFormatI42010, true},
                                               {kPixelFormatI44412, false}};
  for (const auto& [format, halved] : formats) {
    FrameRecord record;
    record.pixelFormat = format;
    record.width = 640;
    record.height = 480;
    // One byte per sample for the two 8-bit formats, two for the others. For kPixelFormatI42010
    // that gives strides of 1280, 640 and 640; the second plane starts 1280 * 480 = 614400 bytes
    // behind the first and the third 640 * 240 = 153600 bytes behind the second.
    const uint64_t sample = (format == kPixelFormatI420 || format == kPixelFormatI444) ? 1 : 2;
    const uint64_t cw = halved ? 320 : 640;
    const uint64_t ch = halved ? 240 : 480;
    record.planeStride = {static_cast<uint32_t>(640 * sample), static_cast<uint32_t>(cw * sample),
                          static_cast<uint32_t>(cw * sample)};
    record.planeOffset[0] = kFrameBlockHeader;
    record.planeOffset[1] = record.planeOffset[0] + 640 * sample * 480;
    record.planeOffset[2] = record.planeOffset[1] + cw * sample * ch;
    // A format added to the table must be one that FrameBlockSizeNeeded has a size for, as the
    // result is used directly. The seed starts with this size as eight bytes in the machine's own
    // byte order, then comes the encoded record.
    const uint64_t block = *FrameBlockSizeNeeded(format, 640, 480);
    Add("frame_record",
        std::string(reinterpret_cast<const char*>(&block), 8) + EncodeFrameRecord(record));
  }
  FrameRecord nv12;
  nv12.pixelFormat = kPixelFormatNV12;
  nv12.width = 640;
  nv12.height = 480;
  // NV12 has two planes: 640 * 480 luma bytes, then rows of alternating U and V samples. 320 pairs
  // of two bytes make those rows 640 bytes long as well, hence the equal strides.
  SetNv12Planes(nv12, kFrameBlockHeader, kFrameBlockHeader + 640 * 480, 640, 640);
  FrameRecord bgra;
  bgra.pixelFormat = kPixelFormatBGRA;
  bgra.width = 640;
  bgra.height = 480;
  SetPackedPlane(bgra, kFrameBlockHeader, 640 * 4);
  for (const FrameRecord& record : {nv12, bgra}) {
    const uint64_t block = *FrameBlockSizeNeeded(record.pixelFormat, 640, 480);
    Add("frame_record",
        std::string(reinterpret_cast<const char*>(&block), 8) + EncodeFrameRecord(record));
  }
}

// The REST answers, and an event queue file as the reporter saves it.
void Reporting(const std::filesystem::path& scratch) {
  Add("rest_answers", std::string("\x00") +
                          R"({"id":"a1","shorturl":"https://zn.example/abcdefgh","url":)"
                          R"("https://example.com/x","expiresinsec":3600})");
  Add("rest_answers", std::string("\x00") + R"({"ack":["e1","e2",{"id":3},7]})");
  Add("rest_answers", std::string("\xf0") + R"({"error":"denied"})");

  // The entries refer to each other by id: T1 names the pair CP1, and CP1 names L1 and R1, the two
  // candidates with the addresses. Renaming one id breaks the chain from transport to address.
  Add("stats_json", ProviderString("type") + ProviderString("transport") +
                        R"([{"type":"transport","id":"T1","selectedCandidatePairId":"CP1"},)"
                        R"({"type":"candidate-pair","id":"CP1","localCandidateId":"L1",)"
                        R"("remoteCandidateId":"R1"},{"type":"local-candidate","id":"L1",)"
                        R"("address":"192.0.2.1","port":50000,"timestamp":1.5},)"
                        R"({"type":"remote-candidate","id":"R1","address":"198.51.100.7",)"
                        R"("port":3478,"timestamp":2}])");
  Add("stats_json", ProviderString("id") + ProviderString("7") + R"([{"id":7},{"id":"7"},[]])");
  Add("stats_json", ProviderString("") + ProviderString("") + R"({"type":"transport"})");
  // Strings in groups of three: a server's address and the two that go with it. The stun group has
  // two empty strings, which still need their end marks so that the next group starts in the right
  // place.
  Add("turn_discovery",
      ProviderString("turns:relay.example.com:5349?transport=tcp") + ProviderString("user") +
          ProviderString("secret") + ProviderString("turn:relay.example.com:3478?transport=udp") +
          ProviderString("user") + ProviderString("other") + ProviderString("stun:stun.example") +
          ProviderString("") + ProviderString("") + ProviderString("turn:192.0.2.1:3478") +
          ProviderString("u") + ProviderString("p"));

  Add("stats_publisher", ProviderString(R"([{"type":"transport","id":"T1"}])") +
                             "GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Add("stats_publisher",
      ProviderString("[") + "OPTIONS /stats HTTP/1.1\r\nHost: localhost\r\n\r\n");
  Add("stats_publisher",
      ProviderString("null") + "GET /stats HTTP/1.0\r\nHost: evil.example\r\n\r\n");

  std::deque<ConnectEventReporter::QueuedEvent> queue;
  // Three entries one second apart, each due for its next attempt 10000000 seconds before it
  // expires. The event's own time is in milliseconds and the other two are in seconds, so for the
  // first entry 1790000000000 and 1790000000 are the same instant.
  for (int i = 0; i < 3; ++i) {
    ConnectEventReporter::QueuedEvent entry;
    entry.expiry = TimeVal::FromSeconds(1800000000 + i);
    entry.nextAttempt = TimeVal::FromSeconds(1790000000 + i);
    entry.backoff = ConnectEventReporter::kFirstBackoff;
    entry.event.mutable_header()->set_event_id("event-" + std::to_string(i));
    entry.event.mutable_header()->set_time_ms(1790000000000 + i);
    entry.event.mutable_header()->set_host_name("host");
    queue.push_back(entry);
  }
  const std::filesystem::path file = scratch / "events.log";
  std::filesystem::create_directories(scratch);
  // The seed is read back from a file so that it has the reporter's own format. If the file cannot
  // be written, the target gets no seed.
  if (!ConnectEventReporter::WriteQueueFile(fuzz::Log(), file.string(), queue)) return;
  std::ifstream in(file, std::ios::binary);
  Add("event_queue", std::string(std::istreambuf_iterator<char>(in), {}));
  // Closed before the folder is removed, since Windows by default does not delete a file that is
  // still open.
  in.close();
  std::filesystem::remove_all(scratch);
}

// The control hub: units from the viewer, and relay records from the other processes.
void ControlHub() {
  rtcproto::ControlPeer input;
  input.mutable_desktop_client()->mutable_input()->mutable_mouse()->set_x(5);
  input.mutable_desktop_client()->mutable_clipboard();
  input.mutable_desktop_client()->mutable_set_capture_display()->set_encoding_format(
      rtcproto::SetDesktopCaptureDisplayMesg::Format_444_8bit);
  rtcproto::ControlPeer logon;
  logon.mutable_auth()->mutable_user_pass()->set_username("bob");
  logon.mutable_auth()->mutable_user_pass()->set_password("pw");
  logon.mutable_ping();
  rtcproto::ControlPeer hostOnly;
  hostOnly.mutable_desktop_server()->mutable_display_config()->set_current_display_id("1");
  hostOnly.mutable_multi_partner();
  hostOnly.mutable_diagnostics_request()->set_text("d");
  const std::string units = Framed(input) + Framed(logon) + Framed(hostOnly);
  Add("control_hub", "\x1c" + Pieces(units));  // every right
  Add("control_hub", "\x00" + Pieces(units, 3));

  rtcproto::ControlEvent grant;
  grant.mutable_auth_succeeded()->set_access_mask(7);
  grant.mutable_local_access_mask_changed()->set_access_mask(7);
  grant.mutable_session_closing();
  rtcproto::ControlEvent state;
  state.mutable_control_set_state()->set_control_id("rcsc:c1");
  state.mutable_control_set_state()->set_access_mask(7);
  rtcproto::ControlEvent infos;
  infos.mutable_active_connection_infos()->add_connections()->set_connection_id("c1");
  // Builds three framed records, one for each event, all with the logon as peer_in and the input
  // as peer_out. Only the hub named in the envelope and the edge of the hop change from call to
  // call, so the three seeds below hold the same content under different senders.
  auto records = [&](std::string_view first, std::string_view edge) {
    std::string bytes;
    for (const auto& event : {grant, state, infos}) {
      auto record = WithHop(MakeEventEnvelope(first, event), edge);
      *record.mutable_peer_in() = logon;
      *record.mutable_peer_out() = input;
      bytes += Framed(record);
    }
    return bytes;
  };
  Add("control_hub", "\x01" + Pieces(records(kHubDp, kPipeDpcs)));
  Add("control_hub", "\x02" + Pieces(records(RouterHubId("c1"), kPipeRsrv)));
  Add("control_hub", "\x03" + Pieces(records(kHubRtc, kPipeRsrv)));
}

// The session's reader: a viewer that offers zstd, pings, logs on and sends input, plain and
// after switching its own side to zstd.
void ControlSession() {
  const auto zstd = rtcproto::CompressionStart::ZSTD;
  rtcproto::ControlPeer info;
  info.mutable_peer_info()->add_compression_types(zstd);
  info.mutable_peer_info()->set_direct_peer_signal(true);
  rtcproto::ControlPeer ping;
  ping.mutable_ping();
  rtcproto::ControlPeer start;
  start.mutable_compression_start()->set_type(zstd);
  rtcproto::ControlPeer input;
  input.mutable_desktop_client()->mutable_input()->mutable_mouse()->set_x(5);
  input.mutable_desktop_client()->mutable_add_media_stream()->set_with_audio(true);
  rtcproto::ControlPeer logon;
  logon.mutable_auth()->mutable_user_pass()->set_username("bob");
  rtcproto::ControlPeer signal;
  signal.mutable_peer_signal()->set_data("candidate");
  rtcproto::ControlPeer stats;
  // Not valid JSON, though the message itself is well formed. With 300 bytes the frame's length
  // passes 127, so its prefix takes two bytes, which the short messages around it do not need.
  stats.mutable_stats()->mutable_peer_connection()->set_json(std::string(300, '{'));

  const std::string plain =
      Framed(info) + Framed(ping) + Framed(input) + Framed(logon) + Framed(signal) + Framed(stats);
  Add("control_session", std::string(1, '\0') + Pieces(plain));
  Add("control_session", std::string(1, '\x01') + Pieces(plain, 3));

  auto log = Logger::Instance()->CreateComponent("seeds", {});
  CompressZSTD compress(log);
  // The ping and the compression start stay plain and everything after them is compressed. The
  // start message marks the switch for the reader, so it has to stay the last plain one.
  std::string mixed = Framed(ping) + Framed(start);
  for (const auto* message : {&input, &ping, &stats, &logon, &signal}) {
    // The output buffer is fresh for each message while the compressor is kept, so what it carries
    // over from one message to the next is in the bytes; they must be joined in the order they
    // were compressed.
    fuzz::ArrivedBytes in;
    in.Append(Framed(*message));
    FilterBuffer out;
    compress.Process(in, out);
    mixed.append(reinterpret_cast<const char*>(out.data), out.size);
  }
  Add("control_session", std::string(1, '\0') + Pieces(mixed, 11));
  Add("control_session", std::string(1, '\x01') + Pieces(Framed(info) + mixed));
}

// What the RTC session proxy sends its desktop proxy: the access mask ahead of the init, the
// init (with and without its settings), the video and audio switches, the viewer's audio, a
// bitmap release and an encoder request, and a body that does not parse ahead of a valid one.
void DesktopProxy() {
  rtcproto::ControlEvent maskEvent;
  maskEvent.mutable_local_access_mask_changed()->set_access_mask(7);
  rtcproto::DesktopProxyServerMesg mask;
  *mask.mutable_control_peer_and_event() =
      WithHop(MakeEventEnvelope(kHubRtc, maskEvent), kPipeDpcs);
  test::InMemoryConnectConfig config;
  rtcproto::DesktopProxyServerMesg init;
  auto* fields = init.mutable_init();
  fields->add_logging_fields()->set_key("connection");
  fields->mutable_logging_fields(0)->set_value("c1");
  // The list holds pointers to generated setters and the loop calls each with true. A setter can
  // join it only if it takes a bool, as all entries must have the same type.
  for (auto set : {&rtcproto::InitClientMesg::set_clipboard, &rtcproto::InitClientMesg::set_video,
                   &rtcproto::InitClientMesg::set_input, &rtcproto::InitClientMesg::set_set_display,
                   &rtcproto::InitClientMesg::set_audio_input,
                   &rtcproto::InitClientMesg::set_physical_screen_control,
                   &rtcproto::InitClientMesg::set_check_quit})
    (fields->*set)(true);
  fields->set_max_audio_channels(2);
  fields->set_config(SerializeConfigForProxy(config).value_or(""));
  rtcproto::DesktopProxyServerMesg noConfig = init;
  noConfig.mutable_init()->clear_config();
  rtcproto::DesktopProxyServerMesg lockScreen = init;
  lockScreen.mutable_init()->set_lock_screen_only(true);
  lockScreen.mutable_init()->set_shared_memory_capture(true);
  rtcproto::DesktopProxyServerMesg rest;
  rest.mutable_video_capture()->set_start(true);
  rest.set_audio_capture_start(true);
  rest.mutable_audio_input()->mutable_started();
  rest.mutable_remote_bitmap_client()->mutable_release_bitmap()->set_id(1);
  rest.mutable_remote_encoder_client();
  // An encoder's life as the RTC session proxy drives it, its records of their exact sizes.
  rtcproto::DesktopProxyServerMesg encoder;
  // All calls name encoder 0 and travel in one message; the destroy goes into a message of its own
  // so that it is read after them.
  auto* calls = encoder.mutable_remote_encoder_client();
  calls->mutable_create_encoder()->set_encid(0);
  calls->mutable_create_encoder()->set_encoder_id("zarn.vpx.vp8");
  calls->mutable_init_encoder()->set_encid(0);
  calls->mutable_init_encoder()->set_init_info(std::string(41, '\0'));
  calls->mutable_encode_frame()->set_encid(0);
  calls->mutable_encode_frame()->set_bitmap_id(0);
  calls->mutable_encode_frame()->set_encode_info(std::string(160, '\0'));
  calls->mutable_on_set_rates()->set_encid(0);
  calls->mutable_on_set_rates()->set_rate_control(std::string(32, '\0'));
  calls->mutable_on_loss_notification()->set_encid(0);
  calls->mutable_on_loss_notification()->set_loss_notification(std::string(8, '\0'));
  rtcproto::DesktopProxyServerMesg destroy;
  destroy.mutable_remote_encoder_client()->mutable_destroy_encoder()->set_encid(0);
  // The prefix is right and only the body is bad: it announces 3 bytes and three follow, a field
  // tag whose last byte still says that more comes. A reader can therefore drop the body and find
  // the next frame in its place.
  const std::string broken("\x03\xff\xff\xff", 4);
  Add("desktop_proxy_client", "\x00" + Pieces(Framed(mask) + Framed(init) + Framed(rest)));
  Add("desktop_proxy_client", "\x00" + Pieces(Framed(init) + Framed(encoder) + Framed(destroy)));
  Add("desktop_proxy_client", "\x01" + Pieces(Framed(lockScreen) + broken + Framed(rest), 5));
  Add("desktop_proxy_client", "\x00" + Pieces(Framed(noConfig) + Framed(rest)));
}

// What a desktop proxy sends the RTC session proxy: its launch, a frame of a block that is not
// there, relayed control traffic with a published resource, audio reports, a permissions report,
// a remote bitmap and an encoder result, and a body that does not parse ahead of a valid one.
void DesktopProxyServer() {
  rtcproto::DesktopProxyClientMesg launched;
  launched.mutable_launch_success()->set_launched(true);
  rtcproto::DesktopProxyClientMesg frame;
  // A record of the full size with every byte zero, so its length is right while its fields read
  // as zero.
  frame.mutable_shared_memory_frame()->set_layout(std::string(kFrameRecordSize, '\0'));
  frame.mutable_shared_memory_frame()->set_shm_path("/tmp/zarn-none.tmp");
  frame.mutable_shared_memory_frame()->set_capture_time(1);
  rtcproto::ControlPeer publish;
  publish.mutable_bulk_transfer()
      ->mutable_publisher()
      ->mutable_publish()
      ->mutable_diagnostic_frames()
      ->add_frames()
      ->mutable_resource()
      ->set_resource_id("r1");
  rtcproto::DesktopProxyClientMesg control;
  *control.mutable_control_peer_and_event() =
      WithHop(MakePeerOutEnvelope(kHubDp, publish), kPipeDpcs);
  rtcproto::ControlEvent grant;
  grant.mutable_local_access_mask_changed()->set_access_mask(0xFFFFFFFF);
  rtcproto::DesktopProxyClientMesg forged;
  *forged.mutable_control_peer_and_event() = WithHop(MakeEventEnvelope(kHubDp, grant), kPipeDpcs);
  rtcproto::DesktopProxyClientMesg rest;
  rest.mutable_audio_capture()->set_shm_path("/tmp/zarn-none.tmp");
  rest.mutable_audio_capture()->mutable_format()->set_sample_rate(48000);
  rest.mutable_audio_input()->set_shm_path("/tmp/zarn-none.tmp");
  rest.mutable_permissions_report()->set_can_inject_input(false);
  auto* created = rest.mutable_remote_bitmap_server()->mutable_bitmap_created();
  created->set_id(5);
  created->set_width(64);
  created->set_height(48);
  rest.mutable_remote_bitmap_frame()->set_bitmap_id(5);
  rest.mutable_remote_encoder_server()->mutable_on_encoded_frame()->set_encid(1);
  const std::string broken("\x03\xff\xff\xff", 4);
  Add("desktop_proxy_server", Pieces(Framed(launched) + Framed(frame) + Framed(control)));
  Add("desktop_proxy_server", Pieces(Framed(forged) + broken + Framed(rest), 5));
  Add("desktop_proxy_server", Pieces(Framed(rest) + Framed(launched)));
}

// A short VP8 stream (a key frame and delta frames of a moving gradient), each frame preceded by
// its length in two bytes.
void Vp8Stream() {
  constexpr unsigned kWidth = 64, kHeight = 48;
  vpx_codec_enc_cfg_t config;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) return;
  config.g_w = kWidth;
  config.g_h = kHeight;
  // Without look-ahead the encoder gives out a frame's packet in the same turn, so no flush is
  // needed after the last frame.
  config.g_lag_in_frames = 0;
  config.rc_target_bitrate = 300;
  vpx_codec_ctx_t codec;
  if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) return;
  vpx_image_t* image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, kWidth, kHeight, 1);
  std::string stream;
  for (int n = 0; n < 3; ++n) {
    for (unsigned y = 0; y < kHeight; ++y) {
      for (unsigned x = 0; x < kWidth; ++x) {
        // Rows are found through the stride, which may be larger than the width. The brightest
        // sample, 63 * 3 + 47 + 2 * 8 = 252, still fits a byte; a fourth frame would reach 260 and
        // wrap.
        image->planes[0][y * static_cast<unsigned>(image->stride[0]) + x] =
            static_cast<uint8_t>(x * 3 + y + static_cast<unsigned>(n) * 8);
      }
    }
    for (unsigned y = 0; y < kHeight / 2; ++y) {
      std::memset(image->planes[1] + y * static_cast<unsigned>(image->stride[1]), 90, kWidth / 2);
      std::memset(image->planes[2] + y * static_cast<unsigned>(image->stride[2]), 170, kWidth / 2);
    }
    // Frame 0 is forced to be a key frame, as a decoder can start only there. n is the time stamp
    // and has to grow with each call.
    vpx_codec_encode(&codec, image, n, 1, n == 0 ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iter)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const size_t size = packet->data.frame.sz;
      // The packet's memory belongs to the encoder and is valid only until the next call on it, so
      // the bytes are copied.
      const std::string frame(static_cast<const char*>(packet->data.frame.buf), size);
      // Low byte first: a frame of 300 bytes is preceded by 2c 01. Two bytes hold sizes up to
      // 65535, well above the 4608 bytes of the raw image.
      const std::string length{static_cast<char>(size & 0xFF), static_cast<char>(size >> 8)};
      Add("vp8_decoder", length + frame);
      stream += length + frame;
    }
  }
  // Each frame is a seed of its own above; here they follow one another, so the delta frames find
  // the key frame they build on.
  Add("vp8_decoder", stream);
  vpx_img_free(image);
  vpx_codec_destroy(&codec);
}

// Joins the framed messages in one stream and seeds it three times, each under another leading
// byte, the second time in pieces of three bytes.
void RtcProxyPipe() {
  std::string messages;
  rtcproto::RtcProxyClientMesg incoming;
  incoming.mutable_incomming_peer_connection()->set_label("rtc");
  messages += Framed(incoming);
  rtcproto::RtcProxyClientMesg launch;
  launch.mutable_launch_desktop_proxy()->set_user_sid("S-1-5-18");
  launch.mutable_launch_desktop_proxy()->add_arguments("--desktopproxy");
  launch.mutable_launch_desktop_proxy()->add_arguments("0b7d2c64-8f0e-4b43-9a51-7e2f5d1c3a90");
  launch.mutable_launch_desktop_proxy()->set_integrity_level(4);
  messages += Framed(launch);
  rtcproto::RtcProxyClientMesg outgoing;
  outgoing.mutable_outgoing()->set_peer_id("p1");
  outgoing.mutable_outgoing()->set_connection_id("c1");
  outgoing.mutable_outgoing()->set_data("answer");
  messages += Framed(outgoing);
  rtcproto::RtcProxyClientMesg changed;
  changed.mutable_session_changed()->set_user_sid("S-1-5-21-9");
  changed.mutable_session_changed()->set_session_id(2);
  changed.mutable_session_changed()->set_auth_type(1);
  changed.mutable_tunnel_failed_to_connect()->set_tunnel_name("vnc");
  changed.mutable_peer_connection_closing()->set_close_reason(4);
  messages += Framed(changed);
  rtcproto::RtcProxyClientMesg control;
  auto* event = control.mutable_control_peer_and_event()->mutable_event();
  event->add_processed_by("rtc");
  event->add_processed_by("rsc");
  event->mutable_peer_in()->mutable_auth()->mutable_anonymous_auth();
  event->mutable_event()->mutable_restore_physical_display_config();
  messages += Framed(control);
  Add("rtc_proxy_pipe", "\x01" + Pieces(messages));
  Add("rtc_proxy_pipe", "\x04" + Pieces(messages, 3));
  Add("rtc_proxy_pipe", std::string("\x00", 1) + Pieces(messages));
}

// A viewer offering a HID mouse and completing a transfer, the driver asking for one and
// answering an add, and the mouse's configuration set as raw bytes.
void UsbRedirection() {
  // The total length 0x22 is 34, the sum of the four blocks: 9 for the configuration header, 9 for
  // the interface, 9 for the HID descriptor and 7 for the endpoint. A block added or resized needs
  // this field changed, and also the count behind its literal, as the zero bytes would otherwise
  // cut it short.
  const std::string config = std::string("\x09\x02\x22\x00\x01\x01\x00\xa0\x32", 9) +
                             std::string("\x09\x04\x00\x00\x01\x03\x01\x02\x00", 9) +
                             std::string("\x09\x21\x11\x01\x00\x01\x22\x34\x00", 9) +
                             std::string("\x07\x05\x81\x03\x08\x00\x0a", 7);
  usb::proto::ClientToServerMessage add;
  add.set_id(1);
  auto* device = add.mutable_adddevicemessage()->mutable_device();
  device->set_id(7);
  device->set_name("Mouse");
  device->set_guid("USB\\VID_046D&PID_C52B\\5&1");
  auto* definition = device->mutable_definition();
  definition->mutable_devicedescriptor()->set_data(
      std::string("\x12\x01\x00\x02\x00\x00\x00\x40\x6d\x04\x2b\xc5\x00\x01\x01\x02\x00\x01", 18));
  definition->add_configdescriptors()->set_data(config);
  auto* string = definition->add_stringdescriptors();
  string->set_id(2);
  string->set_langid(1033);
  // The first byte is the length of the whole descriptor: two header bytes and five characters of
  // two bytes make 12, the same number as the count.
  string->set_data(std::string("\x0c\x03M\0o\0u\0s\0e\0", 12));
  auto* report = definition->add_genericdescriptors();
  report->set_index(0);
  report->set_type(0x22);
  report->set_data(std::string("\x05\x01\x09\x02\xa1\x01\xc0", 7));
  Add("usb_messages", std::string(1, '\0') + add.SerializeAsString());

  // Used twice below, in the viewer's completion and in the driver's request. The setup packet is
  // a standard request for the device descriptor, type 1 in the high byte of 0x100, and its length
  // of 18 matches the 18 data bytes.
  usb::proto::UsbTransferMessage transfer;
  transfer.set_requestid(3);
  transfer.set_deviceid(7);
  transfer.set_endpoint(0x80);
  transfer.set_transfertype(usb::proto::control);
  transfer.set_data(std::string(18, '\x01'));
  auto* setup = transfer.mutable_setuppacket();
  setup->set_requesttype(0x80);
  setup->set_request(6);
  setup->set_value(0x100);
  setup->set_index(0);
  setup->set_length(18);
  usb::proto::ClientToServerMessage completion;
  *completion.mutable_usbtransfercompletemessage() = transfer;
  completion.mutable_usbintransfermessage()->set_data(std::string(20, '\x02'));
  Add("usb_messages", std::string(1, '\0') + completion.SerializeAsString());

  usb::proto::KernelToUserMessage request;
  request.set_id(1);
  *request.mutable_usbtransfermessage() = transfer;
  // The leading byte goes from 0 for the viewer's messages to 3 for the configuration, which is
  // the only seed here that is no protobuf message.
  Add("usb_messages", "\x01" + request.SerializeAsString());
  usb::proto::UserToKernelResponse answer;
  answer.mutable_adddeviceresponse()->set_deviceid(7);
  answer.mutable_adddeviceresponse()->set_success(true);
  Add("usb_messages", "\x02" + answer.SerializeAsString());
  Add("usb_messages", "\x03" + config);
}

// The emulation driver's steps (operation, 16-bit length, bytes): a HID mouse registered, IN data
// pushed and taken by interrupt URBs, a class control transfer sent up, fetched and answered, its
// report descriptor asked for, and a URB left waiting when the handle closes.
void UsbDriver() {
  // The body may have at most 65535 bytes for its length to fit, low byte first. The interrupt URB
  // below becomes 03 03 00 00 81 01: operation 3, length 3, then the body. An empty body gives the
  // three leading bytes alone.
  const auto step = [](uint8_t op, const std::string& body) {
    return std::string{static_cast<char>(op), static_cast<char>(body.size()),
                       static_cast<char>(body.size() >> 8)} +
           body;
  };
  usb::proto::UserToKernelMessage push;
  push.mutable_usbintransfermessage()->set_deviceid(1);
  push.mutable_usbintransfermessage()->set_endpoint(0x81);
  push.mutable_usbintransfermessage()->set_data(std::string("\x01\x02\x03", 3));
  usb::proto::UserToKernelMessage answer;
  answer.mutable_usbtransferresponsemessage()->set_deviceid(1);
  answer.mutable_usbtransferresponsemessage()->set_endpoint(0);
  answer.mutable_usbtransferresponsemessage()->set_requestid(1);
  answer.mutable_usbtransferresponsemessage()->set_data("\x01\x02\x03\x04");
  const std::string interruptUrb("\x00\x81\x01", 3);
  // The order matters: the mouse is added before data is pushed to it, the data is there when the
  // first interrupt URB asks, and the control transfer is sent and fetched before its answer
  // comes. The second setup packet asks for descriptor type 0x22, the type under which AddMouse
  // stores the report, with room for 255 bytes. Of the last two URBs, one is issued before the
  // handle closes and one after.
  std::string seed = step(0, usbdriver::testing::AddMouse(1).SerializeAsString()) +
                     step(0, push.SerializeAsString()) + step(3, interruptUrb) +
                     step(2, std::string("\x00\xa1\x01\x00\x01\x00\x00\x08\x00", 9)) +
                     step(1, std::string(1, '\0')) + step(0, answer.SerializeAsString()) +
                     step(2, std::string("\x00\x81\x06\x00\x22\x00\x00\xff\x00", 9)) +
                     step(5, "") + step(3, interruptUrb) + step(4, std::string(1, '\0')) +
                     step(3, interruptUrb);
  Add("usb_driver", seed);
}

}  // namespace

// Collects the seeds in memory first and writes them at the end, so a failed write can leave the
// folders partly filled. Returns 2 for a wrong argument count and 1 when a file cannot be written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  LocalPipes();
  Compression();
  Cloud();
  Texts();
  Viewer();
  LocalNetwork();
  ControlHub();
  ControlSession();
  DesktopProxy();
  DesktopProxyServer();
  Vp8Stream();
  RtcProxyPipe();
  UsbRedirection();
  UsbDriver();
  Reporting(std::filesystem::path(argv[1]) / ".scratch");
  const std::filesystem::path root(argv[1]);
  for (const auto& [target, list] : seeds) {
    std::filesystem::create_directories(root / target);
    for (size_t i = 0; i < list.size(); ++i) {
      // Files are named seed-0, seed-1 and so on in the order of the Add calls. An existing file
      // of that name is replaced, but higher numbers from an earlier run stay in the folder.
      std::ofstream file(root / target / ("seed-" + std::to_string(i)), std::ios::binary);
      file.write(list[i].data(), static_cast<std::streamsize>(list[i].size()));
      if (!file) {
        std::fprintf(stderr, "cannot write the seeds of %s\n", target.c_str());
        return 1;
      }
    }
  }
  return 0;
}
