#include "zarn/net/FileOutputStream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FileOutputStreamTest, WritesWholeBlocksOnlyToAnOpenFile) {
  test::ScopedTempDir dir;
  const std::string path = dir.Join("out");
  {
    FileOutputStream stream(std::fopen(path.c_str(), "w+b"));
    ASSERT_NE(stream.file, nullptr);
    EXPECT_TRUE(stream.Write("abc", 3));
    EXPECT_FALSE(stream.Write("abc", 0));
    EXPECT_TRUE(stream.Write("\0d", 2));
  }  // closed by the stream
  EXPECT_EQ(Contents(path), std::string("abc\0d", 5));

  FileOutputStream stream;
  EXPECT_FALSE(stream.Write("x", 1));
  stream.file = std::fopen(path.c_str(), "ab");
  std::fclose(stream.file);  // the owner closes the file itself
  stream.file = nullptr;
  EXPECT_FALSE(stream.Write("x", 1));

  // A stream on a file opened for reading cannot write.
  FileOutputStream readOnly(std::fopen(path.c_str(), "rb"));
  EXPECT_FALSE(readOnly.Write("x", 1));
  EXPECT_EQ(Contents(path), std::string("abc\0d", 5));
}

}  // namespace
}  // namespace zarn
