// Password hashes and their verification, the cost setting, the dummy hash
// of unknown names and the process-wide bound on argon2id work.
#include "storage/passwords.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace vx {
namespace {

TEST(Passwords, HashesAreSaltedArgon2idAndVerifyOnlyTheirPassword) {
  SetPasswordHashStrength(TPasswordHashStrength::Minimal);
  const std::string a = HashPassword("pw");
  const std::string b = HashPassword("pw");
  EXPECT_NE(a, b);  // salted
  EXPECT_EQ(a.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(IsPasswordHash(a));
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the memory of success
    EXPECT_TRUE(VerifyAccountPassword(1, 1, a, "pw"));
    EXPECT_TRUE(VerifyAccountPassword(1, 2, b, "pw"));
    EXPECT_FALSE(VerifyAccountPassword(1, 1, a, "pW"));
    EXPECT_FALSE(VerifyAccountPassword(1, 1, a, ""));
  }
  // A hash made for another password is no match, even right after a
  // successful check of the same text for the same account.
  EXPECT_FALSE(VerifyAccountPassword(1, 1, HashPassword("other"), "pw"));
  EXPECT_FALSE(VerifyAccountPassword(1, 1, a.substr(0, 29), "pw"));
  EXPECT_FALSE(VerifyPassword(a, "pW"));
  EXPECT_TRUE(VerifyPassword(a, "pw"));
}

TEST(Passwords, OldClearTextValuesCompareExactly) {
  SetPasswordHashStrength(TPasswordHashStrength::Minimal);
  EXPECT_FALSE(IsPasswordHash("secret"));
  EXPECT_FALSE(PasswordNeedsRehash("secret"));
  EXPECT_TRUE(VerifyAccountPassword(1, 7, "secret", "secret"));
  EXPECT_FALSE(VerifyAccountPassword(1, 7, "secret", "Secret"));
  EXPECT_FALSE(VerifyAccountPassword(1, 7, "secret", "secret "));
  EXPECT_TRUE(VerifyAccountPassword(1, 7, "", ""));
}

TEST(Passwords, TheDefaultCostIsTheRecommendedMinimumAndStoredHashesKeepTheirOwn) {
  SetPasswordHashStrength(TPasswordHashStrength::Interactive);
  EXPECT_EQ(PasswordHashMemoryKiB(), 19456u);
  EXPECT_EQ(PasswordHashPasses(), 2u);
  const std::string h = HashPassword("strong");
  EXPECT_NE(h.find("$m=19456,t=2,"), std::string::npos) << h;
  EXPECT_FALSE(PasswordNeedsRehash(h));

  // Another cost: the old hash still verifies with its own, and asks to be
  // made anew; one of the new cost does not.
  SetPasswordHashCost(19456, 3);
  EXPECT_TRUE(PasswordNeedsRehash(h));
  EXPECT_TRUE(VerifyPassword(h, "strong"));
  EXPECT_FALSE(VerifyPassword(h, "weak"));
  const std::string stronger = HashPassword("strong");
  EXPECT_NE(stronger.find("$m=19456,t=3,"), std::string::npos) << stronger;
  EXPECT_FALSE(PasswordNeedsRehash(stronger));
  SetPasswordHashStrength(TPasswordHashStrength::Minimal);
  EXPECT_TRUE(PasswordNeedsRehash(stronger));
  EXPECT_TRUE(PasswordNeedsRehash("$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g"));
}

TEST(Passwords, AFailedCheckCostsOneVerificationWhetherOrNotTheAccountExists) {
  SetPasswordHashStrength(TPasswordHashStrength::Minimal);
  PreparePasswordChecks();
  const std::string stored = HashPassword("right");
  struct Case {
    const char* what;
    std::function<bool()> check;
    uint64_t dummy;
  };
  const std::vector<Case> cases = {
      {"a wrong password", [&] { return VerifyAccountPassword(2, 1, stored, "wrong"); }, 0},
      {"an unknown name", [&] { return VerifyUnknownAccount("wrong"); }, 1},
      {"a wrong password of an old clear-text account", [&] { return VerifyAccountPassword(2, 2, "clear", "x"); }, 1},
  };
  for (const Case& c : cases) {
    const uint64_t verifications = PasswordVerificationsMade();
    const uint64_t dummy = DummyPasswordVerificationsMade();
    const uint64_t hashes = PasswordHashesMade();
    EXPECT_FALSE(c.check()) << c.what;
    EXPECT_EQ(PasswordVerificationsMade() - verifications, 1u) << c.what;
    EXPECT_EQ(DummyPasswordVerificationsMade() - dummy, c.dummy) << c.what;
    EXPECT_EQ(PasswordHashesMade(), hashes) << c.what;  // the dummy was made beforehand
  }
  // A new cost makes a new dummy of that cost at its next use.
  SetPasswordHashCost(16, 1);
  const uint64_t verifications = PasswordVerificationsMade();
  EXPECT_FALSE(VerifyUnknownAccount("wrong"));
  EXPECT_EQ(PasswordVerificationsMade() - verifications, 1u);
  SetPasswordHashStrength(TPasswordHashStrength::Minimal);
}

TEST(Passwords, ASuccessIsRememberedPerAccountUntilForgotten) {
  SetPasswordHashStrength(TPasswordHashStrength::Minimal);
  const std::string stored = HashPassword("pw");
  EXPECT_TRUE(VerifyAccountPassword(3, 1, stored, "pw"));
  uint64_t before = PasswordVerificationsMade();
  EXPECT_TRUE(VerifyAccountPassword(3, 1, stored, "pw"));
  EXPECT_EQ(PasswordVerificationsMade(), before);  // not hashed again
  // Another account with the same stored text is its own entry.
  EXPECT_TRUE(VerifyAccountPassword(4, 1, stored, "pw"));
  EXPECT_EQ(PasswordVerificationsMade() - before, 1u);
  ForgetVerifiedPassword(3, 1);
  before = PasswordVerificationsMade();
  EXPECT_TRUE(VerifyAccountPassword(3, 1, stored, "pw"));
  EXPECT_EQ(PasswordVerificationsMade() - before, 1u);
  // A replaced hash: the old pair is no longer remembered, the new one is.
  const std::string replaced = HashPassword("new");
  RememberVerifiedPassword(3, 1, replaced, "new");
  before = PasswordVerificationsMade();
  EXPECT_TRUE(VerifyAccountPassword(3, 1, replaced, "new"));
  EXPECT_EQ(PasswordVerificationsMade(), before);
  EXPECT_FALSE(VerifyAccountPassword(3, 1, replaced, "pw"));
  EXPECT_EQ(PasswordVerificationsMade() - before, 1u);
}

// Many threads checking at once never run more argon2id computations
// together than the bound; a thread marked as not waiting runs beside them.
TEST(Passwords, ChecksBeyondTheBoundWaitTheirTurn) {
  SetPasswordHashCost(256, 1);  // long enough for the threads to overlap
  const std::string stored = HashPassword("pw");
  const int bound = PasswordCheckBound();
  EXPECT_GE(bound, 1);
  EXPECT_LE(bound, 4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4 * bound + 4; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) VerifyAccountPassword(5, 1000 + i, stored, "wrong");
    });
  for (std::thread& t : threads) t.join();
  EXPECT_LE(PasswordChecksPeak(), bound);
  std::thread unbounded([&] {
    const TPasswordTurnWithoutWaiting own;
    EXPECT_FALSE(VerifyAccountPassword(5, 1, stored, "wrong"));
  });
  unbounded.join();
  SetPasswordHashStrength(TPasswordHashStrength::Minimal);
}

}  // namespace
}  // namespace vx
