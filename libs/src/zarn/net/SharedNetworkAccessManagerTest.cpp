/*
 * Checks that the first call sets the poll variable and attaches a cache, and that a second
 * returns the same object.
 */
#include "zarn/net/SharedNetworkAccessManager.h"

#include <QAbstractNetworkCache>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

namespace {

TEST(SharedNetworkAccessManagerTest, MadeOnceWithItsCache) {
  qunsetenv("QT_BEARER_POLL_TIMEOUT");
  QNetworkAccessManager* first = SharedNetworkAccessManager();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(qgetenv("QT_BEARER_POLL_TIMEOUT"), "-1");
  EXPECT_NE(first->cache(), nullptr);
  // This value survives only if the initialiser does not run again.
  qputenv("QT_BEARER_POLL_TIMEOUT", "5");
  EXPECT_EQ(SharedNetworkAccessManager(), first);
  EXPECT_EQ(qgetenv("QT_BEARER_POLL_TIMEOUT"), "5");
}

}  // namespace
