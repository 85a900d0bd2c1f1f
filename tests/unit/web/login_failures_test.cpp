// The web front's failed-login table: counting, the ban, the block from the
// fourth failure on, and the expiry 60 whole seconds after the last failure.
#include "web/login_failures.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using std::chrono::seconds;

const TWebTime t0 = TWebTime{} + std::chrono::hours(1);

TEST(WebLoginFailures, ThirdFailureBansAndFourthBlocksEveryRequest) {
  TWebLoginFailures table;
  struct Step {
    int atSecond;
    bool bannedAnswer;  // what Register returns
    bool blockedAfter;  // IsBlocked after it
  };
  const Step steps[] = {{0, false, false}, {10, false, false}, {20, true, false}, {30, true, true}, {40, true, true}};
  for (const Step& s : steps) {
    table.Expire(t0 + seconds(s.atSecond));
    EXPECT_EQ(table.Register("10.1.1.1", t0 + seconds(s.atSecond)), s.bannedAnswer) << "at " << s.atSecond;
    EXPECT_EQ(table.IsBlocked("10.1.1.1"), s.blockedAfter) << "at " << s.atSecond;
  }
  EXPECT_FALSE(table.IsBlocked("10.1.1.2"));
}

TEST(WebLoginFailures, RecordLivesUntilSixtyWholeSecondsAfterTheLastFailure) {
  TWebLoginFailures table;
  for (int i = 0; i < 4; ++i) table.Register("10.1.1.1", t0 + seconds(i));
  ASSERT_TRUE(table.IsBlocked("10.1.1.1"));
  // Last failure at t0+3: 60 whole seconds later it is still there.
  table.Expire(t0 + seconds(3 + 60) + std::chrono::milliseconds(999));
  EXPECT_TRUE(table.IsBlocked("10.1.1.1"));
  table.Expire(t0 + seconds(3 + 61));
  EXPECT_FALSE(table.IsBlocked("10.1.1.1"));
  EXPECT_EQ(table.Count("10.1.1.1"), 0);
  // Counting starts again.
  EXPECT_FALSE(table.Register("10.1.1.1", t0 + seconds(100)));
  EXPECT_EQ(table.Count("10.1.1.1"), 1);
}

TEST(WebLoginFailures, AFailureWithinTheMinuteKeepsTheRecordAlive) {
  TWebLoginFailures table;
  table.Register("a", t0);
  table.Register("a", t0 + seconds(50));
  table.Expire(t0 + seconds(100));
  EXPECT_EQ(table.Count("a"), 2);
  EXPECT_TRUE(table.Register("a", t0 + seconds(105)));
}

TEST(WebLoginFailures, ClearDropsTheRecord) {
  TWebLoginFailures table;
  for (int i = 0; i < 5; ++i) table.Register("a", t0);
  table.Register("b", t0);
  table.Clear("a");
  EXPECT_FALSE(table.IsBlocked("a"));
  EXPECT_EQ(table.Count("a"), 0);
  EXPECT_EQ(table.Count("b"), 1);
}

}  // namespace
}  // namespace vx
