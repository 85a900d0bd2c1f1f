// Privileges and registration end to end: channel privileges with their
// refusals, consequences and stored rows, player privileges with the
// server-admin log, revoking a registration, self-registration and admin
// registration (hashed passwords, usable logins), and requests cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "base/byte_io.h"
#include "server_fixture.h"

using namespace std::chrono_literals;
using vx::Bytes;
using vx::GetLE32;
using vx::client::ReceivedCommand;
using vx::client::VoiceClient;
using vxtest::CommandsOfType;
using vxtest::DrainCommands;
using vxtest::ErrorCodeFor;
using vxtest::ServerConfig;
using vxtest::TestServer;

namespace {

// A moderated, hierarchical "Quiet" with its subchannel "Corner", and an
// unmoderated "Open". Accounts: "carl" (channel admin of Quiet) and "dora"
// (auto-operator and auto-voice in Quiet), with clear-text passwords the
// server replaces by their hashes on first use.
const char* const kSetupSql = R"(
INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic,
  s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created)
VALUES (-1, 1, 'Quiet', '', '', '', 5, 16, 1, -1, -1, 0, '01012026000000000'),
       (-1, 1, 'Open', '', '', '', 5, 16, 2, 0, 0, 0, '01012026000000000');
INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic,
  s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created)
SELECT i_channel_id, 1, 'Corner', '', '', '', 5, 16, 0, 0, 0, 0, '01012026000000000'
FROM vx2_channels WHERE s_channel_name = 'Quiet';
INSERT INTO vx2_clients (i_client_server_id, s_client_name, s_client_password, b_client_privilege_serveradmin,
  dt_client_created) VALUES (1, 'carl', 'carlpw', 0, '01012026000000000'),
                            (1, 'dora', 'dorapw', 0, '01012026000000000');
INSERT INTO vx2_channel_privileges (i_cp_server_id, i_cp_client_id, i_cp_channel_id, b_cp_flag_admin,
  b_cp_flag_autoop, b_cp_flag_autovoice)
SELECT 1, c.i_client_id, ch.i_channel_id, CASE c.s_client_name WHEN 'carl' THEN -1 ELSE 0 END,
  CASE c.s_client_name WHEN 'dora' THEN -1 ELSE 0 END, CASE c.s_client_name WHEN 'dora' THEN -1 ELSE 0 END
FROM vx2_clients c, vx2_channels ch WHERE c.s_client_name IN ('carl', 'dora') AND ch.s_channel_name = 'Quiet';
)";

// The two actions these tests send. Actions 1 and 3 appear as bare numbers in expected changes,
// with actor 0: they mark what the server does by itself as a consequence of another command.
constexpr uint8_t kGrant = vx::kPrivilegeGrant, kRevoke = vx::kPrivilegeRevoke;

// A type-106 or 107 notification: target, action, index, actor.
using Change = std::tuple<uint32_t, uint8_t, uint8_t, uint32_t>;
// Picks the notifications of one type out of a drained batch and keeps their order, so a
// comparison with an expected list also checks that nothing was sent twice or in another sequence.
// The payload starts at byte 24: target at 24 to 27, action at 28, index at 29, actor at 30 to 33.
std::vector<Change> Changes(const std::vector<ReceivedCommand>& all, uint16_t type) {
  std::vector<Change> out;
  for (const auto& c : CommandsOfType(all, type)) {
    // 24 bytes before the payload plus 4 + 1 + 1 + 4 of payload make 34.
    EXPECT_EQ(c.data.size(), 34u);
    out.emplace_back(GetLE32(c.data.data() + 24), c.data[28], c.data[29], GetLE32(c.data.data() + 30));
  }
  return out;
}

// Runs a real server per test. A test calls StartServer() first, then Login() or Admin(), which
// also learn the channel ids, and only then Enter(), which looks them up. Clients belong to the
// test body, so they are destroyed before the fixture's server.
class PrivilegeCommandsTest : public ::testing::Test {
 protected:
  // `moreSql` runs after the setup, before the second start.
  void StartServer(const std::string& moreSql = "") {
    ServerConfig config;
    // The high command limit keeps the tests' bursts of requests from being taken for spam. The
    // log switch is for the server-admin lines that the player privilege test waits for.
    config.iniExtra = "[Spam]\nmax_commands=100000\n[log]\nsa=1\n";
    server = std::make_unique<TestServer>(config);
    // The setup SQL has no CREATE statements, so the server has to run once to bring the tables
    // into being. The rows go in while it is stopped, and the second start then works with them.
    ASSERT_TRUE(server->Start()) << server->LogText();
    ASSERT_EQ(server->Stop(), 0);
    server->Execute(kSetupSql + moreSql);
    ASSERT_TRUE(server->Start()) << server->LogText();
  }

  // Without a login name the request keeps its default login kind; with one it becomes an account
  // login, kind 2. A refused login is recorded as a failure but the client is still returned, so
  // the test goes on.
  std::unique_ptr<VoiceClient> Login(const std::string& nick, const std::string& login = "",
                                     const std::string& password = "") {
    auto c = server->NewClient();
    vx::LoginRequest req;
    req.nickname = nick;
    if (!login.empty()) {
      req.loginKind = 2;
      req.loginName = login;
      req.password = password;
    }
    const auto r = server->TryLogin(*c, req);
    EXPECT_TRUE(r.Accepted() && r.complete) << nick << " result " << r.reply.result;
    // Ids are given out by the database, so tests address channels by name. Every login writes the
    // map again, which is harmless as long as channel names stay unique, subchannels included.
    for (const auto& ch : r.channels) channel[ch.name] = ch.id;
    return c;
  }
  // The nickname "Boss" and the login name "admin" both turn up in the expected log lines, so
  // changing either here means changing them there.
  std::unique_ptr<VoiceClient> Admin() { return Login("Boss", "admin", server->AdminPassword()); }

  // Switches and waits until the switch is announced to the player itself.
  void Enter(VoiceClient& c, const std::string& name) {
    // PlayerID() takes the client's lock, which is held while WaitFor
    // tests its predicate.
    const uint32_t id = c.PlayerID();
    // Needs an earlier Login(): for a name not yet in the map, operator[] would insert id 0 and
    // the switch would go to that.
    c.SwitchChannel(channel[name]);
    ASSERT_TRUE(c.WaitFor(
        [&](const ReceivedCommand& r) {
          // The type alone is not enough, since the switches of other players can arrive here too;
          // the id at byte 24 tells whose switch it is.
          return r.type == vx::kCmdPlayerSwitchedChannel && GetLE32(r.data.data() + 24) == id;
        },
        10s))
        << name;
  }

  std::string DbText(const std::string& sql) {
    auto rows = server->Query(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }

  std::unique_ptr<TestServer> server;
  std::map<std::string, uint32_t> channel;
};

// ---- channel privileges ---------------------------------------------------------

TEST_F(PrivilegeCommandsTest, ChannelPrivilegeRefusals) {
  StartServer();
  auto boss = Admin();
  auto alice = Login("Alice");
  auto bob = Login("Bob");
  auto olly = Login("Olly");
  auto carl = Login("Carl", "carl", "carlpw");
  Enter(*alice, "Quiet");
  Enter(*bob, "Quiet");
  Enter(*olly, "Open");
  Enter(*carl, "Corner");
  // Bob gets voice (index 2) up front so that the "voice held already" case has something to
  // collide with. Both drains follow, so that this grant is over before the cases run and does not
  // show up in the changes Alice is checked for at the end.
  uint32_t seq = boss->SendCommand(vx::kCmdPlayerChangeChannelPrivilege,
                                   vx::BuildPrivilegeChangeRequest({bob->PlayerID(), kGrant, 2}));
  DrainCommands(*boss);
  DrainCommands(*alice);

  // The channel privilege indexes are 0 channel admin, 1 operator, 2 voice, 3 auto-operator and 4
  // auto-voice. Holding 0, 1 or 2 already gives -1021, -1022 or -1023. Places matter: Olly is in
  // unmoderated "Open" for the -130 cases, and Carl is in "Corner", where he is channel admin by
  // inheritance from "Quiet" and has no row of his own, hence -1036 when that is revoked.
  struct Case {
    const char* what;
    VoiceClient* who;
    uint32_t target;
    uint8_t action, index;
    int expected;
  } cases[] = {
      {"unknown player", boss.get(), 9999, kGrant, 2, -100},
      {"operator in an unmoderated channel, even for a server admin", boss.get(), olly->PlayerID(), kGrant, 1,
       -130},
      {"voice in an unmoderated channel", boss.get(), olly->PlayerID(), kGrant, 2, -130},
      {"no right to grant voice", alice.get(), bob->PlayerID(), kGrant, 2, -1009},
      {"no right to revoke voice", alice.get(), bob->PlayerID(), kRevoke, 2, -1009},
      {"channel admin without the right", alice.get(), olly->PlayerID(), kGrant, 0, -1009},
      {"voice held already", boss.get(), bob->PlayerID(), kGrant, 2, -1023},
      {"channel admin held (from the parent)", boss.get(), carl->PlayerID(), kGrant, 0, -1021},
      {"channel admin only inherited from the parent", boss.get(), carl->PlayerID(), kRevoke, 0, -1036},
      {"an index that names nothing", boss.get(), bob->PlayerID(), kGrant, 7, -1009},
  };
  for (const Case& c : cases) {
    // The sequence number ties an error to the command that caused it, so a late answer to one
    // case can't be taken for the answer to the next.
    seq = c.who->SendCommand(vx::kCmdPlayerChangeChannelPrivilege,
                             vx::BuildPrivilegeChangeRequest({c.target, c.action, c.index}));
    EXPECT_EQ(ErrorCodeFor(*c.who, seq), c.expected) << c.what;
  }
  // Operator held already; granted by a channel admin (Carl, in Quiet).
  Enter(*carl, "Quiet");
  // The same grant is sent twice: the first succeeds and the second must fail with -1022. Carl has
  // to be in "Quiet" itself by now, where his account's stored row makes him channel admin.
  carl->SendCommand(vx::kCmdPlayerChangeChannelPrivilege,
                    vx::BuildPrivilegeChangeRequest({bob->PlayerID(), kGrant, 1}));
  seq = carl->SendCommand(vx::kCmdPlayerChangeChannelPrivilege,
                          vx::BuildPrivilegeChangeRequest({bob->PlayerID(), kGrant, 1}));
  EXPECT_EQ(ErrorCodeFor(*carl, seq), -1022);
  const auto seen = Changes(DrainCommands(*alice), vx::kCmdPlayerChannelPrivilegeChanged);
  // One entry for the first grant and nothing else: the refused repeat is not announced to the
  // channel.
  EXPECT_EQ(seen, (std::vector<Change>{{bob->PlayerID(), kGrant, 1, carl->PlayerID()}}));
}

TEST_F(PrivilegeCommandsTest, AutoVoiceBringsVoiceAndEndsTheVoiceRequest) {
  StartServer();
  auto boss = Admin();
  auto alice = Login("Alice");
  auto bob = Login("Bob");
  Enter(*alice, "Quiet");
  Enter(*bob, "Quiet");
  bob->SendCommand(vx::kCmdPlayerRequestVoice, vx::BuildRequestVoiceRequest({"please"}));
  // Alice must have seen the request before she is drained; otherwise its traces could mix with
  // the messages that the grant below sets off.
  ASSERT_TRUE(alice->WaitCommand(vx::kCmdPlayerRequestedVoice, 10s)) << "voice request";
  DrainCommands(*alice);

  boss->SendCommand(vx::kCmdPlayerChangeChannelPrivilege,
                    vx::BuildPrivilegeChangeRequest({bob->PlayerID(), kGrant, 4}));
  const auto seen = DrainCommands(*alice);
  // The order is part of the check: first auto-voice (index 4) with Boss as actor, then the voice
  // it brings (index 2), given by the server with actor 0.
  EXPECT_EQ(Changes(seen, vx::kCmdPlayerChannelPrivilegeChanged),
            (std::vector<Change>{{bob->PlayerID(), kGrant, 4, boss->PlayerID()}, {bob->PlayerID(), 1, 2, 0}}));
  const auto flags = CommandsOfType(seen, vx::kCmdPlayerFlagsChanged);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(GetLE32(flags[0].data.data() + 24), bob->PlayerID());
  // Bit 2 of the 16-bit flags at byte 28 is the pending voice request. Flags of 3 would give 3 & 2
  // = 2 and fail, flags of 1 give 0 and pass; the other bits don't matter here.
  EXPECT_EQ(vx::GetLE16(flags[0].data.data() + 28) & 2, 0);
}

TEST_F(PrivilegeCommandsTest, ChannelPrivilegesOfAccountsAreStored) {
  StartServer();
  auto boss = Admin();
  auto carl = Login("Carl", "carl", "carlpw");
  Enter(*carl, "Quiet");
  // Reads Carl's flags for "Quiet" in the order admin, auto-operator, auto-voice. The setup leaves
  // them at -1, 0, 0, where -1 means set.
  const std::string row =
      "SELECT p.b_cp_flag_admin, p.b_cp_flag_autoop, p.b_cp_flag_autovoice FROM vx2_channel_privileges p "
      "JOIN vx2_clients c ON c.i_client_id = p.i_cp_client_id JOIN vx2_channels ch ON "
      "ch.i_channel_id = p.i_cp_channel_id WHERE c.s_client_name = 'carl' AND ch.s_channel_name = 'Quiet'";

  boss->SendCommand(vx::kCmdPlayerChangeChannelPrivilege,
                    vx::BuildPrivilegeChangeRequest({carl->PlayerID(), kGrant, 3}));
  DrainCommands(*boss);
  auto rows = server->Query(row);
  ASSERT_EQ(rows.size(), 1u);
  // Granting index 3 has to update the existing row: the admin flag stays, and there is still a
  // single row rather than a second one for the new privilege.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"-1", "-1", "0"}));

  // Revoking channel admin and auto-operator leaves nothing to keep.
  boss->SendCommand(vx::kCmdPlayerChangeChannelPrivilege,
                    vx::BuildPrivilegeChangeRequest({carl->PlayerID(), kRevoke, 3}));
  // After the first revoke the row would read -1, 0, 0, and after this one 0, 0, 0. A row with no
  // flag left is deleted, not kept with zeros, so the query below comes back empty.
  boss->SendCommand(vx::kCmdPlayerChangeChannelPrivilege,
                    vx::BuildPrivilegeChangeRequest({carl->PlayerID(), kRevoke, 0}));
  const auto seen = DrainCommands(*boss);
  // Both revokes are announced, the one that removes the row included.
  EXPECT_EQ(Changes(seen, vx::kCmdPlayerChannelPrivilegeChanged).size(), 2u);
  EXPECT_TRUE(server->Query(row).empty());
}

// ---- player privileges ----------------------------------------------------------

TEST_F(PrivilegeCommandsTest, PlayerPrivilegesNeedTheirRightsAndAreStoredAndLogged) {
  StartServer();
  auto boss = Admin();
  auto alice = Login("Alice");
  auto carl = Login("Carl", "carl", "carlpw");
  DrainCommands(*alice);

  // The indexes mean something else here than for channel privileges: 0 is server admin, 1 leave
  // to register oneself, 2 the registration and 4 sticky, while 3 names nothing. Registration can
  // be revoked by this command but not granted, so even Boss gets -1009 for it.
  struct Case {
    const char* what;
    VoiceClient* who;
    uint32_t target;
    uint8_t action, index;
    int expected;
  } cases[] = {
      {"unknown player", boss.get(), 9999, kGrant, 0, -100},
      {"server admin without the right", alice.get(), carl->PlayerID(), kGrant, 0, -1009},
      {"registration is granted only by registering", boss.get(), alice->PlayerID(), kGrant, 2, -1009},
      {"deleting an account without the right", alice.get(), carl->PlayerID(), kRevoke, 2, -1009},
      {"index 3 names no player privilege", boss.get(), alice->PlayerID(), kGrant, 3, -1009},
      {"sticky needs the right to move players", alice.get(), carl->PlayerID(), kGrant, 4, -1009},
      {"a server admin is never made sticky", boss.get(), boss->PlayerID(), kGrant, 4, -1009},
  };
  for (const Case& c : cases) {
    const uint32_t seq = c.who->SendCommand(vx::kCmdPlayerChangePrivilege,
                                            vx::BuildPrivilegeChangeRequest({c.target, c.action, c.index}));
    EXPECT_EQ(ErrorCodeFor(*c.who, seq), c.expected) << c.what;
  }
  // Drained after the loop, so it covers the whole table: no refusal may be announced as a change.
  EXPECT_TRUE(Changes(DrainCommands(*alice), vx::kCmdPlayerPrivilegeChanged).empty());

  // Sticky: set by a server admin, not lifted by the player itself.
  boss->SendCommand(vx::kCmdPlayerChangePrivilege, vx::BuildPrivilegeChangeRequest({alice->PlayerID(), kGrant, 4}));
  EXPECT_EQ(Changes(DrainCommands(*alice), vx::kCmdPlayerPrivilegeChanged),
            (std::vector<Change>{{alice->PlayerID(), kGrant, 4, boss->PlayerID()}}));
  // Being the target gives no right over the privilege: Alice can't move players, so lifting her
  // own sticky flag is refused just like setting Carl's was.
  uint32_t seq = alice->SendCommand(vx::kCmdPlayerChangePrivilege,
                                    vx::BuildPrivilegeChangeRequest({alice->PlayerID(), kRevoke, 4}));
  EXPECT_EQ(ErrorCodeFor(*alice, seq), -1009);

  // Server admin for an account: announced, stored and logged.
  boss->SendCommand(vx::kCmdPlayerChangePrivilege, vx::BuildPrivilegeChangeRequest({carl->PlayerID(), kGrant, 0}));
  EXPECT_EQ(Changes(DrainCommands(*alice), vx::kCmdPlayerPrivilegeChanged),
            (std::vector<Change>{{carl->PlayerID(), kGrant, 0, boss->PlayerID()}}));
  const std::string admin = "SELECT b_client_privilege_serveradmin FROM vx2_clients WHERE s_client_name = 'carl'";
  EXPECT_EQ(DbText(admin), "-1");
  // The log names accounts by their database ids, which the database assigns, so the expected
  // lines are put together from queried values.
  const std::string carlID = DbText("SELECT i_client_id FROM vx2_clients WHERE s_client_name = 'carl'");
  const std::string bossID = DbText("SELECT i_client_id FROM vx2_clients WHERE s_client_name = 'admin'");
  EXPECT_TRUE(server->WaitLog("serveradmin granted by [Nick: Boss, LoginName: admin, DBID: " + bossID +
                                  "] for [Nick: Carl, LoginName: carl, DBID: " + carlID + "] ",
                              5s));
  // Now Carl may do what a server admin may.
  seq = carl->SendCommand(vx::kCmdPlayerChangePrivilege,
                          vx::BuildPrivilegeChangeRequest({alice->PlayerID(), kRevoke, 4}));
  DrainCommands(*carl);
  EXPECT_EQ(Changes(DrainCommands(*alice), vx::kCmdPlayerPrivilegeChanged),
            (std::vector<Change>{{alice->PlayerID(), kRevoke, 4, carl->PlayerID()}}));

  boss->SendCommand(vx::kCmdPlayerChangePrivilege, vx::BuildPrivilegeChangeRequest({carl->PlayerID(), kRevoke, 0}));
  DrainCommands(*boss);
  EXPECT_EQ(DbText(admin), "0");
  EXPECT_TRUE(server->WaitLog("serveradmin revoked by [Nick: Boss, LoginName: admin, DBID: " + bossID + "]", 5s));
}

TEST_F(PrivilegeCommandsTest, RevokingARegistrationDeletesTheAccountAndItsAutomaticPrivileges) {
  StartServer();
  auto boss = Admin();
  auto dora = Login("Dora", "dora", "dorapw");
  Enter(*dora, "Quiet");
  // Must be read before the revoke: afterwards the account row is gone, and the id is still needed
  // to look for leftover privilege rows.
  const std::string doraID = DbText("SELECT i_client_id FROM vx2_clients WHERE s_client_name = 'dora'");
  DrainCommands(*boss);

  boss->SendCommand(vx::kCmdPlayerChangePrivilege, vx::BuildPrivilegeChangeRequest({dora->PlayerID(), kRevoke, 2}));
  const auto seen = DrainCommands(*boss);
  auto removed = Changes(seen, vx::kCmdPlayerChannelPrivilegeChanged);
  // The order in which the two automatic privileges are withdrawn is left open. Sorting compares
  // target, then action, then index, so 3 comes before 4.
  std::sort(removed.begin(), removed.end());
  // Action 3 with actor 0 is the server taking away auto-operator and auto-voice because the
  // account went. Boss is named as actor only in the change of the registration itself.
  EXPECT_EQ(removed, (std::vector<Change>{{dora->PlayerID(), 3, 3, 0}, {dora->PlayerID(), 3, 4, 0}}));
  EXPECT_EQ(Changes(seen, vx::kCmdPlayerPrivilegeChanged),
            (std::vector<Change>{{dora->PlayerID(), kRevoke, 2, boss->PlayerID()}}));
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_clients WHERE s_client_name = 'dora'"), "0");
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_channel_privileges WHERE i_cp_client_id = " + doraID), "0");
  // The account is gone for good.
  auto again = server->NewClient();
  vx::LoginRequest req;
  req.nickname = "Dora2";
  req.loginKind = 2;
  req.loginName = "dora";
  req.password = "dorapw";
  // Uses TryLogin() directly, because Login() counts a refusal as a test failure. The same name
  // and password were accepted at the start of this test.
  EXPECT_FALSE(server->TryLogin(*again, req).Accepted());
}

// ---- registration ---------------------------------------------------------------

TEST_F(PrivilegeCommandsTest, SelfRegistrationNeedsLeaveAndStoresAHashedPassword) {
  StartServer();
  auto boss = Admin();
  auto alice = Login("Alice");
  auto bob = Login("Bob");

  // Without leave (player privilege 1) the request fails with -140, before the name or password
  // can matter.
  uint32_t seq = alice->SendCommand(vx::kCmdPlayerRegister, vx::BuildPlayerRegisterRequest({"alice", "secret"}));
  EXPECT_EQ(ErrorCodeFor(*alice, seq), -140);

  for (VoiceClient* c : {alice.get(), bob.get()})
    boss->SendCommand(vx::kCmdPlayerChangePrivilege, vx::BuildPrivilegeChangeRequest({c->PlayerID(), kGrant, 1}));
  // Boss's drain lets both grants finish, and Bob's clears their announcements, so that the next
  // check sees nothing but Alice's registration.
  DrainCommands(*boss), DrainCommands(*bob);
  alice->SendCommand(vx::kCmdPlayerRegister, vx::BuildPlayerRegisterRequest({"alice", "secret"}));
  // Registering oneself is announced as index 2 with action 1 and actor 0, since no other player
  // granted it.
  EXPECT_EQ(Changes(DrainCommands(*bob), vx::kCmdPlayerPrivilegeChanged),
            (std::vector<Change>{{alice->PlayerID(), 1, 2, 0}}));
  const auto rows = server->Query(
      "SELECT s_client_password, b_client_privilege_serveradmin FROM vx2_clients WHERE s_client_name = 'alice'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0][0], "secret");
  // rfind with position 0 can match nowhere but at the start, so this is a prefix test: the stored
  // text must be an Argon2id hash.
  EXPECT_EQ(rows[0][0].rfind("$argon2id$", 0), 0u) << rows[0][0];
  EXPECT_EQ(rows[0][1], "0");
  // The name is free, so -143 can only come from Alice being registered already.
  seq = alice->SendCommand(vx::kCmdPlayerRegister, vx::BuildPlayerRegisterRequest({"alice2", "secret"}));
  EXPECT_EQ(ErrorCodeFor(*alice, seq), -143);

  // A taken name is refused and may be tried again with another.
  seq = bob->SendCommand(vx::kCmdPlayerRegister, vx::BuildPlayerRegisterRequest({"carl", "x"}));
  EXPECT_EQ(ErrorCodeFor(*bob, seq), -141);
  bob->SendCommand(vx::kCmdPlayerRegister, vx::BuildPlayerRegisterRequest({"bob", "bobpw"}));
  EXPECT_EQ(Changes(DrainCommands(*bob), vx::kCmdPlayerPrivilegeChanged),
            (std::vector<Change>{{bob->PlayerID(), 1, 2, 0}}));

  // The new account logs in with its password, and only with it (once
  // the player who registered it has gone: an account logs in once).
  const uint32_t aliceID = alice->PlayerID();
  alice->Quit();
  ASSERT_TRUE(bob->WaitCommand(vx::kCmdPlayerLeftScope, 10s));
  // Gone once the server no longer knows the id.
  ASSERT_TRUE(vxtest::WaitUntil(
      [&] {
        return ErrorCodeFor(*bob,
                            bob->SendCommand(vx::kCmdConnectionInfoRequest, vx::BuildConnectionInfoRequest({aliceID})),
                            2s) == -100;
      },
      10s));
  // The check is inside Login(). The returned client is not kept, so it is destroyed at the end of
  // this statement.
  Login("Alice again", "alice", "secret");
  auto wrong = server->NewClient();
  vx::LoginRequest req;
  req.nickname = "Mallory";
  req.loginKind = 2;
  req.loginName = "alice";
  req.password = "guess";
  EXPECT_FALSE(server->TryLogin(*wrong, req).Accepted());
}

TEST_F(PrivilegeCommandsTest, AdminRegistrationCreatesAccountsForOthers) {
  StartServer();
  auto boss = Admin();
  auto alice = Login("Alice");

  // The last field asks for a server admin account. Alice has no right to register others, so she
  // gets -1009.
  uint32_t seq = alice->SendCommand(vx::kCmdPlayerAdminRegister, vx::BuildAdminRegisterRequest({"eve", "evepw", true}));
  EXPECT_EQ(ErrorCodeFor(*alice, seq), -1009);
  boss->SendCommand(vx::kCmdPlayerAdminRegister, vx::BuildAdminRegisterRequest({"frank", "fpw", true}));
  const auto own = DrainCommands(*boss);
  const auto ok = CommandsOfType(own, vx::kCmdPlayerAdminRegistered);
  ASSERT_EQ(ok.size(), 1u);
  // The confirmation has no payload: 24 bytes are just what comes before one. It goes to Boss, who
  // asked, and Alice must not receive it.
  EXPECT_EQ(ok[0].data.size(), 24u);
  EXPECT_TRUE(CommandsOfType(DrainCommands(*alice), vx::kCmdPlayerAdminRegistered).empty());
  const auto rows = server->Query(
      "SELECT s_client_password, b_client_privilege_serveradmin FROM vx2_clients WHERE s_client_name = 'frank'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(rows[0][1], "-1");
  seq = boss->SendCommand(vx::kCmdPlayerAdminRegister, vx::BuildAdminRegisterRequest({"FRANK2", "x", false}));
  DrainCommands(*boss);
  EXPECT_EQ(DbText("SELECT b_client_privilege_serveradmin FROM vx2_clients WHERE s_client_name = 'FRANK2'"), "0");
  // A taken name gives -141 here as in self-registration. The count below shows that no second row
  // was added, and the login at the end that "frank" still has his first password.
  seq = boss->SendCommand(vx::kCmdPlayerAdminRegister, vx::BuildAdminRegisterRequest({"frank", "other", false}));
  EXPECT_EQ(ErrorCodeFor(*boss, seq), -141);
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_clients WHERE s_client_name = 'frank'"), "1");

  Login("Frank", "frank", "fpw");
}

TEST_F(PrivilegeCommandsTest, AdminRegistrationOfAServerAdminNeedsTheGrantRight) {
  // No WHERE clause, so every row of server privileges loses the right to grant server admin, and
  // it happens before the second start. Boss is still a server admin, but without that right.
  StartServer("UPDATE vx2_server_privileges SET b_sp_PrivilegeGrantSA = 0;");
  auto boss = Admin();
  const uint32_t seq = boss->SendCommand(vx::kCmdPlayerAdminRegister, vx::BuildAdminRegisterRequest({"gina", "gpw", true}));
  EXPECT_EQ(ErrorCodeFor(*boss, seq), -1009);
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_clients WHERE s_client_name = 'gina'"), "0");
  // A plain account needs only the register right.
  boss->SendCommand(vx::kCmdPlayerAdminRegister, vx::BuildAdminRegisterRequest({"hank", "hpw", false}));
  EXPECT_EQ(CommandsOfType(DrainCommands(*boss), vx::kCmdPlayerAdminRegistered).size(), 1u);
  EXPECT_EQ(DbText("SELECT b_client_privilege_serveradmin FROM vx2_clients WHERE s_client_name = 'hank'"), "0");
}

// ---- bad input ------------------------------------------------------------------

TEST_F(PrivilegeCommandsTest, ShortRequestsChangeNothing) {
  StartServer();
  // Boss sends the short requests because he holds the rights for them: a refusal for lack of
  // rights would hide whether the length was checked.
  auto boss = Admin();
  auto alice = Login("Alice");
  Enter(*alice, "Quiet");
  DrainCommands(*alice);

  // Five bytes hold a 4-byte target and the action, but no index. The two registration payloads
  // are built in full and then lose their last byte, so everything before it is well formed.
  const std::pair<uint16_t, Bytes> requests[] = {
      {306, Bytes{1, 0, 0, 0, 0}},
      {306, Bytes{}},
      {307, Bytes{1, 0, 0, 0, 0}},
      {308,
       [] {
         Bytes b = vx::BuildPlayerRegisterRequest({"short", "pw"});
         b.pop_back();
         return b;
       }()},
      {310,
       [] {
         Bytes b = vx::BuildAdminRegisterRequest({"shorter", "pw", true});
         b.pop_back();
         return b;
       }()},
  };
  for (const auto& [command, payload] : requests) boss->SendCommand(command, payload);
  const auto own = DrainCommands(*boss);
  const auto seen = DrainCommands(*alice);
  // 106 and 107 are the privilege changes, 311 the confirmation of an admin registration. Neither
  // the sender nor a bystander may see one.
  for (uint16_t type : {106, 107, 311}) {
    EXPECT_TRUE(CommandsOfType(own, type).empty()) << type;
    EXPECT_TRUE(CommandsOfType(seen, type).empty()) << type;
  }
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_clients WHERE s_client_name IN ('short', 'shorter')"), "0");
  // The log lines prove that the requests arrived and failed while being read; without them,
  // requests that were simply lost would pass the checks above too.
  EXPECT_TRUE(server->WaitLog("CMD_cs_PlayerChangeChannelPrivilege Exception: EShortRead", 5s));
  EXPECT_TRUE(server->WaitLog("CMD_cs_PlayerAdminRegister Exception: EShortRead", 5s));
}

}  // namespace
