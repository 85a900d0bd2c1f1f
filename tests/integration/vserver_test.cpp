// A virtual server end to end: logins and their refusals, the lists a client
// receives, player ids, silent clients, voice routing, ports and restarts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "server_fixture.h"

using namespace std::chrono_literals;
using vx::LoginRequest;
using vx::client::LoginResult;
using vx::LoginStep3;
using vx::client::VoiceClient;
using vxtest::TestServer;

namespace {

// The login kind keeps its default, so the server takes this as a login that names no account.
// Tests that need a server password, a version or guest naming set those fields on the returned
// request.
LoginRequest Anonymous(const std::string& nick) {
  LoginRequest r;
  r.nickname = nick;
  return r;
}

// Kind 2 makes the server check `login` and `password` against its accounts. The password field is
// the same one in which an anonymous login carries the server password, so one request cannot
// carry both.
LoginRequest Registered(const std::string& nick, const std::string& login, const std::string& password) {
  LoginRequest r = Anonymous(nick);
  r.loginKind = 2;
  r.loginName = login;
  r.password = password;
  return r;
}

// A started server whose first start has happened (default server, accounts).
class VirtualServerTest : public ::testing::Test {
 protected:
  explicit VirtualServerTest(vxtest::Backend backend = vxtest::Backend::SQLite) : server(Config(backend)) {}
  static vxtest::ServerConfig Config(vxtest::Backend backend) {
    vxtest::ServerConfig c;
    c.backend = backend;
    return c;
  }
  void SetUp() override { ASSERT_TRUE(server.Start()) << server.LogText(); }
  // Stops, changes the database (and adds `iniLines` to server.ini), starts
  // again.
  void Restart(const std::string& sql, const std::string& iniLines = "") {
    ASSERT_EQ(server.Stop(), 0);
    if (!sql.empty()) server.Execute(sql);
    const std::string ini = server.Path("server.ini");
    if (!iniLines.empty()) vxtest::WriteFile(ini, vxtest::ReadFile(ini) + "\n" + iniLines);
    ASSERT_TRUE(server.Start()) << server.LogText();
  }
  TestServer server;
};

// The connections' time-outs five times as fast (silence 6 s instead of 30),
// for the tests that wait for a silent client to time out.
const std::string kFastTimeouts = "[debug]\nTransportClockRate=5\n";

// The same on each backend.
class VirtualServerBackendTest : public VirtualServerTest, public ::testing::WithParamInterface<vxtest::Backend> {
 protected:
  VirtualServerBackendTest() : VirtualServerTest(GetParam()) {}
  void SetUp() override {
    // This check stands before the base SetUp so that, when it leaves the function, no server is
    // started.
    VX_SKIP_WITHOUT_MARIADB(GetParam());
    VirtualServerTest::SetUp();
  }
};

TEST_P(VirtualServerBackendTest, AnAcceptedLoginReceivesTheServerChannelsAndPlayers) {
  // Alice logs in first and stays connected. That is why Boss gets player id 2 below, and why the
  // player list holds Alice before Boss.
  auto alice = server.Anonymous("Alice");
  auto client = server.NewClient();
  const LoginResult r = server.TryLogin(*client, Registered("Boss", "admin", server.AdminPassword()));
  ASSERT_TRUE(r.Accepted());
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.reply.serverName, "Voxtrel Server");
  EXPECT_EQ(r.reply.platformTag, "Linux");
  EXPECT_EQ(r.reply.serverVersion, (std::array<uint16_t, 4>{2, 0, 23, 19}));
  EXPECT_EQ(r.reply.codecMask, 0x1FFFu);
  EXPECT_EQ(r.reply.serverFlags, 5);  // clan server, started
  EXPECT_EQ(r.reply.maxUsers, 16u);
  EXPECT_EQ(r.reply.playerID, 2u);
  EXPECT_NE(r.reply.text.find("Welcome to Voxtrel"), std::string::npos);
  ASSERT_EQ(r.channels.size(), 1u);
  EXPECT_EQ(r.channels[0].name, "Default");
  EXPECT_EQ(r.channels[0].flags, 16);
  EXPECT_EQ(r.channels[0].parentID, -1);
  EXPECT_EQ(r.channels[0].maxUsers, 16);  // the server's maximum
  ASSERT_EQ(r.players.size(), 2u);
  EXPECT_EQ(r.players[0].nickname, "Alice");
  EXPECT_EQ(r.players[1].nickname, "Boss");
  EXPECT_EQ(r.players[1].playerPrivileges, 1 | 4);  // server admin, registered
  // The login named no channel, so the player lands in the default one, here the only one.
  EXPECT_EQ(r.players[1].channelID, r.channels[0].id);

  // The first player hears of the second.
  auto entered = alice->WaitCommand(vx::kCmdPlayerEnteredScope, 5s);
  ASSERT_TRUE(entered);
  EXPECT_EQ(vx::ParsePlayerEnteredScope(entered->data)->nickname, "Boss");
  // A registered login stores its last-online time.
  EXPECT_TRUE(vxtest::WaitUntil([&] {
    // Polled, because the time may be written after the login has been answered. The stored form
    // has 17 characters, like '01012020000000000' in the ban rows below; a NULL reads as "<null>",
    // 6 characters, and so keeps the wait going.
    auto rows = server.Query("SELECT dt_client_lastonline FROM vx2_clients WHERE s_client_name='admin'");
    return !rows.empty() && rows[0][0].size() == 17;
  }));
}

TEST_P(VirtualServerBackendTest, RefusedLoginsCarryTheirCodes) {
  Restart(
      "UPDATE vx2_servers SET s_server_password='secret', i_server_maxusers=3;"
      "INSERT INTO vx2_bans (i_ban_id, i_ban_server_id, s_ban_ip, dt_ban_created, i_ban_minutes, s_ban_by) "
      "VALUES (1, 1, '127.0.0.99', '01012020000000000', 0, 'test');");
  // This player holds its nickname and one of the three places until the test ends; the "name in
  // use" case depends on it.
  LoginRequest taken = Anonymous("Taken");
  taken.password = "secret";
  auto first = server.NewClient();
  ASSERT_TRUE(server.TryLogin(*first, taken).Accepted());
  // A registered login does not need the server password.
  auto admin = server.NewClient();
  ASSERT_TRUE(server.TryLogin(*admin, Registered("Admin", "admin", server.AdminPassword())).Accepted());

  struct Case {
    const char* name;
    LoginRequest request;
    int32_t code;
    const char* text;
  };
  auto withPassword = [](LoginRequest r) {
    r.password = "secret";
    return r;
  };
  // Two of the three places are taken while these cases run, so none of them can be refused as
  // full (-2). Each request is meant to fail for one reason only, hence the correct server
  // password in the nickname cases. The message about invalid characters names each one once:
  // "a(b)(c" has two opening brackets, yet the text lists "()".
  const Case cases[] = {
      {"wrong server password", Anonymous("Nobody"), -1, ""},
      {"bad nickname characters", withPassword(Anonymous("a(b)(c")), -1,
       "Your nickname contains the following invalid characters \"()\"."},
      {"forbidden name", withPassword(Anonymous("Server")), -1, ""},
      {"empty nickname", withPassword(Anonymous("   ")), -1, ""},
      {"name in use", withPassword(Anonymous("Taken")), -4, ""},
      {"account in use", Registered("Other", "admin", server.AdminPassword()), -7, ""},
      // Without a matching account the player is no registered one, so the
      // server password decides.
      {"bad account password", Registered("Other", "admin", "wrong"), -1, ""},
  };
  for (const Case& c : cases) {
    auto client = server.NewClient();
    const LoginResult r = server.TryLogin(*client, c.request);
    // Checked apart from the code, so that a missing answer is not mistaken for a wrong one.
    ASSERT_TRUE(r.replied) << c.name;
    EXPECT_EQ(r.reply.result, c.code) << c.name;
    EXPECT_EQ(r.reply.text, c.text) << c.name;
  }
  // Three players fill the server.
  auto third = server.NewClient();
  // Taken, Admin and Third make three. Fourth has a free name and the right password, so only the
  // limit can refuse it.
  EXPECT_EQ(server.TryLogin(*third, withPassword(Anonymous("Third"))).reply.result, 1);
  auto fourth = server.NewClient();
  EXPECT_EQ(server.TryLogin(*fourth, withPassword(Anonymous("Fourth"))).reply.result, -2);
}

TEST_F(VirtualServerTest, ShortRequestsOldClientsAndBannedAddressesAreRefused) {
  struct Version {
    std::array<uint16_t, 4> version;
    int32_t code;
  };
  for (const Version& v : {Version{{2, 0, 27, 39}, -5}, Version{{2, 0, 27, 40}, 1}, Version{{2, 0, 28, 0}, 1}}) {
    LoginRequest r = Anonymous("V" + std::to_string(v.version[2]) + "_" + std::to_string(v.version[3]));
    r.version = v.version;
    auto c = server.NewClient();
    EXPECT_EQ(server.TryLogin(*c, r).reply.result, v.code) << v.version[2] << "." << v.version[3];
  }
  auto client = server.NewClient();
  vx::client::LoginOptions o;
  o.request = Anonymous("Short");
  // A request cut to this size is still answered, with the same code as a client that is too old.
  o.requestSize = 179;
  const LoginResult shortLogin = client->Login(o);
  ASSERT_TRUE(shortLogin.replied);
  EXPECT_EQ(shortLogin.reply.result, -5);

  Restart(
      "INSERT INTO vx2_bans (i_ban_id, i_ban_server_id, s_ban_ip, dt_ban_created, i_ban_minutes, s_ban_by) "
      "VALUES (1, 1, '127.0.*', '01012020000000000', 0, 'test');");
  auto banned = server.NewClient();
  const LoginResult r = server.TryLogin(*banned, Anonymous("Banned"));
  ASSERT_TRUE(r.replied);
  EXPECT_EQ(r.reply.result, -6);
}

TEST_F(VirtualServerTest, GuestNamingMakesNicknamesUnique) {
  auto anna = server.Anonymous("Anna");
  struct Case {
    const char* wished;
    const char* given;
  };
  // Keeps the earlier clients connected, and with them their names: the second "Anna" can only
  // become Anna2 while Anna1 is still taken.
  std::vector<std::unique_ptr<VoiceClient>> keep;
  for (const Case& c : {Case{"Anna", "Anna1"}, Case{"Anna", "Anna2"}, Case{"", "Guest1"}, Case{" ", "Guest2"},
                        Case{"Bert", "Bert"}}) {
    // A wished name that is free stays as it is (Bert); a taken one gets the next number. An empty
    // or blank wish becomes Guest with a number, even for the first guest.
    LoginRequest r = Anonymous(c.wished);
    r.guestNaming = 1;
    keep.push_back(server.NewClient());
    const LoginResult result = server.TryLogin(*keep.back(), r);
    ASSERT_TRUE(result.Accepted()) << c.wished;
    // The player who has just logged in is the last entry of its own player list.
    EXPECT_EQ(result.players.back().nickname, c.given);
  }
}

TEST_F(VirtualServerTest, RepeatedWrongPasswordsBlockTheAddress) {
  // Each attempt uses a new connection, so the count belongs to the address and not to the
  // connection. The code is -21 here because this server has no password; with one set, as in
  // RefusedLoginsCarryTheirCodes, the same mistake gives -1.
  for (int i = 0; i < 4; ++i) {
    auto c = server.NewClient();
    EXPECT_EQ(server.TryLogin(*c, Registered("X", "admin", "wrong")).reply.result, -21) << i;
  }
  // The password is right this time, so the refusal can only come from the block on the address.
  auto c = server.NewClient();
  const LoginResult r = server.TryLogin(*c, Registered("X", "admin", server.AdminPassword()));
  EXPECT_EQ(r.reply.result, -6);
  EXPECT_EQ(r.reply.text, "Your IP has been banned for 10 Minutes!");
}

TEST_F(VirtualServerTest, PlayerIdsStartAtOneAgainOnceTheServerIsEmpty) {
  {
    auto refused = server.NewClient();
    // "server" is a forbidden nickname. The refusal still uses up a player id, which its reply
    // carries.
    const LoginResult r = server.TryLogin(*refused, Anonymous("server"));
    EXPECT_EQ(r.reply.result, -1);
    EXPECT_EQ(r.reply.playerID, 1u);
  }
  // The refused connection closes by itself; then nobody is connected.
  int32_t id = 0;
  // Each probe is refused as well, so none becomes a player. While an earlier connection is still
  // open, a probe gets a higher id; an id of 1 shows that the server had become empty.
  ASSERT_TRUE(vxtest::WaitUntil([&] {
    auto c = server.NewClient();
    const LoginResult r = server.TryLogin(*c, Anonymous("server"));
    id = static_cast<int32_t>(r.reply.playerID);
    return id == 1;
  }));
  auto first = server.Anonymous("First");
  auto second = server.Anonymous("Second");
  // Only the distance is checked: the last probe's connection may still be open, so First need not
  // get id 1.
  EXPECT_EQ(second->PlayerID(), first->PlayerID() + 1);
}

TEST_F(VirtualServerTest, ASilentClientTimesOutAndIsAnnounced) {
  Restart("", kFastTimeouts);
  auto watcher = server.Anonymous("Watcher");
  watcher->SetAutoPing(1000);  // well inside the shortened silence time-out
  auto silent = server.Anonymous("Silent");
  const uint32_t silentID = silent->PlayerID();
  silent->SetAutoPing(0);
  auto left = watcher->WaitFor(
      [&](const vx::client::ReceivedCommand& c) {
        auto l = vx::ParsePlayerLeftScope(c.data);
        return l && l->playerID == silentID;
      },
      60s);
  ASSERT_TRUE(left) << "no departure notification";
  EXPECT_EQ(vx::ParsePlayerLeftScope(left->data)->reason, 1);
}

TEST_F(VirtualServerTest, APlayerThatFellBehindGetsEveryArrivalThenDepartureInOrderEvenOfPlayersGoneSince) {
  Restart("UPDATE vx2_servers SET i_server_maxusers=64;");
  auto watcher = server.Anonymous("Watcher");
  const uint32_t watcherID = watcher->PlayerID();
  // The watcher stops taking anything in: its window fills and the server
  // keeps what it has yet to announce while twenty players come and go.
  watcher->SetDropRate(1.0, 0.0);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 20; ++i) {
    auto guest = server.Anonymous("Guest" + std::to_string(i));
    ASSERT_TRUE(guest) << i;
    ids.push_back(guest->PlayerID());
    guest->Quit();
    ASSERT_TRUE(guest->WaitAllAcknowledged(5s)) << i;
  }
  watcher->SetDropRate(0.0, 0.0);
  // Then it hears all of it: each player's arrival, as the player was then,
  // before its departure, in the order they happened.
  std::vector<std::pair<uint16_t, uint32_t>> heard;
  ASSERT_TRUE(vxtest::WaitUntil(
      [&] {
        for (auto& c : watcher->TakeCommands()) {
          if (c.type != vx::kCmdPlayerEnteredScope && c.type != vx::kCmdPlayerLeftScope) continue;
          // Addressed to the watcher, read straight from the header.
          EXPECT_EQ(vx::GetLE32(c.data.data() + vx::kOffPlayerID), watcherID);
          if (c.type == vx::kCmdPlayerEnteredScope) {
            auto e = vx::ParsePlayerEnteredScope(c.data);
            EXPECT_TRUE(e);
            if (!e) continue;
            const size_t k = heard.size() / 2;
            EXPECT_EQ(e->nickname, "Guest" + std::to_string(k));
            heard.emplace_back(c.type, e->playerID);
          } else {
            auto l = vx::ParsePlayerLeftScope(c.data);
            EXPECT_TRUE(l);
            if (l) heard.emplace_back(c.type, l->playerID);
          }
        }
        return heard.size() >= 2 * ids.size();
      },
      20s))
      << heard.size() << " notices";
  std::vector<std::pair<uint16_t, uint32_t>> expected;
  for (uint32_t id : ids) {
    expected.emplace_back(vx::kCmdPlayerEnteredScope, id);
    expected.emplace_back(vx::kCmdPlayerLeftScope, id);
  }
  EXPECT_EQ(heard, expected);
}

TEST(VirtualServerLog, DepartureLinesFollowTheAccessSwitch) {
  TestServer server({"[log]\naccess_u=1\n" + kFastTimeouts, "", {}});
  ASSERT_TRUE(server.Start());
  {
    auto c = server.Anonymous("Leaver");
    c->SendCommand(vx::kCmdLoginStep3, {});  // ignored: wrong size
    vx::LoginStep3 end;
    end.mode = 1;
    c->SendLoginStep3(end);  // a second step 3 is ignored once logged in
    c->SetAutoPing(0);
  }
  EXPECT_TRUE(server.WaitLog("AccessLog,\tSID: 1 client connected [IP: 127.0.0.1, Nick: Leaver, Version: 2.0.28.0]"));
  EXPECT_TRUE(server.WaitLog("AccessLog,\tSID: 1 client disconnected. [Nick: Leaver]", 60s));
}

// Public server with a second tree: Default, Other and Other/Sub.
class VoiceRoutingTest : public VirtualServerTest {
 protected:
  void SetUp() override {
    // The first start creates the tables and the Default channel; only then can Restart add rows
    // to them. A parent of -1 marks a top-level channel, and neither new channel is a default, so
    // a login without a channel name still lands in Default.
    VirtualServerTest::SetUp();
    Restart(
        "UPDATE vx2_servers SET b_server_clan_server=0;"
        "INSERT INTO vx2_channels (i_channel_id, i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic,"
        " s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,"
        " b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created) VALUES"
        " (100, -1, 1, 'Other', '', '', '', 5, 20, 0, 0, -1, 0, '01012024000000000'),"
        " (101, 100, 1, 'Sub', '', '', '', 5, 20, 0, 0, 0, 0, '01012024000000000');");
  }
  // An empty `channel` means the default channel. The caller must keep the returned client for as
  // long as the player should stay. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  std::unique_ptr<VoiceClient> In(const std::string& nick, const std::string& channel, const std::string& sub = "") {
    auto c = server.NewClient();
    LoginStep3 s;
    s.channel = channel;
    s.subchannel = sub;
    EXPECT_TRUE(server.TryLogin(*c, Anonymous(nick), s).Accepted());
    return c;
  }
};

TEST_F(VoiceRoutingTest, ChannelVoiceReachesTheChannelOnly) {
  auto a = In("A", "");
  auto b = In("B", "");
  auto c = In("C", "Other");
  a->SendVoice(vx::kVoiceChannel, 7, {1, 2, 3});
  auto copy = b->WaitVoice(5s);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->kind, 0);
  EXPECT_EQ(copy->format, 7);
  EXPECT_EQ(copy->speakerID, a->PlayerID());
  EXPECT_EQ(copy->payload, (vx::Bytes{1, 2, 3}));
  // C is in another tree of a public server: no copy, not even on the way.
  c->SendVoice(vx::kVoiceChannel, 7, {9});
  EXPECT_FALSE(a->WaitVoice(1500ms));
  // Looked at after the wait above, which gives a stray copy time to arrive. C must have neither
  // A's packet nor an echo of its own.
  EXPECT_TRUE(c->TakeVoice().empty());
  EXPECT_TRUE(a->TakeVoice().empty());
}

TEST_F(VoiceRoutingTest, ParentChannelVoiceAndItsLogLine) {
  auto d = In("D", "Other", "Sub");
  auto e = In("E", "Other", "Sub");
  auto f = In("F", "Other");
  d->SendVoice(vx::kVoiceParentChannel, 1, {4, 5});
  auto copy = e->WaitVoice(5s);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->kind, 2);
  EXPECT_EQ(copy->payload, (vx::Bytes{4, 5}));
  // A speaker in a top-level channel has no parent.
  f->SendVoice(vx::kVoiceParentChannel, 1, {6});
  // The log line proves that F's packet has been handled, so the short wait below is enough to
  // show that D got nothing.
  EXPECT_TRUE(server.WaitLog("unable to get parentchannel"));
  EXPECT_FALSE(d->WaitVoice(500ms));
}

TEST_F(VoiceRoutingTest, WhispersReachPlayersAndChannelsNamed) {
  auto a = In("A", "");
  auto b = In("B", "");
  auto c = In("C", "Other");
  // C named personally and the Default channel: B through the channel, C in
  // person; a player named twice (B in person and via the channel) gets two.
  a->SendVoice(vx::kVoiceWhisper, 3, {8, 8},
               {{vx::kWhisperToPlayer, c->PlayerID()},
                {vx::kWhisperToChannel, 1},
                {vx::kWhisperToPlayer, b->PlayerID()},
                {vx::kWhisperToPlayer, a->PlayerID()}});
  auto toC = c->WaitVoice(5s);
  ASSERT_TRUE(toC);
  EXPECT_EQ(toC->kind, 1);
  EXPECT_EQ(toC->payload, (vx::Bytes{8, 8}));
  // B's two copies may come in either order, so the kinds are sorted: 0 came through the channel,
  // 1 in person, as C's did. A missing copy leaves the list short and fails the comparison.
  std::vector<int> kinds;
  for (int i = 0; i < 2; ++i)
    if (auto v = b->WaitVoice(5s)) kinds.push_back(v->kind);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<int>{0, 1}));
  EXPECT_FALSE(a->WaitVoice(500ms));  // the speaker never hears itself
}

TEST_F(VirtualServerTest, APortInUseFailsThatServerOnly) {
  ASSERT_EQ(server.Stop(), 0);
  server.Execute(
      "INSERT INTO vx2_servers (i_server_id, s_server_name, i_server_udpport, b_server_active, b_server_clan_server)"
      " VALUES (2, 'Second', 8800, -1, -1);");
  // The port is taken before the server starts and held until the end of the test, on all local
  // addresses, so the second server's bind must fail.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8800);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The start as a whole still counts as finished, although one of its servers could not open its
  // port.
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.WaitLog("VirtualServer startup failed with port 8800, Exception: "));
  EXPECT_TRUE(server.WaitLog("Started VirtualServer id:1 with port:8767"));
  auto c = server.Anonymous("StillServed");
  close(fd);
}

TEST_F(VirtualServerTest, AStoredPortOutsideTheU16RangeIsNotBoundModulo65536) {
  // 70000 would wrap to 4464.
  ASSERT_EQ(server.Stop(), 0);
  server.Execute(
      "INSERT INTO vx2_servers (i_server_id, s_server_name, i_server_udpport, b_server_active, b_server_clan_server)"
      " VALUES (2, 'Second', 70000, -1, -1);");
  ASSERT_TRUE(server.Start());
  // The message shows the stored number, not the remainder 70000 - 65536 = 4464.
  EXPECT_TRUE(server.WaitLog("VirtualServer startup failed with port 70000, Exception: "));
  auto wrapped = server.NewClient(4464);
  vx::client::LoginOptions o;
  o.request = Anonymous("Wrapped");
  // No answer is expected, so this time-out is waited out in full.
  o.timeout = 1500ms;
  EXPECT_FALSE(wrapped->Login(o).replied);
  auto c = server.Anonymous("StillServed");
}

TEST_P(VirtualServerBackendTest, ARestartKeepsServersChannelsAndAccountsWithoutAddingAny) {
  const auto channelsBefore = server.Query("SELECT s_channel_name, i_channel_maxusers, b_channel_flag_default FROM vx2_channels");
  ASSERT_EQ(channelsBefore.size(), 1u);
  Restart("");
  EXPECT_EQ(server.Query("SELECT count(*) FROM vx2_servers")[0][0], "1");
  EXPECT_EQ(server.Query("SELECT count(*) FROM vx2_clients")[0][0], "2");
  EXPECT_EQ(server.Query("SELECT s_channel_name, i_channel_maxusers, b_channel_flag_default FROM vx2_channels"),
            channelsBefore);
  // The log is continued across restarts, so a count of 1 after two starts means that the second
  // start created nothing again. The same holds for the six tables.
  EXPECT_EQ(server.CountLog("Default VirtualServer created"), 1u);
  EXPECT_EQ(server.CountLog("created table"), 6u);
  // No password ever lands in the log or the database in clear.
  EXPECT_EQ(server.LogText().find(server.AdminPassword()), std::string::npos);
  // rfind with position 0 matches only at the beginning, so each stored value must start with the
  // Argon2id prefix.
  for (const auto& row : server.Query("SELECT s_client_password FROM vx2_clients"))
    EXPECT_EQ(row[0].rfind("$argon2id$", 0), 0u);
  auto c = server.Anonymous("AfterRestart");
}

// The login lists of players arriving one after another while others leave
// and arrive: each names exactly who was in at its login, as they were, and
// what happens after it comes behind it, in order.
TEST(VirtualServerLists, EachLoginListNamesExactlyWhoWasInAtItsLogin) {
  TestServer server({"[log]\naccess_u=1\n", "", {}});
  ASSERT_TRUE(server.Start());
  std::map<std::string, std::unique_ptr<VoiceClient>> in;
  // Logs `nick` in and checks its list against who is in (itself included).
  auto join = [&](const std::string& nick) {
    auto c = server.NewClient();
    const LoginResult r = server.TryLogin(*c, Anonymous(nick));
    EXPECT_TRUE(r.Accepted() && r.complete) << nick;
    in[nick] = std::move(c);
    std::map<uint32_t, std::string> expected, listed;
    for (const auto& [name, client] : in) expected[client->PlayerID()] = name;
    for (const vx::PlayerEntry& e : r.players) {
      EXPECT_TRUE(listed.emplace(e.playerID, e.nickname).second) << nick << " lists " << e.nickname << " twice";
      EXPECT_EQ(e.channelID, r.players.front().channelID) << e.nickname;
    }
    EXPECT_EQ(listed, expected) << nick;
  };
  auto leave = [&](const std::string& nick) {
    in[nick]->Quit();
    ASSERT_TRUE(server.WaitLog("client disconnected. [Nick: " + nick + "]", 10s)) << nick;
    in.erase(nick);
  };
  join("Anna");
  join("Bert");
  join("Cleo");
  join("Dora");
  leave("Bert");
  join("Eve");
  leave("Anna");
  // A row of arrivals with nobody leaving, to the 16 players the server
  // takes: the last one's list is two packets.
  for (int i = 0; i < 13; ++i) join("Guest" + std::to_string(i));
  ASSERT_EQ(in.size(), 16u);

  // Dora heard, behind her list: Bert's departure, Eve's arrival, Anna's
  // departure, then the guests, in that order.
  std::vector<std::string> heard;
  auto& dora = *in["Dora"];
  ASSERT_TRUE(vxtest::WaitUntil(
      [&] {
        for (auto& c : dora.TakeCommands()) {
          if (c.type == vx::kCmdPlayerEnteredScope)
            heard.push_back("+" + vx::ParsePlayerEnteredScope(c.data)->nickname);
          if (c.type == vx::kCmdPlayerLeftScope)
            heard.push_back("-" + std::to_string(vx::ParsePlayerLeftScope(c.data)->playerID));
        }
        return heard.size() >= 16;
      },
      10s))
      << heard.size();
  ASSERT_EQ(heard.size(), 16u);
  EXPECT_EQ(heard[0], "-2");  // Bert, the second player
  EXPECT_EQ(heard[1], "+Eve");
  EXPECT_EQ(heard[2], "-1");  // Anna
  for (int i = 0; i < 13; ++i) EXPECT_EQ(heard[3 + i], "+Guest" + std::to_string(i));
}

// Runs every TEST_P above once per backend; the TEST_F tests run on SQLite only.
INSTANTIATE_TEST_SUITE_P(Backends, VirtualServerBackendTest, vxtest::kBothBackends, vxtest::BackendName);

}  // namespace
