/*
 * Tests the messages and checks of two proxy channels. The first part covers the real-time proxy:
 * its configuration message, tunnel choices and session updates. The second covers the desktop
 * proxy: its init message, the fixed-size record describing a frame in shared memory, and the
 * bounds checks that accept or refuse such a frame. The frame tests build a valid record, encode
 * it, and then vary the record or the block size by small amounts to find the exact limit.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>

#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/messages/RtcProxyChannel.h"

namespace zarn {
namespace {

TEST(RtcProxyChannelTest, SetConfig) {
  SetConfigInputs in;
  // The second tunnel has a type name with no known kind, and it must come out as unknown rather
  // than be left out.
  in.tunnels = {{0, "rdp", "127.0.0.1", 3389}, {0, "custom", "h", 1}};
  in.iceServers = {{"turn:x", "u", "p"}};
  in.connectionId = "c1";
  in.authTypes = {2};
  in.useRtcV2 = false;
  SetConfig made = MakeSetConfig(in);
  const auto& config = made.message.set_config();
  // Two tunnels went in and three come out: the added one has the RTC kind and neither host nor
  // port, and forcedRtcTunnel reports the addition.
  EXPECT_TRUE(made.forcedRtcTunnel);
  ASSERT_EQ(config.tunnels_size(), 3);
  EXPECT_EQ(config.tunnels(0).type(), kTunnelRdp);
  EXPECT_EQ(config.tunnels(1).type(), kTunnelUnknown);
  EXPECT_EQ(config.tunnels(2).type(), kTunnelRtc);
  EXPECT_FALSE(config.tunnels(2).has_host() || config.tunnels(2).has_port());
  // No proxy was described, yet the proxy info is still written: an empty host joined with port 0
  // gives ":0". The user name is present even so, while the password is left out.
  EXPECT_EQ(config.proxy_info().address(), ":0");
  EXPECT_TRUE(config.proxy_info().has_user_name());
  EXPECT_FALSE(config.proxy_info().has_password());
  EXPECT_EQ(config.logging_fields(0).key(), "id");
  EXPECT_EQ(config.logging_fields(0).value(), "c1");
  EXPECT_FALSE(config.has_remote_config());
  EXPECT_FALSE(config.has_max_encoder_threads());
  // Presence is what counts here: these fields are written even when their value is false, unlike
  // the remote config and encoder threads above, which are omitted when not given.
  EXPECT_TRUE(config.has_use_rtc_v2() && config.has_force_host_only());
  EXPECT_TRUE(config.has_disable_background_login());

  // auth_types goes out unpacked: one tagged varint per kind.
  rtcproto::RtcProxyServerSetConfigMesg kinds;
  kinds.add_auth_types(1);
  kinds.add_auth_types(2);
  EXPECT_EQ(kinds.SerializeAsString(), std::string("\x30\x01\x30\x02", 4));

  in.authTypes = {1, 2};
  in.proxy.type = 1;
  // An IPv6 address contains colons itself, so it is put in brackets to keep the port separable.
  in.proxy.ipAddress = "::1";
  in.proxy.port = 8080;
  in.proxy.password = "pw";
  in.maxEncoderThreads = 4;
  made = MakeSetConfig(in);
  EXPECT_FALSE(made.forcedRtcTunnel);
  EXPECT_EQ(made.message.set_config().proxy_info().address(), "[::1]:8080");
  EXPECT_EQ(made.message.set_config().proxy_info().password(), "pw");
  EXPECT_EQ(made.message.set_config().max_encoder_threads(), 4u);
  ProxyDescription named;
  // With both a host name and an address given, the host name wins.
  named.hostName = "proxy";
  named.ipAddress = "1.2.3.4";
  named.port = 3128;
  EXPECT_EQ(ProxyAddressText(named), "proxy:3128");

  // The number 2 decides the kind although the name says rdp; the tunnels above carried 0 and were
  // typed by their names.
  EXPECT_EQ(TunnelKind(2, "rdp"), kTunnelVnc);
  // A vnc tunnel is still retried at count 2 but no longer at 3, and an rdp tunnel is not retried
  // even at 1.
  EXPECT_TRUE(RetryFailedTunnel("vnc", 2));
  EXPECT_FALSE(RetryFailedTunnel("vnc", 3));
  EXPECT_FALSE(RetryFailedTunnel("rdp", 1));
  EXPECT_EQ(MaxAudioChannels(true), 8u);
}

TEST(RtcProxyChannelTest, SessionChangedUpdatesOnlyWhatIsPresent) {
  ProxySessionProperties known;
  rtcproto::RtcProxyClientSessionChangedMesg first;
  first.set_user_sid("S-1-5-21-1");
  first.set_session_id(3);
  first.set_auth_type(1);
  ApplySessionChanged(known, first);
  EXPECT_EQ(known.sessionId, 3u);

  // Carries just a new user. The getters of its absent fields return 0, so the update has to test
  // presence or it would wipe the session id and auth type stored before.
  rtcproto::RtcProxyClientSessionChangedMesg userOnly;
  userOnly.set_user_sid("S-1-5-21-2");
  ApplySessionChanged(known, userOnly);
  EXPECT_EQ(known.userSid, "S-1-5-21-2");
  EXPECT_EQ(known.sessionId, 3u);  // not reset to 0
  EXPECT_EQ(known.authType, 1u);

  rtcproto::RtcProxyClientSessionChangedMesg unset;
  // The largest 64-bit value stands for no session: the field is present, yet the known id 3 must
  // survive.
  unset.set_session_id(std::numeric_limits<uint64_t>::max());
  ApplySessionChanged(known, unset);
  EXPECT_EQ(known.sessionId, 3u);
}

TEST(DesktopProxyChannelTest, Init) {
  InitInputs in;
  in.loggingFields = {{"id", "c1"}};
  in.allowClipboardSharing = in.allowResolutionChange = in.allowVirtualDisplays = true;
  in.maxVirtualDisplays = 8;
  in.hasAuthResult = true;
  in.userHasOwnSession = false;
  auto message = MakeInitClientMesg(in);
  const auto& init = message.init();
  EXPECT_TRUE(init.clipboard() && init.input() && init.set_display() && init.virtual_displays());
  // Audio input was not enabled in the inputs, but the field is written as an explicit false.
  EXPECT_TRUE(init.has_audio_input() && !init.audio_input());
  EXPECT_EQ(init.max_audio_channels(), 2u);
  EXPECT_TRUE(init.shared_memory_capture());
  EXPECT_TRUE(init.lock_workstation() && init.lock_screen_only());
  EXPECT_FALSE(init.has_config());

  // The allow flags are still true from the first half, so the false permissions expected below
  // come from the inputs changed here.
  in.interactive = true;
  in.useRtcV2 = true;
  in.startReported = true;
  // The explicit length keeps the zero byte; built from the literal alone the string would be
  // empty.
  in.config = std::string("\x00", 1);
  // Kept in a named variable because the reference taken next points into it and would dangle with
  // a temporary.
  const auto secondMessage = MakeInitClientMesg(in);
  const auto& second = secondMessage.init();
  EXPECT_FALSE(second.clipboard() || second.input() || second.set_display() ||
               second.virtual_displays() || second.physical_screen_control());
  EXPECT_TRUE(second.video());
  EXPECT_TRUE(second.has_check_quit());  // present, false
  EXPECT_EQ(second.max_audio_channels(), 8u);
  EXPECT_FALSE(second.shared_memory_capture());
  EXPECT_FALSE(second.lock_workstation());
  EXPECT_TRUE(second.lock_screen_only());

  // A logging field without its value fails the whole container.
  rtcproto::DesktopProxyServerMesg broken;
  broken.mutable_init()->add_logging_fields()->set_key("id");
  rtcproto::DesktopProxyServerMesg parsed;
  // SerializePartialAsString skips the check for required fields, so the incomplete message can be
  // written and the refusal is left to the parser.
  EXPECT_FALSE(parsed.ParseFromString(broken.SerializePartialAsString()));
  EXPECT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
}

// Builds a valid I420 record with the three planes packed one after another behind the block
// header. Strides equal the row widths without padding, and chroma sizes are rounded up, so a 5 x
// 3 frame has 3 x 2 chroma planes. The tests spoil one field at a time from here.
FrameRecord I420(uint32_t w, uint32_t h) {
  FrameRecord r;
  r.pixelFormat = kPixelFormatI420;
  r.width = w;
  r.height = h;
  const uint64_t y = uint64_t{w} * h;
  const uint64_t c = uint64_t{(w + 1) / 2} * ((h + 1) / 2);
  r.planeOffset = {kFrameBlockHeader, kFrameBlockHeader + y, kFrameBlockHeader + y + c};
  r.planeStride = {w, (w + 1) / 2, (w + 1) / 2};
  r.colorSpace[0] = 7;
  return r;
}

TEST(DesktopProxyChannelTest, FrameRecordRoundTrip) {
  FrameRecord r = I420(1920, 1080);
  // Marks the last colour space byte as the helper marks the first: the area starts at byte 52, so
  // index 75 lands on byte 127, the end of the 128-byte record.
  r.colorSpace[75] = 9;
  const std::string bytes = EncodeFrameRecord(r);
  ASSERT_EQ(bytes.size(), 128u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[40]), 14);
  EXPECT_EQ(static_cast<uint8_t>(bytes[52]), 7);
  auto back = DecodeFrameRecord(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->planeOffset, r.planeOffset);
  EXPECT_EQ(back->colorSpace, r.colorSpace);
  EXPECT_FALSE(DecodeFrameRecord(bytes.substr(1)));
}

TEST(DesktopProxyChannelTest, FrameChecks) {
  const std::string hd = EncodeFrameRecord(I420(1920, 1080));
  // Luma takes 1920 x 1080 = 2073600 bytes and each chroma plane 960 x 540 = 518400, together
  // 3110400; adding 16448 gives 3126848.
  EXPECT_EQ(FrameBlockSizeNeeded(kPixelFormatI420, 1920, 1080), 3126848u);
  // Three full planes of 4 samples at two bytes each make 24 bytes.
  EXPECT_EQ(FrameBlockSizeNeeded(kPixelFormatI44410, 2, 2), 24u + 16448u);
  EXPECT_EQ(FrameBlockSizeNeeded(99, 2, 2), std::nullopt);

  EXPECT_TRUE(CheckSharedMemoryFrame(hd, 3126848).accepted);
  // One byte short of the need. The specific reason comes first in the list and the general
  // dropped-frame text last, which is why later checks look at front or back.
  auto small = CheckSharedMemoryFrame(hd, 3126847);
  EXPECT_FALSE(small.accepted);
  EXPECT_EQ(small.errors,
            (std::vector<std::string>{"Bad shm info. Needed:3126848, Actual:3126847",
                                      "Could not attach to i420 frame - dropping frame"}));
  // One byte below and one above the record size; the block itself is made large so that the
  // record's length is the fault found first.
  for (size_t size : {127u, 129u}) {
    std::string layout = hd;
    layout.resize(size);
    EXPECT_EQ(CheckSharedMemoryFrame(layout, 1 << 23).errors.front(),
              fmt::format("Bad size: 128 {}", size));
  }

  struct Case {
    const char* name;
    FrameRecord record;
  };
  FrameRecord shortStride = I420(1920, 1080);
  shortStride.planeStride[0] = 1919;  // rows would overlap and the last one spill over
  FrameRecord farOffset = I420(1920, 1080);
  // Adding the plane's 518400 bytes to this offset would wrap past 2^64 to a small number that
  // seems to lie inside the block.
  farOffset.planeOffset[2] = std::numeric_limits<uint64_t>::max() - 100;
  FrameRecord hugeStride = I420(1920, 1080);
  hugeStride.planeStride[1] = std::numeric_limits<uint32_t>::max();
  FrameRecord pastEnd = I420(1920, 1080);
  // The unmodified last plane ends exactly at the block's end, so moving it by one byte puts its
  // last byte outside.
  pastEnd.planeOffset[2] += 1;
  FrameRecord deep = I420(4, 4);
  deep.pixelFormat = kPixelFormatI42010;  // two bytes a sample: a stride of 4 is too short
  // The block is large enough for every one of these frames by its size alone, so the refusals
  // have to come from checking the planes.
  for (const Case& c : {Case{"short stride", shortStride}, Case{"offset near 2^64", farOffset},
                        Case{"stride overflowing", hugeStride}, Case{"one byte out", pastEnd},
                        Case{"10-bit rows", deep}}) {
    auto check = CheckSharedMemoryFrame(EncodeFrameRecord(c.record), 3126848);
    EXPECT_FALSE(check.accepted) << c.name;
    ASSERT_FALSE(check.errors.empty()) << c.name;
    EXPECT_EQ(check.errors.back(), "Could not attach to i420 frame - dropping frame") << c.name;
  }
  EXPECT_EQ(CheckSharedMemoryFrame(EncodeFrameRecord(deep), 1 << 23).errors.front(),
            "Bad i42010bit stride");

  // A tiny frame still needs the minimum block.
  FrameRecord tiny = I420(1, 1);
  // The three one-byte planes would end at byte 3, well inside the block, so what refuses the
  // frame is the minimum of 3 + 16448 = 16451 bytes.
  tiny.planeOffset = {0, 1, 2};
  auto refused = CheckSharedMemoryFrame(EncodeFrameRecord(tiny), 16391);
  EXPECT_FALSE(refused.accepted);
}

TEST(DesktopProxyChannelTest, Nv12AndArgbRecordsAreCheckedByTheirOwnPlanes) {
  // nv12 of 5 x 3 with rows of 64 bytes: luma 3 rows, interleaved chroma 2 rows of 6 bytes.
  FrameRecord nv12;
  nv12.pixelFormat = kPixelFormatNV12;
  nv12.width = 5;
  nv12.height = 3;
  SetNv12Planes(nv12, kFrameBlockHeader, kFrameBlockHeader + 3 * 64, 64, 64);
  const std::string nv12Bytes = EncodeFrameRecord(nv12);
  EXPECT_EQ(static_cast<uint8_t>(nv12Bytes[16]), 64);  // luma stride at 16
  EXPECT_EQ(static_cast<uint8_t>(nv12Bytes[20]), 64);  // chroma stride at 20
  // Five pixels need three chroma pairs of two bytes, hence 6 bytes a row, and three rows round up
  // to two chroma rows.
  const auto planes = FramePlanesOf(*DecodeFrameRecord(nv12Bytes));
  ASSERT_TRUE(planes);
  ASSERT_EQ(planes->count, 2u);
  EXPECT_EQ(planes->planes[1].rowBytes, 6u);
  EXPECT_EQ(planes->planes[1].rows, 2u);
  EXPECT_EQ(FrameBlockSizeNeeded(kPixelFormatNV12, 5, 3), 15u + 3u * 4u + 16448u);
  // The chroma plane (2 rows of 64 bytes) ends exactly at the block's end.
  const uint64_t nv12Block = kFrameBlockHeader + 3 * 64 + 2 * 64;
  EXPECT_TRUE(CheckSharedMemoryFrame(nv12Bytes, nv12Block).accepted);
  // Even one byte shorter, the block exceeds the 27 + 16448 bytes needed for the samples, so this
  // refusal comes from the plane's end and not from the size check.
  EXPECT_EQ(CheckSharedMemoryFrame(nv12Bytes, nv12Block - 1).errors.front(), "Bad nv12 stride");

  for (uint32_t format : {kPixelFormatRGBA, kPixelFormatBGRA}) {
    FrameRecord argb;
    argb.pixelFormat = format;
    argb.width = 10;
    argb.height = 2;
    SetPackedPlane(argb, kFrameBlockHeader, 64);
    const std::string bytes = EncodeFrameRecord(argb);
    EXPECT_EQ(static_cast<uint8_t>(bytes[8]), 64);  // row stride at 8
    EXPECT_EQ(FrameBlockSizeNeeded(format, 10, 2), 80u + 16448u);
    EXPECT_TRUE(CheckSharedMemoryFrame(bytes, kFrameBlockHeader + 2 * 64).accepted) << format;
    EXPECT_EQ(CheckSharedMemoryFrame(bytes, kFrameBlockHeader + 2 * 64 - 1).errors.front(),
              "Bad argb stride");
    // A row stride of 32 bytes is shorter than the 40-byte rows; one above 32 bits is refused
    // even for a single row, where the stride is never stepped.
    SetPackedPlane(argb, kFrameBlockHeader, 32);
    EXPECT_FALSE(CheckSharedMemoryFrame(EncodeFrameRecord(argb), 1 << 20).accepted);
    argb.height = 1;
    // A packed frame keeps its row stride in the second offset slot. The low 32 bits of this value
    // are 64, a valid stride for 40-byte rows, so cutting it to 32 bits before checking would hide
    // the excess.
    argb.planeOffset[1] = uint64_t{1} << 32 | 64;
    EXPECT_EQ(CheckSharedMemoryFrame(EncodeFrameRecord(argb), 1 << 20).errors.front(),
              "Bad argb stride");
  }
  EXPECT_EQ(FramePlanesOf(FrameRecord{}), std::nullopt);  // format 0 has no layout
}

// Every plane ends at offset + stride x rows: with rows padded to their stride, a block one byte
// shorter than the last plane's end is refused with the format's own text.
TEST(DesktopProxyChannelTest, APlaneEndsAfterItsLastRowsWholeStride) {
  struct Case {
    uint32_t format;
    uint32_t bytesPerSample;
    bool halved;
    const char* error;
  };
  const Case cases[] = {
      {kPixelFormatI420, 1, true, "Bad i420 stride"},
      {kPixelFormatI42010, 2, true, "Bad i42010bit stride"},
      {kPixelFormatI42012, 2, true, "Bad i42012bit stride"},
      {kPixelFormatI444, 1, false, "Bad i444 stride"},
      {kPixelFormatI44410, 2, false, "Bad I44410bit stride"},
      {kPixelFormatI44412, 2, false, "Bad I44410bit stride"},
  };
  // The odd height makes halved chroma round up, to 3 rows of 3 samples.
  constexpr uint32_t w = 6, h = 5;
  for (const Case& c : cases) {
    FrameRecord r;
    r.pixelFormat = c.format;
    r.width = w;
    r.height = h;
    const uint32_t chromaRows = c.halved ? (h + 1) / 2 : h;
    const uint32_t chromaWidth = c.halved ? (w + 1) / 2 : w;
    const uint32_t rows[3] = {h, chromaRows, chromaRows};
    const uint32_t rowBytes[3] = {w * c.bytesPerSample, chromaWidth * c.bytesPerSample,
                                  chromaWidth * c.bytesPerSample};
    uint64_t end = kFrameBlockHeader;
    for (int p = 0; p < 3; ++p) {
      r.planeOffset[p] = end;
      // For I420 the strides become 70, 67 and 67, so the planes take 350 + 201 + 201 = 752 bytes
      // although the samples fill just 48.
      r.planeStride[p] = rowBytes[p] + 64;
      end += uint64_t{r.planeStride[p]} * rows[p];
    }
    const std::string bytes = EncodeFrameRecord(r);
    EXPECT_TRUE(CheckSharedMemoryFrame(bytes, end).accepted) << c.error;
    const FrameCheck shortBlock = CheckSharedMemoryFrame(bytes, end - 1);
    EXPECT_EQ(shortBlock.errors, (std::vector<std::string>{
                                     c.error, "Could not attach to i420 frame - dropping frame"}))
        << c.format;
  }
}

TEST(DesktopProxyChannelTest, AudioRingsAndPermissions) {
  // 524296 is the smallest block size accepted for an audio ring; one byte less is refused.
  EXPECT_FALSE(AudioRingBlockUsable(524295));
  EXPECT_TRUE(AudioRingBlockUsable(524296));

  rtcproto::ClientPermissionsReport report;
  // A permission missing from the report is not a denial, so an empty report leads to no action.
  EXPECT_EQ(PermissionsReportAction(report), PermissionsAction::None);
  report.set_can_inject_input(false);
  EXPECT_EQ(PermissionsReportAction(report), PermissionsAction::LogNoInput);
  // Input is still denied from above, but the denied screen recording takes precedence and forces
  // a disconnect.
  report.set_can_record_screen(false);
  EXPECT_EQ(PermissionsReportAction(report), PermissionsAction::ForceDisconnect);
}

}  // namespace
}  // namespace zarn
