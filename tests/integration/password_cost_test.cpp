// The cost of account password hashes as server.ini sets it, end to end: a
// cost below the minimum is raised with a log line, new hashes carry the
// cost, and a stored hash of another cost is made anew at the account's next
// successful login, while the login itself goes through as before.
#include <gtest/gtest.h>

#include <string>

#include "client/voice_client.h"
#include "server_fixture.h"

using vxtest::TestServer;

namespace {

std::string StoredAdminHash(const TestServer& server) {
  const auto rows = server.Query(
      "SELECT s_client_password FROM vx2_clients WHERE s_client_name = 'admin' AND i_client_server_id <> 0");
  return rows.size() == 1 ? rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
}

TEST(PasswordCost, ALowCostIsRaisedAndAStoredHashTakesTheNewCostAtTheNextLogin) {
  vxtest::ServerConfig config;
  config.iniExtra = "PasswordHashMemoryKiB=1024\nPasswordHashPasses=1\n";
  TestServer server(config);
  ASSERT_TRUE(server.Start()) << server.LogText();
  EXPECT_TRUE(server.WaitLog("PasswordHashMemoryKiB 1024 is below the minimum, using 19456"));
  EXPECT_TRUE(server.WaitLog("PasswordHashPasses 1 is below the minimum, using 2"));
  // The first start's account was hashed with the raised cost.
  const std::string first = StoredAdminHash(server);
  EXPECT_EQ(first.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << first;
  ASSERT_EQ(server.Stop(), 0);

  // A stronger cost from the next start on.
  const std::string ini = vxtest::ReadFile(server.Path("server.ini"));
  const size_t at = ini.find("PasswordHashPasses=1");
  ASSERT_NE(at, std::string::npos) << ini;
  vxtest::WriteFile(server.Path("server.ini"), ini.substr(0, at) + "PasswordHashPasses=3" + ini.substr(at + 20));
  ASSERT_TRUE(server.Start()) << server.LogText();
  EXPECT_EQ(StoredAdminHash(server), first);  // nothing changes before a login

  // A wrong password leaves the stored hash as it is.
  auto wrong = server.NewClient();
  vx::LoginRequest bad;
  bad.nickname = "Wrong";
  bad.loginKind = vx::kLoginKindRegistered;
  bad.loginName = "admin";
  bad.password = server.AdminPassword() + "x";
  const vx::client::LoginResult refused = server.TryLogin(*wrong, bad);
  ASSERT_TRUE(refused.replied);
  EXPECT_EQ(refused.reply.result, -21);
  EXPECT_EQ(StoredAdminHash(server), first);

  // The right one logs in with the old hash and stores it anew.
  {
    auto admin = server.Account("Boss", "admin", server.AdminPassword());
    ASSERT_TRUE(admin);
  }
  const std::string rehashed = StoredAdminHash(server);
  EXPECT_EQ(rehashed.rfind("$argon2id$v=19$m=19456,t=3,p=1$", 0), 0u) << rehashed;
  EXPECT_NE(rehashed, first);
  ASSERT_EQ(server.Stop(), 0);

  // The new hash is the password's: it logs in after a restart too.
  ASSERT_TRUE(server.Start()) << server.LogText();
  auto again = server.Account("Boss", "admin", server.AdminPassword());
  ASSERT_TRUE(again);
  EXPECT_EQ(StoredAdminHash(server), rehashed);
}

}  // namespace
