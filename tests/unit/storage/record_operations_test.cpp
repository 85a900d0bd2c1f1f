// Accounts, passwords, servers, channels and bans through the shipped
// scripts, on each backend.
#include "storage/record_operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/result_codes.h"
#include "storage/passwords.h"
#include "storage_fixture.h"

namespace vx {
namespace {

// Drives the account, login, server, channel and ban operations against a database and then checks
// the result by reading the tables, logging in again or searching the log. Account() builds a
// record in memory, the DB functions store it and write the row id back into DBID, and CanLogin()
// asks the login path whether a password is accepted. StoredPassword() goes past the operations to
// the raw column, because loaded records come back with an empty password. The password tests also
// compare process-wide counters before and after a call, so the order of calls around each counter
// reading matters.
class RecordOperationsTest : public BackendStorageTest {
 protected:
  // Fills a record without touching the database; DBID keeps its default until an add or save
  // stores the record. Where a test passes Account(...).get() directly, the temporary lives until
  // the end of that full expression, which is long enough for the call.
  std::unique_ptr<TAccount> Account(const std::string& name, const std::string& password, bool serverAdmin = false) {
    auto a = std::make_unique<TAccount>();
    a->LoginName = name;
    a->Password = password;
    a->ServerAdmin = serverAdmin;
    return a;
  }
  std::string StoredPassword(int32_t id) {
    TStorageContainerPtr rows =
        Open("SELECT s_client_password FROM vx2_clients WHERE i_client_id = " + std::to_string(id));
    return rows ? rows->FieldByName("s_client_password").AsString() : "<none>";
  }
  // Not a pure query: a successful login may replace the stored password by a new hash and is
  // remembered for the next one. Tests that count hashes or compare stored values must allow for
  // that. Server 0 selects the super admins.
  bool CanLogin(int32_t serverID, const std::string& name, const std::string& password) {
    return CheckAccountLogin(*db, serverID, name, password).has_value();
  }
};

TEST_P(RecordOperationsTest, AddingATakenNameIsRefusedAndChangesNothing) {
  std::unique_ptr<TAccount> first = Account("admin", "one", true);
  ASSERT_EQ(DBAddUser(*db, 1, first.get()), rcOK);
  EXPECT_GT(first->DBID, 0);
  std::unique_ptr<TAccount> second = Account("admin", "two");
  // The refused record keeps DBID 0, so the caller can tell it was not stored, and the logins
  // below show that the first password was not overwritten.
  EXPECT_EQ(DBAddUser(*db, 1, second.get()), rcLoginNameInUse);
  EXPECT_EQ(second->DBID, 0);
  EXPECT_EQ(Count("FROM vx2_clients"), 1);
  EXPECT_TRUE(CanLogin(1, "admin", "one"));
  EXPECT_FALSE(CanLogin(1, "admin", "two"));
  // The same name in another server, or as super admin, is another account.
  EXPECT_EQ(DBAddUser(*db, 2, second.get()), rcOK);
  EXPECT_EQ(DBAddSuperUser(*db, Account("admin", "three").get()), rcOK);
  EXPECT_EQ(DBAddSuperUser(*db, Account("admin", "four").get()), rcLoginNameInUse);
  // A null record gets the same code as a taken name. The count after it stays at three: "admin"
  // on server 1, on server 2 and among the super admins.
  EXPECT_EQ(DBAddUser(*db, 1, nullptr), rcLoginNameInUse);
  EXPECT_EQ(Count("FROM vx2_clients"), 3);
}

TEST_P(RecordOperationsTest, PasswordsAreStoredAsHashesNeverInClear) {
  std::unique_ptr<TAccount> c = Account("alice", "Secret-Pw-4711", true);
  ASSERT_EQ(DBAddUser(*db, 1, c.get()), rcOK);
  std::unique_ptr<TAccount> s = Account("root", "Other-Secret-99");
  ASSERT_EQ(DBAddSuperUser(*db, s.get()), rcOK);
  // rfind with start position 0 can match only at the beginning, so this is a starts-with test: 0
  // means the prefix is there, npos that it is not.
  EXPECT_EQ(StoredPassword(c->DBID).rfind("$argon2id$", 0), 0u);
  // The server name in ServerSettingsAreSavedAsActive is cut to 29 characters. A hash shortened
  // like that could no longer be verified, so the stored value has to be longer.
  EXPECT_GT(StoredPassword(c->DBID).size(), 29u);  // the whole hash is kept

  std::optional<TAccountLogin> login = CheckAccountLogin(*db, 1, "alice", "Secret-Pw-4711");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->DBID, c->DBID);
  EXPECT_TRUE(login->ServerAdmin);
  // Four near misses: other letter case in the password, no password, the right pair on another
  // server, and other letter case in the name. The last has to fail on both backends, although
  // MySQL often compares text without regard to case.
  EXPECT_FALSE(CanLogin(1, "alice", "secret-pw-4711"));
  EXPECT_FALSE(CanLogin(1, "alice", ""));
  EXPECT_FALSE(CanLogin(2, "alice", "Secret-Pw-4711"));
  EXPECT_FALSE(CanLogin(1, "Alice", "Secret-Pw-4711"));

  std::optional<TAccount> super = DBCheckLogin(*db, 0, "root", "Other-Secret-99");
  ASSERT_TRUE(super);
  EXPECT_EQ(super->DBID, s->DBID);
  // The record was added with ServerAdmin false, so the flag comes from being a super admin. The
  // returned account identifies itself by DBID and leaves LoginName empty.
  EXPECT_TRUE(super->ServerAdmin);
  EXPECT_TRUE(super->LoginName.empty());
  EXPECT_FALSE(DBCheckLogin(*db, 0, "root", "wrong"));

  if (OnSQLite()) {
    // From here on db is null, so nothing that needs the database may follow; the log check after
    // the block reads text only.
    db.reset();  // close, so everything is in the file
    // With write-ahead logging SQLite can keep recent pages in the -wal file beside the database,
    // so both are searched for the clear text.
    const std::string file = vxtest::ReadFile(DbPath()) + vxtest::ReadFile(DbPath() + "-wal");
    EXPECT_EQ(file.find("Secret-Pw-4711"), std::string::npos);
    EXPECT_EQ(file.find("Other-Secret-99"), std::string::npos);
  }
  EXPECT_EQ(LogText().find("Secret-Pw-4711"), std::string::npos);
}

TEST_P(RecordOperationsTest, LoginScriptRunWithoutTheServerCheckFindsNothing) {
  ASSERT_EQ(DBAddUser(*db, 1, Account("jack", "pw").get()), rcOK);
  // Code that would run the script itself and take a row as a valid login
  // must not let any password in.
  TStorageLock lock(*db);
  // The loaded script and its parameters are state of db. Loading, binding and opening therefore
  // form one sequence under the lock, since another LoadSQL in between would replace the script.
  ASSERT_TRUE(db->LoadSQL(Paths.SqlDir + "read_client_login.sql"));
  db->SetParamString(":sName", "jack");
  db->SetParamString(":sPassword", "wrong");
  db->SetParamInteger(":iServerID", 1);
  // The one parameter left out here is :bServerChecksPassword.
  // EveryShippedScriptRunsOnTheCreatedSchema sets it to true and gets a row from the same script;
  // without it the result is null, which a caller cannot take for a login.
  EXPECT_EQ(db->OpenSQL(), nullptr);
}

TEST_P(RecordOperationsTest, OldClearTextPasswordIsAcceptedOnceAndReplacedByItsHash) {
  // Inserted by hand because DBAddUser would store a hash. The doubled quote is SQL escaping, so
  // the stored password is old'pw, and the quote also shows that the login and the rewrite handle
  // such characters. The flag value -1 reads back as true.
  Exec(
      "INSERT INTO vx2_clients (i_client_id, i_client_server_id, s_client_name, s_client_password,"
      " b_client_privilege_serveradmin) VALUES (7, 3, 'bob', 'old''pw', -1)");
  EXPECT_FALSE(CanLogin(3, "bob", "wrong"));
  EXPECT_EQ(StoredPassword(7), "old'pw");  // a failed login changes nothing

  // This login compares with the clear text, succeeds and writes the hash in its place, which the
  // next read of the column shows.
  std::optional<TAccountLogin> login = CheckAccountLogin(*db, 3, "bob", "old'pw");
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->ServerAdmin);
  const std::string stored = StoredPassword(7);
  EXPECT_TRUE(IsPasswordHash(stored));
  EXPECT_TRUE(CanLogin(3, "bob", "old'pw"));
  // If a stored hash were also compared as clear text, anyone who could read the column could log
  // in with its content.
  EXPECT_FALSE(CanLogin(3, "bob", stored));  // the hash itself is no password
  // Replacing the password must leave the rest of the row alone. No WHERE is needed, as the table
  // holds just this one row.
  TStorageContainerPtr row = Open("SELECT s_client_name, b_client_privilege_serveradmin FROM vx2_clients");
  EXPECT_EQ(row->FieldByName("s_client_name").AsString(), "bob");
  EXPECT_TRUE(row->FieldByName("b_client_privilege_serveradmin").AsBoolean());
}

// A refused login costs one argon2id verification whether the name exists
// or not (an unknown name verifies the dummy hash); counted, not timed.
TEST_P(RecordOperationsTest, AnUnknownNameCostsTheSameVerificationAsAWrongPassword) {
  ASSERT_EQ(DBAddUser(*db, 1, Account("ivy", "right").get()), rcOK);
  // Called before any counter is read, so that work done once in preparation does not show up in
  // the first case's difference.
  PreparePasswordChecks();
  struct Case {
    const char* what;
    int32_t serverID;
    const char* name;
    uint64_t dummy;
  };
  // The last field is the expected number of dummy verifications. Accounts are looked up by name
  // and server together, so "ivy" on server 2 or 0 is as unknown as "nobody" and costs one dummy
  // check, while the wrong password for the existing "ivy" is checked against her own hash.
  for (const Case& c : {Case{"a wrong password", 1, "ivy", 0}, Case{"an unknown name", 1, "nobody", 1},
                        Case{"a name of another server", 2, "ivy", 1}, Case{"an unknown super admin", 0, "ivy", 1}}) {
    const uint64_t verifications = PasswordVerificationsMade();
    const uint64_t dummy = DummyPasswordVerificationsMade();
    EXPECT_FALSE(CheckAccountLogin(*db, c.serverID, c.name, "wrong")) << c.what;
    // A dummy verification counts in the total as well: for "nobody" both counters rise by 1, for
    // the wrong password the total rises by 1 and the dummy count by 0.
    EXPECT_EQ(PasswordVerificationsMade() - verifications, 1u) << c.what;
    EXPECT_EQ(DummyPasswordVerificationsMade() - dummy, c.dummy) << c.what;
  }
}

// A stored hash of another cost logs in with its own and is stored anew with
// the current cost; the player coming back in the same process is not hashed
// again, until the password changes.
TEST_P(RecordOperationsTest, ALoginRehashesAnOldCostAndIsRememberedUntilThePasswordChanges) {
  std::unique_ptr<TAccount> a = Account("jack", "pw-1");
  ASSERT_EQ(DBAddUser(*db, 1, a.get()), rcOK);
  const std::string minimal = StoredPassword(a->DBID);
  // The stored hash was made before this call, so its cost now differs from the current one. The
  // values come back in the new hash as m=16 and t=2, the argon2 memory and pass counts.
  SetPasswordHashCost(16, 2);
  uint64_t hashes = PasswordHashesMade();
  ASSERT_TRUE(CanLogin(1, "jack", "pw-1"));
  // The one hash is the rewrite at the current cost; checking the old hash counts as a
  // verification instead.
  EXPECT_EQ(PasswordHashesMade() - hashes, 1u);
  const std::string current = StoredPassword(a->DBID);
  EXPECT_NE(current, minimal);
  EXPECT_NE(current.find("$m=16,t=2,"), std::string::npos) << current;
  EXPECT_FALSE(PasswordNeedsRehash(current));

  // Reconnecting: neither verified nor hashed again.
  hashes = PasswordHashesMade();
  uint64_t verifications = PasswordVerificationsMade();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(CanLogin(1, "jack", "pw-1"));
  EXPECT_EQ(PasswordVerificationsMade(), verifications);
  EXPECT_EQ(PasswordHashesMade(), hashes);
  EXPECT_EQ(StoredPassword(a->DBID), current);

  // A new password: the old one is refused at the cost of a full check.
  DBSaveUser(*db, 1, Account("jack", "pw-2").get());
  // Read after the save, so the difference holds just the refused login. The remembered login no
  // longer fits the changed row, which is why this attempt is verified in full.
  verifications = PasswordVerificationsMade();
  EXPECT_FALSE(CanLogin(1, "jack", "pw-1"));
  EXPECT_EQ(PasswordVerificationsMade() - verifications, 1u);
  EXPECT_TRUE(CanLogin(1, "jack", "pw-2"));
  // The cost is a global setting; left at 16 and 2 it would carry over into the tests that run
  // later in this process.
  SetPasswordHashStrength(TPasswordHashStrength::Minimal);
}

TEST_P(RecordOperationsTest, SavingAnExistingNameUpdatesThatOneRow) {
  std::unique_ptr<TAccount> c = Account("carol", "first");
  ASSERT_EQ(DBAddUser(*db, 1, c.get()), rcOK);
  std::unique_ptr<TAccount> again = Account("carol", "second", true);
  DBSaveUser(*db, 1, again.get());
  // The save finds the row by server and name and writes its id into the record, which came in
  // without one.
  EXPECT_EQ(again->DBID, c->DBID);
  EXPECT_EQ(Count("FROM vx2_clients"), 1);
  EXPECT_FALSE(CanLogin(1, "carol", "first"));
  ASSERT_TRUE(CanLogin(1, "carol", "second"));
  EXPECT_TRUE(CheckAccountLogin(*db, 1, "carol", "second")->ServerAdmin);

  // A new name is created, and super-admin saves always set the admin flag.
  std::unique_ptr<TAccount> fresh = Account("dave", "pw");
  // The record has ServerAdmin false, yet the login on server 0 reports true.
  _DBSaveSuperUser(*db, fresh.get());
  EXPECT_GT(fresh->DBID, c->DBID);
  EXPECT_TRUE(CheckAccountLogin(*db, 0, "dave", "pw")->ServerAdmin);
  // A blank name saves nothing.
  DBSaveUser(*db, 1, Account("   ", "x").get());
  // Two rows: carol on server 1 and dave among the super admins. A name made of spaces counts as
  // blank.
  EXPECT_EQ(Count("FROM vx2_clients"), 2);
}

TEST_P(RecordOperationsTest, SavingPrivilegesWritesTheAdminFlagOnly) {
  // The record of a connected player: the name and password it logged in
  // with, both out of date by now.
  std::unique_ptr<TAccount> player = Account("pat", "first");
  ASSERT_EQ(DBAddUser(*db, 1, player.get()), rcOK);
  std::unique_ptr<TAccount> changed = Account("pat", "second");
  // Changes the row through a second record, so player still holds "first". Writing the whole of
  // player back would bring the old password to life again.
  DBSaveUser(*db, 1, changed.get());
  const std::string stored = StoredPassword(player->DBID);

  player->ServerAdmin = true;
  DBSaveUserPrivileges(*db, 1, player.get());
  EXPECT_EQ(StoredPassword(player->DBID), stored);
  EXPECT_TRUE(CanLogin(1, "pat", "second"));
  EXPECT_FALSE(CanLogin(1, "pat", "first"));
  // True is stored as a nonzero number, so the test is for <> 0 and not for 1.
  EXPECT_EQ(Count("FROM vx2_clients WHERE b_client_privilege_serveradmin <> 0"), 1);

  // An account that is gone, or a record without one, is never created.
  _DBDeleteUser(*db, 1, player->DBID);
  DBSaveUserPrivileges(*db, 1, player.get());
  DBSaveUserPrivileges(*db, 1, Account("anon", "x").get());
  DBSaveUserPrivileges(*db, 1, nullptr);
  EXPECT_EQ(Count("FROM vx2_clients"), 0);
}

TEST_P(RecordOperationsTest, LoadedRecordsCarryNoPasswordAndSavingThemKeepsIt) {
  std::unique_ptr<TAccount> c = Account("erin", "keep-me", true);
  ASSERT_EQ(DBAddUser(*db, 1, c.get()), rcOK);

  std::optional<TAccount> loaded = _DBLoadUser(*db, 1, c->DBID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->LoginName, "erin");
  // An empty password in a loaded record means "unchanged" to DBSaveUser. That is what lets a
  // load, edit and save cycle keep the login working without the password ever being handed out.
  EXPECT_TRUE(loaded->Password.empty());
  EXPECT_TRUE(loaded->ServerAdmin);
  EXPECT_GT(loaded->Created, 0.0);
  loaded->ServerAdmin = false;  // revoke server admin only
  DBSaveUser(*db, 1, &*loaded);
  EXPECT_TRUE(CanLogin(1, "erin", "keep-me"));
  EXPECT_FALSE(CheckAccountLogin(*db, 1, "erin", "keep-me")->ServerAdmin);

  std::optional<TAccount> byName = DBLoadUser(*db, 1, "erin");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->DBID, c->DBID);
  // Setting a password on the loaded record turns the same save into a password change.
  byName->Password = "changed";
  DBSaveUser(*db, 1, &*byName);
  EXPECT_TRUE(CanLogin(1, "erin", "changed"));

  TAccount rec;
  ASSERT_TRUE(ReadClientRecord(*db, 1, rec, c->DBID));
  EXPECT_EQ(rec.LoginName, "erin");
  EXPECT_EQ(rec.Password, "");
  EXPECT_FALSE(rec.ServerAdmin);
  EXPECT_FALSE(ReadClientRecord(*db, 2, rec, c->DBID));
  // A failed read resets the id in the caller's record. rec was filled by the successful read just
  // before, so a stale id would otherwise look like a result.
  EXPECT_EQ(rec.DBID, 0);

  EXPECT_FALSE(DBLoadSuperUser(*db, c->DBID));  // not an account of server 0
}

// Each hash is a deliberate tenth of a second of the caller's time (the
// voice listener's, for a privilege change): a write hashes only what it
// stores.
TEST_P(RecordOperationsTest, WritesHashOnlyAPasswordTheyStore) {
  std::unique_ptr<TAccount> existing = Account("gina", "pw-1");
  ASSERT_EQ(DBAddUser(*db, 1, existing.get()), rcOK);
  const std::string stored = StoredPassword(existing->DBID);
  struct Case {
    const char* what;
    std::function<void()> write;
    uint64_t hashes;
  };
  // The cases run in this order on the same rows and build on each other: the first needs the
  // password to be still pw-1, and the later saves move it to pw-2 and then pw-3. Reordering them
  // breaks the expectations inside the first case and after the loop.
  const std::vector<Case> cases = {
      {"saving a loaded record (empty password: unchanged)",
       [&] {
         std::optional<TAccount> a = _DBLoadUser(*db, 1, existing->DBID);
         // ASSERT_TRUE returns from the enclosing function on failure, here the lambda, which must
         // therefore return void. The loop goes on with the next case.
         ASSERT_TRUE(a);
         a->ServerAdmin = true;
         DBSaveUser(*db, 1, &*a);
         EXPECT_EQ(StoredPassword(existing->DBID), stored);
         EXPECT_TRUE(CheckAccountLogin(*db, 1, "gina", "pw-1")->ServerAdmin);
       },
       0},
      {"adding a name that is taken", [&] { EXPECT_EQ(DBAddUser(*db, 1, Account("gina", "x").get()), rcLoginNameInUse); },
       0},
      {"saving with a hash made beforehand",
       [&] {
         std::unique_ptr<TAccount> a = Account("gina", "pw-2");
         // The argument is hashed in this very expression and accounts for the expected count of
         // 1; a second hash made inside DBSaveUser would make it 2.
         DBSaveUser(*db, 1, a.get(), HashPassword("pw-2"));  // the one hash counted
       },
       1},
      {"saving a new password", [&] { DBSaveUser(*db, 1, Account("gina", "pw-3").get()); }, 1},
      {"adding a free name", [&] { EXPECT_EQ(DBAddUser(*db, 1, Account("hank", "pw").get()), rcOK); }, 1},
  };
  for (const Case& c : cases) {
    const uint64_t before = PasswordHashesMade();
    c.write();
    EXPECT_EQ(PasswordHashesMade() - before, c.hashes) << c.what;
  }
  EXPECT_TRUE(CanLogin(1, "gina", "pw-3"));
  EXPECT_TRUE(CanLogin(1, "hank", "pw"));
  // A record without a password whose account is gone creates it anew, as
  // before, with the hash of the empty password.
  std::optional<TAccount> gone = _DBLoadUser(*db, 1, existing->DBID);
  ASSERT_TRUE(gone);
  _DBDeleteUser(*db, 1, existing->DBID);
  // Cleared so that the check for a positive id after the save proves a row was created, and not
  // that the old id was left standing.
  gone->DBID = 0;
  DBSaveUser(*db, 1, &*gone);
  EXPECT_GT(gone->DBID, 0);
  EXPECT_TRUE(CanLogin(1, "gina", ""));
}

TEST_P(RecordOperationsTest, LoadingAMissingAccountGivesNullWithoutALogLine) {
  const size_t before = LogText().size();
  EXPECT_FALSE(DBLoadUser(*db, 1, "nobody"));
  EXPECT_FALSE(_DBLoadUser(*db, 1, 99));
  // Comparing sizes catches a line of any wording. A missing account is an ordinary answer here,
  // unlike the storage errors tested further down.
  EXPECT_EQ(LogText().size(), before);
}

TEST_P(RecordOperationsTest, DeletingAnAccountClearsTheRecordAndItsPrivileges) {
  std::unique_ptr<TAccount> c = Account("frank", "pw");
  ASSERT_EQ(DBAddUser(*db, 1, c.get()), rcOK);
  // Written by hand with the account's own server and id, so that the delete has a dependent row
  // to take along.
  Exec("INSERT INTO vx2_channel_privileges (i_cp_server_id, i_cp_client_id, i_cp_channel_id, b_cp_flag_admin)"
       " VALUES (1, " + std::to_string(c->DBID) + ", 5, -1)");
  DBDeleteUser(*db, 1, c.get());
  EXPECT_TRUE(c->LoginName.empty());
  EXPECT_TRUE(c->Password.empty());
  // DBDeleteUser works on the record and marks it as gone with -1, which differs from the 0 of a
  // record that was never stored. _DBDeleteUser takes just the id and the server.
  EXPECT_EQ(c->DBID, -1);
  EXPECT_EQ(Count("FROM vx2_clients"), 0);
  EXPECT_EQ(Count("FROM vx2_channel_privileges"), 0);

  std::unique_ptr<TAccount> g = Account("gina", "pw");
  ASSERT_EQ(DBAddUser(*db, 1, g.get()), rcOK);
  _DBDeleteUser(*db, 2, g->DBID);  // wrong server: stays
  EXPECT_EQ(Count("FROM vx2_clients"), 1);
  _DBDeleteUser(*db, 1, g->DBID);
  EXPECT_EQ(Count("FROM vx2_clients"), 0);
}

TEST_P(RecordOperationsTest, StorageErrorsInAccountOperationsAreLoggedWithTheirName) {
  // Without the table the first query of each operation fails, which is a simple way to cause a
  // real backend error.
  Exec("DROP TABLE vx2_clients");
  // A storage error returns the same code as a taken name, so the log line is what tells the two
  // apart.
  EXPECT_EQ(DBAddUser(*db, 1, Account("x", "y").get()), rcLoginNameInUse);
  EXPECT_FALSE(DBLoadUser(*db, 1, "x"));
  // Both first run a query; its error text is the backend's.
  const std::string error = OnSQLite() ? "EDB.DatabaseError: " : "EDB.OpenSQL Error: EMySQLError.";
  const std::string log = LogText();
  EXPECT_NE(log.find("CLIENT,\tDBAddUser Exception: " + error), std::string::npos) << log;
  EXPECT_NE(log.find("CLIENT,\tDBLoadUser Exception: " + error), std::string::npos);
}

TEST_P(RecordOperationsTest, LastOnlineIsWritten) {
  std::unique_ptr<TAccount> c = Account("hank", "pw");
  ASSERT_EQ(DBAddUser(*db, 1, c.get()), rcOK);
  SetClientLastOnline(*db, c->DBID);
  TAccount rec;
  ASSERT_TRUE(ReadClientRecord(*db, 1, rec, c->DBID));
  // The row is written before Now() is read, so a few seconds are allowed; abs makes the check
  // independent of the order of the two times.
  EXPECT_LE(std::abs(SecondsBetween(rec.LastOnline, Now())), 5);
}

TEST_P(RecordOperationsTest, ServerSettingsAreSavedAsActive) {
  const int32_t id = NewServerRecord(*db, 8767);
  EXPECT_EQ(id, 1);
  EXPECT_TRUE(ServerPortInUse(*db, 8767));
  EXPECT_FALSE(ServerPortInUse(*db, 9999));
  // Switches the server off behind the operations' back, so that the active flag found at the end
  // must come from SaveServerSettings.
  Exec("UPDATE vx2_servers SET b_server_active = 0");

  TServerSettingsRecord s;
  s.ServerID = id;
  s.UDPPort = 9100;
  s.MaxUsers = 42;
  s.ClanServer = false;
  s.AllowedCodecs.fill(true);
  // Index 4 is the CELP 5.2 codec, as the column checks below show. One false among true values
  // reveals a codec written to the wrong column.
  s.AllowedCodecs[4] = false;
  // Longer than what is kept: of the 40 characters the first 29 are stored.
  s.Name = std::string(40, 'n');
  s.WelcomeMessage = "Hi 'there'";
  s.Password = "pw";
  s.WebLinkURL = "http://link";
  s.WebPostURL = "http://post";
  SaveServerSettings(*db, s);

  TStorageLock lock(*db);
  ASSERT_TRUE(db->LoadSQL(Paths.SqlDir + "read_server.sql"));
  db->SetParamInteger(":iServerID", id);
  TStorageContainerPtr r = db->OpenSQL();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FieldByName("s_server_name").AsString(), std::string(29, 'n'));
  EXPECT_EQ(r->FieldByName("s_server_welcomemessage").AsString(), "Hi 'there'");
  EXPECT_EQ(r->FieldByName("i_server_maxusers").AsInteger(), 42);
  EXPECT_EQ(r->FieldByName("i_server_udpport").AsInteger(), 9100);
  EXPECT_FALSE(r->FieldByName("b_server_clan_server").AsBoolean());
  EXPECT_FALSE(r->FieldByName("b_server_allow_codec_celp52").AsBoolean());
  EXPECT_TRUE(r->FieldByName("b_server_allow_codec_gsm164").AsBoolean());
  EXPECT_EQ(r->FieldByName("s_server_weblinkurl").AsString(), "http://link");
  EXPECT_EQ(r->FieldByName("s_server_webposturl").AsString(), "http://post");
  // Replaces the script loaded above; the lock taken there still covers it. This query returns the
  // active flag and, with a single server in the table, its first row is the saved one.
  db->LoadSQL(Paths.SqlDir + "read_servers.sql");
  TStorageContainerPtr all = db->OpenSQL();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->FieldByName("b_server_active").AsBoolean());
  EXPECT_EQ(all->FieldByName("i_server_udpport").AsInteger(), 9100);
}

TEST_P(RecordOperationsTest, DeletingAServerLeavesNoOrphans) {
  const int32_t keep = NewServerRecord(*db, 9001);
  const int32_t gone = NewServerRecord(*db, 9002);
  // Both servers get the same set of dependent rows, one per table. After the delete a count of 0
  // for one and 1 for the other shows that each table is cleared by server id and not as a whole.
  for (int32_t sid : {keep, gone}) {
    const std::string s = std::to_string(sid);
    Exec("INSERT INTO vx2_server_privileges (i_sp_server_id, s_sp_group) VALUES (" + s + ", '_ugSA')");
    Exec("INSERT INTO vx2_channels (i_channel_server_id, s_channel_name) VALUES (" + s + ", 'c')");
    Exec("INSERT INTO vx2_channel_privileges (i_cp_server_id, i_cp_client_id, i_cp_channel_id) VALUES (" + s +
         ", 1, 1)");
    ASSERT_EQ(DBAddUser(*db, sid, Account("u", "p").get()), rcOK);
    NewBan(*db, sid, 0, "1.2.3.4", "test");
  }
  ASSERT_EQ(DBAddSuperUser(*db, Account("root", "p").get()), rcOK);

  EXPECT_TRUE(DeleteServerRecord(*db, gone));
  const std::string g = std::to_string(gone), k = std::to_string(keep);
  EXPECT_EQ(Count("FROM vx2_servers WHERE i_server_id = " + g), 0);
  EXPECT_EQ(Count("FROM vx2_server_privileges WHERE i_sp_server_id = " + g), 0);
  EXPECT_EQ(Count("FROM vx2_channels WHERE i_channel_server_id = " + g), 0);
  EXPECT_EQ(Count("FROM vx2_channel_privileges WHERE i_cp_server_id = " + g), 0);
  EXPECT_EQ(Count("FROM vx2_clients WHERE i_client_server_id = " + g), 0);
  EXPECT_EQ(Count("FROM vx2_bans WHERE i_ban_server_id = " + g), 0);
  // The other server and the super admins stay.
  EXPECT_EQ(Count("FROM vx2_servers WHERE i_server_id = " + k), 1);
  EXPECT_EQ(Count("FROM vx2_server_privileges WHERE i_sp_server_id = " + k), 1);
  EXPECT_EQ(Count("FROM vx2_channels WHERE i_channel_server_id = " + k), 1);
  EXPECT_EQ(Count("FROM vx2_channel_privileges WHERE i_cp_server_id = " + k), 1);
  EXPECT_EQ(Count("FROM vx2_clients WHERE i_client_server_id = " + k), 1);
  EXPECT_EQ(Count("FROM vx2_bans WHERE i_ban_server_id = " + k), 1);
  // Super admins belong to server 0, so deleting a numbered server must not reach them.
  EXPECT_TRUE(CanLogin(0, "root", "p"));
}

TEST_P(RecordOperationsTest, StoredChannelFlagsAndBlankPassword) {
  // Two channels with opposite features: 4 has a password of blanks, flags set and a creation
  // time, while 5 is its child with a padded password, no flags and a NULL time, which must not
  // make the read fail.
  Exec(
      "INSERT INTO vx2_channels (i_channel_id, i_channel_parent_id, i_channel_server_id, s_channel_name,"
      " s_channel_topic, s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers,"
      " i_channel_order, b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default,"
      " dt_channel_created) VALUES (4, -1, 1, 'Lobby', 'a,\"b\" c', 'long description', '   ', 5, 10, 2, -1, 0,"
      " -1, '01022023040506007'), (5, 4, 1, 'Sub', '', '', ' pw ', 1, 0, 0, 0, 0, 0, NULL)");
  TStoredChannel ch;
  ASSERT_TRUE(ReadChannelRecord(*db, 1, ch, 4));
  EXPECT_EQ(ch.DBID, 4);
  EXPECT_EQ(ch.DBParentID, -1);
  EXPECT_EQ(ch.Name, "Lobby");
  EXPECT_EQ(ch.Topic, "a,\"b\" c");
  EXPECT_EQ(ch.Password, "");
  // Moderated and default are set and hierarchical is not, which gives 2 + 16 = 18. A password
  // flag would add 4, as channel 5 shows.
  EXPECT_EQ(ch.Flags, 2 | 16);  // no has-password flag for blanks
  EXPECT_EQ(ch.Codec, 5);
  EXPECT_EQ(ch.MaxUsers, 10);
  EXPECT_EQ(ch.Order, 2);
  // The stored text is day, month, year, hour, minute, second and milliseconds without separators:
  // 01 02 2023 04 05 06 007.
  EXPECT_EQ(FormatDateTime("dd.mm.yyyy hh:nn:ss.zzz", ch.Created), "01.02.2023 04:05:06.007");
  // Reads into the same ch, so anything left over from channel 4 would show up in the password or
  // flags. The password ' pw ' is trimmed to "pw" and sets the flag 4.
  ASSERT_TRUE(ReadChannelRecord(*db, 1, ch, 5));
  EXPECT_EQ(ch.Password, "pw");
  EXPECT_EQ(ch.Flags, 4);
  // The id exists but under server 1. The failed read also sets DBID back to 0.
  EXPECT_FALSE(ReadChannelRecord(*db, 2, ch, 5));
  EXPECT_EQ(ch.DBID, 0);
}

TEST_P(RecordOperationsTest, BansAreAddedAndRemoved) {
  const int32_t a = NewBan(*db, 1, 5, "10.0.0.*", "by Server, reason: Excess flood");
  const int32_t b = NewBan(*db, 1, 0, "10.0.0.1", "admin");
  // The same address may be banned twice on a server; each call adds its own row.
  NewBan(*db, 1, 0, "10.0.0.1", "admin");
  NewBan(*db, 2, 0, "10.0.0.1", "admin");
  EXPECT_GT(b, a);
  EXPECT_EQ(Count("FROM vx2_bans WHERE i_ban_server_id = 1"), 3);
  EXPECT_TRUE(DeleteBanIP(*db, 1, "10.0.0.1"));  // every ban of that address
  EXPECT_EQ(Count("FROM vx2_bans WHERE i_ban_server_id = 1"), 1);
  {
    // The inner block ends the lock and releases the rows before the delete calls that follow.
    TStorageLock lock(*db);
    db->LoadSQL(Paths.SqlDir + "read_bans.sql");
    db->SetParamInteger(":iServerID", 1);
    TStorageContainerPtr rows = db->OpenSQL();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->FieldByName("i_ban_id").AsInteger(), a);
    EXPECT_EQ(rows->FieldByName("s_ban_ip").AsString(), "10.0.0.*");
    EXPECT_EQ(rows->FieldByName("i_ban_minutes").AsInteger(), 5);
    EXPECT_EQ(rows->FieldByName("s_ban_by").AsString(), "by Server, reason: Excess flood");
    EXPECT_GT(rows->FieldByName("dt_ban_created").AsDateTime(), 0.0);
  }
  EXPECT_TRUE(DeleteBan(*db, 1, a));
  EXPECT_EQ(Count("FROM vx2_bans WHERE i_ban_server_id = 1"), 0);
  EXPECT_TRUE(RemoveBans(*db, 2));
  EXPECT_EQ(Count("FROM vx2_bans"), 0);
}

// Every script of the catalogue runs against the created schema with its
// parameters bound, and queries return only prefixed columns.
TEST_P(RecordOperationsTest, EveryShippedScriptRunsOnTheCreatedSchema) {
  const char* queries[] = {"read_servers.sql",          "read_server.sql",
                           "read_server_port.sql",      "read_server_privilege.sql",
                           "read_channels.sql",         "read_channel.sql",
                           "read_channel_privilege.sql", "read_channel_privileges.sql",
                           "read_client_channels_privileges.sql", "read_clients.sql",
                           "read_clients_id.sql",       "read_clients_name.sql",
                           "read_client_login.sql",     "search_client.sql",
                           "read_bans.sql"};
  // One row in every table so that the queries return something.
  const int32_t sid = NewServerRecord(*db, 9000);
  std::unique_ptr<TAccount> c = Account("ivy", "pw");
  ASSERT_EQ(DBAddUser(*db, sid, c.get()), rcOK);
  Exec("INSERT INTO vx2_channels (i_channel_id, i_channel_server_id, s_channel_name) VALUES (1, 1, 'c')");
  Exec("INSERT INTO vx2_channel_privileges (i_cp_server_id, i_cp_client_id, i_cp_channel_id) VALUES (1, 1, 1)");
  Exec("INSERT INTO vx2_server_privileges (i_sp_server_id, s_sp_group) VALUES (1, '_ugSA')");
  NewBan(*db, sid, 0, "1.1.1.1", "x");
  // The same full set of parameters is bound for every script instead of a list per script, so a
  // new query needs just its name in the array, provided it uses these parameters and finds the
  // rows made above.
  for (const char* q : queries) {
    TStorageLock lock(*db);
    ASSERT_TRUE(db->LoadSQL(Paths.SqlDir + q)) << q;
    for (const char* p : {":iServerID", ":iClientID", ":iChannelID"}) db->SetParamInteger(p, 1);
    db->SetParamInteger(":iPort", 9000);
    db->SetParamString(":sName", "ivy");
    db->SetParamString(":sGroup", "_ugSA");
    db->SetParamBool(":bServerChecksPassword", true);
    TStorageContainerPtr rows;
    EXPECT_NO_THROW(rows = db->OpenSQL()) << q;
    // Running without an exception is not enough: a query that finds nothing gives null, so this
    // also shows that the script matched the prepared row.
    EXPECT_TRUE(rows) << q;
  }
}

TEST_P(RecordOperationsTest, SearchMatchesThePatternAsTyped) {
  for (const char* n : {"anna", "hannah", "bob"}) ASSERT_EQ(DBAddUser(*db, 1, Account(n, "p").get()), rcOK);
  TStorageLock lock(*db);
  db->LoadSQL(Paths.SqlDir + "search_client.sql");
  db->SetParamInteger(":iServerID", 1);
  db->SetParamString(":sName", "%nn%");
  TStorageContainerPtr rows = db->OpenSQL();
  ASSERT_TRUE(rows);
  // The percent signs work as wildcards: "%nn%" matches anna and hannah but not bob.
  EXPECT_EQ(rows->RecordCount(), 2);
  // Loaded afresh and bound completely again for the second search, so nothing depends on
  // parameters left from the first.
  db->LoadSQL(Paths.SqlDir + "search_client.sql");
  db->SetParamInteger(":iServerID", 1);
  db->SetParamString(":sName", "bob");
  rows = db->OpenSQL();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->RecordCount(), 1);
}

// The TEST_P bodies above are only patterns; this line creates one run of each per backend and
// names the runs after it.
INSTANTIATE_TEST_SUITE_P(Backends, RecordOperationsTest, vxtest::kBothBackends, vxtest::BackendName);

}  // namespace
}  // namespace vx
