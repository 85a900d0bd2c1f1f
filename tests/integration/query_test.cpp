// The TCP query end to end: greeting, line format, logins and the lockout,
// the rights classes, hostile input, the connection limit, and the commands
// for servers, settings, the log and raw SQL.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "query_client.h"

using namespace std::chrono_literals;
using vxtest::QueryBackendTest;
using vxtest::QueryConnection;
using vxtest::QueryTest;
using vxtest::WaitUntil;

namespace {

// The reply to the third failed login in a row and to a further attempt while the address is
// locked out. The tests compare whole replies, so the closing CR LF belongs to the constant.
const std::string kLockout =
    "Your password failed 3 consecutive times, please wait 10 minutes before trying again!\r\n";
// Sent in place of the greeting once an address is refused at connect time, so it is read with
// ReadLine and not as the answer to a command.
const std::string kStillBanned = "You are still banned or a failed password try caused a 30 second delay!\r\n";

// Unknown words and an empty line get a bare lower-case "error", which is a different reply from
// the "ERROR, error" that known commands give further down. Surplus parameters after "sl" are
// ignored.
TEST_F(QueryTest, AFreshConnectionIsGreetedAndUnknownWordsGetError) {
  auto c = Connect();
  EXPECT_EQ(c->greeting, "[VX]\r\n");
  EXPECT_EQ(c->Command("bogus"), "error\r\n");
  EXPECT_EQ(c->Command(""), "error\r\n");
  EXPECT_EQ(c->Command("SL"), "8767\r\nOK\r\n");  // words ignore letter case
  EXPECT_EQ(c->Command("sl extra   params"), "8767\r\nOK\r\n");
  // Sent with Send because "quit" produces no reply for Command to collect. The closed connection
  // and the empty rest are the whole evidence.
  c->Send("QUIT\n");
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(c->Pending(), "");  // quit has no reply
}

// Which error comes back shows how far a command got through its checks. "fp x" is the example to
// follow: "not logged in" for the anonymous session, "invalid permissions" for the server
// administrator, and "no server selected" for the super administrator, who passes both earlier
// checks.
TEST_F(QueryTest, RightsClassesAndParameterChecksAnswerInTheirOrder) {
  struct Case {
    const char* command;
    const char* reply;
  };
  // Sends the cases one after the other on the same connection, so rows depend on those above them
  // and can't be reordered freely. A mismatch is reported with the session's name and the command,
  // and the rest of the table still runs.
  auto run = [](QueryConnection& c, std::initializer_list<Case> cases, const char* who) {
    for (const Case& k : cases) EXPECT_EQ(c.Command(k.command), k.reply) << who << ": " << k.command;
  };

  // "login admin" appears twice on purpose: before "sel 8767" it fails for want of a server, after
  // it for its parameter count. "sel" and "si" take the UDP port and not the row id, which is why
  // "si 1" is an invalid id although the server's id is 1.
  auto anon = Connect();
  run(*anon,
      {
          {"login admin secret", "ERROR, no server selected\r\n"},
          {"login admin", "ERROR, no server selected\r\n"},  // the selection before the count
          {"slogin onlyname", "ERROR, invalid paramcount\r\n"},
          {"serverstart 1", "ERROR, not logged in\r\n"},
          {"log", "ERROR, not logged in\r\n"},
          {"fp x", "ERROR, not logged in\r\n"},
          {"kick 1", "ERROR, not logged in\r\n"},
          {"dbuserlist", "ERROR, not logged in\r\n"},
          {"serverstop", "ERROR, not logged in\r\n"},
          {"ki 1", "ERROR, not logged in\r\n"},
          {"serverdel", "ERROR, invalid paramcount\r\n"},  // counted before the rights
          {"dbuserchangeattribs 1 1", "ERROR, not logged in\r\n"},
          {"sel", "ERROR, invalid paramcount\r\n"},
          {"sel abc", "ERROR, invalid number format\r\n"},
          {"sel 0", "ERROR, invalid id\r\n"},
          {"sel 9999", "ERROR, invalid id\r\n"},
          {"si", "ERROR, invalid paramcount\r\n"},
          {"si 1", "ERROR, invalid id\r\n"},
          {"sel 8767", "OK\r\n"},
          {"login admin", "ERROR, invalid paramcount\r\n"},
          {"help ../x", "ERROR, no data available\r\n"},
          {"help nosuchtopic", "ERROR, no data available\r\n"},
      },
      "anonymous");

  // A server administrator's session. Where a row answers "invalid id" or "invalid number format",
  // the command has already got past the rights check, so these rows prove the right as well as
  // the parameter check.
  auto admin = Admin();
  run(*admin,
      {
          {"log", "ERROR, invalid permissions\r\n"},
          {"fp x", "ERROR, invalid permissions\r\n"},
          {"serverstart 1", "ERROR, invalid permissions\r\n"},
          {"serverdel 1", "ERROR, invalid permissions\r\n"},
          {"lc", "ERROR, invalid permissions\r\n"},
          {"kick 99", "ERROR, invalid id\r\n"},  // the server admin group may kick
          {"ki 1", "ERROR, invalid paramcount\r\n"},  // counted before the super administrator bit
          {"ki 0 1", "ERROR, invalid permissions\r\n"},
          {"mptc 1 x", "ERROR, invalid number format\r\n"},
          {"mptc 1", "ERROR, invalid paramcount\r\n"},
          {"dbuserchangeattribs 1", "ERROR, invalid paramcount\r\n"},  // its own server, then the count
          {"dbuseradd a b c 0", "ERROR, password dont match\r\n"},
      },
      "admin");
  // "sel" drops a server administrator's login.
  EXPECT_EQ(admin->Command("sel 8767"), "OK\r\n");
  // The command needs a login, so its error shows that the "sel" before it, although answered with
  // OK, ended the session's login.
  EXPECT_EQ(admin->Command("dbuserlist"), "ERROR, not logged in\r\n");

  // A super administrator can log in before any server is selected, unlike "login", which needs
  // the selection first. The login also outlives "sel": the rows after "sel 8767" still get past
  // the rights checks.
  auto super = Connect();
  EXPECT_EQ(super->Command("slogin superadmin " + server.SuperAdminPassword()), "OK\r\n");
  // "serverdel 1" and "serverstart 1" find the id and then refuse because server 1 is running,
  // whereas "serverstart 77" stops at the unknown id. The rows above "sel 8767" must stay there,
  // since they test the missing selection.
  run(*super,
      {
          {"fp x", "ERROR, no server selected\r\n"},
          {"kick 1", "ERROR, no server selected\r\n"},
          {"serverset server_name x", "ERROR, no server selected\r\n"},
          {"dbsuserchangepw 1 a b", "ERROR, password dont match\r\n"},
          {"sel 8767", "OK\r\n"},
          {"serverset server_name", "ERROR, invalid paramcount\r\n"},
          {"serverset no_such_key 1", "ERROR, error\r\n"},
          {"globalset no_such_key 1", "ERROR, error\r\n"},
          {"serverset server_maxusers many", "ERROR, invalid number format\r\n"},
          {"kick 99", "ERROR, invalid id\r\n"},
          {"pi 99", "ERROR, invalid id\r\n"},
          {"ci 99", "ERROR, invalid id\r\n"},
          {"dbpi x", "ERROR, invalid number format\r\n"},
          {"dbpi 999", "ERROR, invalid id\r\n"},
          {"dbci 999", "ERROR, invalid id\r\n"},
          {"dbuserid ADMIN", "ERROR, no data available\r\n"},  // letter case counts
          {"serverdel 1", "ERROR, server is running\r\n"},
          {"serverstart 1", "ERROR, server is running\r\n"},
          {"serverstart 77", "ERROR, invalid id\r\n"},
          {"serveradd 8767", "ERROR, port already in use\r\n"},
          {"sppriv 99 privilege_canregister 1", "ERROR, invalid id\r\n"},
          {"channelset x registered", "ERROR, invalid number format\r\n"},
          {"msg", "ERROR, invalid paramcount\r\n"},
      },
      "super");
  // "msgall" without a text answers the error for each running server, and
  // "OK" after them.
  EXPECT_EQ(super->Command("msgall"), "ERROR, invalid paramcount\r\n");
  // Command returned at the error line, so the OK that follows is still unread. It has to be
  // fetched here, or the next Command would take it for its own reply. One server is running,
  // hence one error line before it.
  EXPECT_EQ(super->ReadReply(), "OK\r\n");
  // A login line with a wrong count still ends the login it replaces.
  EXPECT_EQ(super->Command("slogin superadmin"), "ERROR, invalid paramcount\r\n");
  // "lc" answered "invalid permissions" to a server administrator, so "not logged in" here means
  // that the login is gone altogether.
  EXPECT_EQ(super->Command("lc"), "ERROR, not logged in\r\n");
}

// The failures are counted for the address over both kinds of login and over several connections.
// Two "login" lines and one "slogin" line add up to the three that trigger the lockout.
TEST_F(QueryTest, ThreeWrongPasswordsLockTheAddressOut) {
  {
    auto c = Connect();
    // Without a selected server "login" fails before the password is looked at, and the attempt
    // would get a different error from the one expected below.
    EXPECT_EQ(c->Command("sel 8767"), "OK\r\n");
    EXPECT_EQ(c->Command("login admin wrong1"), "ERROR, invalid login\r\n");
    EXPECT_EQ(c->Command("slogin superadmin wrong2"), "ERROR, invalid login\r\n");
    // The third failure gets the lockout text in place of "invalid login", and the server then
    // closes the connection with nothing more to read.
    EXPECT_EQ(c->Command("login admin wrong3"), kLockout);
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(c->Pending(), "");
  }
  {
    // One more attempt from a new connection; it closes again.
    auto c = Connect();
    // The lockout alone doesn't yet keep new connections out: this one is accepted and can send a
    // command. The attempt made during the lockout is what leads to the refusal at connect time
    // tested next.
    EXPECT_EQ(c->Command("slogin superadmin wrong4"), kLockout);
    EXPECT_TRUE(c->WaitClosed());
  }
  // From now on the address is refused at once, without the greeting, and
  // even the right password has no chance.
  QueryConnection refused(port, false);
  // Constructed with false so that the first line is left for ReadLine, as the refusal comes where
  // the greeting would be.
  EXPECT_EQ(refused.ReadLine(), kStillBanned);
  EXPECT_TRUE(refused.WaitClosed());
}

// Two failures, a success and two more failures make four in all. Had the success not reset the
// count, the first failure after it would be the third and would answer with the lockout text.
TEST_F(QueryTest, ASuccessfulLoginClearsTheFailedAttempts) {
  auto c = Connect();
  EXPECT_EQ(c->Command("slogin superadmin wrong"), "ERROR, invalid login\r\n");
  EXPECT_EQ(c->Command("slogin superadmin wrong"), "ERROR, invalid login\r\n");
  EXPECT_EQ(c->Command("slogin superadmin " + server.SuperAdminPassword()), "OK\r\n");
  EXPECT_EQ(c->Command("slogin superadmin wrong"), "ERROR, invalid login\r\n");
  EXPECT_EQ(c->Command("slogin superadmin wrong"), "ERROR, invalid login\r\n");
  EXPECT_EQ(c->Command("sl"), "8767\r\nOK\r\n");  // a failed login leaves the session open
}

// The password is right each time, but the account was created with 0 as its last parameter and so
// has no server administrator right. The refusal still counts, and the third attempt gets the
// lockout instead of the permission error.
TEST_F(QueryTest, AnAccountWithoutQueryAccessIsRefusedAndCountsAsFailure) {
  auto super = Super();
  EXPECT_EQ(super->Command("dbuseradd bob pw1 pw1 0"), "OK\r\n");
  auto c = Connect();
  EXPECT_EQ(c->Command("sel 8767"), "OK\r\n");
  EXPECT_EQ(c->Command("login bob pw1"), "ERROR, invalid permissions\r\n");
  EXPECT_EQ(c->Command("login bob pw1"), "ERROR, invalid permissions\r\n");
  EXPECT_EQ(c->Command("login bob pw1"), kLockout);
}

TEST_F(QueryTest, AChangedPasswordEndsTheOtherSessionsLogin) {
  auto victim = Super();
  auto other = Super();
  // "dbsuserchangepw" takes an account id, so the id is read from the database. The row count is
  // asserted before rows[0] is used.
  const auto rows = server.Query("SELECT i_client_id FROM vx2_clients WHERE s_client_name='superadmin'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(other->Command("dbsuserchangepw " + rows[0][0] + " n3w n3w"), "OK\r\n");
  // Within a bounded time (the login is checked again every 2 seconds) the
  // victim's commands run as not logged in.
  EXPECT_TRUE(WaitUntil([&] { return victim->Command("lc") == "ERROR, not logged in\r\n"; }, 20s));
  // Logs in on a new connection with the new password, which shows that the change took effect and
  // didn't merely end the old logins.
  auto fresh = Connect();
  EXPECT_EQ(fresh->Command("slogin superadmin n3w"), "OK\r\n");
}

// Each odd line must give exactly one reply. If the long line were cut up and answered in pieces,
// the extra replies would shift the comparisons that follow on the same connection.
TEST_F(QueryTest, AnOverlongLineOrBinaryGarbageEndsOnlyThatRequest) {
  auto c = Connect();
  auto other = Connect();
  c->Send(std::string(200 * 1024, 'x'));  // no line end yet
  // The other session is answered while the first one still has 200 KiB of an unfinished line
  // pending, so an incomplete request doesn't hold up the rest.
  EXPECT_EQ(other->Command("sl"), "8767\r\nOK\r\n");
  // This text and its line end complete the long line begun above, and the whole of it counts as a
  // single unknown command.
  EXPECT_EQ(c->Command(" still the same line"), "error\r\n");
  // The length is given because the first byte is a NUL, at which a plain C string would end. The
  // 14 bytes are the 13 written ones and the literal's own closing NUL.
  EXPECT_EQ(c->Command(std::string("\x00\xff\x01\x02 garbage\x7f", 14)), "error\r\n");
  // A NUL after "sl" makes the word unknown, whereas the carriage return in the next case counts
  // as part of the line end and is dropped.
  EXPECT_EQ(c->Command(std::string("sl\x00", 3)), "error\r\n");
  EXPECT_EQ(c->Command("sl\r"), "8767\r\nOK\r\n");
  EXPECT_EQ(c->Command("help ..\\x"), "ERROR, no data available\r\n");
  EXPECT_EQ(c->Command(std::string("help a\x00", 7)), "ERROR, no data available\r\n");
}

// One of 127.0.0.1 to 127.0.0.10 for connection `i`: ten connections per
// address, the most an address may hold without a login.
std::string SpreadAddress(int i) { return "127.0.0." + std::to_string(1 + i / 10); }

// The total limit is tested apart from the limit per address. Index 0 to 98 divided by ten gives 0
// to 9, so the 99 connections use ten addresses, nine of them with ten connections and the last
// with nine.
TEST_F(QueryTest, TheHundredthConnectionIsClosedWithoutAWord) {
  std::vector<std::unique_ptr<QueryConnection>> open;
  for (int i = 0; i < 99; ++i) {
    open.push_back(std::make_unique<QueryConnection>(port, true, SpreadAddress(i)));
    // ASSERT and not EXPECT: with one connection missing, the next one would no longer be the
    // hundredth and the rest would prove nothing.
    ASSERT_EQ(open.back()->greeting, "[VX]\r\n") << i;
  }
  {
    // Comes from an address that holds no other connection, so the limit per address can't be the
    // reason it is closed. It is built with false because no greeting arrives.
    QueryConnection extra(port, false, "127.0.0.50");
    EXPECT_TRUE(extra.WaitClosed());
    EXPECT_EQ(extra.Pending(), "");
  }
  // Destroying the last connection brings the count down to 98. The server may take a moment to
  // notice, so the check below polls with new connections.
  open.pop_back();
  // Once the freed place is noticed a new connection is served again.
  EXPECT_TRUE(WaitUntil([&] { return QueryConnection(port, true, "127.0.0.51").greeting == "[VX]\r\n"; }, 20s));
  // The oldest connection still works, so neither reaching the limit nor the refusal disturbed
  // those already open.
  EXPECT_EQ(open.front()->Command("sl"), "8767\r\nOK\r\n");
}

// Connections with a login don't count towards the ten. The test fills the address, sees the
// eleventh closed, then logs one of the ten in and opens another.
TEST_F(QueryTest, AnAddressHoldsAtMostTenConnectionsWithoutALogin) {
  std::vector<std::unique_ptr<QueryConnection>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<QueryConnection>(port, true, "127.0.0.7"));
    ASSERT_EQ(idle.back()->greeting, "[VX]\r\n") << i;
  }
  {
    // Closed without any text, unlike the refusal of a locked-out address, which gets a line to
    // explain it.
    QueryConnection eleventh(port, false, "127.0.0.7");
    EXPECT_TRUE(eleventh.WaitClosed());
    EXPECT_EQ(eleventh.Pending(), "");
  }
  // Another address is not held up by them.
  auto admin = std::make_unique<QueryConnection>(port, true, "127.0.0.8");
  EXPECT_EQ(admin->greeting, "[VX]\r\n");
  EXPECT_EQ(admin->Command("slogin superadmin " + server.SuperAdminPassword()), "OK\r\n");
  // One of the ten logs in: its address has room for one more again.
  EXPECT_EQ(idle.front()->Command("slogin superadmin " + server.SuperAdminPassword()), "OK\r\n");
  // The address now holds eleven connections, of which one is logged in and ten are not, so it is
  // exactly at its limit again.
  QueryConnection again(port, true, "127.0.0.7");
  EXPECT_EQ(again.greeting, "[VX]\r\n");
  EXPECT_EQ(again.Command("sl"), "8767\r\nOK\r\n");
}

// With the query's clock 60 times as fast, the minute to log in is a second.
class QueryLoginTimeoutTest : public QueryTest {
 protected:
  // The extra text goes into the server's configuration. The clock rate affects the helpers too: a
  // Super() in these tests has to finish its login within that one second.
  QueryLoginTimeoutTest() : QueryTest(vxtest::Backend::SQLite, "[debug]\nQueryClockRate=60\n") {}
};

// Both sessions open at about the same time. Waiting for the idle one to be closed also takes the
// other past the limit, so its answer afterwards shows that the login exempted it.
TEST_F(QueryLoginTimeoutTest, AConnectionThatDoesNotLogInIsClosedAndALoggedInOneStays) {
  auto super = Super();
  auto idle = Connect();
  EXPECT_EQ(idle->Command("sl"), "8767\r\nOK\r\n");  // commands do not make up for a login
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_EQ(idle->Pending(), "");
  EXPECT_EQ(super->Command("sl"), "8767\r\nOK\r\n");
  // A login that is dropped starts the clock again.
  EXPECT_EQ(super->Command("slogin superadmin wrong"), "ERROR, invalid login\r\n");
  // The failed "slogin" ended the login it was meant to replace, so the session is again one
  // without a login and runs out of time like the idle one.
  EXPECT_TRUE(super->WaitClosed());
}

// "lc" lists each connection's last command, so a second session has to do the looking: an "lc"
// from the typist would replace the very line under test. The four lines vary the leading blanks,
// the separator and the letter case.
TEST_F(QueryTest, AnyStoredLineThatBeginsWithALoginWordIsMaskedInLc) {
  auto watcher = Super();
  auto typist = Super();
  for (const std::string line : {"  login admin secretpw1", "\tSLOGIN superadmin secretpw2", "login\tadmin secretpw3",
                                 "LoGiN,admin secretpw4"}) {
    // The reply is ignored, since it doesn't matter here whether the line works as a login, but
    // only how it is stored.
    typist->Command(line);
    const std::string lc = watcher->Command("lc");
    // All four passwords begin with "secretpw", so one search covers whichever line was sent.
    EXPECT_EQ(lc.find("secretpw"), std::string::npos) << lc;
    EXPECT_NE(lc.find("\t\"login/slogin username=hidden password=hidden\"\r\n"), std::string::npos) << lc;
  }
  // The typist may have lost its login to one of them: log in again.
  EXPECT_EQ(typist->Command("slogin superadmin " + server.SuperAdminPassword()), "OK\r\n");
  // "blogin" contains a login word but doesn't begin with one, so it is listed as typed. It is
  // also an unknown command, which shows that such lines are stored too.
  typist->Command("blogin admin notmasked");
  EXPECT_NE(watcher->Command("lc").find("\t\"blogin admin notmasked\"\r\n"), std::string::npos);
}

// The last parameter of "dbuseradd" decides whether the new account is a server administrator.
// With the grant right gone the value 1 is refused, while 0 still works for the same session.
TEST_F(QueryTest, CreatingAServerAdminNeedsTheGrantRight) {
  ASSERT_EQ(server.Stop(), 0);
  // Changed while the server is stopped, so that the new value is in place when it starts. Without
  // a WHERE clause the statement takes the right away from every row of the table.
  server.Execute("UPDATE vx2_server_privileges SET b_sp_PrivilegeGrantSA = 0;");
  ASSERT_TRUE(server.Start()) << server.LogText();
  auto admin = Admin();
  EXPECT_EQ(admin->Command("dbuseradd newadmin pw pw 1"), "ERROR, invalid permissions\r\n");
  EXPECT_EQ(admin->Command("dbuseradd newuser pw pw 0"), "OK\r\n");
  // The refused command must not have left an account behind, so the database is checked as well
  // as the reply.
  EXPECT_TRUE(server.Query("SELECT 1 FROM vx2_clients WHERE s_client_name = 'newadmin'").empty());
  EXPECT_EQ(server.Query("SELECT b_client_privilege_serveradmin FROM vx2_clients WHERE s_client_name = 'newuser'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  // A super administrator passes every permission check.
  auto super = Super();
  EXPECT_EQ(super->Command("dbuseradd newadmin pw pw 1"), "OK\r\n");
}

// A second SQLite connection holds the write lock while the server tries several kinds of change.
// Each must report the failure to the client, change nothing, and leave the session usable.
TEST_F(QueryTest, ALockedDatabaseAnswersItsErrorAndKeepsTheLogin) {
  auto super = Super();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(server.Path("server.dbs").c_str(), &db), SQLITE_OK);
  // BEGIN EXCLUSIVE takes the lock at once rather than at the first write, so the commands below
  // meet it for certain.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(super->Command("serverset server_welcomemessage held up"), "ERROR, database is locked\r\n");
  // Also where the record operation catches the failure itself.
  EXPECT_EQ(super->Command("dbsuseradd another pw pw"), "ERROR, database is locked\r\n");
  const std::string admin = server.Query("SELECT i_client_id FROM vx2_clients WHERE s_client_name = 'admin'")[0][0];
  EXPECT_EQ(super->Command("dbuserchangepw " + admin + " new new"), "ERROR, database is locked\r\n");
  EXPECT_EQ(super->Command("dbuserdel " + admin), "ERROR, database is locked\r\n");
  EXPECT_EQ(super->Command("sl"), "8767\r\nOK\r\n");
  // Releases the lock before the handle is closed; the write that follows can then go through.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // "sl" works without a login, so it couldn't show that the login survived. This command needs
  // one, and its OK proves it.
  EXPECT_EQ(super->Command("serverset server_welcomemessage free again"), "OK\r\n");
  EXPECT_EQ(server.Query("SELECT s_server_welcomemessage FROM vx2_servers"),
            (std::vector<std::vector<std::string>>{{"free again"}}));
  // One match for the two names means that 'admin' was not deleted and 'another' was not added
  // while the database was locked.
  EXPECT_EQ(server.Query("SELECT COUNT(*) FROM vx2_clients WHERE s_client_name IN ('admin', 'another')"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  auto admin2 = Admin();  // the old password still holds
}

TEST_P(QueryBackendTest, ASqlLineWithANulByteIsAnErrorAndTheStorageGoesOn) {
  auto super = Super();
  // "sql select 1", a NUL, CR LF: exactly the bytes once seen to hang.
  const unsigned char line[] = {0x73, 0x71, 0x6c, 0x20, 0x73, 0x65, 0x6c, 0x65,
                                0x63, 0x74, 0x20, 0x31, 0x00, 0x0d, 0x0a};
  // Built from the pointer and the size, because the NUL at position 13 would otherwise cut off
  // the line end, and the server would wait for the rest. Send is used as the array already holds
  // its own CR LF.
  super->Send(std::string(reinterpret_cast<const char*>(line), sizeof line));
  const std::string reply = super->ReadReply();
  // "ERROR, error" and its CR LF are 14 characters. Just the end of the reply is compared, so text
  // ahead of the error line is accepted.
  EXPECT_GE(reply.size(), 14u);
  EXPECT_EQ(reply.substr(reply.size() - 14), "ERROR, error\r\n") << reply;
  // The storage lock is free: other sessions and this one use the database.
  auto other = Super();
  EXPECT_EQ(other->Command("dbsuseradd nulchecker pw pw"), "OK\r\n");
  // A result row is sent as name="value" pairs, each followed by a tab, and OK comes after the
  // last row.
  EXPECT_EQ(super->Command("sql SELECT 1 AS i_one"), "i_one=\"1\"\t\r\nOK\r\n");
}

// Searches with "dbfp" find parts of names and accept wildcards, while "dbuserid" wants the whole
// name byte for byte. The expected results are the same for both backends, so differences in their
// collations must not show through.
TEST_P(QueryBackendTest, AccountSearchesAnswerAlikeOnBothBackends) {
  auto super = Super();
  // "été" as one byte per letter and as UTF-8: names are bytes.
  const std::string eteLatin1 = "\xe9t\xe9", eteUtf8 = "\xc3\xa9t\xc3\xa9";
  for (const std::string& name :
       {std::string("back\\slash"), std::string("Backup"), eteLatin1, eteUtf8, std::string("bang!name"),
        std::string("100%sure"), std::string("under_score"), std::string("underXscore")})
    ASSERT_EQ(super->Command("dbuseradd " + name + " pw pw 0"), "OK\r\n") << name;
  // The quoted names of a "dbfp" reply, or its error line.
  const auto names = [&](const std::string& command) {
    // Takes the text between a tab with a quote and the next quote. For a tab followed by "Backup"
    // in quotes, p is 0, the name starts at 2 and end is 8, so 8 - 0 - 2 gives its six letters. An
    // error line is returned whole, which lets it be compared like a list.
    const std::string reply = super->Command(command);
    if (reply.rfind("ERROR, ", 0) == 0) return std::vector<std::string>{reply};
    std::vector<std::string> out;
    for (size_t p = reply.find("\t\""); p != std::string::npos; p = reply.find("\t\"", p + 1)) {
      const size_t end = reply.find('"', p + 2);
      out.push_back(reply.substr(p + 2, end - p - 2));
      p = end;
    }
    return out;
  };
  using V = std::vector<std::string>;
  const V none{"ERROR, no data available\r\n"};
  // The order in each list counts, as whole vectors are compared. It is byte order: "Backup"
  // precedes "admin", "underXscore" precedes "under_score" because X is 0x58 and the underscore
  // 0x5F, and the UTF-8 name (0xC3) precedes the one-byte form (0xE9). "superadmin" contains both
  // a and e but is in neither result.
  const std::pair<std::string, V> cases[] = {
      {"dbfp \\", {"back\\slash"}},
      {"dbfp back\\s", {"back\\slash"}},
      {"dbfp BACK", {"Backup", "back\\slash"}},  // letter case does not count for A to Z
      {"dbfp a", {"Backup", "admin", "back\\slash", "bang!name"}},
      {"dbfp e", {"100%sure", "bang!name", "underXscore", "under_score"}},  // no é for an e
      {"dbfp \xc9", none},  // nor for É: letter case counts outside A to Z
      {"dbfp \xe9", {eteLatin1}},
      {"dbfp t\xe9", {eteLatin1}},
      {"dbfp \xc3\xa9", {eteUtf8}},
      {"dbfp \xc3", {eteUtf8}},
      {"dbfp _t_", {eteUtf8, eteLatin1}},  // "_" is one byte
      {"dbfp !", {"bang!name"}},
      {"dbfp 100%", {"100%sure"}},  // typed wildcards stay wildcards
      {"dbfp under_score", {"underXscore", "under_score"}},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(names(command), expected) << command;

  // Compares the names here and not in a WHERE clause, so neither SQL escaping nor a backend's own
  // idea of equal text can affect the expected id. "none" can't match a reply, so a missing
  // account fails the test.
  const auto idOf = [&](const std::string& name) {
    for (const auto& row : server.Query("SELECT i_client_id, s_client_name FROM vx2_clients"))
      if (row[1] == name) return row[0];
    return std::string("none");
  };
  EXPECT_EQ(super->Command("dbuserid Backup"), idOf("Backup") + "\r\nOK\r\n");
  EXPECT_EQ(super->Command("dbuserid back\\slash"), idOf("back\\slash") + "\r\nOK\r\n");
  // Checks the form of the reply rather than the id: six characters of line end and OK at the
  // close, something in front of them, and a first character that rules out an error line.
  const std::string ete = super->Command("dbuserid " + eteLatin1);
  EXPECT_TRUE(ete.size() > 6 && ete.substr(ete.size() - 6) == "\r\nOK\r\n" && ete[0] != 'E') << ete;
  // Each of these differs from a stored name in letter case, by a wildcard, or by a missing part.
  // The first four or so would find something with "dbfp"-like matching, but an exact lookup must
  // refuse them all.
  for (const char* other : {"BACKUP", "under%", "\xc9t\xc9", "bang!", "back\\"})
    EXPECT_EQ(super->Command(std::string("dbuserid ") + other), "ERROR, no data available\r\n") << other;
}

// Each setting is changed, then read back through "si", and four columns are finally checked in
// the database. Runs of blanks in a value become one, and the setting's name may be typed in any
// letter case.
TEST_P(QueryBackendTest, ServerSettingsChangeThroughServerset) {
  auto c = Super();
  struct Case {
    std::string command;
    std::string siLine;
  } cases[] = {
      {"serverset server_name My   Server", "server_name=My Server"},
      {"serverset SERVER_WELCOMEMESSAGE hello all", "server_welcomemessage=hello all"},
      {"serverset server_password s3cret", "server_password=1"},
      {"serverset server_password #CLEAR#", "server_password=0"},
      {"serverset server_maxusers 42", "server_maxusers=42"},
      {"serverset server_clan_server 0", "server_clan_server=0"},
      {"serverset server_allow_codec_gsm148 0", "server_allow_codec_gsm148=0"},
      {"serverset server_webpost_linkurl http://example.org/x", "server_webpost_linkurl=http://example.org/x"},
      {"serverset server_webpost_posturl http://example.org/y", "server_webpost_posturl=http://example.org/y"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c->Command(k.command), "OK\r\n") << k.command;
    // The line breaks on both sides force a match of the complete line, so "server_maxusers=42"
    // couldn't be satisfied by a longer number such as 420.
    EXPECT_NE(c->Command("si").find("\r\n" + k.siLine + "\r\n"), std::string::npos) << k.command;
  }
  const auto rows = server.Query(
      "SELECT s_server_name, i_server_maxusers, b_server_clan_server, s_server_password FROM vx2_servers");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "My Server");
  EXPECT_EQ(rows[0][1], "42");
  EXPECT_EQ(rows[0][2], "0");
  // "si" reveals just whether a password is set, as 1 or 0. The empty column shows that "#CLEAR#"
  // was treated as an instruction and not stored as the password.
  EXPECT_EQ(rows[0][3], "");
  // A name that is too long is accepted and shortened, not refused: of 40 letters 29 remain. The
  // CR LF directly after them in the next line rules out a longer result.
  EXPECT_EQ(c->Command("serverset server_name " + std::string(40, 'n')), "OK\r\n");
  EXPECT_NE(c->Command("si").find("server_name=" + std::string(29, 'n') + "\r\n"), std::string::npos);
}

// An anonymous session may read all of this. The order is checked by starting each search where
// the previous key was found, so a key that comes too early is not found and ends the test.
TEST_F(QueryTest, ServerInformationHasItsKeysInOrder) {
  auto c = Connect();
  const std::string si = c->Command("si 8767");
  const char* keys[] = {"server_id=1\r\n", "server_name=Voxtrel Server\r\n", "server_platform=Linux\r\n",
                        "server_welcomemessage=", "server_webpost_linkurl=\r\n", "server_webpost_posturl=\r\n",
                        "server_password=0\r\n", "server_clan_server=1\r\n", "server_udpport=8767\r\n",
                        "server_maxusers=16\r\n", "server_allow_codec_celp51=-1\r\n",
                        "server_allow_codec_speex24600=-1\r\n", "server_packetssend=", "server_uptime=",
                        "server_currentusers=0\r\n", "server_currentchannels=1\r\n", "server_bwoutlastmin=0\r\n",
                        "OK\r\n"};
  size_t pos = 0;
  for (const char* k : keys) {
    const size_t at = si.find(k, pos);
    ASSERT_NE(at, std::string::npos) << k << "\n" << si;
    pos = at;
  }
  EXPECT_EQ(std::count(si.begin(), si.end(), '\n'), 35);  // 34 keys and OK
  const std::string gi = c->Command("gi");
  // The first key has no line break before it, so it is tested at position 0, while the others are
  // searched for together with the break that precedes them.
  EXPECT_EQ(gi.rfind("total_server_uptime=", 0), 0u);
  for (const char* k : {"\r\ntotal_server_version=2.0.23.19\r\n", "\r\ntotal_servers=1\r\n",
                        "\r\ntotal_users_maximal=16\r\n", "\r\ntotal_channels=1\r\n", "\r\nisp_ispname=Private\r\n",
                        "\r\nisp_countrynumber=0\r\nOK\r\n"})
    EXPECT_NE(gi.find(k), std::string::npos) << k;
  EXPECT_EQ(c->Command("ver"), "2.0.23.19 Linux\r\nOK\r\n");
}

// Follows one server through its whole life. Note the different parameters: "serveradd" and
// "serverstop" take the UDP port, "serverstart" and "serverdel" the server id, which is 2 for the
// one added here.
TEST_P(QueryBackendTest, ServersAreAddedStoppedStartedAndDeleted) {
  const int udp = vxtest::FreeUdpPort();
  auto c = Super();
  EXPECT_EQ(c->Command("serveradd " + std::to_string(udp)), "OK\r\n");
  EXPECT_EQ(c->Command("sl"), "8767\r\n" + std::to_string(udp) + "\r\nOK\r\n");
  // The new server is selected.
  EXPECT_NE(c->Command("si").find("server_udpport=" + std::to_string(udp) + "\r\n"), std::string::npos);
  EXPECT_EQ(c->Command("dbserverlist"), "id\tudpport\tname\tstatus\r\n"
                                        "1\t8767\t\"Voxtrel Server\"\t1\t\r\n"
                                        "2\t" + std::to_string(udp) + "\t\"Voxtrel Server\"\t1\t\r\nOK\r\n");
  // Without a parameter the command stops the selected server, here the one just added. It
  // vanishes from "sl" but keeps its database row, which is what lets "serverstart 2" bring it
  // back.
  EXPECT_EQ(c->Command("serverstop"), "OK\r\n");
  EXPECT_EQ(c->Command("sl"), "8767\r\nOK\r\n");
  EXPECT_EQ(c->Command("si"), "ERROR, invalid paramcount\r\n");  // the selection went with it
  EXPECT_EQ(c->Command("serverstop " + std::to_string(udp)), "ERROR, invalid id\r\n");
  // Stopping a port that isn't running answers with two error lines. Command took the first, and
  // the second must be read here to keep the replies in step.
  EXPECT_EQ(c->ReadLine(), "ERROR, unable to initialize server\r\n");
  EXPECT_EQ(c->Command("serverstart 2"), "OK\r\n");
  EXPECT_EQ(c->Command("sl"), "8767\r\n" + std::to_string(udp) + "\r\nOK\r\n");
  EXPECT_EQ(c->Command("serverstop " + std::to_string(udp)), "OK\r\n");
  // Deleting works because the server was stopped just before; a running one is refused with
  // "server is running".
  EXPECT_EQ(c->Command("serverdel 2"), "OK\r\n");
  EXPECT_EQ(c->Command("serverdel 2"), "ERROR, invalid id\r\n");
  EXPECT_TRUE(server.Query("SELECT * FROM vx2_servers WHERE i_server_id=2").empty());
}

// In 16 bits 65536 would become 0 and 70000 would become 4464, both of which could pass unnoticed.
// The rows and the old maximum of 16 are checked afterwards to show that nothing was stored, and
// 65535 is accepted as the upper end.
TEST_F(QueryTest, PortsAndMaximumsOutsideTheirRangeAreRefused) {
  auto c = Super();
  for (const char* port : {"70000", "65536", "0", "-5"})
    EXPECT_EQ(c->Command(std::string("serveradd ") + port), "ERROR, invalid number format\r\n") << port;
  EXPECT_EQ(server.Query("SELECT count(*) FROM vx2_servers")[0][0], "1");
  for (const char* max : {"70000", "65536", "-1"})
    EXPECT_EQ(c->Command(std::string("serverset server_maxusers ") + max), "ERROR, invalid number format\r\n")
        << max;
  EXPECT_NE(c->Command("si").find("\r\nserver_maxusers=16\r\n"), std::string::npos);
  EXPECT_EQ(server.Query("SELECT i_server_maxusers FROM vx2_servers")[0][0], "16");
  EXPECT_EQ(c->Command("serverset server_maxusers 65535"), "OK\r\n");
  EXPECT_NE(c->Command("si").find("\r\nserver_maxusers=65535\r\n"), std::string::npos);
}

// A server whose start fails while it is being added has to be removed completely, or its rows
// would be picked up again at the next start.
TEST_F(QueryTest, AServerThatCannotBindItsPortLeavesNothingBehind) {
  // Another program holds the port.
  const int udp = vxtest::FreeUdpPort();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(udp));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto c = Super();
  // The answer says why, before the error line every client knows.
  EXPECT_EQ(c->Command("serveradd " + std::to_string(udp)),
            "reason=Could not bind socket 0.0.0.0:" + std::to_string(udp) +
                ": Address already in use\r\nERROR, unable to initialize server\r\n");
  // Frees the port before the restart and the second "serveradd", which is expected to succeed
  // with the same number.
  close(fd);
  EXPECT_TRUE(server.WaitLog("VirtualServer startup failed with port " + std::to_string(udp)));
  // No server row, no permission rows, no channel of the failed server.
  for (const char* table : {"vx2_servers WHERE i_server_id <> 1", "vx2_server_privileges WHERE i_sp_server_id <> 1",
                            "vx2_channels WHERE i_channel_server_id <> 1"})
    EXPECT_EQ(server.Query(std::string("SELECT count(*) FROM ") + table)[0][0], "0") << table;
  EXPECT_EQ(c->Command("sl"), "8767\r\nOK\r\n");
  // The next start does not try it again.
  ASSERT_EQ(server.Stop(), 0);
  ASSERT_TRUE(server.Start());
  // The one entry comes from the failed "serveradd" above. A second would mean that the restart
  // had found a leftover of that server.
  EXPECT_EQ(server.CountLog("Starting VirtualServer id:2"), 1u);
  // And the port can be added once it is free.
  auto again = Super();
  EXPECT_EQ(again->Command("serveradd " + std::to_string(udp)), "OK\r\n");
}

// In contrast to a failed "serveradd", this server already exists and is merely stopped. The
// failed start must leave it in place, so that the same id can be started once the port is free.
TEST_F(QueryTest, AStoppedServerWhosePortIsTakenSaysSoWhenStarted) {
  const int udp = vxtest::FreeUdpPort();
  auto c = Super();
  ASSERT_EQ(c->Command("serveradd " + std::to_string(udp)), "OK\r\n");
  ASSERT_EQ(c->Command("serverstop"), "OK\r\n");
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(udp));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(c->Command("serverstart 2"), "reason=Could not bind socket 0.0.0.0:" + std::to_string(udp) +
                                             ": Address already in use\r\nERROR, unable to initialize server\r\n");
  EXPECT_TRUE(server.WaitLog("VirtualServer startup failed with port " + std::to_string(udp)));
  close(fd);
  // Once the port is free the same server starts.
  EXPECT_EQ(c->Command("serverstart 2"), "OK\r\n");
  EXPECT_EQ(c->Command("sl"), "8767\r\n" + std::to_string(udp) + "\r\nOK\r\n");
}

// Three sessions send 135 commands each while another adds, starts and stops a server. What they
// read may change at any moment, so the test asks for well-formed replies and not for particular
// contents.
TEST_F(QueryTest, ConcurrentSessionsReadWhileServersStartAndStop) {
  const int udp = vxtest::FreeUdpPort();
  auto bob = server.Anonymous("Bob");
  std::atomic<int> bad{0};
  // Accepts an OK at the end or an error line, either at the start or after other lines. Errors
  // are legitimate here, for instance when the selected server has just been stopped.
  auto isReply = [](const std::string& r) {
    return r.size() >= 4 && (r.substr(r.size() - 4) == "OK\r\n" || r.rfind("ERROR, ", 0) == 0 ||
                             r.find("\r\nERROR, ") != std::string::npos);
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      auto c = Super();
      // This reader aims at the server that comes and goes, so that stopping it can coincide with
      // commands that use it. The reply is ignored for that reason.
      if (t == 0) c->Command("sel " + std::to_string(udp));  // may or may not be running
      for (int i = 0; i < 15; ++i)
        for (const char* cmd : {"sl", "si", "pl", "cl", "gi", "lc", "dccl", "checkserverok", "msg hi"})
          if (!isReply(c->Command(cmd))) ++bad;
    });
  {
    auto admin = Super();
    for (int i = 0; i < 3; ++i) {
      // The first round creates the server, which gets id 2, and the later rounds start that same
      // one again.
      const std::string add = admin->Command(i == 0 ? "serveradd " + std::to_string(udp) : "serverstart 2");
      EXPECT_EQ(add, "OK\r\n") << i;
      EXPECT_EQ(admin->Command("serverstop " + std::to_string(udp)), "OK\r\n") << i;
    }
  }
  // All readers must have ended before the counter is compared, and before the objects they refer
  // to go out of scope.
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad, 0);
  auto c = Connect();
  EXPECT_EQ(c->Command("sl"), "8767\r\nOK\r\n");
}

// The file is read straight after the replies, without a restart, so the setting has to be written
// while the command runs. The two blanks in the value arrive as one.
TEST_F(QueryTest, GlobalSettingsAreSavedToTheConfigurationFile) {
  auto c = Super();
  EXPECT_EQ(c->Command("globalset DisAllowedClientNameChars <>  !"), "OK\r\n");
  EXPECT_EQ(c->Command("globalset hoster_gfx_url http://example.org/logo.png"), "OK\r\n");
  const std::string ini = vxtest::ReadFile(server.Path("server.ini"));
  EXPECT_NE(ini.find("DisAllowedClientNameChars=<> !"), std::string::npos) << ini;
}

TEST_F(QueryTest, TheLogIsReadMarkedAndSearched) {
  auto c = Super();
  EXPECT_EQ(c->Command("logmark first   remark"), "OK\r\n");
  EXPECT_EQ(c->Command("logmark second remark"), "OK\r\n");
  const std::string two = c->Command("log 2");
  EXPECT_NE(two.find("*remark by superadmin* first remark\r\n"), std::string::npos) << two;
  EXPECT_LT(two.find("first remark"), two.find("second remark"));
  // Two log lines and the closing OK. The comparison above shows that the older of the two comes
  // first.
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 3);
  // The search ignores letter case and finds the two remarks, which with OK makes three lines. The
  // search command itself doesn't turn up among the results.
  const std::string found = c->Command("logfind REMARK BY");
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 3) << found;
  EXPECT_EQ(c->Command("log x"), "ERROR, invalid number format\r\n");
  // The log never holds a password typed into the query.
  EXPECT_EQ(server.LogText().find(server.SuperAdminPassword()), std::string::npos);
}

TEST_F(QueryTest, OpenConnectionsAreListedWithoutPasswords) {
  auto c = Super();
  auto anon = Connect();
  EXPECT_EQ(c->Command("dbsuseradd root pw9 pw9"), "OK\r\n");
  const std::string lc = c->Command("lc");
  EXPECT_EQ(lc.rfind("login_name\tserver_id\tssa\tsa\tip\tlast_command\r\n", 0), 0u);
  // The session's own row already shows "lc", so a command is recorded before it is carried out.
  // The anonymous row below has server id 0 and an empty last command.
  EXPECT_NE(lc.find("\"superadmin\"\t1\t1\t1\t\"127.0.0.1\"\t\"lc\"\r\n"), std::string::npos) << lc;
  EXPECT_NE(lc.find("\"<not_logged_in>\"\t0\t0\t0\t\"127.0.0.1\"\t\"\"\r\n"), std::string::npos) << lc;
  EXPECT_EQ(lc.find("pw9"), std::string::npos);
  EXPECT_EQ(lc.find(server.SuperAdminPassword()), std::string::npos);
  // A login typed by a logged-in session shows as hidden to the others.
  auto again = Super();
  EXPECT_EQ(again->Command("slogin superadmin " + server.SuperAdminPassword()), "OK\r\n");
  // The id doesn't exist, so no password changes, yet the line is recorded and must be masked all
  // the same. The two passwords match, otherwise the command would fail before it looked for the
  // id.
  EXPECT_EQ(again->Command("dbsuserchangepw 99 pw8 pw8"), "ERROR, invalid id\r\n");
  EXPECT_NE(c->Command("lc").find("\t\"dbsuserchangepw hidden\"\r\n"), std::string::npos);
  EXPECT_EQ(again->Command("slogin superadmin " + server.SuperAdminPassword()), "OK\r\n");
  EXPECT_NE(c->Command("lc").find("\t\"login/slogin username=hidden password=hidden\"\r\n"), std::string::npos);
}

// Covers a query with rows, a change that affects no row and is still OK, and a faulty statement,
// whose reply has text ahead of its error line.
TEST_P(QueryBackendTest, SqlRunsTheTypedStatementAndReportsErrors) {
  auto c = Super();
  EXPECT_EQ(c->Command("sql SELECT i_server_id, s_server_name FROM vx2_servers"),
            "i_server_id=\"1\"\ts_server_name=\"Voxtrel Server\"\t\r\nOK\r\n");
  EXPECT_EQ(c->Command("sql UPDATE vx2_servers SET s_server_name = 'x' WHERE i_server_id = 77"), "OK\r\n");
  const std::string bad = c->Command("sql SELEKT nothing");
  EXPECT_NE(bad.find("\r\nERROR, error\r\n"), std::string::npos) << bad;
  EXPECT_EQ(c->Command("sl"), "8767\r\nOK\r\n");  // the storage lock was released
  auto admin = Admin();
  // A server administrator's login isn't enough for raw SQL, even for a statement that reads no
  // table.
  EXPECT_EQ(admin->Command("sql SELECT 1"), "ERROR, invalid permissions\r\n");
}

TEST_F(QueryTest, TheListenerAnswersCheckAndRehash) {
  auto c = Super();
  EXPECT_EQ(c->Command("checkserverok"), "OK\r\n");
  EXPECT_EQ(c->Command("rehash"), "OK\r\n");
}

TEST_F(QueryTest, HelpSendsTheOverviewOrOneFile) {
  auto c = Connect();
  const std::string overview = c->Command("help");
  EXPECT_EQ(overview.rfind("command overview: \r\nhelp                : this helpfile\r\n", 0), 0u);
  // The 58 line ends are those of the complete reply, so a command added to the overview changes
  // this number.
  EXPECT_EQ(std::count(overview.begin(), overview.end(), '\n'), 58);
  // The topic may be typed in any letter case. The matching file's text is sent first and the
  // usual OK after it.
  const std::string kick = c->Command("help KICK");
  EXPECT_EQ(kick.rfind("kick <player id> [reason...]\r\n", 0), 0u) << kick;
  EXPECT_EQ(kick.substr(kick.size() - 4), "OK\r\n");
}

// An idle connection and a logged-in one must both be closed by the stop, which has to end with
// exit code 0. The log is read afterwards to see that the shutdown ran to its last message.
TEST_F(QueryTest, ShutdownClosesOpenConnections) {
  auto idle = Connect();
  auto super = Super();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_TRUE(super->WaitClosed());
  EXPECT_NE(server.LogText().find("Server shutdown finished"), std::string::npos);
}

TEST_F(QueryTest, AQueryPortInUseIsLoggedAndTheServerRunsWithoutIt) {
  // A second server on the same query port cannot listen.
  vxtest::TestServer second(vxtest::QueryServerConfig(port));
  second.Start();
  // The text after "Exception: " is left open, and the test waits for the fixed part that names
  // the port.
  EXPECT_TRUE(second.WaitLog("TCPQuery startup failed with port " + std::to_string(port) + ", Exception: "));
  auto c = Connect();  // the first server still answers
  EXPECT_EQ(c->Command("sl"), "8767\r\nOK\r\n");
}

// The tests of QueryBackendTest in every file of this program run on both
// backends.
INSTANTIATE_TEST_SUITE_P(Backends, QueryBackendTest, vxtest::kBothBackends, vxtest::BackendName);

}  // namespace
