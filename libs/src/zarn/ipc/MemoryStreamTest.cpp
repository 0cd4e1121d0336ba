/*
 * Checks the buffer from outside, through Write, Skip and the unread bytes: first with a short
 * fixed sequence, then with a long random one compared against a string.
 */
#include "zarn/ipc/MemoryStream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zarn {
namespace {

std::string Unread(MemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Data()), stream.Available());
}

TEST(MemoryStreamTest, AppendsAtTheEndAndSkipsFromTheFront) {
  MemoryStream stream;
  EXPECT_EQ(stream.Available(), 0u);
  EXPECT_TRUE(stream.Write("hello", 5));
  EXPECT_TRUE(stream.Write(" world", 6));
  // A zero count succeeds before the pointer is used, so null is fine here.
  EXPECT_TRUE(stream.Write(nullptr, 0));
  EXPECT_EQ(Unread(stream), "hello world");
  stream.Skip(6);
  EXPECT_EQ(Unread(stream), "world");
  // More than the 5 bytes left: the count is clamped and the offsets return to zero.
  stream.Skip(100);
  EXPECT_EQ(stream.Available(), 0u);
  EXPECT_TRUE(stream.Write("again", 5));
  EXPECT_EQ(Unread(stream), "again");
}

// Random writes and skips against a plain string: whatever the buffer does to drop parsed bytes,
// the unread bytes stay the same.
TEST(MemoryStreamTest, KeepsTheUnreadBytesThroughAnyMixOfWritesAndSkips) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(7);
  MemoryStream stream;
  std::string model;
  // Counts on across chunks and wraps after 255, so neighbouring bytes differ and a shifted or
  // lost byte shows up.
  uint8_t next = 0;
  for (int round = 0; round < 5000; ++round) {
    if (random() % 2) {
      std::string chunk(random() % 300, '\0');
      for (char& c : chunk) c = static_cast<char>(next++);
      ASSERT_TRUE(stream.Write(chunk.data(), chunk.size()));
      model += chunk;
    } else {
      const size_t count = random() % 400;
      stream.Skip(count);
      model.erase(0, std::min(count, model.size()));
    }
    ASSERT_EQ(Unread(stream), model) << "round " << round;
  }
}

}  // namespace
}  // namespace zarn
