/*
 * Drives the collector through its library handle, as the event log would, and compares the file's
 * content byte for byte. One test covers truncation, flushing and closing; the other covers a path
 * that cannot be opened.
 */
#include "zarn/protocol/rtc/peer/RtcEventLogCollector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zarn/base/testing/ScopedTempDir.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace zarn {
namespace {

// Binary mode keeps the bytes unchanged on platforms that translate line ends.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RtcEventLogCollectorTest, BytesTheLibraryWritesReachTheFile) {
  test::ScopedTempDir dir;
  const std::string path = dir.Join("rtc_event.log");
  {
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the collector opens the file.
    std::ofstream(path) << "an older log";
    RtcEventLogCollector collector(path);
    EXPECT_TRUE(collector.IsFileOpen());
    EXPECT_TRUE(zrtc::sim::EventLogIsActive(collector.handle()));
    // The explicit length 3 keeps the zero byte, which would otherwise end the string.
    EXPECT_TRUE(zrtc::sim::EventLogWrite(collector.handle(), std::string("\x01\x00\x02", 3)));
    EXPECT_TRUE(zrtc::sim::EventLogWrite(collector.handle(), "abc"));
    zrtc::sim::EventLogFlush(collector.handle());
    EXPECT_EQ(ReadFile(path), std::string("\x01\x00\x02"
                                          "abc",
                                          6));  // truncated, then written
    // Not flushed here: closing the file in the destructor has to bring it to disk.
    EXPECT_TRUE(zrtc::sim::EventLogWrite(collector.handle(), "d"));
  }
  EXPECT_EQ(ReadFile(path), std::string("\x01\x00\x02"
                                        "abcd",
                                        7));  // closed with the collector
}

TEST(RtcEventLogCollectorTest, InAMissingFolderTheOutputStaysActiveAndWritesNothing) {
  test::ScopedTempDir dir;
  const std::string path = dir.Join("missing/rtc_event.log");
  RtcEventLogCollector collector(path);
  EXPECT_FALSE(collector.IsFileOpen());
  EXPECT_TRUE(zrtc::sim::EventLogIsActive(collector.handle()));
  zrtc::sim::EventLogWrite(collector.handle(), "abc");
  zrtc::sim::EventLogFlush(collector.handle());
  // Opening a file for writing does not create its folder.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));
}

}  // namespace
}  // namespace zarn
