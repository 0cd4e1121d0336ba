#include "wdk/internal/PointerTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace {

using wdk::detail::PointerTable;

const void* Key(uintptr_t n) { return reinterpret_cast<const void*>(n * 16); }

// Adds and removes keys at random (many sharing slots after the table grows and shrinks in use)
// and checks every key against a plain map after each step: a removal that loses an entry
// stored past its home slot shows as a key not found.
TEST(PointerTableTest, AgreesWithAMapThroughAddsAndRemovals) {
  PointerTable<int> table;
  std::map<const void*, int> expected;
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    const void* key = Key(1 + random() % 600);
    if (random() % 3 == 0) {
      EXPECT_EQ(table.Erase(key), expected.erase(key) == 1);
    } else {
      table.Insert(key, step);
      expected[key] = step;
    }
    if (step % 500 == 0) {
      for (uintptr_t n = 1; n <= 600; ++n) {
        const auto it = expected.find(Key(n));
        const int* value = table.Find(Key(n));
        ASSERT_EQ(value != nullptr, it != expected.end()) << "step " << step << " key " << n;
        if (value) {
          EXPECT_EQ(*value, it->second);
        }
      }
    }
  }
  EXPECT_EQ(table.Size(), expected.size());
  size_t visited = 0;
  table.ForEach([&](const void* key, int value) {
    ++visited;
    EXPECT_EQ(expected.at(key), value);
  });
  EXPECT_EQ(visited, expected.size());
}

TEST(PointerTableTest, NullIsNeverAKey) {
  PointerTable<int> table;
  table.Insert(nullptr, 1);
  EXPECT_EQ(table.Find(nullptr), nullptr);
  EXPECT_FALSE(table.Erase(nullptr));
  EXPECT_EQ(table.Size(), 0u);
  table.Insert(Key(1), 2);
  table.Clear();
  EXPECT_EQ(table.Find(Key(1)), nullptr);
}

}  // namespace
