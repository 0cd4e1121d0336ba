/*
 * Checks ReadWholeFile with real files in a temporary directory, on both sides of its size limit
 * and for paths that give no bytes.
 */
#include "zarn/net/FileInputStream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // Gives 3, 10, 17 and so on, cut to a byte; 7 is odd, so the values repeat only after 256 bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

TEST(ReadWholeFileTest, ReadsUpToTheLimitWhole) {
  test::ScopedTempDir dir;
  struct Case {
    size_t size;
    bool read;
  };
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{262144, true}, Case{262145, false}}) {
    const std::string path = dir.Join(std::to_string(c.size));
    const std::string bytes = Pattern(c.size);
    // The temporary stream closes at the semicolon, so the bytes are on file before the read.
    std::ofstream(path, std::ios::binary) << bytes;
    auto stream = ReadWholeFile(path);
    ASSERT_EQ(stream != nullptr, c.read) << c.size;
    if (!stream) continue;
    ASSERT_EQ(stream->Available(), c.size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->Data()), c.size), bytes);
  }
  EXPECT_EQ(ReadWholeFile(dir.Join("missing")), nullptr);
  EXPECT_EQ(ReadWholeFile(dir.path()), nullptr);  // a directory gives no bytes
}

}  // namespace
}  // namespace zarn
