/*
 * Checks how failed logins are counted per address, when an address becomes locked or blocked, and
 * when its entry is dropped. Each test builds a table with the query or the voice rules, feeds it
 * failures at chosen times and then reads the state back. No test sleeps: the caller passes the
 * time to both the adding and the expiring call, while the block check takes no time at all. A
 * test that wants an entry to age out must therefore call ExpireFailedLogins before it looks.
 */
#include "vserver/failed_logins.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vx {
namespace {

const TDateTime kStart = EncodeDateTime({2026, 12, 15, 10, 0, 0, 0});
TDateTime At(double seconds) { return AddSeconds(kStart, seconds); }

TEST(QueryFailedLogins, TheThirdFailureLocksAndTheFourthRefusesNewConnections) {
  TFailedLogins t(TFailedLogins::kQueryRules);
  const std::string ip = "192.0.2.1";
  EXPECT_FALSE(t.AddFailedLogin(ip, At(0)));
  EXPECT_FALSE(t.AddFailedLogin(ip, At(1)));
  EXPECT_FALSE(t.IsLoginBlocked(ip));
  EXPECT_TRUE(t.AddFailedLogin(ip, At(2)));  // third: lockout text, connection closed
  EXPECT_FALSE(t.IsLoginBlocked(ip));           // one more attempt from a new connection
  EXPECT_TRUE(t.AddFailedLogin(ip, At(3)));  // fourth: closed again
  EXPECT_TRUE(t.IsLoginBlocked(ip));            // from now on refused at connect
  EXPECT_FALSE(t.IsLoginBlocked("192.0.2.2"));
}

TEST(QueryFailedLogins, ALockedEntryExpires600SecondsAfterTheLastFailure) {
  TFailedLogins t(TFailedLogins::kQueryRules);
  const std::string ip = "192.0.2.1";
  for (int i = 0; i < 4; ++i) t.AddFailedLogin(ip, At(i));
  // The loop's last failure falls at second 3, and age runs from there. Counted from the first
  // failure at second 0, the entry would already be 603 seconds old and gone.
  t.ExpireFailedLogins(At(3 + 600));
  EXPECT_TRUE(t.IsLoginBlocked(ip)) << "exactly 600 seconds is not yet more than 600";
  t.ExpireFailedLogins(At(3 + 601));
  EXPECT_FALSE(t.IsLoginBlocked(ip));
  EXPECT_EQ(t.FailureCount(ip), 0);
}

TEST(QueryFailedLogins, AnUnlockedEntryExpiresAfter60SecondsAndTheCountStartsAgain) {
  TFailedLogins t(TFailedLogins::kQueryRules);
  const std::string ip = "192.0.2.1";
  t.AddFailedLogin(ip, At(0));
  t.AddFailedLogin(ip, At(10));
  // Two failures do not lock, so the 60-second limit applies. At 70 the last failure, at 10, is
  // exactly 60 seconds old and the entry stays; at 71 it goes.
  t.ExpireFailedLogins(At(70));
  EXPECT_EQ(t.FailureCount(ip), 2);
  t.ExpireFailedLogins(At(71));
  EXPECT_EQ(t.FailureCount(ip), 0);
  EXPECT_FALSE(t.AddFailedLogin(ip, At(72)));
  EXPECT_EQ(t.FailureCount(ip), 1);
}

TEST(QueryFailedLogins, ALockedEntryOutlivesTheShortExpiry) {
  TFailedLogins t(TFailedLogins::kQueryRules);
  const std::string ip = "192.0.2.1";
  for (int i = 0; i < 3; ++i) t.AddFailedLogin(ip, At(i));
  // An age of 300 seconds lies between the two limits, so the entry survives only because the
  // third failure moved it to the 600-second one.
  t.ExpireFailedLogins(At(2 + 300));
  EXPECT_TRUE(t.IsLocked(ip));
  EXPECT_EQ(t.FailureCount(ip), 3);
}

TEST(QueryFailedLogins, ASuccessfulLoginRemovesTheEntry) {
  TFailedLogins t(TFailedLogins::kQueryRules);
  t.AddFailedLogin("192.0.2.1", At(0));
  t.AddFailedLogin("192.0.2.1", At(1));
  t.ClearFailedLogins("192.0.2.1");
  EXPECT_EQ(t.FailureCount("192.0.2.1"), 0);
  // Had the two earlier failures been kept, this would be the third and return true.
  EXPECT_FALSE(t.AddFailedLogin("192.0.2.1", At(2)));
}

TEST(VoiceFailedLogins, TheFourthFailureBlocksUntilAMinuteAfterTheLastOne) {
  TFailedLogins t(TFailedLogins::kVoiceRules);
  const std::string ip = "192.0.2.7";
  for (int i = 0; i < 3; ++i) t.AddFailedLogin(ip, At(i));
  EXPECT_FALSE(t.IsLoginBlocked(ip)) << "three failures still get a fourth try";
  t.AddFailedLogin(ip, At(3));
  EXPECT_TRUE(t.IsLoginBlocked(ip));
  t.ExpireFailedLogins(At(3 + 60));
  EXPECT_TRUE(t.IsLoginBlocked(ip)) << "exactly 60 seconds is not yet more than 60";
  t.ExpireFailedLogins(At(3 + 61));
  EXPECT_FALSE(t.IsLoginBlocked(ip));
  EXPECT_EQ(t.FailureCount(ip), 0);
}

TEST(QueryFailedLogins, ConcurrentFailuresFromManyThreadsAllCount) {
  TFailedLogins t(TFailedLogins::kQueryRules);
  std::vector<std::thread> threads;
  // The times run from 0 to 49, so no failure is ever more than 49 seconds old and the interleaved
  // expiry cannot remove the entry. A total below 4 * 50 = 200 therefore means a lost update.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        t.AddFailedLogin("192.0.2.9", At(k));
        t.ExpireFailedLogins(At(k));
        t.IsLoginBlocked("192.0.2.9");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.FailureCount("192.0.2.9"), 200);
}

}  // namespace
}  // namespace vx
