#include "zarn/protocol/rtc/proxy/desktop/server/AudioRingBufferPublisher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "zarn/base/SharedMem.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"

namespace zarn {
namespace {

// The desktop proxy can shrink the ring's file while the publisher writes into it every 10 ms:
// the ring is dropped before a write, and a new ring is written again.
TEST(AudioRingBufferPublisher, ARingWhoseFileShrankIsDroppedBeforeTheNextWrite) {
  test::ScopedLogCapture logs;
  AudioRingBufferPublisher publisher(Logger::Instance()->CreateComponent("test", {}));
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  puller->SetPullFunction(
      [](const RDClientAudioStreamPuller::StreamDescription&, uint32_t, void*) { return true; });
  puller->SetPresent(true);
  publisher.SetPuller(puller);
  publisher.SetRingFormat({48000, 16, 2});
  // As the desktop proxy server attaches the block it was sent.
  auto attach = [&](const SharedMem& made) {
    auto block = std::make_shared<SharedMem>();
    ASSERT_TRUE(block->AttachSessionBlock(made.Path()));
    std::shared_ptr<desktopproxy::AudioRing> ring(
        block, static_cast<desktopproxy::AudioRing*>(block->Data()));
    publisher.SetRingBuffer(std::move(ring), block);
  };

  SharedMem shrinking;
  ASSERT_TRUE(shrinking.Create(kAudioRingBlockSize));
  attach(shrinking);
  EXPECT_TRUE(publisher.PublishOnce());
  ASSERT_EQ(::truncate(shrinking.Path().c_str(), 0), 0);
  EXPECT_FALSE(publisher.PublishOnce());
  EXPECT_TRUE(logs->Contains("Audio input shared mem changed its length - dropping it: " +
                             shrinking.Path()));
  EXPECT_FALSE(publisher.PublishOnce());

  SharedMem good;
  ASSERT_TRUE(good.Create(kAudioRingBlockSize));
  attach(good);
  EXPECT_TRUE(publisher.PublishOnce());
  EXPECT_EQ(static_cast<desktopproxy::AudioRing*>(good.Data())->writeCounter, 480u * 2 * 2);
}

}  // namespace
}  // namespace zarn
