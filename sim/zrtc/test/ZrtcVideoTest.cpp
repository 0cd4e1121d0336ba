/*
 * Follows pictures from native buffers through the plug-in's encoder to the viewer's decoder, then
 * tests the edges of the C functions without a connection: who holds a buffer, lists with limited
 * room, and arguments that must be refused. A refusal has to show twice, as a failed result and as
 * a journal line. Each test ends by counting live objects, which brings out a reference that was
 * not released.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "VpxTestEncoder.h"
#include "ZrtcHost.h"
#include "ZrtcVideoSender.h"

namespace {

using zrtctest::Host;
using zrtctest::JournalHas;
using zrtctest::VideoSender;
using zrtctest::VpxEncoderFactory;

// Feeds frames until the viewer has decoded `count`; the wait for each decoded frame paces the
// feed. False when `budgetMs` passes first.
bool FeedUntilDecoded(VideoSender& sender, zrtc::sim::Viewer& viewer, int count, int budgetMs) {
  // `count` is the viewer's total, not a number of new frames. The deadline is looked at between
  // pictures, so the last wait may overrun the budget by about 33 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  while (std::chrono::steady_clock::now() < deadline) {
    sender.DeliverNext();
    if (viewer.WaitFrames(count, 33)) return true;
  }
  return false;
}

TEST(ZrtcVideo, NativeFramesEncodedByThePluginAreDecodedByTheViewer) {
  {
    // Declared first so that it is destroyed last, after the host that was given its handle.
    VpxEncoderFactory encoders;
    Host host(encoders.handle());
    VideoSender sender(host.factory);
    ASSERT_NE(sender.track, nullptr);
    zrtc::sim::Viewer viewer({.channels = "rtc", .receiveVideo = true});
    ASSERT_TRUE(viewer.valid());
    bool added = false;
    // Runs in the course of Answer, so that the answer can already describe the track: the checks
    // below look for sendonly and VP8 in it.
    host.beforeAnswer = [&] { added = sender.AddTo(host.pc); };
    const std::string answer = host.Answer(viewer.CreateOffer());
    ASSERT_TRUE(added);
    ASSERT_NE(answer.find("a=sendonly"), std::string::npos) << answer;
    ASSERT_NE(answer.find("VP8"), std::string::npos) << answer;
    ASSERT_TRUE(viewer.SetAnswer(answer));
    zrtctest::PassCandidates(host, viewer);
    ASSERT_TRUE(host.connected.Wait(5000));

    ASSERT_TRUE(FeedUntilDecoded(sender, viewer, 10, 10000))
        << "encoded " << encoders.counters().encodedFrames << " of " << sender.delivered;
    EXPECT_GE(encoders.counters().keyFrames, 1);
    // The feed simply goes on after a picture that was not taken, so refused frames have to be
    // checked on their own.
    EXPECT_EQ(encoders.counters().refusedFrames, 0);
    EXPECT_TRUE(JournalHas("ZarnVideoEncoderFactory made an encoder for VP8"));
    viewer.Close();
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

TEST(ZrtcVideo, NativeBufferKeepsItsFrameUntilTheLastReferenceAndDeletesOnce) {
  // The test holds one reference to the picture and the wrapping buffer another, so the use count
  // is 2 while a buffer handle is left and 1 afterwards.
  auto frame = zrtctest::MakeTestFrame(64, 48, 0);
  ZRTC_NativeVideoFrameBufferOpaque* native = zrtctest::WrapFrame(frame);
  ASSERT_NE(native, nullptr);
  // The converted handle carries its own reference: releasing `native` leaves the buffer and its
  // picture alive through `plain`.
  ZRTC_VideoFrameBufferOpaque* plain = ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native);
  ZRTC_Object_Release(native);
  EXPECT_EQ(frame.use_count(), 2);  // the buffer still holds it

  ZRTC_NativeVideoFrameBufferOpaque* back = ZRTC_NativeVideoFrameBuffer_FromVideoFrameBuffer(plain);
  ASSERT_NE(back, nullptr);
  // Comparing addresses shows that the same picture comes back, not a copy.
  EXPECT_EQ(zrtctest::FrameOf(back), frame.get());
  ZRTC_Object_Release(back);
  ZRTC_Object_Release(plain);
  EXPECT_EQ(frame.use_count(), 1);  // deleted: the record let go of it
  EXPECT_EQ(zrtc::sim::LiveObjects(zrtc::sim::Kind::VideoFrameBuffer), 0);
  EXPECT_EQ(zrtc::sim::LiveObjects(zrtc::sim::Kind::Registration), 0);
}

TEST(ZrtcVideo, BuiltInFormatsFillOnlyTheRoomGiven) {
  const int32_t count = ZRTC_ZarnVideoEncoderFactory_GetNumBuiltInSupportedVideoFormats();
  ASSERT_GE(count, 2);
  // One slot more than there are formats, so that the last, still null after a full fetch, shows
  // that nothing was written past the count.
  std::vector<ZRTC_SdpVideoFormatOpaque*> formats(count + 1, nullptr);
  EXPECT_EQ(ZRTC_ZarnVideoEncoderFactory_GetBuiltInSupportedVideoFormats(1, formats.data()), 1);
  EXPECT_EQ(formats[1], nullptr);
  // The caller owns the formats it gets. This one must go now, because the next call overwrites
  // the slot.
  ZRTC_Object_Release(formats[0]);
  EXPECT_EQ(ZRTC_ZarnVideoEncoderFactory_GetBuiltInSupportedVideoFormats(count + 1, formats.data()),
            count);
  EXPECT_EQ(formats[count], nullptr);
  bool vp8 = false;
  for (int32_t i = 0; i < count; ++i) {
    // Once VP8 is found the remaining names are not read, but every format is still released.
    vp8 = vp8 || zrtc::sim::Take(ZRTC_SdpVideoFormat_GetName(formats[i])) == "VP8";
    ZRTC_Object_Release(formats[i]);
  }
  EXPECT_TRUE(vp8);
  // Negative room counts as none, so the result is 0.
  EXPECT_EQ(ZRTC_ZarnVideoEncoderFactory_GetBuiltInSupportedVideoFormats(-1, formats.data()), 0);
  EXPECT_EQ(zrtc::sim::LiveObjects(zrtc::sim::Kind::SdpVideoFormat), 0);
}

TEST(ZrtcVideo, BadFramesRecordsAndHandlesAreRefusedWithAJournalLine) {
  ZRTC_VideoTrackSourceOpaque* source = ZRTC_VideoTrackSource_Create();
  ZRTC_NativeVideoFrameBufferOpaque* empty = ZRTC_NativeVideoFrameBuffer_Create();  // 0x0
  ZRTC_NativeVideoFrameBufferOpaque* sized = ZRTC_NativeVideoFrameBuffer_Create();
  ASSERT_TRUE(ZRTC_NativeVideoFrameBuffer_SetResolution(sized, 64, 48));
  ZRTC_StringOpaque* text = ZRTC_String_Create("not a buffer", 12);
  ZRTC_ZarnVideoEncoderOpaque* encoder = ZRTC_ZarnVideoEncoder_Create();
  ZRTC_DataBufferOpaque* bytes = ZRTC_DataBuffer_Create(4);
  // `bytes` gets a size of 4, while `noBytes` has the room but keeps size zero, which is what
  // makes it an empty buffer.
  ZRTC_DataBuffer_SetSize(bytes, 4);
  ZRTC_DataBufferOpaque* noBytes = ZRTC_DataBuffer_Create(4);

  // Starts from an all-zero record, so a case differs only in the buffer and rotation it names.
  auto frameWith = [](void* buffer, int32_t rotation = 0) {
    ZRTC_VideoFrameInfo f;
    std::memset(&f, 0, sizeof f);
    f.buffer = buffer;
    f.rotation = rotation;
    return f;
  };
  auto image = [&](ZRTC_DataBufferOpaque* data, int32_t type) {
    ZRTC_EncodedImage i{};
    i.data = data;
    i.frameType = type;
    return i;
  };
  ZRTC_CodecSepecificInfo vp8{};
  vp8.codec = 1;

  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* journal;
  };
  // These are named locals because the cases capture them by reference and run later, in the loop.
  const ZRTC_VideoFrameInfo noBuffer = frameWith(nullptr), zeroSize = frameWith(empty),
                            wrongKind = frameWith(text), badRotation = frameWith(sized, 45);
  const ZRTC_EncodedImage noData = image(noBytes, 1), badType = image(bytes, 7),
                          good = image(bytes, 1);
  // Most rows name the reason expected in the journal; the two with a handle of the wrong kind
  // expect just the function's name. The image for the encoder not in use has bytes and a known
  // frame type, so the state of the encoder is the one reason left to drop it.
  const Case cases[] = {
      {"no frame record", [&] { return ZRTC_VideoTrackSource_DeliverFrame(source, nullptr); },
       "ZRTC_VideoTrackSource_DeliverFrame refused: no frame"},
      {"no buffer", [&] { return ZRTC_VideoTrackSource_DeliverFrame(source, &noBuffer); },
       "refused: no native buffer of non-zero size"},
      {"zero size", [&] { return ZRTC_VideoTrackSource_DeliverFrame(source, &zeroSize); },
       "refused: no native buffer of non-zero size"},
      {"wrong kind", [&] { return ZRTC_VideoTrackSource_DeliverFrame(source, &wrongKind); },
       "ZRTC_VideoTrackSource_DeliverFrame"},
      {"bad rotation", [&] { return ZRTC_VideoTrackSource_DeliverFrame(source, &badRotation); },
       "refused: rotation 45"},
      {"source of wrong kind",
       [&] {
         return ZRTC_VideoTrackSource_DeliverFrame(
             reinterpret_cast<ZRTC_VideoTrackSourceOpaque*>(text), &zeroSize);
       },
       "ZRTC_VideoTrackSource_DeliverFrame"},
      {"image without bytes",
       [&] { return ZRTC_ZarnVideoEncoder_OnEncodedImage(encoder, &noData, &vp8); },
       "refused: empty buffer"},
      {"unknown frame type",
       [&] { return ZRTC_ZarnVideoEncoder_OnEncodedImage(encoder, &badType, &vp8); },
       "refused: frame type 7"},
      {"image for an encoder not in use",
       [&] { return ZRTC_ZarnVideoEncoder_OnEncodedImage(encoder, &good, &vp8); },
       "dropped: the encoder is no longer in use"},
      {"unknown drop reason", [&] { return ZRTC_ZarnVideoEncoder_OnDroppedFrame(encoder, 9); },
       "refused: reason 9"},
      {"negative resolution",
       [&] { return ZRTC_NativeVideoFrameBuffer_SetResolution(sized, -1, 48); },
       "ZRTC_NativeVideoFrameBuffer_SetResolution refused: -1x48"},
  };
  for (const Case& c : cases) {
    // Without this, an earlier line could satisfy a later case: "no buffer" and "zero size" expect
    // the same text.
    zrtc::sim::ClearJournal();
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_TRUE(JournalHas(c.journal)) << c.name << ": " << zrtc::sim::Journal();
  }
  // The kind of a handle is checked at run time, so a string cast to a buffer gives null.
  EXPECT_EQ(ZRTC_NativeVideoFrameBuffer_FromVideoFrameBuffer(
                reinterpret_cast<ZRTC_VideoFrameBufferOpaque*>(text)),
            nullptr);

  // The refused calls took over none of these handles, so the test releases each one once, and the
  // count below must reach zero.
  ZRTC_Object_Release(bytes);
  ZRTC_Object_Release(noBytes);
  ZRTC_Object_Release(encoder);
  ZRTC_Object_Release(text);
  ZRTC_Object_Release(sized);
  ZRTC_Object_Release(empty);
  ZRTC_Object_Release(source);
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

}  // namespace
