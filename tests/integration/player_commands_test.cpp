// Player commands end to end: channel switches and moves with the
// notifications other players see (clan and public servers), kicks from the
// server and from a channel, flags and voice requests, mute lists, the
// statistics replies, text messages, and requests cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/byte_io.h"
#include "server_fixture.h"

using namespace std::chrono_literals;
using vx::ByteWriter;
using vx::Bytes;
using vx::GetLE16;
using vx::GetLE32;
using vx::GetLE64;
using vx::client::ReceivedCommand;
using vx::client::VoiceClient;
using vxtest::ServerConfig;
using vxtest::TestServer;

namespace {

// Channels of every test, besides "Default": a hierarchical "Lobby" with
// its "Sub", a passworded "Locked", a one-seat "Tiny" and a moderated
// "Quiet". The accounts "carl" (channel admin of Quiet) and "olga"
// (auto-operator of Quiet) log in with clear-text passwords, which the
// server replaces by their hashes on first use.
const char* const kSetupSql = R"(
INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic,
  s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created)
VALUES (-1, 1, 'Lobby', '', '', '', 5, 16, 1, 0, -1, 0, '01012026000000000'),
       (-1, 1, 'Locked', '', '', 'secret', 5, 16, 2, 0, 0, 0, '01012026000000000'),
       (-1, 1, 'Tiny', '', '', '', 5, 1, 3, 0, 0, 0, '01012026000000000'),
       (-1, 1, 'Quiet', '', '', '', 5, 16, 4, -1, 0, 0, '01012026000000000');
INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic,
  s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created)
SELECT i_channel_id, 1, 'Sub', '', '', '', 5, 16, 0, 0, 0, 0, '01012026000000000'
FROM vx2_channels WHERE s_channel_name = 'Lobby';
INSERT INTO vx2_clients (i_client_server_id, s_client_name, s_client_password, b_client_privilege_serveradmin,
  dt_client_created) VALUES (1, 'carl', 'carlpw', 0, '01012026000000000'),
                            (1, 'olga', 'olgapw', 0, '01012026000000000');
INSERT INTO vx2_channel_privileges (i_cp_server_id, i_cp_client_id, i_cp_channel_id, b_cp_flag_admin,
  b_cp_flag_autoop, b_cp_flag_autovoice)
SELECT 1, c.i_client_id, ch.i_channel_id, CASE c.s_client_name WHEN 'carl' THEN -1 ELSE 0 END,
  CASE c.s_client_name WHEN 'olga' THEN -1 ELSE 0 END, 0
FROM vx2_clients c, vx2_channels ch WHERE c.s_client_name IN ('carl', 'olga') AND ch.s_channel_name = 'Quiet';
)";

// Each test calls StartServer first, since server is null until then, and then logs its players
// in. Channel ids come from the database, so tests look them up by name in the channel map.
// Anonymous() fills that map and Admin() does not, so a test needs one anonymous login before it
// uses an id. Most checks follow one pattern: send a request, then either wait for the answer or
// Drain a client and count what it was told.
class PlayerCommandsTest : public ::testing::Test {
 protected:
  // `extraSql` runs after the channel set-up, before the second start.
  void StartServer(const std::string& extraSql = "") {
    ServerConfig config;
    // Tests send many commands quickly; the flood detector has tests of its own.
    config.iniExtra = "[Spam]\nmax_commands=100000\n[log]\nchat=1\nkick_server=1\nkick_channel=1\n";
    // Two starts are needed. The set-up SQL inserts into tables and refers to server 1, which have
    // to exist already, so the first start creates them. The server is stopped before the rows go
    // in, and the second start reads them. A second call in one test replaces the server with a
    // new one.
    server = std::make_unique<TestServer>(config);
    ASSERT_TRUE(server->Start()) << server->LogText();
    ASSERT_EQ(server->Stop(), 0);
    server->Execute(kSetupSql);
    if (!extraSql.empty()) server->Execute(extraSql);
    ASSERT_TRUE(server->Start()) << server->LogText();
  }

  // The server ends cleanly: exit status 0, which also means no sanitizer
  // report.
  void TearDown() override {
    // A test that stopped its server itself is left alone here and has to check the exit status on
    // its own. The null check covers a test that ended before StartServer made a server.
    if (server && server->Running()) {
      EXPECT_EQ(server->Stop(), 0) << vxtest::ReadFile(server->Path("stderr.txt"));
    }
  }
  // Logs in and learns the channel ids from the first login's list.
  std::unique_ptr<VoiceClient> Anonymous(const std::string& nick) {
    auto c = server->NewClient();
    vx::LoginRequest req;
    req.nickname = nick;
    const auto r = server->TryLogin(*c, req);
    EXPECT_TRUE(r.Accepted() && r.complete) << nick;
    // Later logins write the same ids again, which does no harm. The map is read with operator[],
    // so a misspelt channel name in a test gives id 0 instead of an error.
    for (const auto& ch : r.channels) channel[ch.name] = ch.id;
    return c;
  }
  // Logs in with the generated "admin" account, which has server admin rights. It does not go
  // through Anonymous(), so it leaves the channel map as it is.
  std::unique_ptr<VoiceClient> Admin(const std::string& nick = "Boss") {
    return server->Account(nick, "admin", server->AdminPassword());
  }

  // Everything the client received up to now: the server answers the
  // info request only after it has handled everything sent before it, and
  // each connection delivers in order.
  static std::vector<ReceivedCommand> Drain(VoiceClient& c) {
    // The info reply works as a marker. WaitCommand takes it out of the queue, so it is not part
    // of the result, and a client that was told nothing gives an empty list. Draining before an
    // action also clears old notifications that a later count would otherwise include.
    c.SendCommand(vx::kCmdServerInfoRequest);
    EXPECT_TRUE(c.WaitCommand(vx::kCmdServerInfo, 10s)) << "no server info reply";
    return c.TakeCommands();
  }
  // Keeps the order of arrival, which callers depend on when they check the first and second entry
  // separately.
  static std::vector<ReceivedCommand> OfType(const std::vector<ReceivedCommand>& all, uint16_t type) {
    std::vector<ReceivedCommand> out;
    for (const auto& c : all)
      if (c.type == type) out.push_back(c);
    return out;
  }
  // The error code answering request `sequence`, or 0 when none came.
  static int ErrorFor(VoiceClient& c, uint32_t sequence) {
    // Matching on the sequence keeps an error for an earlier request from being taken for this
    // one. The codes the tests expect are all negative, so the 0 for a missing answer fails the
    // comparison.
    auto e = c.WaitError(sequence, 10s);
    return e ? e->code : 0;
  }

  // Whether the server still lists player `id` (connection info request).
  static bool Known(VoiceClient& c, uint32_t id) {
    const uint32_t seq = c.SendCommand(vx::kCmdConnectionInfoRequest, vx::BuildConnectionInfoRequest({id}));
    // Two answers are possible: the connection info, or an error. The error has to carry this
    // request's sequence, so that one left over from another request does not end the wait. No
    // answer within 10 seconds also gives false.
    auto r = c.WaitFor(
        [&](const ReceivedCommand& r) {
          return r.type == vx::kCmdConnectionInfo ||
                 (r.IsError() && vx::ParseErrorReply(r.data)->requestSequence == seq);
        },
        10s);
    return r && r->type == vx::kCmdConnectionInfo;
  }

  // Null until StartServer has run.
  std::unique_ptr<TestServer> server;
  // Channel ids by channel name, taken from the list in an anonymous player's login.
  std::map<std::string, uint32_t> channel;
};

// ---- channel switch -----------------------------------------------------------

TEST_F(PlayerCommandsTest, ChannelSwitchRefusalsAndTheWrongPasswordReply) {
  StartServer();
  auto alice = Anonymous("Alice");
  auto tina = Anonymous("Tina");
  auto boss = Admin();
  // Tina fills the one seat of Tiny.
  const uint32_t s0 =
      tina->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Tiny"], ""}));
  // The seat has to be taken before the others try it, otherwise the "full channel" cases would
  // succeed.
  ASSERT_TRUE(tina->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s)) << "switch into Tiny";
  (void)s0;
  // Removes the notice of Tina's own switch, which would otherwise break the check at the end that
  // nobody was seen moving.
  Drain(*alice), Drain(*boss);

  // An empty channelName stands for the unknown id 9999. The last case uses a server admin, who
  // may enter without a password but is still stopped by the seat limit.
  struct Case {
    const char* what;
    VoiceClient* who;
    std::string channelName;
    std::string password;
    int expected;
  } cases[] = {
      {"unknown channel", alice.get(), "", "", -102},
      {"passworded, no password, no right", alice.get(), "Locked", "", -1009},
      {"full channel", alice.get(), "Tiny", "", -113},
      {"full channel even for who may skip passwords", boss.get(), "Tiny", "", -113},
  };
  for (const Case& c : cases) {
    const uint32_t id = c.channelName.empty() ? 9999 : channel[c.channelName];
    const uint32_t seq =
        c.who->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({id, c.password}));
    EXPECT_EQ(ErrorFor(*c.who, seq), c.expected) << c.what;
  }

  // A wrong password: the 34-byte reply carries the channel id.
  const uint32_t seq =
      alice->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Locked"], "guess"}));
  // This refusal is a command type of its own and not a general error reply, so ErrorFor cannot
  // catch it. The type travels as an unsigned 16-bit number, and -111 is 65425 there, hence the
  // signed comparison.
  auto wrong = alice->WaitFor([](const ReceivedCommand& c) { return c.SignedType() == -111; }, 10s);
  ASSERT_TRUE(wrong);
  // The fields start at byte 24: two bytes for the refused command's type (303, the channel
  // switch), four for its sequence and four for the channel id, which makes 24 + 2 + 4 + 4 = 34.
  ASSERT_EQ(wrong->data.size(), 34u);
  EXPECT_EQ(GetLE16(wrong->data.data() + 24), 303);
  EXPECT_EQ(GetLE32(wrong->data.data() + 26), seq);
  EXPECT_EQ(GetLE32(wrong->data.data() + 30), channel["Locked"]);

  // Nobody moved: no switch notification reached anyone.
  for (VoiceClient* c : {alice.get(), boss.get()})
    EXPECT_TRUE(OfType(Drain(*c), vx::kCmdPlayerSwitchedChannel).empty());
}

TEST_F(PlayerCommandsTest, ASwitchIsAnnouncedToEveryoneOnAClanServer) {
  StartServer();
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  auto boss = Admin();
  Drain(*alice), Drain(*bob);

  struct Case {
    VoiceClient* who;
    std::string channelName;
    std::string password;
  } cases[] = {
      {alice.get(), "Locked", "secret"},  // the right password
      {boss.get(), "Locked", ""},         // server admin: no password needed
      {bob.get(), "Sub", ""},             // a subchannel of an open channel
  };
  // Each player appears in one case only and starts in Default, so the old channel in the notice
  // is Default every time. Using a player twice would break that check.
  for (const Case& c : cases) {
    const uint32_t from = c.who->PlayerID();
    c.who->SendCommand(vx::kCmdPlayerChannelSwitch,
                       vx::BuildChannelSwitchRequest({channel[c.channelName], c.password}));
    // The one who switches is among the watchers: the mover gets the same notice as the others.
    for (VoiceClient* watcher : {alice.get(), bob.get(), boss.get()}) {
      auto n = watcher->WaitFor(
          [&](const ReceivedCommand& r) {
            // The player id is part of the match because a watcher's queue can still hold notices
            // about the other players' switches.
            return r.type == vx::kCmdPlayerSwitchedChannel && GetLE32(r.data.data() + 24) == from;
          },
          10s);
      ASSERT_TRUE(n) << c.channelName;
      // Player id, old channel and new channel stand at 24, 28 and 32. The last two of the 38
      // bytes are not checked.
      ASSERT_EQ(n->data.size(), 38u);
      EXPECT_EQ(GetLE32(n->data.data() + 28), channel["Default"]);
      EXPECT_EQ(GetLE32(n->data.data() + 32), channel[c.channelName]);
      // The flags follow the switch.
      EXPECT_TRUE(watcher->WaitFor(
          [&](const ReceivedCommand& r) {
            return r.type == vx::kCmdPlayerFlagsChanged && GetLE32(r.data.data() + 24) == from;
          },
          10s));
    }
  }
}

TEST_F(PlayerCommandsTest, OnAPublicServerChangingTreeIsLeavingOneScopeAndEnteringAnother) {
  // With the clan flag off, players see only those in their own channel tree, that is, a top-level
  // channel with its subchannels. The flag is changed between the two starts, so the running
  // server has it from the beginning.
  StartServer("UPDATE vx2_servers SET b_server_clan_server = 0;");
  auto anna = Anonymous("Anna");  // stays in Default
  auto bert = Anonymous("Bert");
  auto cleo = Anonymous("Cleo");
  // Bert goes ahead so that Lobby's tree has someone to see Cleo arrive, while Anna stays behind
  // to see her go.
  bert->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Lobby"], ""}));
  ASSERT_TRUE(bert->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  Drain(*anna), Drain(*bert), Drain(*cleo);

  // Cleo goes from Default's tree to Lobby's tree (into its subchannel).
  cleo->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Sub"], ""}));
  const auto toAnna = Drain(*anna);
  const auto toBert = Drain(*bert);
  const auto toCleo = Drain(*cleo);

  const auto left = OfType(toAnna, vx::kCmdPlayerLeftScope);
  // For Anna the switch looks like a departure, told apart by its reason: 6 here, where a kick
  // from the server gives 2. She must not get the switch notice as well, since it would name a
  // channel outside her view.
  ASSERT_EQ(left.size(), 1u);
  const auto l = vx::ParsePlayerLeftScope(left[0].data);
  EXPECT_EQ(l->playerID, cleo->PlayerID());
  EXPECT_EQ(l->reason, 6);
  EXPECT_TRUE(OfType(toAnna, vx::kCmdPlayerSwitchedChannel).empty());

  // Bert gets the mirror image: Cleo arrives as a new player, already placed in Sub and not in
  // Lobby.
  const auto entered = OfType(toBert, vx::kCmdPlayerEnteredScope);
  ASSERT_EQ(entered.size(), 1u);
  const auto e = vx::ParsePlayerEnteredScope(entered[0].data);
  EXPECT_EQ(e->playerID, cleo->PlayerID());
  EXPECT_EQ(e->channelID, channel["Sub"]);

  // Cleo herself gets an ordinary switch notice and, with it, the players of the tree she has
  // entered. Bert is the one entry, so the list leaves Cleo out, and it includes a player who sits
  // in the parent channel and not in Sub itself.
  EXPECT_EQ(OfType(toCleo, vx::kCmdPlayerSwitchedChannel).size(), 1u);
  const auto lists = OfType(toCleo, vx::kCmdPlayersInSwitchedChannel);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].data.size(), 468u);
  const auto players = vx::ParsePlayerList(lists[0].data);
  ASSERT_TRUE(players);
  ASSERT_EQ(players->size(), 1u);
  EXPECT_EQ((*players)[0].nickname, "Bert");

  // Within one tree the players of that tree simply see the switch.
  bert->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Sub"], ""}));
  EXPECT_EQ(OfType(Drain(*cleo), vx::kCmdPlayerSwitchedChannel).size(), 1u);
  // Anna lost sight of both players when they left Default's tree, so a move inside Lobby's tree
  // must not reach her in either form.
  const auto annaAfter = Drain(*anna);
  EXPECT_TRUE(OfType(annaAfter, vx::kCmdPlayerSwitchedChannel).empty());
  EXPECT_TRUE(OfType(annaAfter, vx::kCmdPlayerLeftScope).empty());
}

// ---- move ---------------------------------------------------------------------------

TEST_F(PlayerCommandsTest, MovingAPlayerNeedsTheRightAndIsAnnouncedWithTheActor) {
  StartServer();
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  auto boss = Admin();

  // The order of the refusals does not matter, because none of them moves anybody. Bob is
  // therefore still in Default for the last case, and -119 answers a move to where he already is.
  struct Case {
    const char* what;
    VoiceClient* who;
    uint32_t target;
    uint32_t channelID;
    int expected;
  } cases[] = {
      {"no right", alice.get(), bob->PlayerID(), channel["Lobby"], -1009},
      {"unknown channel", boss.get(), bob->PlayerID(), 9999, -102},
      {"unknown player", boss.get(), 9999, channel["Lobby"], -100},
      {"already there", boss.get(), bob->PlayerID(), channel["Default"], -119},
  };
  for (const Case& c : cases) {
    const uint32_t seq = c.who->SendCommand(vx::kCmdPlayerMove, vx::BuildPlayerMoveRequest({c.target, c.channelID}));
    EXPECT_EQ(ErrorFor(*c.who, seq), c.expected) << c.what;
  }

  // The move ignores capacity: Tiny takes Bob and then Alice.
  boss->SendCommand(vx::kCmdPlayerMove, vx::BuildPlayerMoveRequest({bob->PlayerID(), channel["Tiny"]}));
  boss->SendCommand(vx::kCmdPlayerMove, vx::BuildPlayerMoveRequest({alice->PlayerID(), channel["Tiny"]}));
  for (VoiceClient* watcher : {alice.get(), bob.get(), boss.get()}) {
    // Exactly two notices also shows that the refused requests above announced nothing. Both moves
    // went out on the admin's one connection, so Bob's comes before Alice's.
    const auto moves = OfType(Drain(*watcher), vx::kCmdPlayerMovedToChannel);
    ASSERT_EQ(moves.size(), 2u);
    // Player, old channel, new channel and the one who moved him stand at 24, 28, 32 and 36. This
    // actor id is what the notice has beyond the 38 bytes of a plain switch. The last two bytes
    // are not checked.
    EXPECT_EQ(moves[0].data.size(), 42u);
    EXPECT_EQ(GetLE32(moves[0].data.data() + 24), bob->PlayerID());
    EXPECT_EQ(GetLE32(moves[0].data.data() + 28), channel["Default"]);
    EXPECT_EQ(GetLE32(moves[0].data.data() + 32), channel["Tiny"]);
    EXPECT_EQ(GetLE32(moves[0].data.data() + 36), boss->PlayerID());
    EXPECT_EQ(GetLE32(moves[1].data.data() + 24), alice->PlayerID());
  }
}

// ---- kicks ----------------------------------------------------------------------------

TEST_F(PlayerCommandsTest, AKickFromTheServerRemovesThePlayerWithReasonTwo) {
  // Anonymous players may kick here, but never a server admin.
  StartServer("UPDATE vx2_server_privileges SET b_sp_KickPlayerFromServer = -1 WHERE s_sp_group = '_ugAnonymous';");
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  auto boss = Admin();

  // A target that does not exist gives -100 even to a player who holds the kick right, while a
  // server admin as target gives -1009, the code for a missing right.
  EXPECT_EQ(ErrorFor(*alice, alice->SendCommand(vx::kCmdPlayerKick, vx::BuildPlayerKickRequest({9999, "x"}))), -100);
  EXPECT_EQ(
      ErrorFor(*alice, alice->SendCommand(vx::kCmdPlayerKick, vx::BuildPlayerKickRequest({boss->PlayerID(), "x"}))),
      -1009);

  alice->SendCommand(vx::kCmdPlayerKick, vx::BuildPlayerKickRequest({bob->PlayerID(), "bye"}));
  // Bob is told of his own removal with the same notice as the others, so his connection has to
  // outlive the kick until that notice is delivered.
  for (VoiceClient* watcher : {bob.get(), boss.get()}) {
    auto n = watcher->WaitCommand(vx::kCmdPlayerLeftScope, 10s);
    ASSERT_TRUE(n);
    const auto l = vx::ParsePlayerLeftScope(n->data);
    EXPECT_EQ(l->playerID, bob->PlayerID());
    EXPECT_EQ(l->reason, 2);
    EXPECT_EQ(l->text, "bye");
    EXPECT_EQ(l->actorID, alice->PlayerID());
  }
  // The server admins are told, and the kick is logged.
  auto text = boss->WaitCommand(vx::kCmdTextMessage, 10s);
  ASSERT_TRUE(text);
  const auto t = vx::ParseTextMessage(text->data);
  EXPECT_EQ(t->sender, "SERVER");
  EXPECT_EQ(t->text, "Client \"Bob\" got kicked from Server by \"Alice\", reason \"bye\"");
  EXPECT_TRUE(server->WaitLog("[PlayerName: Bob, LoginName: , DBID: 0] got kicked from server by [PlayerName: "
                              "Alice, LoginName: , DBID: 0], reason: bye"));
  // Bob's connection closes: the server removes him and forgets his id.
  EXPECT_TRUE(vxtest::WaitUntil([&] { return !Known(*boss, bob->PlayerID()); }, 20s));
}

// A player who has quit or been kicked keeps its connection until its own
// departure notice is delivered, and one that no longer acknowledges keeps
// it for seconds. A newcomer logging in meanwhile must not be shown it: it
// would never be told of its departure and keep a ghost in its list.
TEST_F(PlayerCommandsTest, ANewcomerIsNeverShownAPlayerWhoHasAlreadyLeft) {
  // The two cases cover both ways of leaving and both server kinds, since who is told of a
  // departure depends on the scope. All players stay in Default, so they can see one another on
  // the public server too.
  struct Case {
    const char* how;
    const char* serverSql;
    bool kick;
  } cases[] = {
      {"quit, clan server", "", false},
      {"kick, public server", "UPDATE vx2_servers SET b_server_clan_server = 0;", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Both statements run in one go between the two starts. Each round gets a new server, so the
    // second one starts without traces of the first.
    StartServer(std::string(c.serverSql) +
                "UPDATE vx2_server_privileges SET b_sp_KickPlayerFromServer = -1 WHERE s_sp_group = '_ugAnonymous';");
    auto watcher = Anonymous("Watcher");
    auto ghost = Anonymous("Ghost");
    const uint32_t ghostID = ghost->PlayerID();
    Drain(*watcher);
    // The leaving player stops acknowledging: its departure stays undelivered.
    ghost->SetDropRate(1.0, 0.0);
    if (c.kick)
      watcher->SendCommand(vx::kCmdPlayerKick, vx::BuildPlayerKickRequest({ghostID, "bye"}));
    else
      ghost->Quit();
    // Once the watcher has been told, the server has handled the departure. Without this wait the
    // newcomer could log in first and rightly be shown the ghost.
    ASSERT_TRUE(watcher->WaitFor(
        [&](const ReceivedCommand& r) {
          return r.type == vx::kCmdPlayerLeftScope && vx::ParsePlayerLeftScope(r.data)->playerID == ghostID;
        },
        10s));

    // Logs in by hand and not through Anonymous(), because the test needs the player list in the
    // login result, and Anonymous() returns just the client.
    auto newcomer = server->NewClient();
    vx::LoginRequest req;
    req.nickname = "Newcomer";
    const auto login = server->TryLogin(*newcomer, req);
    ASSERT_TRUE(login.Accepted() && login.complete);
    // The newcomer's view: its login list, then every arrival and departure
    // in order, before and after the ghost's connection is gone.
    std::set<uint32_t> view;
    for (const auto& p : login.players) view.insert(p.playerID);
    // Replays arrivals and departures on the set in the order received. An insert that finds the
    // id already there, or an erase that removes nothing, means the server's notices do not fit
    // what the newcomer was shown before.
    auto apply = [&](const std::vector<ReceivedCommand>& received) {
      for (const auto& r : received) {
        if (r.type == vx::kCmdPlayerEnteredScope) {
          EXPECT_TRUE(view.insert(vx::ParsePlayerEnteredScope(r.data)->playerID).second) << "arrived twice";
        } else if (r.type == vx::kCmdPlayerLeftScope) {
          EXPECT_EQ(view.erase(vx::ParsePlayerLeftScope(r.data)->playerID), 1u) << "left unknown";
        }
      }
    };
    // First check, made while the ghost's connection may still be held open. The newcomer's own id
    // belongs in the view because its login list includes itself.
    apply(Drain(*newcomer));
    EXPECT_EQ(view, (std::set<uint32_t>{watcher->PlayerID(), newcomer->PlayerID()}));
    // The second check has to come after the ghost's connection is gone. A late departure notice
    // for it would then show up as "left unknown", since the newcomer was never told of that
    // player.
    EXPECT_TRUE(vxtest::WaitUntil([&] { return !Known(*watcher, ghostID); }, 20s));
    apply(Drain(*newcomer));
    EXPECT_EQ(view, (std::set<uint32_t>{watcher->PlayerID(), newcomer->PlayerID()}));
    // TearDown sees only the last server, and the next round replaces this one, so the exit status
    // is checked here in each round.
    EXPECT_EQ(server->Stop(), 0);
  }
}

TEST_F(PlayerCommandsTest, KickFromChannelStripsWhatTheKickersRankMayTake) {
  StartServer();
  auto carl = server->Account("Carl", "carl", "carlpw");  // channel admin of Quiet
  auto olga = server->Account("Olga", "olga", "olgapw");  // auto-operator of Quiet
  auto boss = Admin();
  auto alice = Anonymous("Alice");
  // All four have to be in Quiet before the kicks. Each switch is awaited, and the queues are
  // cleared only after the last one, because players who are already there are told of later
  // arrivals.
  for (VoiceClient* c : {carl.get(), olga.get(), boss.get(), alice.get()}) {
    c->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Quiet"], ""}));
    ASSERT_TRUE(c->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  }
  for (VoiceClient* c : {carl.get(), olga.get(), boss.get(), alice.get()}) Drain(*c);

  // Refusals: no right (Alice), a server-admin target, an unknown target.
  EXPECT_EQ(ErrorFor(*alice, alice->SendCommand(vx::kCmdPlayerKickFromChannel,
                                                vx::BuildPlayerKickRequest({olga->PlayerID(), ""}))),
            -1009);
  EXPECT_EQ(ErrorFor(*carl, carl->SendCommand(vx::kCmdPlayerKickFromChannel,
                                              vx::BuildPlayerKickRequest({boss->PlayerID(), ""}))),
            -1009);
  EXPECT_EQ(ErrorFor(*carl, carl->SendCommand(vx::kCmdPlayerKickFromChannel, vx::BuildPlayerKickRequest({9999, ""}))),
            -100);

  // An operator kicks the channel admin: moved to Default, channel admin kept.
  olga->SendCommand(vx::kCmdPlayerKickFromChannel, vx::BuildPlayerKickRequest({carl->PlayerID(), "out"}));
  auto kicked = alice->WaitCommand(vx::kCmdPlayerKickedFromChannel, 10s);
  ASSERT_TRUE(kicked);
  // Kicked player, old channel and new channel stand at 24, 28 and 32. The reason at 38 is a
  // length byte with room for 29 characters, so it ends at 38 + 30 = 68.
  ASSERT_EQ(kicked->data.size(), 68u);
  EXPECT_EQ(GetLE32(kicked->data.data() + 24), carl->PlayerID());
  EXPECT_EQ(GetLE32(kicked->data.data() + 28), channel["Quiet"]);
  EXPECT_EQ(GetLE32(kicked->data.data() + 32), channel["Default"]);
  EXPECT_EQ(vx::GetShortString(kicked->data.data() + 38, 29), "out");
  EXPECT_TRUE(server->WaitLog("got kicked from channel Quiet by [PlayerName: Olga, LoginName: olga"));
  // Reads Carl's stored channel admin flag straight from the database. The flag columns hold -1
  // for true and 0 for false.
  auto carlRow = [&] {
    return server->Query(
        "SELECT b_cp_flag_admin FROM vx2_channel_privileges p JOIN vx2_clients c ON c.i_client_id = "
        "p.i_cp_client_id WHERE c.s_client_name = 'carl'");
  };
  ASSERT_EQ(carlRow().size(), 1u);
  EXPECT_EQ(carlRow()[0][0], "-1");

  // Carl comes back and kicks Olga: her auto-operator goes.
  carl->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Quiet"], ""}));
  // Waits until the server has handled Carl's return, so that his kick is sent from inside the
  // channel.
  Drain(*carl);
  carl->SendCommand(vx::kCmdPlayerKickFromChannel, vx::BuildPlayerKickRequest({olga->PlayerID(), ""}));
  ASSERT_TRUE(olga->WaitCommand(vx::kCmdPlayerKickedFromChannel, 10s));
  // The stored right may change a little after the notice goes out, hence the wait. Either outcome
  // counts as taken away: the row is gone, or it is still there with its flag at 0.
  EXPECT_TRUE(vxtest::WaitUntil([&] {
    auto rows = server->Query(
        "SELECT b_cp_flag_autoop FROM vx2_channel_privileges p JOIN vx2_clients c ON c.i_client_id = "
        "p.i_cp_client_id WHERE c.s_client_name = 'olga'");
    return rows.empty() || rows[0][0] == "0";
  }));
}

// ---- flags, voice requests, mute ----------------------------------------------------------

TEST_F(PlayerCommandsTest, VoiceRequestsOnlyWhereVoiceIsGranted) {
  StartServer();
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  // Default is not moderated.
  EXPECT_EQ(ErrorFor(*alice, alice->SendCommand(vx::kCmdPlayerRequestVoice, vx::BuildRequestVoiceRequest({"please"}))),
            -130);
  // The requests-voice bit is dropped outside a moderated channel; the
  // channel-commander bit stays.
  alice->SendCommand(vx::kCmdPlayerChangeFlags, vx::BuildPlayerFlagsRequest({2 | 1}));
  auto f = bob->WaitCommand(vx::kCmdPlayerFlagsChanged, 10s);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->data.size(), 30u);
  // The request was 2 | 1 = 3. With the requests-voice bit (2) dropped, 1 is left.
  EXPECT_EQ(GetLE16(f->data.data() + 28), 1);

  // Quiet is the moderated channel of the set-up, where the same request that was refused in
  // Default is allowed.
  for (VoiceClient* c : {alice.get(), bob.get()}) {
    c->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Quiet"], ""}));
    ASSERT_TRUE(c->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  }
  Drain(*bob);
  alice->SendCommand(vx::kCmdPlayerRequestVoice, vx::BuildRequestVoiceRequest({"please"}));
  auto asked = bob->WaitCommand(vx::kCmdPlayerRequestedVoice, 10s);
  ASSERT_TRUE(asked);
  // The player id is at 24 and the text at 28, as a length byte with room for 29 characters: 28 +
  // 30 = 58.
  ASSERT_EQ(asked->data.size(), 58u);
  EXPECT_EQ(GetLE32(asked->data.data() + 24), alice->PlayerID());
  EXPECT_EQ(vx::GetShortString(asked->data.data() + 28, 29), "please");
  // Asking twice is refused.
  EXPECT_EQ(ErrorFor(*alice, alice->SendCommand(vx::kCmdPlayerRequestVoice, vx::BuildRequestVoiceRequest({"again"}))),
            -131);
}

TEST_F(PlayerCommandsTest, MuteRepliesTellWhetherTheListChanged) {
  StartServer();
  auto alice = Anonymous("Alice");
  // The reply is not a plain "changed" flag. It repeats the request's value when the list changed
  // and gives the opposite when it did not: muting answers 1 and muting again 0, unmuting answers
  // 0 and unmuting again 1. Each case builds on the list the one before left, so their order
  // matters. Player 77 need not be connected.
  struct Case {
    uint8_t on;
    uint8_t expected;
  } cases[] = {{1, 1}, {1, 0}, {0, 0}, {0, 1}};
  for (const Case& c : cases) {
    alice->SendCommand(vx::kCmdPlayerMute, vx::BuildPlayerMuteRequest({77, c.on}));
    auto r = alice->WaitCommand(vx::kCmdPlayerMuted, 10s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.size(), 29u);
    EXPECT_EQ(GetLE32(r->data.data() + 24), 77u);
    EXPECT_EQ(r->data[28], c.expected) << "mute " << int(c.on);
  }
}

// ---- statistics ----------------------------------------------------------------------------

TEST_F(PlayerCommandsTest, ConnectionInfoShowsAddressesOnlyToServerAdmins) {
  StartServer();
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  auto boss = Admin();
  EXPECT_EQ(ErrorFor(*alice, alice->SendCommand(vx::kCmdConnectionInfoRequest, vx::BuildConnectionInfoRequest({9999}))),
            -100);

  // The same question from a player and from an admin. The player is not refused: the reply has
  // the same 164 bytes, with the address left empty and the port 0.
  for (VoiceClient* asker : {alice.get(), boss.get()}) {
    asker->SendCommand(vx::kCmdConnectionInfoRequest, vx::BuildConnectionInfoRequest({bob->PlayerID()}));
    auto r = asker->WaitCommand(vx::kCmdConnectionInfo, 10s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.size(), 164u);
    // The text fields take 30 bytes, a length byte and 29 characters. The address at 64 therefore
    // ends where the port at 94 begins, and the text at 134 ends with the reply at 164.
    const uint8_t* d = r->data.data();
    EXPECT_EQ(GetLE32(d + 24), bob->PlayerID());
    EXPECT_EQ(GetLE16(d + 44), 28);  // client version as sent at login
    EXPECT_GT(GetLE32(d + 48), 0u);  // packets sent to Bob
    EXPECT_GT(GetLE32(d + 56), 0u);  // packets received from Bob
    EXPECT_EQ(GetLE32(d + 126), channel["Default"]);
    EXPECT_EQ(vx::GetShortString(d + 134, 29), "Linux");
    if (asker == boss.get()) {
      EXPECT_EQ(vx::GetShortString(d + 64, 29), "127.0.0.1");
      EXPECT_EQ(GetLE16(d + 94), bob->LocalPort());
    } else {
      EXPECT_EQ(vx::GetShortString(d + 64, 29), "");
      EXPECT_EQ(GetLE16(d + 94), 0);
    }
  }

  alice->SendCommand(vx::kCmdServerInfoRequest);
  auto s = alice->WaitCommand(vx::kCmdServerInfo, 10s);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->data.size(), 100u);
  const uint8_t* d = s->data.data();
  EXPECT_EQ(GetLE16(d + 32), 2);
  EXPECT_EQ(GetLE16(d + 36), 23);
  EXPECT_EQ(GetLE32(d + 40), 3u);
  EXPECT_GT(GetLE64(d + 44), 0u);
  EXPECT_GT(GetLE64(d + 60), 0u);
  // Alice, Bob and the admin. The count begins with the second start made in StartServer.
  EXPECT_EQ(GetLE64(d + 92), 3u);  // logins since the start
}

// ---- text -----------------------------------------------------------------------------------

TEST_F(PlayerCommandsTest, TextMessagesReachTheirScopeOnly) {
  StartServer();
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  auto boss = Admin();
  bob->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Lobby"], ""}));
  ASSERT_TRUE(bob->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  boss->SendCommand(vx::kCmdPlayerChannelSwitch, vx::BuildChannelSwitchRequest({channel["Lobby"], ""}));
  ASSERT_TRUE(boss->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  for (VoiceClient* c : {alice.get(), bob.get(), boss.get()}) Drain(*c);

  // Anonymous players may only write to single players by default.
  EXPECT_EQ(ErrorFor(*alice, alice->SendText(vx::kTextToAll, 0, "hi all")), -1009);
  EXPECT_EQ(ErrorFor(*alice, alice->SendText(vx::kTextToChannel, channel["Default"], "hi")), -1009);

  // The kind decides how target is read: 0 is everyone and ignores it, 1 takes a channel id and 2
  // a player id. The sender gets a copy only as a member of the audience, so the admin, who sits
  // in Lobby, does not see his text to Default, and Alice does not see her private one.
  struct Case {
    VoiceClient* from;
    uint8_t kind;
    uint32_t target;
    std::string text;
    std::vector<VoiceClient*> reached;
  } cases[] = {
      {boss.get(), 0, 0, "to all", {alice.get(), bob.get(), boss.get()}},
      {boss.get(), 1, channel["Lobby"], "to lobby", {bob.get(), boss.get()}},
      {boss.get(), 1, channel["Default"], "to default", {alice.get()}},
      {alice.get(), 2, bob->PlayerID(), "psst", {bob.get()}},
  };
  for (const Case& c : cases) {
    c.from->SendCommand(vx::kCmdSendText, vx::BuildSendTextRequest({42, c.kind, c.target, c.text}));
    for (VoiceClient* watcher : {alice.get(), bob.get(), boss.get()}) {
      // Draining all three after each text means that the next case counts just its own message.
      const auto texts = OfType(Drain(*watcher), vx::kCmdTextMessage);
      const bool expected = std::find(c.reached.begin(), c.reached.end(), watcher) != c.reached.end();
      ASSERT_EQ(texts.size(), expected ? 1u : 0u) << c.text;
      if (!expected) continue;
      const auto m = vx::ParseTextMessage(texts[0].data);
      EXPECT_EQ(m->text, c.text);
      // The number the sender put in the request comes back to the receivers unchanged.
      EXPECT_EQ(m->value, 42u);
      EXPECT_EQ(m->kind, c.kind);
      EXPECT_EQ(m->sender, c.from == boss.get() ? "Boss" : "Alice");
    }
  }
  EXPECT_TRUE(server->WaitLog("ChatLog"));
  EXPECT_TRUE(server->WaitLog("[to all, from Boss] to all"));
  EXPECT_TRUE(server->WaitLog("[to channel: Lobby, from Boss] to lobby"));
  // The chat log is switched on in StartServer, so the texts to all and to a channel are written
  // there, but a private one must not be.
  EXPECT_EQ(server->CountLog("psst"), 0u);
}

// ---- requests cut short ---------------------------------------------------------------------

TEST_F(PlayerCommandsTest, RequestsCutShortChangeNothing) {
  StartServer();
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  auto boss = Admin();
  // These two were told of the logins that came after their own, which would spoil the empty check
  // below. The admin logged in last and has no arrivals to clear.
  Drain(*alice), Drain(*bob);

  // Works on a copy. The length n has to be less than the full request, because resize would
  // otherwise pad it with zero bytes and the request would no longer be cut short.
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  // Built by hand so that its text has no terminator. It comes to 4 + 1 + 4 + 6 = 15 bytes, and
  // the case below keeps 5 of them: the first number and the kind, with nothing left of the
  // target.
  const Bytes message = [] {
    ByteWriter w;
    w.U32(0);
    w.U8(2);
    w.U32(0);
    w.Raw("no end");
    return w.Take();
  }();
  // The types are written as plain numbers. Most requests come from the admin or concern Bob
  // himself, so a missing right cannot be what stops them, and only the length is at fault.
  struct Case {
    VoiceClient* who;
    uint16_t type;
    Bytes payload;
  } cases[] = {
      {bob.get(), 303, cut(vx::BuildChannelSwitchRequest({channel["Lobby"], ""}), 20)},
      {boss.get(), 330, cut(vx::BuildPlayerMoveRequest({bob->PlayerID(), channel["Lobby"]}), 6)},
      {boss.get(), 301, cut(vx::BuildPlayerKickRequest({bob->PlayerID(), "x"}), 3)},
      {boss.get(), 302, cut(vx::BuildPlayerKickRequest({bob->PlayerID(), "x"}), 10)},
      {bob.get(), 304, {}},
      {bob.get(), 305, cut(vx::BuildRequestVoiceRequest({""}), 10)},
      {bob.get(), 320, cut(vx::BuildPlayerMuteRequest({5, 0}), 4)},
      {bob.get(), 340, {1, 2}},
      {bob.get(), 400, {1}},
      {boss.get(), 430, cut(message, 5)},
  };
  for (const Case& c : cases) c.who->SendCommand(c.type, c.payload);

  // Nobody was told anything, and Bob is still where he was, connected.
  for (VoiceClient* c : {alice.get(), bob.get(), boss.get()}) {
    const auto got = Drain(*c);
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(got.empty()) << vx::client::DescribeCommand(got.front().data);
  }
  // A whole request of the same type that was cut short above. Its answer shows that the server
  // still serves this connection and still knows Bob, and the channel id at 126 shows that neither
  // the switch, the move nor the kick took effect.
  boss->SendCommand(400, vx::BuildConnectionInfoRequest({bob->PlayerID()}));
  auto info = boss->WaitCommand(404, 10s);
  ASSERT_TRUE(info);
  EXPECT_EQ(GetLE32(info->data.data() + 126), channel["Default"]);
  EXPECT_TRUE(server->WaitLog("CMD_cs_PlayerChannelSwitch Exception: EShortRead"));
  EXPECT_TRUE(server->WaitLog("CMD_cs_InfoSendText Exception: EShortRead"));
}

}  // namespace
