// The channel tree, channel privileges and accounts stay whole end to end:
// a long channel list reaches a slow client, what one anonymous player can
// add is bounded, the default channel is always stored, subchannels are
// stored exactly with their parent, inherited channel admin is never stored
// as the player's own, privilege changes touch only privileges, and players
// still logging in cannot be acted on. After each scenario a restart must
// load a tree in which every stored channel is reachable and exactly one is
// the default, and every account must take the password it was last given.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/byte_io.h"
#include "query_client.h"
#include "server_fixture.h"

using namespace std::chrono_literals;
using vx::ByteReader;
using vx::Bytes;
using vx::ChannelEntry;
using vx::GetLE16;
using vx::GetLE32;
using vx::LoginRequest;
using vx::client::ClientOptions;
using vx::client::LoginOptions;
using vx::client::LoginResult;
using vx::client::ReceivedCommand;
using vx::client::VoiceClient;
using vxtest::CommandsOfType;
using vxtest::DrainCommands;
using vxtest::ErrorCodeFor;
using vxtest::QueryConnection;
using vxtest::TestServer;

namespace {

constexpr uint16_t fU = 1, fM = 2, fH = 8, fD = 16;

// The channel-create request with the defaults of these tests: codec 5,
// order 1, 20 users, no topic and no password.
Bytes CreateRequest(uint16_t flags, int32_t parent, const std::string& name, const std::string& description = "") {
  return vx::BuildChannelCreateRequest({flags, 5, parent, 1, 20, name, "", description, ""});
}

// The channel entry of a type-110 notification.
ChannelEntry CreatedEntry(const ReceivedCommand& c) {
  ByteReader r(c.data);
  r.Seek(28);
  return vx::ReadChannelEntry(r);
}

LoginRequest Anonymous(const std::string& nick) {
  LoginRequest r;
  r.nickname = nick;
  return r;
}

LoginRequest Registered(const std::string& nick, const std::string& login, const std::string& password) {
  LoginRequest r = Anonymous(nick);
  r.loginKind = 2;
  r.loginName = login;
  r.password = password;
  return r;
}

class ChannelTreeIntegrityTest : public ::testing::Test {
 protected:
  // Starts with the query on a free port; `sql` runs before a second start.
  void StartServer(const std::string& sql = "") {
    port = vxtest::FreeTcpPort();
    vxtest::ServerConfig config = vxtest::QueryServerConfig(port);
    // Tests send many commands quickly; the flood detector has tests of its own.
    config.iniText += "[Spam]\nmax_commands=100000\n";
    server = std::make_unique<TestServer>(config);
    ASSERT_TRUE(server->Start()) << server->LogText();
    if (!sql.empty()) {
      ASSERT_EQ(server->Stop(), 0);
      server->Execute(sql);
      ASSERT_TRUE(server->Start()) << server->LogText();
    }
    passwords["admin"] = server->AdminPassword();
  }
  void TearDown() override {
    if (server && server->Running()) {
      EXPECT_EQ(server->Stop(), 0);
    }
  }

  // A super administrator's query session with the default server selected.
  std::unique_ptr<QueryConnection> Query() {
    auto q = std::make_unique<QueryConnection>(port);
    EXPECT_EQ(q->Command("slogin superadmin " + server->SuperAdminPassword()), "OK\r\n");
    EXPECT_EQ(q->Command("sel 8767"), "OK\r\n");
    return q;
  }
  // A logged-in client; `channels` gets the login's channel list.
  std::unique_ptr<VoiceClient> Login(const LoginRequest& req) {
    auto c = server->NewClient();
    const LoginResult r = server->TryLogin(*c, req);
    EXPECT_TRUE(r.Accepted() && r.complete) << req.nickname << " result " << r.reply.result;
    channels.clear();
    for (const auto& ch : r.channels) channels[ch.name] = ch;
    return c;
  }
  std::unique_ptr<VoiceClient> Admin(const std::string& nick = "Boss") {
    return Login(Registered(nick, "admin", server->AdminPassword()));
  }
  // A new account made through the query; returns its id.
  int AddAccount(const std::string& login, const std::string& password) {
    auto q = Query();
    EXPECT_EQ(q->Command("dbuseradd " + login + " " + password + " " + password + " 0"), "OK\r\n");
    passwords[login] = password;
    const auto rows = server->Query("SELECT i_client_id FROM vx2_clients WHERE s_client_name = '" + login + "'");
    return rows.empty() ? 0 : std::stoi(rows[0][0]);
  }
  // Quits and waits until the server has forgotten the player, so that its
  // account and nickname are free again.
  void Leave(std::unique_ptr<VoiceClient>& c) {
    const std::string id = std::to_string(c->PlayerID());
    c->Quit();
    EXPECT_TRUE(c->WaitCommand(vx::kCmdPlayerLeftScope, 10s));
    c.reset();
    auto q = Query();
    EXPECT_TRUE(vxtest::WaitUntil([&] { return q->Command("pl").find("\r\n" + id + "\t") == std::string::npos; },
                                  10s));
  }
  int32_t LoginResultOf(const LoginRequest& req) {
    auto c = server->NewClient();
    return server->TryLogin(*c, req).reply.result;
  }

  // Restarts and checks what every scenario must leave behind: every stored
  // channel hangs at the top or under a stored top-level channel and is
  // loaded, exactly one of them is the default, and every account opens
  // with the password it was last given.
  void ExpectSoundAfterRestart() {
    ASSERT_EQ(server->Stop(), 0);
    ASSERT_TRUE(server->Start()) << server->LogText();
    const auto rows = server->Query(
        "SELECT i_channel_id, i_channel_parent_id, b_channel_flag_default FROM vx2_channels "
        "WHERE i_channel_server_id = 1");
    std::map<std::string, std::string> parentOf;
    for (const auto& r : rows) parentOf[r[0]] = r[1];
    int defaults = 0;
    for (const auto& r : rows) {
      if (r[1] != "-1") {
        const auto parent = parentOf.find(r[1]);
        EXPECT_TRUE(parent != parentOf.end() && parent->second == "-1")
            << "stored channel " << r[0] << " hangs under " << r[1];
      }
      if (r[2] != "0") {
        ++defaults;
        EXPECT_EQ(r[1], "-1") << "a subchannel row carries the default flag";
      }
    }
    EXPECT_EQ(defaults, 1) << "stored default channels";
    auto checker = server->NewClient();
    const LoginResult r = server->TryLogin(*checker, Anonymous("Checker"));
    ASSERT_TRUE(r.complete) << "a plain login fails after the restart: " << r.reply.result;
    EXPECT_EQ(r.channels.size(), rows.size()) << "every stored channel is loaded";
    EXPECT_EQ(std::count_if(r.channels.begin(), r.channels.end(), [](const ChannelEntry& c) { return c.flags & fD; }),
              1);
    for (const auto& [login, password] : passwords)
      EXPECT_EQ(LoginResultOf(Registered("Check_" + login, login, password)), 1) << login << " / " << password;
  }

  int port = 0;
  std::unique_ptr<TestServer> server;
  std::map<std::string, ChannelEntry> channels;
  // Each account's last password.
  std::map<std::string, std::string> passwords;
};

// ---- 1: long lists and what one anonymous player may add -------------------------------

// About 300 KB of registered channel text: some 575 commands of channel list,
// more than the 512 that mark a client that does not keep up. A client whose
// acknowledgements take 400 ms gets them all and finishes its login.
TEST_F(ChannelTreeIntegrityTest, ALongChannelListReachesASlowClient) {
  StartServer(
      "INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic, "
      "s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order, "
      "b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created) "
      "VALUES (-1, 1, 'Big', '', '', '', 5, 16, 1, 0, -1, 0, '01012026000000000');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 75) "
      "INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic, "
      "s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order, "
      "b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created) "
      "SELECT p.i_channel_id, 1, 'Room' || n.i, '', replace(hex(zeroblob(2000)), '0', 'x'), '', 5, 16, n.i, 0, 0, 0, "
      "'01012026000000000' FROM n, vx2_channels p WHERE p.s_channel_name = 'Big';");
  ClientOptions far;
  far.ackDelayMs = 400;
  VoiceClient slow(far);
  LoginOptions o;
  o.request = Anonymous("Slow");
  o.timeout = 120s;
  const LoginResult r = slow.Login(o);
  ASSERT_TRUE(r.Accepted());
  ASSERT_TRUE(r.complete) << "the login did not finish";
  EXPECT_EQ(r.channels.size(), 77u);
  size_t text = 0;
  for (const auto& c : r.channels)
    if (c.name.rfind("Room", 0) == 0) text += c.description.size();
  EXPECT_EQ(text, 75u * 4000u);
  // Still there, and the others know it.
  auto other = Login(Anonymous("Other"));
  EXPECT_EQ(channels.size(), 77u);
  EXPECT_TRUE(CommandsOfType(DrainCommands(*other), vx::kCmdPlayerLeftScope).empty());
  slow.SetAckDelay(0);
  EXPECT_EQ(CommandsOfType(DrainCommands(slow), vx::kCmdPlayerLeftScope).size(), 0u) << "the slow client was dropped";
  ExpectSoundAfterRestart();
}

TEST_F(ChannelTreeIntegrityTest, OneAnonymousPlayerAddsABoundedTree) {
  StartServer();
  auto anna = Login(Anonymous("Anna"));
  auto boss = Admin();
  anna->SendCommand(vx::kCmdChannelCreate, CreateRequest(fU | fH, -1, "Party"));
  auto created = anna->WaitCommand(vx::kCmdChannelCreated, 10s);
  ASSERT_TRUE(created);
  const uint32_t party = CreatedEntry(*created).id;
  DrainCommands(*anna);

  // Sixteen subchannels, each with a full description; the seventeenth is
  // refused.
  for (int i = 1; i <= 16; ++i) {
    const uint32_t seq = anna->SendCommand(
        vx::kCmdChannelCreate,
        CreateRequest(fU, static_cast<int32_t>(party), "Sub" + std::to_string(i), std::string(4096, 'd')));
    ASSERT_TRUE(anna->WaitCommand(vx::kCmdChannelCreated, 10s)) << i << ": error " << ErrorCodeFor(*anna, seq, 1s);
  }
  EXPECT_EQ(ErrorCodeFor(*anna, anna->SendCommand(vx::kCmdChannelCreate,
                                                  CreateRequest(fU, static_cast<int32_t>(party), "Sub17"))),
            -1900);
  // Texts are cut on every change as at creation.
  anna->SendCommand(vx::kCmdChannelChangeDescription, vx::BuildChannelTextRequest({party, std::string(5000, 'e')}));
  auto described = anna->WaitCommand(vx::kCmdChannelDescriptionChanged, 10s);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->data.size(), 32u + 4096u + 1u);
  anna->SendCommand(vx::kCmdChannelChangeTopic, vx::BuildChannelTextRequest({party, std::string(300, 't')}));
  auto topic = anna->WaitCommand(vx::kCmdChannelTopicChanged, 10s);
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->data.size(), 32u + 256u + 1u);
  // A server admin is not bounded so.
  boss->SendCommand(vx::kCmdChannelCreate, CreateRequest(fU, static_cast<int32_t>(party), "Sub17"));
  EXPECT_TRUE(boss->WaitFor(
      [](const ReceivedCommand& c) { return c.type == vx::kCmdChannelCreated && CreatedEntry(c).name == "Sub17"; },
      10s));
  ExpectSoundAfterRestart();
}

// ---- 2: the default channel ----------------------------------------------------------------

TEST_F(ChannelTreeIntegrityTest, TheDefaultChannelIsAlwaysStored) {
  StartServer();
  auto boss = Admin();
  const uint32_t oldDefault = channels["Default"].id;
  // An unregistered default channel would leave none after a restart.
  EXPECT_EQ(ErrorCodeFor(*boss, boss->SendCommand(vx::kCmdChannelCreate, CreateRequest(fD | fU, -1, "Temp"))), -107);
  const auto seen = DrainCommands(*boss);
  EXPECT_TRUE(CommandsOfType(seen, vx::kCmdChannelCreated).empty());
  EXPECT_TRUE(CommandsOfType(seen, vx::kCmdChannelPropertiesChanged).empty()) << "the old default lost its flag";
  // A registered one takes the flag, stored.
  boss->SendCommand(vx::kCmdChannelCreate, CreateRequest(fD, -1, "Hall"));
  auto created = boss->WaitCommand(vx::kCmdChannelCreated, 10s);
  ASSERT_TRUE(created);
  EXPECT_EQ(CreatedEntry(*created).flags & fD, fD);
  auto changed = boss->WaitCommand(vx::kCmdChannelPropertiesChanged, 10s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(GetLE32(changed->data.data() + 24), oldDefault);
  boss.reset();
  ExpectSoundAfterRestart();
  auto hall = server->Query("SELECT s_channel_name FROM vx2_channels WHERE b_channel_flag_default <> 0");
  EXPECT_EQ(hall, (std::vector<std::vector<std::string>>{{"Hall"}}));
}

TEST_F(ChannelTreeIntegrityTest, AStoredTreeWithoutDefaultGetsOneAtStart) {
  StartServer(
      "INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic, "
      "s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order, "
      "b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created) "
      "VALUES (-1, 1, 'Lobby', '', '', '', 5, 16, 1, 0, 0, 0, '01012026000000000');"
      "UPDATE vx2_channels SET b_channel_flag_default = 0;");
  auto anna = Login(Anonymous("Anna"));
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(std::count_if(channels.begin(), channels.end(), [](const auto& c) { return c.second.flags & fD; }), 1);
  EXPECT_TRUE(server->WaitLog("no default channel stored", 5s));
  ExpectSoundAfterRestart();
}

// ---- 3: subchannels are stored exactly with their parent -------------------------------------

TEST_F(ChannelTreeIntegrityTest, SubchannelsAreStoredExactlyWithTheirParent) {
  StartServer();
  auto anna = Login(Anonymous("Anna"));
  auto boss = Admin();
  anna->SendCommand(vx::kCmdChannelCreate, CreateRequest(fU | fH, -1, "Party"));
  auto created = anna->WaitCommand(vx::kCmdChannelCreated, 10s);
  ASSERT_TRUE(created);
  const uint32_t party = CreatedEntry(*created).id;
  // Asked for as registered, without the right to create registered
  // channels: under an unregistered parent it is unregistered all the same.
  anna->SendCommand(vx::kCmdChannelCreate, CreateRequest(0, static_cast<int32_t>(party), "Sub"));
  created = anna->WaitCommand(vx::kCmdChannelCreated, 10s);
  ASSERT_TRUE(created);
  EXPECT_EQ(CreatedEntry(*created).flags & fU, fU);
  anna->SendCommand(vx::kCmdChannelCreate, CreateRequest(fU, static_cast<int32_t>(party), "Sib"));
  ASSERT_TRUE(anna->WaitCommand(vx::kCmdChannelCreated, 10s));
  EXPECT_EQ(server->Query("SELECT COUNT(*) FROM vx2_channels WHERE s_channel_name IN ('Party', 'Sub', 'Sib')"),
            (std::vector<std::vector<std::string>>{{"0"}}));

  // Registering the parent stores it with its subchannels, which point at
  // its row.
  auto q = Query();
  EXPECT_EQ(q->Command("channelset " + std::to_string(party) + " registered"), "OK\r\n");
  const auto rows = server->Query(
      "SELECT c.s_channel_name FROM vx2_channels c JOIN vx2_channels p ON c.i_channel_parent_id = p.i_channel_id "
      "WHERE p.s_channel_name = 'Party' ORDER BY c.s_channel_name");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"Sib"}, {"Sub"}}));
  anna.reset();
  boss.reset();
  ExpectSoundAfterRestart();
  auto after = Login(Anonymous("After"));
  ASSERT_TRUE(channels.count("Sub") && channels.count("Sib") && channels.count("Party"));
  EXPECT_EQ(channels["Sub"].parentID, static_cast<int32_t>(channels["Party"].id));
  EXPECT_EQ(channels["Sib"].parentID, static_cast<int32_t>(channels["Party"].id));
}

// ---- 4: inherited channel admin ------------------------------------------------------------

TEST_F(ChannelTreeIntegrityTest, InheritedChannelAdminIsNeverStoredAsOwn) {
  StartServer(
      "INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic, "
      "s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order, "
      "b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created) "
      "VALUES (-1, 1, 'P', '', '', '', 5, 16, 1, -1, -1, 0, '01012026000000000');"
      "INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic, "
      "s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order, "
      "b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created) "
      "SELECT i_channel_id, 1, 'S', '', '', '', 5, 16, 1, 0, 0, 0, '01012026000000000' FROM vx2_channels "
      "WHERE s_channel_name = 'P';");
  AddAccount("rex", "rexpw");
  auto boss = Admin();
  auto rex = Login(Registered("Rex", "rex", "rexpw"));
  const uint32_t p = channels["P"].id, s = channels["S"].id;
  const uint32_t rexID = rex->PlayerID();

  // 1. The admin makes Rex channel admin of P; Rex goes into S.
  rex->SwitchChannel(p);
  ASSERT_TRUE(rex->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  EXPECT_EQ(
      ErrorCodeFor(
          *boss,
          boss->SendCommand(vx::kCmdPlayerChangeChannelPrivilege, vx::BuildPrivilegeChangeRequest({rexID, 0, 0})), 2s),
      0);
  ASSERT_TRUE(rex->WaitCommand(vx::kCmdPlayerChannelPrivilegeChanged, 10s));
  rex->SwitchChannel(s);
  ASSERT_TRUE(rex->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  // 2. Rex gives himself voice in S, on the strength of the inherited admin.
  EXPECT_EQ(
      ErrorCodeFor(
          *rex, rex->SendCommand(vx::kCmdPlayerChangeChannelPrivilege, vx::BuildPrivilegeChangeRequest({rexID, 0, 2})),
          2s),
      0);
  DrainCommands(*rex);
  const std::string stored =
      "SELECT COUNT(*) FROM vx2_channel_privileges cp JOIN vx2_channels c ON cp.i_cp_channel_id = c.i_channel_id "
      "WHERE c.s_channel_name = 'S' AND cp.b_cp_flag_admin <> 0";
  EXPECT_EQ(server->Query(stored), (std::vector<std::vector<std::string>>{{"0"}}));
  // 3. The admin takes the channel admin of P away again.
  rex->SwitchChannel(p);
  ASSERT_TRUE(rex->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  EXPECT_EQ(
      ErrorCodeFor(
          *boss,
          boss->SendCommand(vx::kCmdPlayerChangeChannelPrivilege, vx::BuildPrivilegeChangeRequest({rexID, 2, 0})), 2s),
      0);
  DrainCommands(*boss);
  // 4. Rex comes back straight into S and holds nothing there.
  Leave(rex);
  auto again = server->NewClient();
  vx::LoginStep3 into;
  into.channel = "P";
  into.subchannel = "S";
  const LoginResult r = server->TryLogin(*again, Registered("Rex", "rex", "rexpw"), into);
  ASSERT_TRUE(r.complete);
  const auto me = std::find_if(r.players.begin(), r.players.end(),
                               [](const vx::PlayerEntry& e) { return e.nickname == "Rex"; });
  ASSERT_NE(me, r.players.end());
  EXPECT_EQ(me->channelID, s);
  EXPECT_EQ(me->channelPrivileges & 1, 0) << "channel admin came back";
  EXPECT_EQ(
      ErrorCodeFor(*again, again->SendCommand(vx::kCmdChannelChangeName, vx::BuildChannelTextRequest({s, "Mine"}))),
      -1009);
  again.reset();
  boss.reset();
  ExpectSoundAfterRestart();
}

// ---- 5: privilege changes touch privileges only -------------------------------------------------

TEST_F(ChannelTreeIntegrityTest, APrivilegeChangeNeverRewritesThePasswordOrTheAccount) {
  StartServer();
  const int patID = AddAccount("pat", "first");
  auto boss = Admin();
  auto pat = Login(Registered("Pat", "pat", "first"));
  auto q = Query();
  const std::string id = std::to_string(patID);

  // A new password while Pat is connected, then a privilege change for him.
  EXPECT_EQ(q->Command("dbuserchangepw " + id + " second second"), "OK\r\n");
  passwords["pat"] = "second";
  EXPECT_EQ(ErrorCodeFor(*boss,
                         boss->SendCommand(vx::kCmdPlayerChangePrivilege,
                                           vx::BuildPrivilegeChangeRequest({pat->PlayerID(), 0, 1})),
                         2s),
            0);
  ASSERT_TRUE(pat->WaitCommand(vx::kCmdPlayerPrivilegeChanged, 10s));
  // The query's privilege change of the server-admin flag is stored, and
  // only it.
  EXPECT_EQ(q->Command("sppriv " + std::to_string(pat->PlayerID()) + " privilege_serveradmin 1"), "OK\r\n");
  EXPECT_EQ(server->Query("SELECT b_client_privilege_serveradmin FROM vx2_clients WHERE s_client_name = 'pat'"),
            (std::vector<std::vector<std::string>>{{"-1"}}));
  Leave(pat);
  EXPECT_EQ(LoginResultOf(Registered("Pat2", "pat", "second")), 1) << "the new password was undone";
  EXPECT_NE(LoginResultOf(Registered("Pat3", "pat", "first")), 1) << "the old password works again";
  ExpectSoundAfterRestart();
}

TEST_F(ChannelTreeIntegrityTest, APrivilegeChangeNeverBringsADeletedAccountBack) {
  StartServer();
  const int patID = AddAccount("pat", "first");
  auto boss = Admin();
  auto pat = Login(Registered("Pat", "pat", "first"));
  auto q = Query();
  EXPECT_EQ(q->Command("dbuserdel " + std::to_string(patID)), "OK\r\n");
  passwords.erase("pat");
  EXPECT_EQ(q->Command("sppriv " + std::to_string(pat->PlayerID()) + " privilege_canregister 1"), "OK\r\n");
  EXPECT_EQ(ErrorCodeFor(*boss,
                         boss->SendCommand(vx::kCmdPlayerChangePrivilege,
                                           vx::BuildPrivilegeChangeRequest({pat->PlayerID(), 0, 0})),
                         2s),
            0);
  ASSERT_TRUE(pat->WaitFor(
      [](const ReceivedCommand& c) {
        return c.type == vx::kCmdPlayerPrivilegeChanged && c.data[28] == 0 && c.data[29] == 0;
      },
      10s));
  EXPECT_EQ(server->Query("SELECT COUNT(*) FROM vx2_clients WHERE s_client_name = 'pat'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  ExpectSoundAfterRestart();
  EXPECT_NE(LoginResultOf(Registered("Pat2", "pat", "first")), 1);
}

// ---- 6: players still logging in ---------------------------------------------------------------

TEST_F(ChannelTreeIntegrityTest, APlayerStillLoggingInIsAnUnknownPlayer) {
  StartServer(
      "INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic, "
      "s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order, "
      "b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created) "
      "VALUES (-1, 1, 'Q', '', '', '', 5, 16, 1, 0, 0, 0, '01012026000000000');");
  auto boss = Admin();
  const uint32_t q = channels["Q"].id, def = channels["Default"].id;
  auto query = Query();

  // Xena has her login reply but has not sent her join request yet.
  auto xena = server->NewClient();
  xena->SetAutoPing(200);  // keeps the half-done login from timing out
  LoginOptions o;
  o.request = Anonymous("Xena");
  o.sendStep3 = false;
  const LoginResult half = xena->Login(o);
  ASSERT_TRUE(half.Accepted());
  const uint32_t xenaID = half.reply.playerID;

  EXPECT_EQ(ErrorCodeFor(*boss, boss->SendCommand(vx::kCmdPlayerKick, vx::BuildPlayerKickRequest({xenaID, "out"}))),
            -100);
  EXPECT_EQ(ErrorCodeFor(*boss, boss->SendCommand(vx::kCmdPlayerMove, vx::BuildPlayerMoveRequest({xenaID, q}))), -100);
  EXPECT_EQ(
      ErrorCodeFor(*boss, boss->SendCommand(vx::kCmdPlayerBanPlayer, vx::BuildBanPlayerRequest({xenaID, 5, "out"}))),
      -100);
  EXPECT_EQ(ErrorCodeFor(*boss, boss->SendCommand(vx::kCmdPlayerChangeChannelPrivilege,
                                                  vx::BuildPrivilegeChangeRequest({xenaID, 0, 0}))),
            -100);
  EXPECT_EQ(ErrorCodeFor(*boss, boss->SendCommand(vx::kCmdPlayerChangePrivilege,
                                                  vx::BuildPrivilegeChangeRequest({xenaID, 0, 1}))),
            -100);
  EXPECT_EQ(query->Command("mptc " + std::to_string(xenaID) + " " + std::to_string(q)),
            "ERROR, Playerid does not exist\r\n");
  EXPECT_EQ(query->Command("kick " + std::to_string(xenaID) + " out"), "ERROR, Playerid does not exist\r\n");
  EXPECT_TRUE(server->Query("SELECT * FROM vx2_bans").empty());

  // Her login goes through as if nothing had been asked: into the default
  // channel, and only there.
  xena->SendLoginStep3({});
  ASSERT_TRUE(xena->WaitCommand(vx::kCmdLoginEnd, 10s)) << "her login did not finish";
  const auto seen = DrainCommands(*xena);
  EXPECT_TRUE(CommandsOfType(seen, vx::kCmdPlayerLeftScope).empty()) << "she was sent away";
  auto entered = boss->WaitCommand(vx::kCmdPlayerEnteredScope, 10s);
  ASSERT_TRUE(entered);
  EXPECT_EQ(vx::ParsePlayerEnteredScope(entered->data)->channelID, def);
  // Q is empty and may go.
  boss->SendCommand(vx::kCmdChannelDestroy, vx::BuildChannelDestroyRequest({q}));
  EXPECT_TRUE(boss->WaitCommand(vx::kCmdChannelDestroyed, 10s)) << "Q still holds somebody";
  xena.reset();
  boss.reset();
  ExpectSoundAfterRestart();
}

}  // namespace
