// The query's commands on connected players, channels, accounts and bans,
// checked from the query's replies and from a connected voice client's side.
#include <gtest/gtest.h>

#include "query_client.h"

using namespace std::chrono_literals;
using vx::ParsePlayerLeftScope;
using vx::ParseTextMessage;
using vx::client::VoiceClient;
using vxtest::QueryConnection;
using vxtest::QueryBackendTest;
using vxtest::QueryTest;
using vxtest::WaitUntil;

namespace {

// Drives a running server with text commands over its query port and compares the tab-separated
// replies, whole or in part, with the expected rows. Voice clients join so that commands have
// players to act on, and what they receive, or the rows in the database, confirms effects that an
// "OK" alone does not show. The fixture sets up a server for each test, but within a test the
// commands build on each other, so their order matters. Player ids are taken from the connected
// client as decimal text rather than assumed.
std::string Id(const VoiceClient& c) { return std::to_string(c.PlayerID()); }

TEST_F(QueryTest, ThePlayerListShowsAddressesToServerAdminsOnly) {
  auto bob = server.Anonymous("Bob");
  const std::string header =
      "p_id\tc_id\tps\tbs\tpr\tbr\tpl\tping\tlogintime\tidletime\tcprivs\tpprivs\tpflags\tip\tnick\tloginname\r\n";
  // This connection has not logged in or selected a server, so its commands name port 8767.
  // Admin() has already sent "sel 8767", which is why its "pl" below needs no argument.
  auto anon = Connect();
  const std::string pl = anon->Command("pl 8767");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // same idiom is used for reply headers throughout these tests.
  EXPECT_EQ(pl.rfind(header + Id(*bob) + "\t1\t", 0), 0u) << pl;
  EXPECT_NE(pl.find("\t\"0.0.0.0\"\t\"Bob\"\t\"\"\t\r\nOK\r\n"), std::string::npos) << pl;
  const std::string row = pl.substr(header.size(), pl.find("\r\n", header.size()) - header.size());
  // The header names 16 columns with 15 tabs between them; a row has 16 because its last field is
  // followed by a tab as well.
  EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 16);
  auto admin = Admin();
  EXPECT_NE(admin->Command("pl").find("\t\"127.0.0.1\"\t\"Bob\"\t\"\"\t\r\n"), std::string::npos);
  EXPECT_EQ(anon->Command("cl 8767"), "id\tcodec\tparent\torder\tmaxusers\tname\tflags\tpassword\ttopic\r\n"
                                      "1\t9\t-1\t0\t16\t\"Default\"\t16\t0\t\"Default\"\r\nOK\r\n");
  EXPECT_EQ(anon->Command("gapl 8767"), "average_packet_loss=0.00%\r\nOK\r\n");
}

TEST_F(QueryTest, PlayersAndChannelsAreFoundAndInspected) {
  auto bob = server.Anonymous("Bob");
  auto c = Super();
  // "BO" finds "Bob", so the search ignores case and accepts part of a name. The 0 after the
  // player id is p_dbid, as Bob joined without an account.
  EXPECT_EQ(c->Command("fp BO"), "p_id\tp_dbid\tc_id\tnickname\tloginname\tip\r\n" + Id(*bob) +
                                     "\t0\t1\t\"Bob\"\t\"\"\t\"127.0.0.1\"\t\r\nOK\r\n");
  // A search without a hit still answers with the header and OK, unlike "banlist", which reports
  // an error when it has no rows.
  EXPECT_EQ(c->Command("fp nobody"), "p_id\tp_dbid\tc_id\tnickname\tloginname\tip\r\nOK\r\n");
  // The reply holds two tables separated by an empty line: the player, then his channel
  // privileges. The comparison ends with the header of the second.
  const std::string pi = c->Command("pi " + Id(*bob));
  EXPECT_EQ(pi.rfind("p_id\tp_dbid\tc_id\tnickname\tloginname\tsa\tst\tip\r\n" + Id(*bob) +
                         "\t0\t1\t\"Bob\"\t\"\"\t0\t0\t\"127.0.0.1\"\t\r\n\r\nc_id\tname\tca\to\tao\tv\tav\r\n",
                     0),
            0u)
      << pi;
  const std::string ci = c->Command("ci 1");
  EXPECT_EQ(ci.rfind("c_id\tc_pid\tc_dbid\tc_name\tc_fU\tc_fM\tc_fP\tc_fH\tc_fD\tc_codec\tc_order\tc_maxusers\t"
                     "c_created\tc_topic\tc_description\t\r\n1\t-1\t",
                     0),
            0u)
      << ci;
  // Read against the header, the name is followed by the five flags 0 0 0 0 1, of which only c_fD
  // is set, then codec 9, order 0 and 16 users at most.
  EXPECT_NE(ci.find("\t\"Default\"\t0\t0\t0\t0\t1\t9\t0\t16\t"), std::string::npos) << ci;
  EXPECT_NE(ci.find("\r\n\r\np_id\tp_nick\tsa\tca\to\tao\tv\tav\tcst\treg\r\n" + Id(*bob) +
                    "\t\"Bob\"\t0\t0\t0\t0\t0\t0\t0\t0\t\r\nOK\r\n"),
            std::string::npos)
      << ci;
  EXPECT_EQ(c->Command("dccl"), "c_id\tc_name\tp_id\tp_name\r\n1\t\"Default\"\t" + Id(*bob) + "\t\"Bob\"\r\nOK\r\n");
  // The database id of a channel is a different number from the c_id used by "ci", so it is read
  // from the table. The size check guards the access to the first row below.
  const auto dbid = server.Query("SELECT i_channel_id FROM vx2_channels");
  ASSERT_EQ(dbid.size(), 1u);
  EXPECT_EQ(c->Command("fc DEF"), "c_id\tc_dbid\tc_name\r\n1\t" + dbid[0][0] + "\tDefault\r\nOK\r\n");
  const std::string dbci = c->Command("dbci " + dbid[0][0]);
  EXPECT_NE(dbci.find("\r\n" + dbid[0][0] + "\t-1\t\"Default\"\t0\t0\t0\t0\t1\t"), std::string::npos) << dbci;
  // The text compared is 26 bytes long with its CR LF. The channel row is there, but no account
  // has stored privileges in the channel, so the second part ends the reply with this error
  // instead of OK.
  EXPECT_EQ(dbci.substr(dbci.size() - 26), "ERROR, no data available\r\n");
}

TEST_F(QueryTest, TextMessagesReachThePlayers) {
  auto bob = server.Anonymous("Bob");
  auto c = Super();
  // The expected texts end in a space because the message is put together again from its words
  // with a space after each: "hello   world" arrives as "hello world ". A leading "@" is dropped
  // and leaves the sender empty.
  struct Case {
    std::string command;
    uint8_t kind;
    std::string sender, text;
  } cases[] = {
      {"msg hello   world", 0, "telnet.superadmin", "hello world "},
      {"msg @hello", 0, "", "hello "},
      {"msgu " + Id(*bob) + " just you", 2, "telnet.superadmin", "just you "},
      {"msgall to everybody", 0, "telnet.superadmin", "to everybody "},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c->Command(k.command), "OK\r\n") << k.command;
    // Waiting for the message in each round keeps the replies and the received texts in step
    // before the next command goes out.
    auto m = bob->WaitCommand(vx::kCmdTextMessage, 5s);
    ASSERT_TRUE(m) << k.command;
    const auto t = ParseTextMessage(m->data);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->value, 255u);
    EXPECT_EQ(t->kind, k.kind) << k.command;
    EXPECT_EQ(t->sender, k.sender) << k.command;
    EXPECT_EQ(t->text, k.text) << k.command;
  }
  // A well-formed id without a player and a word that is no number give different errors.
  EXPECT_EQ(c->Command("msgu 99 nobody"), "ERROR, invalid id\r\n");
  EXPECT_EQ(c->Command("msgu x hi"), "ERROR, invalid number format\r\n");
}

TEST_F(QueryTest, KickedAndRemovedPlayersAreToldAndLeave) {
  // Both kick commands report reason 2 and removeclient reason 1. Here the words are joined
  // without a space at the end, so "go   away" arrives as "go away", unlike the text messages
  // above.
  struct Case {
    std::string command;  // %ID% is the player id
    uint16_t reason;
    std::string text;
  } cases[] = {
      {"kick %ID% go   away", 2, "go away"},
      {"kick %ID%", 2, ""},
      {"removeclient %ID% bye", 1, "bye"},
  };
  auto admin = Admin();
  int round = 0;
  for (const Case& k : cases) {
    // Fresh names each round: the earlier watchers are still connected.
    const std::string nick = "Victim" + std::to_string(++round);
    auto victim = server.Anonymous(nick);
    // The watcher has to be connected before the command is sent, because he is the one who is
    // told that the victim left.
    auto watcher = server.Anonymous("Watcher" + std::to_string(round));
    std::string command = k.command;
    // Each command must contain the placeholder: find would otherwise return npos, and replace
    // throws for such a position.
    command.replace(command.find("%ID%"), 4, Id(*victim));
    EXPECT_EQ(admin->Command(command), "OK\r\n") << command;
    // Commands of other types and departures of other players are passed over until the one about
    // this victim arrives.
    auto left = watcher->WaitFor(
        [&](const vx::client::ReceivedCommand& r) {
          auto p = r.type == vx::kCmdPlayerLeftScope ? ParsePlayerLeftScope(r.data) : std::nullopt;
          return p && p->playerID == victim->PlayerID();
        },
        5s);
    ASSERT_TRUE(left) << command;
    const auto p = ParsePlayerLeftScope(left->data);
    EXPECT_EQ(p->reason, k.reason) << command;
    EXPECT_EQ(p->text, k.text) << command;
    EXPECT_EQ(admin->Command("pi " + Id(*victim)), "ERROR, invalid permissions\r\n");  // pi is for super only
    // The list may still show the player for a moment after the notice, so it is polled. The
    // quotes make the search match the whole nickname.
    EXPECT_TRUE(WaitUntil([&] { return admin->Command("pl").find("\"" + nick + "\"") == std::string::npos; }, 10s))
        << admin->Command("pl");
  }
}

TEST_F(QueryTest, MovesAndChannelChangesReportTheListenersResult) {
  auto bob = server.Anonymous("Bob");
  auto c = Super();
  // Bob starts in channel 1, the default channel, so a move there is refused. A move that succeeds
  // is covered by the test with the registered channel.
  EXPECT_EQ(c->Command("mptc " + Id(*bob) + " 1"), "ERROR, Allready member of channel\r\n");
  EXPECT_EQ(c->Command("mptc " + Id(*bob) + " 99"), "ERROR, ChannelId does not exist\r\n");
  EXPECT_EQ(c->Command("mptc 99 1"), "ERROR, Playerid does not exist\r\n");
  EXPECT_EQ(c->Command("channelset 1 registered"), "ERROR, Bad argument\r\n");  // the default channel
  EXPECT_EQ(c->Command("channelset 99 registered"), "ERROR, ChannelId does not exist\r\n");
}

TEST_F(QueryTest, PrivilegesOfConnectedPlayersChange) {
  auto bob = server.Anonymous("Bob");
  // Boss logs in with the server's admin account, which makes him a server admin from the start.
  auto boss = server.Account("Boss", "admin", server.AdminPassword());
  auto c = Super();
  EXPECT_EQ(c->Command("sppriv " + Id(*bob) + " PRIVILEGE_CANREGISTER 1"), "OK\r\n");
  EXPECT_TRUE(WaitUntil([&] { return c->Command("pi " + Id(*bob)).find("\t\"Bob\"\t") != std::string::npos; }));
  const std::string pl = c->Command("pl");
  EXPECT_NE(pl.find("\t0\t2\t"), std::string::npos) << pl;  // cprivs 0, pprivs 2 (may register)
  // A refused change and an unknown privilege name give the same reply, so the text does not tell
  // the two apart.
  EXPECT_EQ(c->Command("sppriv " + Id(*boss) + " privilege_channelsticky 1"), "ERROR, error\r\n");
  EXPECT_EQ(c->Command("sppriv " + Id(*bob) + " privilege_nonsense 1"), "ERROR, error\r\n");
  EXPECT_EQ(c->Command("sppriv " + Id(*bob) + " privilege_serveradmin 1"), "OK\r\n");
  // After the empty login name come sa and st, so 1 and 0 show that Bob is now a server admin.
  EXPECT_NE(c->Command("pi " + Id(*bob)).find("\t\"Bob\"\t\"\"\t1\t0\t"), std::string::npos);
}

TEST_F(QueryTest, IdlePlayersAreKickedByFilter) {
  auto bob = server.Anonymous("Bob");
  auto boss = server.Account("Boss", "admin", server.AdminPassword());
  auto c = Super();
  // The first number is the least idle time in seconds, the second a bit mask: 1 for unregistered
  // players, 2 for registered players, 4 for unregistered channels, 8 for registered channels. A
  // player must match on both the player and the channel side, so 2 alone selects nobody.
  EXPECT_EQ(c->Command("ki 0 2 nothing matches"), "kicked=0\r\nOK\r\n");  // no channel bit
  EXPECT_EQ(c->Command("ki 0 6"), "kicked=0\r\nOK\r\n");   // registered players in unregistered channels
  EXPECT_EQ(c->Command("ki 600 15"), "kicked=0\r\nOK\r\n");  // nobody idle that long
  // Mask 15 covers Bob through 1 and 8, as he is unregistered and sits in the registered default
  // channel. Boss matches the mask too, yet the count is 1.
  EXPECT_EQ(c->Command("ki 0 15 idle"), "kicked=1\r\nOK\r\n");  // server admins are never kicked
  auto left = boss->WaitCommand(vx::kCmdPlayerLeftScope, 5s);
  ASSERT_TRUE(left);
  EXPECT_EQ(ParsePlayerLeftScope(left->data)->playerID, bob->PlayerID());
  EXPECT_EQ(ParsePlayerLeftScope(left->data)->text, "idle");
  EXPECT_EQ(c->Command("ki 0 x"), "ERROR, invalid number format\r\n");
}

TEST_P(QueryBackendTest, BansAreListedAddedLimitedAndCleared) {
  auto bob = server.Anonymous("Bob");
  auto c = Super();
  // An empty ban list is reported as an error, not as a header without rows. The last line relies
  // on the same reply after "banclear".
  EXPECT_EQ(c->Command("banlist"), "ERROR, no data available\r\n");
  // The 5 is the length of the ban in minutes and comes back in the mins column below.
  EXPECT_EQ(c->Command("banplayer " + Id(*bob) + " 5"), "OK\r\n");
  const std::string list = c->Command("banlist");
  EXPECT_EQ(list.rfind("b_id\tip\tcreated\tmins\tby\r\n", 0), 0u);
  EXPECT_NE(list.find("\t127.0.0.1\t"), std::string::npos) << list;
  EXPECT_NE(list.find("\t5\t\"superadmin\"\r\nOK\r\n"), std::string::npos) << list;
  EXPECT_EQ(c->Command("banplayer 99"), "ERROR, invalid id\r\n");
  for (int i = 1; i < 20; ++i) EXPECT_EQ(c->Command("banadd 192.0.2." + std::to_string(i)), "OK\r\n") << i;
  // Refused although this address is already banned and would only be replaced: a full table is
  // enough to turn the command down.
  EXPECT_EQ(c->Command("banadd 192.0.2.1 7"), "ERROR, maximal record count reached\r\n");
  EXPECT_EQ(server.Query("SELECT * FROM vx2_bans").size(), 20u);
  // Any one row would do; removing it leaves 19, so the next "banadd" is below the limit.
  const auto first = server.Query("SELECT i_ban_id FROM vx2_bans ORDER BY i_ban_id LIMIT 1");
  EXPECT_EQ(c->Command("bandel " + first[0][0]), "OK\r\n");
  EXPECT_EQ(c->Command("banadd 192.0.2.1 7"), "OK\r\n");  // replaces the ban of that address
  EXPECT_EQ(server.Query("SELECT * FROM vx2_bans WHERE s_ban_ip='192.0.2.1'").size(), 1u);
  EXPECT_EQ(c->Command("banclear"), "OK\r\n");
  EXPECT_EQ(c->Command("banlist"), "ERROR, no data available\r\n");
}

TEST_P(QueryBackendTest, AccountsOfTheServerAreManaged) {
  auto c = Super();
  // The password is given twice and has to agree; the last argument 1 makes the account a server
  // admin.
  EXPECT_EQ(c->Command("dbuseradd carol pw1 pw1 1"), "OK\r\n");
  EXPECT_EQ(c->Command("dbuseradd carol pw1 pw1 1"), "ERROR, error\r\n");  // the name is taken
  const auto stored =
      server.Query("SELECT i_client_id, s_client_password FROM vx2_clients WHERE s_client_name='carol'");
  ASSERT_EQ(stored.size(), 1u);
  const std::string id = stored[0][0];
  EXPECT_EQ(stored[0][1].rfind("$argon2id$", 0), 0u);  // never the clear text
  EXPECT_EQ(c->Command("dbuserid carol"), id + "\r\nOK\r\n");
  const std::string list = c->Command("dbuserlist");
  EXPECT_EQ(list.rfind("id\tsa\tcreated\tlastonline\tname\r\n", 0), 0u);
  // The lists show the server admin flag as -1, while "dbpi" below shows 1 for the same account.
  EXPECT_NE(list.find("\r\n" + id + "\t-1\t"), std::string::npos) << list;
  EXPECT_NE(list.find("\tnever\t\"carol\"\r\n"), std::string::npos) << list;
  const std::string dbfp = c->Command("dbfp ARO");
  EXPECT_NE(dbfp.find("\r\n" + id + "\t\"carol\"\t-1\t"), std::string::npos) << dbfp;
  const std::string dbpi = c->Command("dbpi " + id);
  EXPECT_EQ(dbpi.rfind("p_dbid\tloginname\tsa\tcreated\tlastonline\r\n" + id + "\tcarol\t1\t", 0), 0u) << dbpi;
  // As with "dbci", an account without stored channel privileges ends the reply with this 26-byte
  // error after its own row.
  EXPECT_EQ(dbpi.substr(dbpi.size() - 26), "ERROR, no data available\r\n");

  // Each attempt uses a new connection, so no earlier login can influence the result. The server
  // is selected first because the account belongs to it.
  auto login = [&](const std::string& name, const std::string& pw) {
    QueryConnection q(port);
    q.Command("sel 8767");
    return q.Command("login " + name + " " + pw);
  };
  EXPECT_EQ(login("carol", "pw1"), "OK\r\n");
  EXPECT_EQ(c->Command("dbuserchangepw " + id + " pw2 pw3"), "ERROR, password dont match\r\n");
  EXPECT_EQ(c->Command("dbuserchangepw " + id + " pw2 pw2"), "OK\r\n");
  EXPECT_EQ(login("carol", "pw2"), "OK\r\n");
  EXPECT_EQ(c->Command("dbuserchangeattribs " + id + " 0"), "OK\r\n");
  // The password is right, but the query admits only server admins through "login", so the error
  // is about permissions and not about the login.
  EXPECT_EQ(login("carol", "pw2"), "ERROR, invalid permissions\r\n");  // no longer a server admin
  EXPECT_EQ(c->Command("dbuserchangeattribs 999 1"), "ERROR, invalid id\r\n");
  EXPECT_EQ(c->Command("dbuserdel " + id), "OK\r\n");
  EXPECT_EQ(c->Command("dbuserid carol"), "ERROR, no data available\r\n");
}

TEST_F(QueryTest, SuperAdministratorAccountsAreManaged) {
  auto c = Super();
  // Two different passwords create no account, which is why the same name can be added on the next
  // line.
  EXPECT_EQ(c->Command("dbsuseradd root pw1 pw2"), "ERROR, password dont match\r\n");
  EXPECT_EQ(c->Command("dbsuseradd root pw1 pw1"), "OK\r\n");
  const auto rows = server.Query("SELECT i_client_id FROM vx2_clients WHERE s_client_name='root'");
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = rows[0][0];
  const std::string list = c->Command("dbsuserlist");
  EXPECT_EQ(list.rfind("id\tcreated\tlastonline\tname\r\n", 0), 0u);
  EXPECT_NE(list.find("\r\n" + id + "\t"), std::string::npos);
  EXPECT_NE(list.find("\tnever\t\"root\"\r\n"), std::string::npos) << list;
  // This connection stays open while the account changes, and each "slogin" on it is checked
  // against the account as it is at that moment.
  auto root = Connect();
  EXPECT_EQ(root->Command("slogin root pw1"), "OK\r\n");
  EXPECT_EQ(c->Command("dbsuserchangepw " + id + " pw3 pw3"), "OK\r\n");
  EXPECT_EQ(root->Command("slogin root pw3"), "OK\r\n");
  EXPECT_EQ(c->Command("dbsuserdel " + id), "OK\r\n");
  EXPECT_EQ(root->Command("slogin root pw3"), "ERROR, invalid login\r\n");
}

// A registered channel "Lobby" in which the admin account holds channel
// admin, prepared in the database while the server is stopped.
TEST_P(QueryBackendTest, RegisteredChannelsMovesAndStoredPrivileges) {
  // The rows are written between a stop and a start, so the server reads the new channel and
  // privilege when it comes up again.
  ASSERT_EQ(server.Stop(), 0);
  server.Execute(R"(
INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic,
  s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created)
VALUES (-1, 1, 'Lobby', 'lt', 'ld', '', 5, 12, 3, 0, 0, 0, '01022026134500000');
INSERT INTO vx2_channel_privileges (i_cp_server_id, i_cp_client_id, i_cp_channel_id, b_cp_flag_admin,
  b_cp_flag_autoop, b_cp_flag_autovoice)
SELECT 1, c.i_client_id, ch.i_channel_id, -1, 0, 0 FROM vx2_clients c, vx2_channels ch
WHERE c.s_client_name = 'admin' AND ch.s_channel_name = 'Lobby';
)");
  ASSERT_TRUE(server.Start()) << server.LogText();
  // The database chose both ids. Each name filter matches one row, so the join of the two tables
  // gives exactly one.
  const auto ids = server.Query(
      "SELECT ch.i_channel_id, c.i_client_id FROM vx2_channels ch, vx2_clients c "
      "WHERE ch.s_channel_name = 'Lobby' AND c.s_client_name = 'admin'");
  ASSERT_EQ(ids.size(), 1u);
  const std::string lobbyDB = ids[0][0], adminDB = ids[0][1];

  auto bob = server.Anonymous("Bob");
  auto c = Super();
  const std::string fc = c->Command("fc lobby");
  // The row begins after the first CR LF, and its first field, up to the tab, is the id the
  // running server gave the channel. It differs in kind from lobbyDB: "mptc", "ci" and
  // "channelset" take this one, "dbci" the other.
  const size_t at = fc.find("\r\n") + 2;
  const std::string lobby = fc.substr(at, fc.find('\t', at) - at);
  EXPECT_EQ(fc, "c_id\tc_dbid\tc_name\r\n" + lobby + "\t" + lobbyDB + "\tLobby\r\nOK\r\n");

  EXPECT_EQ(c->Command("mptc " + Id(*bob) + " " + lobby), "OK\r\n");
  EXPECT_TRUE(bob->WaitCommand(vx::kCmdPlayerMovedToChannel, 5s));
  EXPECT_NE(c->Command("dccl").find("\r\n" + lobby + "\t\"Lobby\"\t" + Id(*bob) + "\t\"Bob\"\r\n"),
            std::string::npos);
  EXPECT_EQ(c->Command("ki 0 5"), "kicked=0\r\nOK\r\n");  // Bob sits in a registered channel

  const std::string dbci = c->Command("dbci " + lobbyDB);
  // The stored time 01022026134500000 is shown as 01-02-26 13:45:00 and the stored admin flag -1
  // as 1. With a privilege row present the reply ends in OK.
  EXPECT_EQ(dbci, "c_dbid\tc_dbpid\tc_name\tc_fU\tc_fM\tc_fP\tc_fH\tc_fD\tc_codec\tc_order\tc_maxusers\t"
                  "c_created\tc_topic\tc_description\t\r\n" +
                      lobbyDB + "\t-1\t\"Lobby\"\t0\t0\t0\t0\t0\t5\t3\t12\t01-02-26 13:45:00\t\"lt\"\t\"ld\"\t\r\n"
                      "\r\np_dbid\tloginname\tca\tao\tav\r\n" + adminDB + "\tadmin\t1\t0\t0\r\nOK\r\n");
  const std::string dbpi = c->Command("dbpi " + adminDB);
  const std::string privileges =
      "\r\n\r\nc_dbid\tc_dbpid\tc_name\tca\tao\tav\r\n" + lobbyDB + "\t-1\t\"Lobby\"\t1\t0\t0\t\r\n";
  EXPECT_NE(dbpi.find(privileges + "OK\r\n"), std::string::npos) << dbpi;

  // The admin's stored channel admin shows in his player info once he is on.
  auto boss = server.Account("Boss", "admin", server.AdminPassword());
  // The five numbers after the channel name are ca, o, ao, v and av, so only channel admin is set.
  const std::string pi = c->Command("pi " + Id(*boss));
  EXPECT_NE(pi.find("\r\n" + lobby + "\t\"Lobby\"\t1\t0\t0\t0\t0\t\r\n"), std::string::npos) << pi;

  EXPECT_EQ(c->Command("channelset " + lobby + " UNREGISTERED"), "OK\r\n");
  // The first flag after the name, c_fU, has turned from 0 to 1.
  EXPECT_NE(c->Command("ci " + lobby).find("\t\"Lobby\"\t1\t0\t0\t0\t0\t"), std::string::npos);
  EXPECT_EQ(c->Command("ki 0 5"), "kicked=1\r\nOK\r\n");  // now an unregistered channel
}

}  // namespace
