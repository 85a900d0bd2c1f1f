// The session table: ids, variables, idle expiry with its end hook, and the
// bound on the number of sessions.
#include "web/web_session.h"

#include <gtest/gtest.h>

#include <set>

namespace vx {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Runs the session table against a clock that the tests move by hand: the table reads `now`
// through a lambda, so adding to it passes time without sleeping. The start and end hooks append
// ids to `started` and `ended`, which the tests then compare. The lambdas capture the fixture, and
// the table is declared last so that it is destroyed before the members they use.
struct SessionsFixture : ::testing::Test {
  TWebTime now = TWebTime{} + std::chrono::hours(1);
  std::vector<std::string> started, ended;
  std::unique_ptr<TWebSessions> table;

  void Make(size_t max = TWebSessions::kDefaultMaxSessions) {
    table = std::make_unique<TWebSessions>(
        [this] { return now; }, [this](TWebSession& s) { started.push_back(s.ID()); },
        [this](TWebSession& s) { ended.push_back(s.ID()); }, max);
  }
  void SetUp() override { Make(); }
};

TEST_F(SessionsFixture, IdsAreFreshRandom128BitHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const std::string id = table->Start()->ID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // A repeated id would collapse in the set, so 200 entries at the end prove that all ids
    // differ.
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(started.size(), 200u);
}

TEST_F(SessionsFixture, VariablesIgnoreCaseAndTheEmptyValueRemoves) {
  auto s = table->Start();
  s->Set("LOGGEDIN", "1");
  EXPECT_EQ(s->Get("loggedin"), "1");
  s->Set("LoggedIn", "0");
  EXPECT_EQ(s->Get("LOGGEDIN"), "0");
  ASSERT_EQ(s->Variables().size(), 1u);
  // The second Set changed the value but kept the spelling of the first one.
  EXPECT_EQ(s->Variables()[0].first, "LOGGEDIN");
  s->Set("loggedin", "");
  EXPECT_TRUE(s->Variables().empty());
  EXPECT_EQ(s->Get("LOGGEDIN"), "");
}

TEST_F(SessionsFixture, ASessionExpiresAfterFifteenIdleMinutes) {
  auto a = table->Start();
  auto b = table->Start();
  now += minutes(10);
  EXPECT_EQ(table->Find(a->ID()), a);  // a request renews a
  now += minutes(6);                   // b idle 16 minutes, a 6
  table->ExpireIdle();
  EXPECT_EQ(ended, std::vector<std::string>{b->ID()});
  EXPECT_EQ(table->Find(b->ID()), nullptr);
  // Session a was last used at minute 10 and the clock now reaches 31:01, so it has been idle for
  // 21:01. ExpireIdle is not called again; the look-up itself has to end the session.
  now += minutes(15) + seconds(1);
  EXPECT_EQ(table->Find(a->ID()), nullptr);  // an expired id is unknown, and ended
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_EQ(table->Count(), 0u);
}

TEST_F(SessionsFixture, EndRunsTheHookOnce) {
  auto a = table->Start();
  table->End(a->ID());
  // Ending an id that is already gone must do nothing.
  table->End(a->ID());
  EXPECT_EQ(ended, std::vector<std::string>{a->ID()});
  EXPECT_EQ(table->Find(a->ID()), nullptr);
}

TEST_F(SessionsFixture, AFullTableDropsTheLongestUnusedLoggedOutSessionFirst) {
  Make(3);
  auto admin = table->Start();
  admin->Set("LOGGEDIN", "1");
  now += seconds(1);
  auto older = table->Start();
  now += seconds(1);
  auto newer = table->Start();
  now += seconds(1);
  // The table is full. The admin session is the oldest but logged in, so the next oldest has to
  // go.
  auto fourth = table->Start();
  EXPECT_EQ(ended, std::vector<std::string>{older->ID()});
  EXPECT_EQ(table->Find(admin->ID()), admin);
  EXPECT_EQ(table->Count(), 3u);
  (void)newer;
  (void)fourth;
}

TEST(WebSessionProof, ProofIsKeptAndCleared) {
  TWebSession s("x");
  EXPECT_FALSE(s.LoginProof());
  TLoginProof p{};
  p[0] = 7;
  s.SetLoginProof(p);
  ASSERT_TRUE(s.LoginProof());
  EXPECT_EQ((*s.LoginProof())[0], 7);
  s.SetLoginProof(std::nullopt);
  EXPECT_FALSE(s.LoginProof());
}

}  // namespace
}  // namespace vx
