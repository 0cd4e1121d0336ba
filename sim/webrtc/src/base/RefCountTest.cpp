/*
 * Checks how reference counts decide when an object dies, and how a byte buffer's size and
 * capacity move. The counted class adds to an int owned by the test when it is destroyed, so the
 * test can observe deletion without touching the dead object.
 */
#include <gtest/gtest.h>

#include <utility>

#include "rtc/Buffer.h"
#include "rtc/RefCount.h"
#include "rtc/RefCountedObject.h"
#include "rtc/ScopedRefPtr.h"

namespace rtc {
namespace {

class Counted : public RefCountInterface {
 public:
  Counted(int value, int* deaths) : value(value), deaths_(deaths) {}
  ~Counted() override { ++*deaths_; }
  int value;

 private:
  int* deaths_;
};

TEST(RefCountTest, ObjectDiesWithItsLastReference) {
  int deaths = 0;
  auto* raw = new RefCountedObject<Counted>(7, &deaths);
  // The first AddRef returning 1 shows that a new object starts with no reference; this manual one
  // keeps raw alive past the inner block.
  EXPECT_EQ(raw->AddRef(), 1);
  EXPECT_TRUE(raw->HasOneRef());
  {
    scoped_refptr<Counted> a(raw);
    EXPECT_FALSE(raw->HasOneRef());
    scoped_refptr<Counted> b = a;
    scoped_refptr<Counted> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_TRUE(c == raw);
    EXPECT_EQ(c->value, 7);
    EXPECT_EQ((*a).value, 7);
    a = a;  // self-assignment keeps the object
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(raw->Release(), 0);
  EXPECT_EQ(deaths, 1);

  scoped_refptr<Counted> held(new RefCountedObject<Counted>(1, &deaths));
  // release() empties the pointer without dropping its reference, so the caller must call Release
  // itself.
  Counted* handed = held.release();
  EXPECT_FALSE(held);
  EXPECT_EQ(handed->Release(), 0);
  EXPECT_EQ(deaths, 2);
}

TEST(BufferTest, GrowsToExactlyTheNewSizeAndShrinkKeepsCapacity) {
  Buffer b;
  b.SetData("abcd", 4);
  EXPECT_EQ(b.capacity(), 4u);
  b.AppendData("ef", 2);
  EXPECT_EQ(b.size(), 6u);
  // Growth adds no slack: 4 bytes plus 2 give a capacity of exactly 6.
  EXPECT_EQ(b.capacity(), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "abcdef");
  b.SetSize(2);
  EXPECT_EQ(b.capacity(), 6u);
  b.EnsureCapacity(3);
  EXPECT_EQ(b.capacity(), 6u);
  b.SetSize(9);
  EXPECT_EQ(b.capacity(), 9u);
  EXPECT_EQ(b.data()[8], 0);

  Buffer copy = b;
  EXPECT_TRUE(copy == b);
  Buffer moved = std::move(copy);
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(moved.size(), 9u);
  moved.Clear();
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.capacity(), 9u);
}

}  // namespace
}  // namespace rtc
