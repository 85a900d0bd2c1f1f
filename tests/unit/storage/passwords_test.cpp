// Password hashes and their verification.
#include "storage/passwords.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(Passwords, HashesAreSaltedArgon2idAndVerifyOnlyTheirPassword) {
  SetPasswordHashStrength(TPasswordHashStrength::Minimal);
  const std::string a = HashPassword("pw");
  const std::string b = HashPassword("pw");
  EXPECT_NE(a, b);  // salted
  EXPECT_EQ(a.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(IsPasswordHash(a));
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the cache
    EXPECT_TRUE(VerifyPassword(a, "pw"));
    EXPECT_TRUE(VerifyPassword(b, "pw"));
    EXPECT_FALSE(VerifyPassword(a, "pW"));
    EXPECT_FALSE(VerifyPassword(a, ""));
  }
  // A hash made for another password is no match, even right after a
  // successful check of the same text.
  EXPECT_FALSE(VerifyPassword(HashPassword("other"), "pw"));
  EXPECT_FALSE(VerifyPassword(a.substr(0, 29), "pw"));
}

TEST(Passwords, OldClearTextValuesCompareExactly) {
  EXPECT_FALSE(IsPasswordHash("secret"));
  EXPECT_TRUE(VerifyPassword("secret", "secret"));
  EXPECT_FALSE(VerifyPassword("secret", "Secret"));
  EXPECT_FALSE(VerifyPassword("secret", "secret "));
  EXPECT_TRUE(VerifyPassword("", ""));
}

TEST(Passwords, InteractiveStrengthStillVerifies) {
  SetPasswordHashStrength(TPasswordHashStrength::Interactive);
  const std::string h = HashPassword("strong");
  SetPasswordHashStrength(TPasswordHashStrength::Minimal);
  EXPECT_NE(h.find("m=65536"), std::string::npos);
  EXPECT_TRUE(VerifyPassword(h, "strong"));
  EXPECT_FALSE(VerifyPassword(h, "weak"));
}

}  // namespace
}  // namespace vx
