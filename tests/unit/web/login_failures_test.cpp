// The web front's failed-login table: counting, the ban, the block from the
// fourth failure on, and the expiry 60 whole seconds after the last failure.
#include "web/login_failures.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using std::chrono::seconds;

const TWebTime t0 = TWebTime{} + std::chrono::hours(1);

TEST(WebLoginFailures, ThirdFailureBansAndFourthBlocksEveryRequest) {
  TWebLoginFailures table(TWebLoginFailures::kWebRules);
  struct Step {
    int atSecond;
    bool bannedAnswer;  // what AddFailedLogin returns
    bool blockedAfter;  // IsLoginBlocked after it
  };
  const Step steps[] = {{0, false, false}, {10, false, false}, {20, true, false}, {30, true, true}, {40, true, true}};
  for (const Step& s : steps) {
    table.ExpireFailedLogins(t0 + seconds(s.atSecond));
    EXPECT_EQ(table.AddFailedLogin("10.1.1.1", t0 + seconds(s.atSecond)), s.bannedAnswer) << "at " << s.atSecond;
    EXPECT_EQ(table.IsLoginBlocked("10.1.1.1"), s.blockedAfter) << "at " << s.atSecond;
  }
  EXPECT_FALSE(table.IsLoginBlocked("10.1.1.2"));
}

TEST(WebLoginFailures, RecordLivesUntilSixtyWholeSecondsAfterTheLastFailure) {
  TWebLoginFailures table(TWebLoginFailures::kWebRules);
  for (int i = 0; i < 4; ++i) table.AddFailedLogin("10.1.1.1", t0 + seconds(i));
  ASSERT_TRUE(table.IsLoginBlocked("10.1.1.1"));
  // Last failure at t0+3: 60 whole seconds later it is still there.
  table.ExpireFailedLogins(t0 + seconds(3 + 60) + std::chrono::milliseconds(999));
  EXPECT_TRUE(table.IsLoginBlocked("10.1.1.1"));
  table.ExpireFailedLogins(t0 + seconds(3 + 61));
  EXPECT_FALSE(table.IsLoginBlocked("10.1.1.1"));
  EXPECT_EQ(table.FailureCount("10.1.1.1"), 0);
  // Counting starts again.
  EXPECT_FALSE(table.AddFailedLogin("10.1.1.1", t0 + seconds(100)));
  EXPECT_EQ(table.FailureCount("10.1.1.1"), 1);
}

TEST(WebLoginFailures, AFailureWithinTheMinuteKeepsTheRecordAlive) {
  TWebLoginFailures table(TWebLoginFailures::kWebRules);
  table.AddFailedLogin("a", t0);
  table.AddFailedLogin("a", t0 + seconds(50));
  table.ExpireFailedLogins(t0 + seconds(100));
  EXPECT_EQ(table.FailureCount("a"), 2);
  EXPECT_TRUE(table.AddFailedLogin("a", t0 + seconds(105)));
}

TEST(WebLoginFailures, ClearDropsTheRecord) {
  TWebLoginFailures table(TWebLoginFailures::kWebRules);
  for (int i = 0; i < 5; ++i) table.AddFailedLogin("a", t0);
  table.AddFailedLogin("b", t0);
  table.ClearFailedLogins("a");
  EXPECT_FALSE(table.IsLoginBlocked("a"));
  EXPECT_EQ(table.FailureCount("a"), 0);
  EXPECT_EQ(table.FailureCount("b"), 1);
}

}  // namespace
}  // namespace vx
