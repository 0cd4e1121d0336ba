/*
 * Checks that a Promise delivers its first value once to each live continuation. One test attaches
 * continuations before and after Resolve, the other destroys a connection holder before the value
 * arrives.
 */
#include "zarn/net/Promise.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zarn {
namespace {

TEST(PromiseTest, FirstValueReachesEachContinuationOnceInAttachOrder) {
  auto promise = std::make_shared<Promise<std::string>>();
  SignalConnections connections;
  std::vector<std::string> calls;
  promise->Then(connections, [&](const std::string& v) { calls.push_back("a:" + v); });
  promise->Then(connections, [&](const std::string& v) { calls.push_back("b:" + v); });
  EXPECT_TRUE(calls.empty());

  // The continuations run on this thread; joining it makes `calls` ready to read.
  std::thread([&] { promise->Resolve("x"); }).join();
  // Neither call may add an entry: the value is already set and the pending list is empty.
  promise->Resolve("y");
  promise->FireCallbacks();
  EXPECT_EQ(calls, (std::vector<std::string>{"a:x", "b:x"}));

  // Attached late: runs at once on the attaching thread.
  promise->Then(connections, [&](const std::string& v) { calls.push_back("c:" + v); });
  EXPECT_EQ(calls.back(), "c:x");
  EXPECT_EQ(promise->Value(), "x");
}

TEST(PromiseTest, ContinuationOfAGoneHolderIsNotCalled) {
  auto promise = std::make_shared<Promise<int>>();
  int calls = 0;
  {
    SignalConnections gone;
    promise->Then(gone, [&](int) { ++calls; });
  }
  SignalConnections kept;
  promise->Then(kept, [&](int v) { calls += v; });
  // Only the kept continuation adds to the count, so the total is 10; a call to the dropped one
  // would make it 11.
  promise->Resolve(10);
  EXPECT_EQ(calls, 10);
}

}  // namespace
}  // namespace zarn
