// The player registry: ids, session keys, lookups, account logins and the
// mute lists.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/result_codes.h"
#include "channels_db_fixture.h"

namespace vx {
namespace {

// Join works on the list in memory, while AddAccount writes a row through the database. The two
// are independent: a joined player needs no account row, and an added account is not a listed
// player.
class ClientRegistryTest : public ModelDbTest {
 protected:
  // Lists a new player; the registry owns it.
  // A player logged in with the account `login`, or anonymously when
  // `registered` is false (an anonymous login may still carry a login name).
  TClient* Join(int32_t playerID, const std::string& nick, const std::string& login = "", bool registered = true) {
    TClientPtr p = NewClient();
    p->PlayerID = playerID;
    p->NickName = nick;
    p->LoginName = login;
    // The privilege, not the login name, marks a player as using an account. Carl below has a
    // login name without it, and isLoggedIn must ignore him.
    if (registered && !login.empty()) p->PlayerPrivileges = ppRegistered;
    p->ConnectionID = clients->GetNewConnectionID();
    // Ownership moves to the registry here. The caller gets a plain pointer for lookups, which is
    // null when the id is already listed.
    return clients->AddClient(std::move(p));
  }
  void AddAccount(const std::string& name, const std::string& password, bool serverAdmin) {
    TClientPtr account = NewClient();
    account->LoginName = name;
    account->Password = password;
    if (serverAdmin) account->PlayerPrivileges = ppServerAdmin;
    // A failed ASSERT leaves only this helper, not the test that called it, so the test would go
    // on without the account.
    ASSERT_EQ(clients->DBAddUser(account.get()), rcOK);
  }
};

TEST_F(ClientRegistryTest, PlayerIdsCountFromOneAndRestartAfterReset) {
  // Tests that work on the player list hold this lock until they end; the account tests further
  // down, which go through the database, do not take it.
  TClientsLock lock(*clients);
  EXPECT_EQ(clients->NextPlayerID(), 1);
  EXPECT_EQ(clients->NextPlayerID(), 2);
  EXPECT_EQ(clients->NextPlayerID(), 3);
  clients->ResetPlayerID();
  EXPECT_EQ(clients->NextPlayerID(), 1);
  // LastPlayerID reports the number handed out last and does not advance the counter.
  EXPECT_EQ(clients->LastPlayerID(), 1);
}

TEST_F(ClientRegistryTest, PlayersAreListedAndHandedBack) {
  TClientsLock lock(*clients);
  TClient* anna = Join(1, "Anna");
  TClient* bob = Join(2, "Bob");
  ASSERT_NE(anna, nullptr);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(clients->GetClient(2), bob);
  EXPECT_EQ(clients->Players.Count(), 2u);

  // A second record under a listed id is refused and freed.
  EXPECT_EQ(Join(2, "Impostor"), nullptr);
  // The duplicate key raises EHashList inside AddClient, which catches it. The caller sees just
  // the null result, and the reason goes to the log with the server id.
  EXPECT_NE(LogText().find("SID: 1 AddClient Exception: EHashList."), std::string::npos);

  // DeleteClient unlists the player but does not free the record; ownership passes to the caller.
  TClientPtr back = clients->DeleteClient(anna);
  EXPECT_EQ(back.get(), anna);
  EXPECT_EQ(clients->GetClient(1), nullptr);
  // The record is still alive here because back owns it, so passing the old pointer is valid. It
  // is no longer listed, hence the null result. This check has to stay before the free below.
  EXPECT_EQ(clients->DeleteClient(anna), nullptr);
  FreeAndClearClient(back);
  EXPECT_EQ(back, nullptr);
  // Bob is still listed: the registry frees him when it goes (the sanitizer
  // build reports a leak otherwise).
}

TEST_F(ClientRegistryTest, NicknameAndLoginSearchesAreExact) {
  TClientsLock lock(*clients);
  Join(1, "Anna", "anna");
  Join(2, "Bob");
  Join(3, "Carl", "carl", false);
  struct Case {
    const char* nick;
    int32_t expected;  // player id, 0 for none
  };
  // Letter case and a trailing blank both count, so "anna" and "Bob " find nobody. The empty name
  // finds nobody either.
  const Case nicks[] = {{"Anna", 1}, {"anna", 0}, {"ANNA", 0}, {"Bob", 2}, {"Bob ", 0}, {"", 0}};
  for (const Case& c : nicks) {
    const TClient* found = clients->GetClientByNickName(c.nick);
    EXPECT_EQ(found ? found->PlayerID : 0, c.expected) << '"' << c.nick << '"';
  }
  EXPECT_TRUE(clients->isLoggedIn("anna"));
  // "Anna" is listed as a nickname but the login name is "anna", so this shows that the search
  // reads login names and respects case.
  EXPECT_FALSE(clients->isLoggedIn("Anna"));
  EXPECT_FALSE(clients->isLoggedIn("bob"));
  EXPECT_FALSE(clients->isLoggedIn("carl")) << "an anonymous player holds no account's name";
}

// Keys use all 32 bits: among 200 keys drawn uniformly, every one below
// 2^24 (what a 24-bit draw would give) has a chance of 2^-1600, and 2^31 or
// more splits them roughly in half. 0 names no connection and never appears.
TEST_F(ClientRegistryTest, SessionKeysSpanAllThirtyTwoBitsAreNeverZeroAndUnused) {
  TClientsLock lock(*clients);
  std::set<uint32_t> keys;
  int above24Bits = 0, topBitSet = 0;
  for (int32_t i = 1; i <= 200; ++i) {
    TClient* p = Join(i, "P" + std::to_string(i));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->ConnectionID, 0u);
    if (p->ConnectionID >= (1u << 24)) ++above24Bits;
    if (p->ConnectionID >= (1u << 31)) ++topBitSet;
    keys.insert(p->ConnectionID);
  }
  EXPECT_EQ(keys.size(), 200u);
  EXPECT_GT(above24Bits, 150) << "keys are drawn from a narrow range";
  EXPECT_GT(topBitSet, 40);
  EXPECT_LT(topBitSet, 160);
}

TEST_F(ClientRegistryTest, ValidLoginReturnsTheAccountAndNothingElse) {
  AddAccount("admin", "s3cret", true);
  AddAccount("user", "pw", false);

  // The result is a fresh record owned by the caller. It carries the privileges, the database id
  // and the creation time, while the login name and password are left blank.
  TClientPtr admin = clients->DBValidLogin("admin", "s3cret");
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->PlayerPrivileges, ppServerAdmin);
  EXPECT_GT(admin->DBID, 0);
  EXPECT_GT(admin->Created, 0);
  EXPECT_TRUE(admin->LoginName.empty());
  EXPECT_TRUE(admin->Password.empty());
  FreeAndClearClient(admin);

  TClientPtr user = clients->DBValidLogin("user", "pw");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->PlayerPrivileges, 0);

  // Wrong password, unknown name, another server's account: none (and the
  // sanitizer build checks that nothing was left allocated).
  EXPECT_EQ(clients->DBValidLogin("admin", "S3CRET"), nullptr);
  EXPECT_EQ(clients->DBValidLogin("nobody", "s3cret"), nullptr);
  // This registry shares the database and differs in its server id, so the correct name and
  // password still fail: accounts belong to one server.
  TClients otherServer(2, db.get());
  EXPECT_EQ(otherServer.DBValidLogin("admin", "s3cret"), nullptr);
}

TEST_F(ClientRegistryTest, ValidLoginFailureIsLoggedWithTheServer) {
  // Without the table the query fails. DBValidLogin catches the error and returns null, just as
  // for a wrong password, so only the log tells the two apart.
  Exec("DROP TABLE vx2_clients");
  EXPECT_EQ(clients->DBValidLogin("admin", "x"), nullptr);
  EXPECT_NE(LogText().find("SID: 1 DBValidLogin Exception: EDB.DatabaseError: "), std::string::npos);
}

TEST_F(ClientRegistryTest, AccountOperationsUseThisServer) {
  // The account starts without the admin privilege, so the privilege found after loading must come
  // from the save.
  AddAccount("admin", "pw", false);
  TClientPtr again = NewClient();
  again->LoginName = "admin";
  EXPECT_EQ(clients->DBAddUser(again.get()), rcLoginNameInUse);
  EXPECT_EQ(Count("FROM vx2_clients WHERE i_client_server_id = 1"), 1);

  TClientPtr saved = NewClient();
  saved->LoginName = "admin";
  saved->Password = "new";
  saved->PlayerPrivileges = ppServerAdmin;
  clients->DBSaveUser(saved.get());
  // The record began with id 0; the save fills in the id that the load and the other server's
  // lookup below depend on.
  EXPECT_GT(saved->DBID, 0);
  EXPECT_NE(clients->DBValidLogin("admin", "new"), nullptr);

  TClientPtr loaded = clients->_DBLoadUser(saved->DBID);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->LoginName, "admin");
  // Only the admin bit is compared, so the loaded record may carry further privilege bits.
  EXPECT_EQ(loaded->PlayerPrivileges & ppServerAdmin, ppServerAdmin);
  TClients otherServer(2, db.get());
  EXPECT_EQ(otherServer._DBLoadUser(saved->DBID), nullptr);

  // Besides deleting the row, this form resets the caller's record: the id becomes -1 and the
  // login name is emptied. The underscore form below takes a bare id and has no record to reset.
  clients->DBDeleteUser(loaded.get());
  EXPECT_EQ(loaded->DBID, -1);
  EXPECT_TRUE(loaded->LoginName.empty());
  EXPECT_EQ(Count("FROM vx2_clients"), 0);

  AddAccount("other", "pw", false);
  TClientPtr other = clients->DBValidLogin("other", "pw");
  ASSERT_NE(other, nullptr);
  clients->_DBDeleteUser(other->DBID);
  EXPECT_EQ(Count("FROM vx2_clients"), 0);
}

TEST_F(ClientRegistryTest, MuteListResults) {
  TClientPtr p = NewClient();
  TClient* r = p.get();
  // Each step: operation, id, expected result, muted afterwards.
  struct Step {
    char op;  // 'a' add, 'r' remove
    int32_t id;
    bool result;
    bool mutedAfter;
  };
  const Step steps[] = {
      {'r', 5, true, false},   // not listed: true
      {'a', 5, true, true},    // added: true
      {'a', 5, false, true},   // already there: false
      {'a', 6, true, true},    // another id
      {'r', 5, false, false},  // removed: false
      {'r', 5, true, false},
      {'r', 6, false, false},  // the list runs empty
      {'a', 6, true, true},    // and fills again
  };
  for (const Step& s : steps) {
    const bool result =
        s.op == 'a' ? TClients::AddToPlayerMuteList(r, s.id) : TClients::RemoveFromPlayerMuteList(r, s.id);
    EXPECT_EQ(result, s.result) << s.op << s.id;
    EXPECT_EQ(TClients::IsPlayerMuted(r, s.id), s.mutedAfter) << s.op << s.id;
  }
  EXPECT_TRUE(TClients::IsPlayerMuted(r, 6));

  // No record or no list.
  EXPECT_FALSE(TClients::AddToPlayerMuteList(nullptr, 1));
  EXPECT_TRUE(TClients::RemoveFromPlayerMuteList(nullptr, 1));
  EXPECT_FALSE(TClients::IsPlayerMuted(nullptr, 1));
  p->MuteList.reset();
  EXPECT_FALSE(TClients::AddToPlayerMuteList(r, 1));
  EXPECT_TRUE(TClients::RemoveFromPlayerMuteList(r, 1));
}

}  // namespace
}  // namespace vx
