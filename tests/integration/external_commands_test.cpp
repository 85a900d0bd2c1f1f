// The external commands end to end: an administrator's TCP query hands work
// to the running server's listener (move, kick, remove, server properties,
// player privileges, channel registration, the liveness check), and the
// voice clients see the result exactly as if a player had done it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/byte_io.h"
#include "query_client.h"

using namespace std::chrono_literals;
using vx::GetLE16;
using vx::GetLE32;
using vx::client::ReceivedCommand;
using vx::client::VoiceClient;
using vxtest::QueryConnection;

namespace {

// "Lobby" with its subchannel "Sub", an empty "Spare", and the account
// "carl" (clear-text password, hashed by the server on first use).
const char* const kSetupSql = R"(
INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic,
  s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created)
VALUES (-1, 1, 'Lobby', '', '', '', 5, 16, 1, 0, -1, 0, '01012026000000000'),
       (-1, 1, 'Spare', '', '', '', 5, 16, 2, 0, 0, 0, '01012026000000000');
INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic,
  s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created)
SELECT i_channel_id, 1, 'Sub', '', '', '', 5, 16, 0, 0, 0, 0, '01012026000000000'
FROM vx2_channels WHERE s_channel_name = 'Lobby';
INSERT INTO vx2_clients (i_client_server_id, s_client_name, s_client_password, b_client_privilege_serveradmin,
  dt_client_created) VALUES (1, 'carl', 'carlpw', 0, '01012026000000000');
)";

class ExternalCommandsTest : public vxtest::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    ASSERT_EQ(server.Stop(), 0);
    server.Execute(kSetupSql);
    ASSERT_TRUE(server.Start()) << server.LogText();
    query = Super();
  }

  // The server ends cleanly: exit status 0, which also means no sanitizer
  // report.
  void TearDown() override {
    query.reset();
    if (server.Running()) {
      EXPECT_EQ(server.Stop(), 0) << vxtest::ReadFile(server.Path("stderr.txt"));
    }
  }
  std::unique_ptr<VoiceClient> Anonymous(const std::string& nick) {
    auto c = server.NewClient();
    vx::LoginRequest req;
    req.nickname = nick;
    const auto r = server.TryLogin(*c, req);
    EXPECT_TRUE(r.Accepted() && r.complete) << nick;
    for (const auto& ch : r.channels) channel[ch.name] = ch.id;
    return c;
  }
  // Everything received so far (see the player-command tests).
  static std::vector<ReceivedCommand> Drain(VoiceClient& c) {
    c.SendCommand(vx::kCmdServerInfoRequest);
    EXPECT_TRUE(c.WaitCommand(vx::kCmdServerInfo, 10s));
    return c.TakeCommands();
  }
  static std::vector<ReceivedCommand> OfType(const std::vector<ReceivedCommand>& all, uint16_t type) {
    std::vector<ReceivedCommand> out;
    for (const auto& c : all)
      if (c.type == type) out.push_back(c);
    return out;
  }
  std::string Q(const std::string& line) { return query->Command(line); }
  static std::string Error(const std::string& text) { return "ERROR, " + text + "\r\n"; }

  std::unique_ptr<QueryConnection> query;
  std::map<std::string, uint32_t> channel;
};

TEST_F(ExternalCommandsTest, TheLivenessCheckAnswersWhileTheListenerRuns) {
  EXPECT_EQ(Q("checkserverok"), "OK\r\n");
}

TEST_F(ExternalCommandsTest, MovingAPlayerIsAnnouncedWithoutAnActor) {
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  const std::string a = std::to_string(alice->PlayerID());
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"mptc " + a + " 9999", Error("ChannelId does not exist")},
      {"mptc 9999 " + std::to_string(channel["Lobby"]), Error("Playerid does not exist")},
      {"mptc " + a + " " + std::to_string(channel["Default"]), Error("Allready member of channel")},
      {"mptc " + a + " " + std::to_string(channel["Sub"]), "OK\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Q(c.line), c.reply) << c.line;

  for (VoiceClient* watcher : {alice.get(), bob.get()}) {
    const auto moves = OfType(Drain(*watcher), vx::kCmdPlayerMovedToChannel);
    ASSERT_EQ(moves.size(), 1u);
    const uint8_t* d = moves[0].data.data();
    EXPECT_EQ(GetLE32(d + 24), alice->PlayerID());
    EXPECT_EQ(GetLE32(d + 28), channel["Default"]);
    EXPECT_EQ(GetLE32(d + 32), channel["Sub"]);
    EXPECT_EQ(GetLE32(d + 36), 0u);
  }
}

TEST_F(ExternalCommandsTest, AnnouncedAndSilentKicks) {
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  auto carl = server.Account("Carl", "admin", server.AdminPassword());  // a server admin watching

  struct Case {
    VoiceClient* target;
    std::string line;
    uint16_t reason;
    std::string text;
  } cases[] = {
      {alice.get(), "kick " + std::to_string(alice->PlayerID()) + " go away", 2, "go away"},
      {bob.get(), "removeclient " + std::to_string(bob->PlayerID()) + " bye", 1, "bye"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Q(c.line), "OK\r\n");
    const uint32_t id = c.target->PlayerID();
    auto left = c.target->WaitFor(
        [&](const ReceivedCommand& r) {
          return r.type == vx::kCmdPlayerLeftScope && GetLE32(r.data.data() + 24) == id;
        },
        10s);
    ASSERT_TRUE(left) << c.line;
    const auto l = vx::ParsePlayerLeftScope(left->data);
    EXPECT_EQ(l->playerID, c.target->PlayerID());
    EXPECT_EQ(l->reason, c.reason);
    EXPECT_EQ(l->text, c.text);
    EXPECT_EQ(l->actorID, 0u);
  }
  // Only the announced kick tells the server admins.
  const auto texts = OfType(Drain(*carl), vx::kCmdTextMessage);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(vx::ParseTextMessage(texts[0].data)->text,
            "Client \"Alice\" got kicked from Server by \"superadmin\", reason \"go away\"");
}

TEST_F(ExternalCommandsTest, ChangedServerPropertiesReachEveryPlayer) {
  auto anna = Anonymous("Anna");
  auto bert = Anonymous("Bert");
  bert->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Lobby"], ""}));
  ASSERT_TRUE(bert->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  Drain(*anna), Drain(*bert);

  EXPECT_EQ(Q("serverset server_name Renamed"), "OK\r\n");
  for (VoiceClient* c : {anna.get(), bert.get()}) {
    auto p = c->WaitCommand(vx::kCmdServerPropertiesChanged, 10s);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->data.size(), 390u);
    const uint8_t* d = p->data.data();
    EXPECT_EQ(GetLE32(d + 24), 0x1FFFu);  // every codec allowed
    EXPECT_EQ(GetLE16(d + 32), 5);        // clan server, started
    EXPECT_EQ(GetLE32(d + 100), 16u);
    EXPECT_NE(vx::GetShortString(d + 104, 255).find("Welcome"), std::string::npos);
    EXPECT_EQ(vx::GetShortString(d + 360, 29), "Renamed");
  }

  // Clan to public: each player forgets those outside its tree.
  EXPECT_EQ(Q("serverset server_clan_server 0"), "OK\r\n");
  for (auto [me, other] : {std::pair{anna.get(), bert.get()}, std::pair{bert.get(), anna.get()}}) {
    const auto got = Drain(*me);
    ASSERT_EQ(OfType(got, vx::kCmdServerPropertiesChanged).size(), 1u);
    EXPECT_EQ(GetLE16(OfType(got, vx::kCmdServerPropertiesChanged)[0].data.data() + 32), 6);
    const auto left = OfType(got, vx::kCmdPlayerLeftScope);
    ASSERT_EQ(left.size(), 1u);
    const auto l = vx::ParsePlayerLeftScope(left[0].data);
    EXPECT_EQ(l->playerID, other->PlayerID());
    EXPECT_EQ(l->reason, 6);
  }
  // And back: each player gets the players outside its tree as a list.
  EXPECT_EQ(Q("serverset server_clan_server 1"), "OK\r\n");
  for (auto [me, other] : {std::pair{anna.get(), bert.get()}, std::pair{bert.get(), anna.get()}}) {
    const auto lists = OfType(Drain(*me), vx::kCmdPlayersInSwitchedChannel);
    ASSERT_EQ(lists.size(), 1u);
    const auto players = vx::ParsePlayerList(lists[0].data);
    ASSERT_TRUE(players);
    ASSERT_EQ(players->size(), 1u);
    EXPECT_EQ((*players)[0].playerID, other->PlayerID());
  }
}

TEST_F(ExternalCommandsTest, PrivilegeChangesAreAnnouncedAndStored) {
  auto carl = server.Account("Carl", "carl", "carlpw");
  auto anna = Anonymous("Anna");
  Drain(*carl), Drain(*anna);
  const std::string id = std::to_string(carl->PlayerID());

  struct Step {
    std::string line;
    std::vector<std::pair<uint8_t, uint8_t>> announced;  // action, index
  } steps[] = {
      {"sppriv " + id + " privilege_canregister 1", {{0, 1}}},
      {"sppriv " + id + " privilege_channelsticky 1", {{0, 4}}},
      // A server admin is never sticky: granting it takes sticky away.
      {"sppriv " + id + " privilege_serveradmin 1", {{0, 0}, {2, 4}}},
      {"sppriv " + id + " privilege_canregister 0", {{2, 1}}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Q(s.line), "OK\r\n");
    const auto changes = OfType(Drain(*anna), vx::kCmdPlayerPrivilegeChanged);
    ASSERT_EQ(changes.size(), s.announced.size()) << s.line;
    for (size_t i = 0; i < changes.size(); ++i) {
      const uint8_t* d = changes[i].data.data();
      EXPECT_EQ(GetLE32(d + 24), carl->PlayerID());
      EXPECT_EQ(d[28], s.announced[i].first) << s.line;
      EXPECT_EQ(d[29], s.announced[i].second) << s.line;
      EXPECT_EQ(GetLE32(d + 30), 0u);
    }
  }
  // Carl is registered: the server-admin right is stored with his account.
  EXPECT_TRUE(vxtest::WaitUntil([&] {
    auto rows = server.Query("SELECT b_client_privilege_serveradmin FROM vx2_clients WHERE s_client_name = 'carl'");
    return rows.size() == 1 && rows[0][0] == "-1";
  }));
}

TEST_F(ExternalCommandsTest, ChannelRegistrationFromTheQuery) {
  auto bert = Anonymous("Bert");
  bert->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Sub"], ""}));
  ASSERT_TRUE(bert->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  const std::string lobby = std::to_string(channel["Lobby"]);

  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"channelset 9999 registered", Error("ChannelId does not exist")},
      {"channelset " + std::to_string(channel["Sub"]) + " Registered", Error("")},  // -123 has no text
      {"channelset " + std::to_string(channel["Default"]) + " registered", Error("Bad argument")},
      {"channelset " + lobby + " sometimes", Error("Bad argument")},
  };
  for (const Case& c : cases) EXPECT_EQ(Q(c.line), c.reply) << c.line;

  auto storedNames = [&] {
    std::vector<std::string> names;
    for (const auto& row : server.Query("SELECT s_channel_name FROM vx2_channels ORDER BY i_channel_id"))
      names.push_back(row[0]);
    return names;
  };
  ASSERT_EQ(storedNames(), (std::vector<std::string>{"Default", "Lobby", "Spare", "Sub"}));

  // Lobby holds Bert (in Sub): it stays, but is no longer stored.
  EXPECT_EQ(Q("channelset " + lobby + " UNREGISTERED"), "OK\r\n");
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Default", "Spare"}));
  // Registered again, it is stored again with its subchannel.
  EXPECT_EQ(Q("channelset " + lobby + " registered"), "OK\r\n");
  EXPECT_EQ(storedNames().size(), 4u);

  // An empty channel made unregistered disappears at once.
  Drain(*bert);
  EXPECT_EQ(Q("channelset " + std::to_string(channel["Spare"]) + " unregistered"), "OK\r\n");
  const auto destroyed = OfType(Drain(*bert), vx::kCmdChannelDestroyed);
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(GetLE16(destroyed[0].data.data() + 24), channel["Spare"]);
  const auto names = storedNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Spare"), 0);
}

TEST_F(ExternalCommandsTest, AStickyPlayerStaysUntilAnAdministratorMovesIt) {
  auto anna = Anonymous("Anna");
  const std::string id = std::to_string(anna->PlayerID());
  EXPECT_EQ(Q("sppriv " + id + " privilege_channelsticky 1"), "OK\r\n");
  const uint32_t seq =
      anna->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Lobby"], ""}));
  auto refused = anna->WaitError(seq, 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, -1009);
  EXPECT_EQ(Q("mptc " + id + " " + std::to_string(channel["Lobby"])), "OK\r\n");
  EXPECT_TRUE(anna->WaitCommand(vx::kCmdPlayerMovedToChannel, 10s));
}

}  // namespace

namespace {

// Rows a recursive statement counts through; its run time grows with them.
std::string CountingSql(int64_t rows) {
  return "sql WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(rows) +
         ") SELECT count(*) AS i_n FROM c";
}

TEST_F(ExternalCommandsTest, ACommandThatTimedOutNeverAnswersALaterOne) {
  // The listener is made to finish a command after its caller gave up, just
  // when the next caller waits: long statements hold the storage lock, which
  // the listener needs for "rehash" and every query session for the re-check
  // of its login (due 2 s after the last one). Whether the old result would
  // arrive before the listener moves on depends on scheduling here; the
  // in-process test of the block (ServerObjectThreaded) pins that down.
  //
  // How many rows keep the storage busy for about a second on this machine:
  // a measure for sizing the statements, not a check.
  auto sql = Super();
  sql->SetReadTimeout(60s);
  int64_t rows = 100000;
  double perSecond = 0;
  for (int i = 0; i < 8 && perSecond == 0; ++i, rows *= 4) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(sql->Command(CountingSql(rows)), "i_n=\"" + std::to_string(rows) + "\"\t\r\nOK\r\n");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > 0.2) perSecond = static_cast<double>(rows) / s;
  }
  ASSERT_GT(perSecond, 0);

  // The session that will ask for the move logged in more than 2 s ago, so
  // its next command re-checks the login (and waits for the storage).
  auto mover = Super();
  mover->SetReadTimeout(60s);
  std::this_thread::sleep_for(2100ms);
  auto rehasher = Super();
  auto second = Super();
  second->SetReadTimeout(60s);

  // 1. A statement holds the storage well beyond the 5 s a caller waits.
  sql->Send(CountingSql(static_cast<int64_t>(perSecond * 9)) + "\n");
  std::this_thread::sleep_for(300ms);
  // 2. The move's session queues for the storage (its login re-check) ...
  mover->Send("mptc 1 999\n");
  std::this_thread::sleep_for(300ms);
  // 3. ... a second, shorter statement behind it ...
  second->Send(CountingSql(static_cast<int64_t>(perSecond * 1.5)) + "\n");
  std::this_thread::sleep_for(300ms);
  // 4. ... and "rehash", which the listener takes and then waits for the
  //    storage behind both; its caller gives up after 5 s ("rehash" answers
  //    "OK" whatever the result).
  EXPECT_EQ(rehasher->Command("rehash"), "OK\r\n");
  // When the first statement ends, the move is posted while the second one
  // still holds the storage and the listener is still inside "rehash". The
  // move must get its own answer, not the late result of "rehash".
  EXPECT_EQ(mover->ReadReply(), "ERROR, ChannelId does not exist\r\n");
  EXPECT_EQ(sql->ReadReply().substr(0, 4), "i_n=");
  EXPECT_EQ(second->ReadReply().substr(0, 4), "i_n=");
  // "rehash" itself still ran, and the block works on.
  EXPECT_EQ(Q("checkserverok"), "OK\r\n");
  EXPECT_EQ(Q("mptc 1 999"), Error("ChannelId does not exist"));
}

}  // namespace
