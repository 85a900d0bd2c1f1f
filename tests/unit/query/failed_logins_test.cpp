/*
 * Checks the per-address count of failed query logins, its lockout and its expiry. Each call that
 * depends on time is handed one, so ten minutes pass without waiting. AddFailure counts and tells
 * whether the address is locked, Refused tells whether to turn it away, and Expire drops old
 * entries.
 */
#include "query/failed_logins.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vx {
namespace {

const TDateTime kStart = EncodeDateTime({2026, 12, 15, 10, 0, 0, 0});
TDateTime At(double seconds) { return AddSeconds(kStart, seconds); }

TEST(QueryFailedLogins, TheThirdFailureLocksAndTheFourthRefusesNewConnections) {
  TQueryFailedLogins t;
  const std::string ip = "192.0.2.1";
  EXPECT_FALSE(t.AddFailure(ip, At(0)));
  EXPECT_FALSE(t.AddFailure(ip, At(1)));
  EXPECT_FALSE(t.Refused(ip));
  EXPECT_TRUE(t.AddFailure(ip, At(2)));  // third: lockout text, connection closed
  EXPECT_FALSE(t.Refused(ip));           // one more attempt from a new connection
  EXPECT_TRUE(t.AddFailure(ip, At(3)));  // fourth: closed again
  EXPECT_TRUE(t.Refused(ip));            // from now on refused at connect
  EXPECT_FALSE(t.Refused("192.0.2.2"));
}

TEST(QueryFailedLogins, ALockedEntryExpires600SecondsAfterTheLastFailure) {
  TQueryFailedLogins t;
  const std::string ip = "192.0.2.1";
  // The failures fall at seconds 0 to 3, and expiry runs from the last: the entry is kept at 603
  // and gone at 604.
  for (int i = 0; i < 4; ++i) t.AddFailure(ip, At(i));
  t.Expire(At(3 + 600));
  EXPECT_TRUE(t.Refused(ip)) << "exactly 600 seconds is not yet more than 600";
  t.Expire(At(3 + 601));
  EXPECT_FALSE(t.Refused(ip));
  EXPECT_EQ(t.Count(ip), 0);
}

TEST(QueryFailedLogins, AnUnlockedEntryExpiresAfter60SecondsAndTheCountStartsAgain) {
  TQueryFailedLogins t;
  const std::string ip = "192.0.2.1";
  t.AddFailure(ip, At(0));
  t.AddFailure(ip, At(10));
  // The last failure was at 10, so 70 is exactly 60 seconds later and still keeps the entry.
  t.Expire(At(70));
  EXPECT_EQ(t.Count(ip), 2);
  t.Expire(At(71));
  EXPECT_EQ(t.Count(ip), 0);
  // Had the old count of 2 survived, this would be the third failure and return true.
  EXPECT_FALSE(t.AddFailure(ip, At(72)));
  EXPECT_EQ(t.Count(ip), 1);
}

TEST(QueryFailedLogins, ALockedEntryOutlivesTheShortExpiry) {
  TQueryFailedLogins t;
  const std::string ip = "192.0.2.1";
  for (int i = 0; i < 3; ++i) t.AddFailure(ip, At(i));
  // 300 idle seconds lie between the 60 of an unlocked entry and the 600 of a locked one.
  t.Expire(At(2 + 300));
  EXPECT_TRUE(t.Locked(ip));
  EXPECT_EQ(t.Count(ip), 3);
}

TEST(QueryFailedLogins, ASuccessfulLoginRemovesTheEntry) {
  TQueryFailedLogins t;
  t.AddFailure("192.0.2.1", At(0));
  t.AddFailure("192.0.2.1", At(1));
  t.Remove("192.0.2.1");
  EXPECT_EQ(t.Count("192.0.2.1"), 0);
  EXPECT_FALSE(t.AddFailure("192.0.2.1", At(2)));
}

TEST(QueryFailedLogins, ConcurrentFailuresFromManyThreadsAllCount) {
  TQueryFailedLogins t;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Times stay within 0 to 49, so no Expire call can drop the entry, however the threads
      // interleave. All 4 * 50 = 200 failures must remain, counted on past the lock.
      for (int k = 0; k < 50; ++k) {
        t.AddFailure("192.0.2.9", At(k));
        t.Expire(At(k));
        t.Refused("192.0.2.9");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.Count("192.0.2.9"), 200);
}

}  // namespace
}  // namespace vx
