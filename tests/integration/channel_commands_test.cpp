// Channel commands end to end: creating channels (who lands where, who
// becomes channel admin, what is stored and survives a restart), the edits
// with the notifications every player receives, destroying, the property
// changes with their side effects, the clean-up of unregistered channels,
// and requests cut short.
#include <gtest/gtest.h>

#include <map>

#include "base/byte_io.h"
#include "server_fixture.h"

using namespace std::chrono_literals;
using vx::ByteReader;
using vx::ByteWriter;
using vx::Bytes;
using vx::GetLE16;
using vx::GetLE32;
using vx::ChannelEntry;
using vx::client::ReceivedCommand;
using vx::client::VoiceClient;
using vxtest::CommandsOfType;
using vxtest::DrainCommands;
using vxtest::ErrorCodeFor;
using vxtest::ErrorCodeIn;
using vxtest::ServerConfig;
using vxtest::TestServer;

namespace {

// Flags of a channel.
constexpr uint16_t fU = 1, fM = 2, fP = 4, fH = 8, fD = 16;

// Registered channels of every test besides "Default": "Lobby" with its
// subchannels "Sub" and "Sub2", "Other" with "Side", a moderated "Quiet", a
// plain "Empty", and "Vault" (password "pw") with "Safe". Codec 7 is
// switched off.
const char* const kSetupSql = R"(
INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic,
  s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created)
VALUES (-1, 1, 'Lobby', 't', 'd', '', 5, 16, 1, 0, -1, 0, '01012026000000000'),
       (-1, 1, 'Other', '', '', '', 5, 16, 2, 0, -1, 0, '01012026000000000'),
       (-1, 1, 'Quiet', '', '', '', 5, 16, 3, -1, 0, 0, '01012026000000000'),
       (-1, 1, 'Empty', '', '', '', 5, 16, 4, 0, 0, 0, '01012026000000000'),
       (-1, 1, 'Vault', '', '', 'pw', 5, 16, 5, 0, -1, 0, '01012026000000000');
INSERT INTO vx2_channels (i_channel_parent_id, i_channel_server_id, s_channel_name, s_channel_topic,
  s_channel_description, s_channel_password, i_channel_codec, i_channel_maxusers, i_channel_order,
  b_channel_flag_moderated, b_channel_flag_hierarchical, b_channel_flag_default, dt_channel_created)
SELECT p.i_channel_id, 1, s.name, '', '', '', 5, 16, 0, 0, 0, 0, '01012026000000000'
FROM vx2_channels p JOIN (SELECT 'Lobby' AS parent, 'Sub' AS name UNION ALL SELECT 'Lobby', 'Sub2'
  UNION ALL SELECT 'Other', 'Side' UNION ALL SELECT 'Vault', 'Safe') s ON p.s_channel_name = s.parent;
UPDATE vx2_servers SET b_server_allow_codec_speex5950 = 0;
)";

// The channel-create request with the defaults these tests leave alone.
Bytes CreateRequest(uint16_t flags, uint16_t codec, int32_t parent, const std::string& name, uint16_t order = 7,
                    uint16_t maxUsers = 20, const std::string& topic = "topic", const std::string& description = "desc",
                    const std::string& password = "") {
  // The braces follow the request's own field order, which puts order and maxUsers ahead of the
  // name. This helper takes the name first, so a test can leave out the rest. An order of 7 is
  // therefore sent whenever a test says nothing about it.
  return vx::BuildChannelCreateRequest({flags, codec, parent, order, maxUsers, name, topic, description, password});
}

// Drops the last n bytes. n must not exceed the size: the subtraction is unsigned and would wrap
// to a huge length. The buffer is taken by value, so the caller's copy keeps its length.
Bytes Cut(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

// A type-110 notification: the actor and the channel entry.
struct Created {
  // The id of the player whose request made the channel.
  uint32_t actor = 0;
  ChannelEntry entry;
};
// The received data still begins with 24 bytes that come before the command's own fields, hence
// the seek. The actor is read at 24 and the entry from 28 on. The other parsers here count their
// offsets from the same base.
Created ParseCreated(const ReceivedCommand& c) {
  ByteReader r(c.data);
  r.Seek(24);
  Created out;
  out.actor = r.U32();
  out.entry = vx::ReadChannelEntry(r);
  return out;
}

// The 113 notifications about channel `id`: {flags, codec, actor}.
struct Props {
  // Flags are the complete set after the change, as a combination of the bits above, not the
  // difference to the old set.
  uint16_t flags, codec;
  uint32_t actor;
};
// Keeps the order of arrival and leaves out notifications about other channels, so one drained
// batch can be searched for a parent and again for its subchannel. The layout is id at 24, flags
// at 28, codec at 30, actor at 32. The length is not checked here, so a notification must hold at
// least 36 bytes.
std::vector<Props> PropertiesOf(const std::vector<ReceivedCommand>& all, uint32_t id) {
  std::vector<Props> out;
  for (const auto& c : CommandsOfType(all, vx::kCmdChannelPropertiesChanged))
    if (GetLE32(c.data.data() + 24) == id)
      out.push_back({GetLE16(c.data.data() + 28), GetLE16(c.data.data() + 30), GetLE32(c.data.data() + 32)});
  return out;
}

// Ids (low 16 bits) and actors of the 115 notifications, in order.
std::vector<std::pair<uint16_t, uint32_t>> Destroyed(const std::vector<ReceivedCommand>& all) {
  // This notification carries just 16 bits of the channel id, so callers cast the id they expect
  // to uint16_t before comparing.
  std::vector<std::pair<uint16_t, uint32_t>> out;
  for (const auto& c : CommandsOfType(all, vx::kCmdChannelDestroyed)) {
    // 24 leading bytes, 2 for the id and 4 for the actor make 30.
    EXPECT_EQ(c.data.size(), 30u);
    out.emplace_back(GetLE16(c.data.data() + 24), GetLE32(c.data.data() + 26));
  }
  return out;
}

// Fixture for a live server with real clients. A test calls StartServer first, then logs its
// players in, which fills the channel tables below. The clients are locals of the test body, so
// they are destroyed before the server held here.
class ChannelCommandsTest : public ::testing::Test {
 protected:
  // Read by StartServer, which runs in the test body. By then the object is fully built and an
  // override in a derived fixture takes effect.
  virtual vxtest::Backend Backend() const { return vxtest::Backend::SQLite; }
  // Starts the server twice. The setup SQL needs existing tables, so a first run comes before it,
  // and the rows go in while the server is down so that the second start loads them. It is not
  // called from SetUp, so a test that is skipped there starts no server. The ASSERT macros require
  // the void return type.
  void StartServer() {
    ServerConfig config;
    config.backend = Backend();
    // Tests send many commands quickly; the flood detector has tests of its own.
    config.iniExtra = "[Spam]\nmax_commands=100000\n[log]\nchannel_registerred=1\nchannel_unregisterred=1\n";
    server = std::make_unique<TestServer>(config);
    ASSERT_TRUE(server->Start()) << server->LogText();
    // The exit code is checked too: a first run that ends badly is reported here and not as a
    // puzzling failure later on.
    ASSERT_EQ(server->Stop(), 0);
    server->Execute(kSetupSql);
    ASSERT_TRUE(server->Start()) << server->LogText();
  }

  // Logs in and learns the channel ids from the login's list.
  std::unique_ptr<VoiceClient> Anonymous(const std::string& nick) {
    // The function returns a value, so ASSERT macros cannot be used in it. A refused login is
    // recorded as a failure, and the client is still returned.
    auto c = server->NewClient();
    vx::LoginRequest req;
    req.nickname = nick;
    const auto r = server->TryLogin(*c, req);
    EXPECT_TRUE(r.Accepted() && r.complete) << nick;
    // Each login replaces the list, so logging in again after a restart is how a test sees what
    // was loaded.
    Learn(r.channels);
    return c;
  }
  // Logs in with the admin account, using the password the server reports. The log checks depend
  // on both names: "Boss" appears as ClientNickName and "admin" as ClientLoginName, while the
  // latter stays empty for an anonymous player.
  std::unique_ptr<VoiceClient> Admin(const std::string& nick = "Boss") {
    auto c = server->NewClient();
    vx::LoginRequest req;
    req.nickname = nick;
    req.loginKind = 2;
    req.loginName = "admin";
    req.password = server->AdminPassword();
    const auto r = server->TryLogin(*c, req);
    EXPECT_TRUE(r.Accepted() && r.complete);
    Learn(r.channels);
    return c;
  }
  // The list is replaced, but the map just gains or overwrites entries. An id learned earlier thus
  // stays available after its channel is renamed or destroyed. If two channels share a name, the
  // map keeps the one listed last.
  void Learn(const std::vector<ChannelEntry>& list) {
    channels.clear();
    for (const auto& ch : list) {
      channel[ch.name] = ch.id;
      channels.push_back(ch);
    }
  }
  // The pointer leads into the list and is invalid after the next login, which clears it.
  const ChannelEntry* Listed(const std::string& name) const {
    for (const auto& ch : channels)
      if (ch.name == name) return &ch;
    return nullptr;
  }

  // The first column of the first row, or "<none>".
  std::string DbText(const std::string& sql) {
    auto rows = server->Query(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }

  // Null until StartServer has run.
  std::unique_ptr<TestServer> server;
  // Lookups use operator[], which adds an unknown name with id 0 instead of failing, so a
  // misspelled name in a test turns into a request about channel 0.
  std::map<std::string, uint32_t> channel;
  // The full entries of the latest login, in the order the server sent them.
  std::vector<ChannelEntry> channels;
};

// The same on each backend.
class ChannelCommandsBackendTest : public ChannelCommandsTest, public ::testing::WithParamInterface<vxtest::Backend> {
 protected:
  // The value given by the instantiation at the end of the file replaces the SQLite default.
  vxtest::Backend Backend() const override { return GetParam(); }
  // Runs ahead of the test body, so the skip is decided before a server is started.
  void SetUp() override { VX_SKIP_WITHOUT_MARIADB(GetParam()); }
};

// ---- create ---------------------------------------------------------------------

TEST_F(ChannelCommandsTest, CreateRefusalsAnswerTheRequestAndCreateNothing) {
  // Alice and the admin send the requests, and Bob does nothing but watch. What he receives shows
  // whether a refused request had an effect on others.
  StartServer();
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  auto boss = Admin();
  // Throws away the notifications about the logins, so whatever Bob has later stems from the
  // requests below.
  DrainCommands(*bob);

  // The last two cases are sent by the admin on purpose: with a player who lacks the right, -1009
  // could hide the check that is meant. For the same reason the anonymous requests about codec,
  // parent and name ask for an unregistered top-level channel.
  struct Case {
    const char* what;
    VoiceClient* who;
    Bytes request;
    // The error code of the answer.
    int expected;
  } cases[] = {
      {"anonymous may not create a registered channel", alice.get(), CreateRequest(0, 5, -1, "Reg"), -1009},
      {"anonymous may not create the default channel", alice.get(), CreateRequest(fU | fD, 5, -1, "Def"), -1009},
      {"a disabled codec", alice.get(), CreateRequest(fU, 7, -1, "Codec7"), -108},
      {"an unknown parent", alice.get(), CreateRequest(fU, 5, 9999, "Orphan"), -102},
      {"a taken name, any letter case", alice.get(), CreateRequest(fU, 5, -1, "LOBBY"), -114},
      {"an empty name", alice.get(), CreateRequest(fU, 5, -1, ""), -114},
      {"a subchannel needs the right on its parent", alice.get(),
       CreateRequest(fU, 5, static_cast<int32_t>(channel["Lobby"]), "Mine"), -1009},
      {"a subchannel with a password", boss.get(),
       CreateRequest(0, 5, static_cast<int32_t>(channel["Lobby"]), "Locked", 0, 5, "", "", "pw"), -120},
      {"a subchannel of a channel without subchannels", boss.get(),
       CreateRequest(0, 5, static_cast<int32_t>(channel["Empty"]), "Nested"), -115},
  };
  for (const Case& c : cases) {
    // The sequence number ties an answer to its request, so an error from an earlier case cannot
    // be taken for this one.
    const uint32_t seq = c.who->SendCommand(vx::kCmdChannelCreate, c.request);
    EXPECT_EQ(ErrorCodeFor(*c.who, seq), c.expected) << c.what;
  }
  // Drained once and searched twice, since draining removes the commands from the client.
  const auto seen = DrainCommands(*bob);
  EXPECT_TRUE(CommandsOfType(seen, vx::kCmdChannelCreated).empty());
  EXPECT_TRUE(CommandsOfType(seen, vx::kCmdPlayerSwitchedChannel).empty());
  // "Default", the five top-level channels of the setup and their four subchannels make 10.
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_channels"), "10");
}

// Follows one channel through its life: created, given a subchannel, then emptied by a switch. A
// second channel is emptied by its creator leaving the server, because that path reports a
// different actor.
TEST_F(ChannelCommandsTest, AnUnregisteredChannelTakesItsCreatorInAndGoesWhenItsTreeIsEmpty) {
  StartServer();
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  // Alice starts here and returns here later. The id is needed both as the origin of her move and
  // as its target.
  const uint32_t defaultID = channel["Default"];
  // Here and in the tests below, checks placed right after a drain rely on it returning with the
  // effects of requests already sent, including those another client sent.
  DrainCommands(*alice), DrainCommands(*bob);

  // Codec 13 is beyond the codec table and passes; moderated and
  // hierarchical are what a channel admin may choose. The order is not
  // the anonymous creator's to choose.
  alice->SendCommand(vx::kCmdChannelCreate,
                     CreateRequest(fU | fM | fH, 13, -1, "Room", 7, 20, "its topic", "its description"));
  auto seen = DrainCommands(*bob);
  auto created = CommandsOfType(seen, vx::kCmdChannelCreated);
  ASSERT_EQ(created.size(), 1u);
  const Created room = ParseCreated(created[0]);
  EXPECT_EQ(room.actor, alice->PlayerID());
  // Here 1 + 2 + 8 = 11: the flags come back as requested, with neither the password nor the
  // default bit added.
  EXPECT_EQ(room.entry.flags, fU | fM | fH);
  EXPECT_EQ(room.entry.codec, 13);
  EXPECT_EQ(room.entry.parentID, -1);
  // The request said 7, and the channel is announced with 3200 instead.
  EXPECT_EQ(room.entry.order, 3200);
  EXPECT_EQ(room.entry.maxUsers, 20);
  EXPECT_EQ(room.entry.name, "Room");
  EXPECT_EQ(room.entry.topic, "its topic");
  EXPECT_EQ(room.entry.description, "its description");
  // Alice is moved in as channel admin, which everybody learns.
  auto switched = CommandsOfType(seen, vx::kCmdPlayerSwitchedChannel);
  ASSERT_EQ(switched.size(), 1u);
  // The switch notification holds the player at 24, the channel left at 28, the channel entered at
  // 32 and the new privileges in 16 bits at 36, where 1 stands for channel admin.
  EXPECT_EQ(GetLE32(switched[0].data.data() + 24), alice->PlayerID());
  EXPECT_EQ(GetLE32(switched[0].data.data() + 28), defaultID);
  EXPECT_EQ(GetLE32(switched[0].data.data() + 32), room.entry.id);
  EXPECT_EQ(GetLE16(switched[0].data.data() + 36), 1);
  // The creator receives the announcement as well, and just once.
  EXPECT_EQ(CommandsOfType(DrainCommands(*alice), vx::kCmdChannelCreated).size(), 1u);
  // An unregistered channel lives in memory alone, so it has no row that a restart could load.
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_channels WHERE s_channel_name = 'Room'"), "0");
  EXPECT_TRUE(server->WaitLog(
      "unregisterred channel created [ChannelName: Room, ClientNickName: Alice, ClientLoginName: ]", 5s));

  // As channel admin she may add a subchannel; it inherits moderation and,
  // under an unregistered parent, stays unregistered. She stays put.
  alice->SendCommand(vx::kCmdChannelCreate, CreateRequest(fU, 5, static_cast<int32_t>(room.entry.id), "Nook"));
  seen = DrainCommands(*bob);
  created = CommandsOfType(seen, vx::kCmdChannelCreated);
  ASSERT_EQ(created.size(), 1u);
  const Created nook = ParseCreated(created[0]);
  EXPECT_EQ(nook.entry.parentID, static_cast<int32_t>(room.entry.id));
  // The parent has 1 + 2 + 8 and the request asked for 1. The result is 1 + 2 = 3: moderation is
  // passed down, the hierarchical flag is not.
  EXPECT_EQ(nook.entry.flags, fU | fM);
  EXPECT_EQ(nook.entry.codec, 13) << "a subchannel takes its parent's codec";
  EXPECT_TRUE(CommandsOfType(seen, vx::kCmdPlayerSwitchedChannel).empty());
  EXPECT_TRUE(server->WaitLog("unregisterred subchannel created [ChannelName: Nook, ClientNickName: Alice", 5s));

  // Leaving the tree empties it: subchannel first, then the channel, both
  // announced to everybody with the player who left as actor.
  alice->SwitchChannel(defaultID);
  // One switch by Alice triggers both removals, so both are expected in the same batch.
  seen = DrainCommands(*bob);
  const auto gone = Destroyed(seen);
  ASSERT_EQ(gone.size(), 2u);
  // The order matters: a client told about the parent first would hold a subchannel whose parent
  // is gone.
  EXPECT_EQ(gone[0], std::make_pair(static_cast<uint16_t>(nook.entry.id), alice->PlayerID()));
  EXPECT_EQ(gone[1], std::make_pair(static_cast<uint16_t>(room.entry.id), alice->PlayerID()));

  // Leaving the server empties a tree the same way, announced by the server.
  alice->SendCommand(vx::kCmdChannelCreate, CreateRequest(fU, 5, -1, "Brief"));
  // Alice is moved into "Brief" on creation, which makes her its sole occupant when she quits.
  created = CommandsOfType(DrainCommands(*bob), vx::kCmdChannelCreated);
  ASSERT_EQ(created.size(), 1u);
  const uint32_t brief = ParseCreated(created[0]).entry.id;
  alice->Quit();
  // Bob waits for the notification itself, up to 10 seconds, since a departure is not a request
  // whose effects a drain could be relied on to include.
  auto destroyed = bob->WaitCommand(vx::kCmdChannelDestroyed, 10s);
  ASSERT_TRUE(destroyed);
  EXPECT_EQ(GetLE16(destroyed->data.data() + 24), static_cast<uint16_t>(brief));
  // Actor 0 is the server. In the switch above it was Alice, who was still connected.
  EXPECT_EQ(GetLE32(destroyed->data.data() + 26), 0u);
}

TEST_P(ChannelCommandsBackendTest, RegisteredChannelsAreStoredAndSurviveARestartWithTheirFlags) {
  StartServer();
  auto boss = Admin();
  auto bob = Anonymous("Bob");
  // Kept under its own name because the default flag is about to move to another channel.
  const uint32_t oldDefault = channel["Default"];
  DrainCommands(*boss), DrainCommands(*bob);

  // A registered player creating a registered channel stays where it is.
  boss->SendCommand(vx::kCmdChannelCreate,
                    CreateRequest(fM | fH, 5, -1, "Hall", 5, 30, "hall topic", "hall description"));
  // The admin's own commands are examined here, as a move into the new channel would show up there
  // too.
  auto seen = DrainCommands(*boss);
  auto created = CommandsOfType(seen, vx::kCmdChannelCreated);
  ASSERT_EQ(created.size(), 1u);
  const Created hall = ParseCreated(created[0]);
  // The same field sent by an anonymous creator is replaced by 3200.
  EXPECT_EQ(hall.entry.order, 5) << "a server admin chooses the order";
  EXPECT_TRUE(CommandsOfType(seen, vx::kCmdPlayerSwitchedChannel).empty());
  // Asked for unregistered, a subchannel of a registered channel is stored.
  boss->SendCommand(vx::kCmdChannelCreate, CreateRequest(fU, 5, static_cast<int32_t>(hall.entry.id), "Nook"));
  created = CommandsOfType(DrainCommands(*boss), vx::kCmdChannelCreated);
  ASSERT_EQ(created.size(), 1u);
  // Requested was 1 and the result is 2: the unregistered bit is dropped under a registered
  // parent, and moderation comes from "Hall".
  EXPECT_EQ(ParseCreated(created[0]).entry.flags, fM);
  // A new default channel takes the flag from the old one.
  boss->SendCommand(vx::kCmdChannelCreate, CreateRequest(fD, 5, -1, "Lounge"));
  // Bob had no part in the request, so what he sees is what is announced to others.
  seen = DrainCommands(*bob);
  const auto oldProps = PropertiesOf(seen, oldDefault);
  ASSERT_EQ(oldProps.size(), 1u);
  // Just the default bit is tested, so the check does not depend on the channel's other flags.
  EXPECT_EQ(oldProps[0].flags & fD, 0);
  EXPECT_EQ(oldProps[0].actor, boss->PlayerID());

  // The row id is fetched as well, because the queries on the subchannel and on the privileges
  // below need it.
  const auto hallRow = server->Query(
      "SELECT i_channel_id, b_channel_flag_moderated, b_channel_flag_hierarchical, i_channel_order, "
      "s_channel_topic FROM vx2_channels WHERE s_channel_name = 'Hall'");
  ASSERT_EQ(hallRow.size(), 1u);
  // The database stores a set flag as -1 and a cleared one as 0.
  EXPECT_EQ(hallRow[0][1], "-1");
  EXPECT_EQ(hallRow[0][2], "-1");
  EXPECT_EQ(hallRow[0][3], "5");
  EXPECT_EQ(hallRow[0][4], "hall topic");
  // Row ids are compared with row ids, and further down ids from the login list with each other.
  // The test thus does not assume that both kinds are equal.
  EXPECT_EQ(DbText("SELECT i_channel_parent_id FROM vx2_channels WHERE s_channel_name = 'Nook'"), hallRow[0][0]);
  // The creator is channel admin of the new channel, stored for its account.
  EXPECT_EQ(DbText("SELECT p.b_cp_flag_admin FROM vx2_channel_privileges p JOIN vx2_clients c ON "
                   "c.i_client_id = p.i_cp_client_id WHERE c.s_client_name = 'admin' AND p.i_cp_channel_id = " +
                   hallRow[0][0]),
            "-1");
  // The flag has to be cleared in the database too, or the next start would find two default
  // channels.
  EXPECT_EQ(DbText("SELECT b_channel_flag_default FROM vx2_channels WHERE s_channel_name = 'Default'"), "0");
  EXPECT_TRUE(server->WaitLog("registerred channel created [ChannelName: Hall, ClientNickName: Boss, "
                              "ClientLoginName: admin]",
                              5s));
  EXPECT_TRUE(server->WaitLog("registerred subchannel created [ChannelName: Nook, ClientNickName: Boss", 5s));

  // The clients go first, so that the server stops without players connected.
  boss.reset(), bob.reset();
  ASSERT_EQ(server->Stop(), 0);
  ASSERT_TRUE(server->Start()) << server->LogText();
  // This login replaces the channel list, so the lookups below see what the restarted server
  // loaded.
  auto carol = Anonymous("Carol");
  const ChannelEntry* h = Listed("Hall");
  const ChannelEntry* n = Listed("Nook");
  // Both pointers are checked before use, since a name that is not listed gives null.
  ASSERT_TRUE(h && n);
  EXPECT_EQ(h->flags, fM | fH);
  EXPECT_EQ(h->order, 5);
  // The link to the parent has to be rebuilt with the id used after the restart, hence the
  // comparison with the freshly listed entry.
  EXPECT_EQ(n->parentID, static_cast<int32_t>(h->id));
  EXPECT_EQ(n->flags, fM);
  ASSERT_TRUE(Listed("Lounge") && Listed("Default"));
  // The default flag is checked on both channels: it must have stayed with the new one and must
  // not have returned to the old one.
  EXPECT_EQ(Listed("Lounge")->flags & fD, fD);
  EXPECT_EQ(Listed("Default")->flags & fD, 0);
}

// ---- edits ------------------------------------------------------------------------

TEST_P(ChannelCommandsBackendTest, EditsAreAnnouncedToEveryoneAndStored) {
  // The admin makes the edits and Alice watches, first for those that succeed and later for those
  // that are refused.
  StartServer();
  auto boss = Admin();
  auto alice = Anonymous("Alice");
  const uint32_t lobby = channel["Lobby"];
  DrainCommands(*boss), DrainCommands(*alice);

  struct Case {
    const char* what;
    uint16_t command;
    Bytes request;
    // The notification's type number, which also decides how its fields are laid out in the loop
    // below.
    uint16_t notification;
    // A text notification has 24 leading bytes, 4 for the channel, 4 for the actor, then the text
    // with its terminator: "Great Hall" gives 32 + 11 = 43. A numeric one has a 2-byte value in
    // place of the text, so 24 + 4 + 2 + 4 = 34.
    size_t size;  // of the notification
    // Column in which the edit must appear, and below it the text expected there. Numbers are
    // compared as text too.
    std::string column;
    std::string stored;
  } cases[] = {
      {"name", vx::kCmdChannelChangeName, vx::BuildChannelTextRequest({lobby, "Great Hall"}),
       vx::kCmdChannelNameChanged, 32 + 11, "s_channel_name", "Great Hall"},
      {"topic", vx::kCmdChannelChangeTopic, vx::BuildChannelTextRequest({lobby, "new topic"}),
       vx::kCmdChannelTopicChanged, 32 + 10, "s_channel_topic", "new topic"},
      {"description", vx::kCmdChannelChangeDescription, vx::BuildChannelTextRequest({lobby, "new description"}),
       vx::kCmdChannelDescriptionChanged, 32 + 16, "s_channel_description", "new description"},
      {"max users", vx::kCmdChannelChangeMaxUsers, vx::BuildChannelValueRequest({lobby, 42}),
       vx::kCmdChannelMaxUsersChanged, 34, "i_channel_maxusers", "42"},
      {"order", vx::kCmdChannelChangeOrder, vx::BuildChannelValueRequest({lobby, 9}), vx::kCmdChannelOrderChanged, 34,
       "i_channel_order", "9"},
  };
  // The name case runs first, so "Lobby" is called "Great Hall" in the cases after it.
  for (const Case& c : cases) {
    boss->SendCommand(c.command, c.request);
    const auto got = CommandsOfType(DrainCommands(*alice), c.notification);
    ASSERT_EQ(got.size(), 1u) << c.what;
    const Bytes& d = got[0].data;
    // Stops the test on a wrong size, because the reads below go by fixed offsets and the text is
    // read up to its terminator.
    ASSERT_EQ(d.size(), c.size) << c.what;
    EXPECT_EQ(GetLE32(d.data() + 24), lobby) << c.what;
    // The two numeric notifications (max users and order) have the value before the actor. The
    // text ones have the actor first and the text last.
    if (c.notification == 116 || c.notification == 117) {
      EXPECT_EQ(std::to_string(GetLE16(d.data() + 28)), c.stored) << c.what;
      EXPECT_EQ(GetLE32(d.data() + 30), boss->PlayerID()) << c.what;
    } else {
      EXPECT_EQ(GetLE32(d.data() + 28), boss->PlayerID()) << c.what;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 32)), c.stored) << c.what;
    }
    // Accepts the old and the new name, so the query finds the row whether or not the rename
    // worked, and a failure shows the column's real content.
    EXPECT_EQ(DbText("SELECT " + c.column + " FROM vx2_channels WHERE s_channel_name IN ('Lobby', 'Great Hall')"),
              c.stored)
        << c.what;
  }

  // A password: acknowledged to the requester alone, announced as a flag.
  const uint32_t vault = channel["Vault"];
  boss->SendCommand(vx::kCmdChannelChangePassword, vx::BuildChannelPasswordRequest({lobby, "pw2"}));
  // Both clients are drained for this edit, because the requester and the others are told
  // different things.
  auto own = DrainCommands(*boss);
  auto ack = CommandsOfType(own, vx::kCmdChannelPasswordChanged);
  ASSERT_EQ(ack.size(), 1u);
  // 24 leading bytes and the channel id: the acknowledgement does not repeat the password.
  EXPECT_EQ(ack[0].data.size(), 28u);
  auto seen = DrainCommands(*alice);
  EXPECT_TRUE(CommandsOfType(seen, vx::kCmdChannelPasswordChanged).empty());
  auto props = PropertiesOf(seen, lobby);
  ASSERT_EQ(props.size(), 1u);
  // 8 + 4 = 12: the hierarchical flag the channel already had stays, and the password flag joins
  // it.
  EXPECT_EQ(props[0].flags, fH | fP);
  EXPECT_EQ(DbText("SELECT s_channel_password FROM vx2_channels WHERE s_channel_name = 'Great Hall'"), "pw2");
  // Clearing it takes the flag away again.
  boss->SendCommand(vx::kCmdChannelChangePassword, vx::BuildChannelPasswordRequest({vault, ""}));
  props = PropertiesOf(DrainCommands(*alice), vault);
  ASSERT_EQ(props.size(), 1u);
  // "Vault" started with 8 + 4 from its stored password, and 8 remains.
  EXPECT_EQ(props[0].flags, fH);
  EXPECT_EQ(DbText("SELECT s_channel_password FROM vx2_channels WHERE s_channel_name = 'Vault'"), "");

  // Names are unique among siblings (any letter case) and among top-level
  // channels; the same name under another parent is fine.
  struct Refusal {
    // Alice sends the requests that fail for lack of the right. The admin sends the rest, so there
    // the channel or the name is what causes the refusal: "SUB2" meets its sibling "Sub2", and
    // "quiet" meets the top-level "Quiet".
    const char* what;
    VoiceClient* who;
    uint16_t command;
    Bytes request;
    int expected;
  } refusals[] = {
      {"rename without the right", alice.get(), vx::kCmdChannelChangeName,
       vx::BuildChannelTextRequest({channel["Other"], "Mine"}), -1009},
      {"topic without the right", alice.get(), vx::kCmdChannelChangeTopic,
       vx::BuildChannelTextRequest({channel["Other"], "x"}), -1009},
      {"description without the right", alice.get(), vx::kCmdChannelChangeDescription,
       vx::BuildChannelTextRequest({channel["Other"], "x"}), -1009},
      {"max users without the right", alice.get(), vx::kCmdChannelChangeMaxUsers,
       vx::BuildChannelValueRequest({channel["Other"], 1}), -1009},
      {"order without the right", alice.get(), vx::kCmdChannelChangeOrder,
       vx::BuildChannelValueRequest({channel["Other"], 1}), -1009},
      {"password without the right", alice.get(), vx::kCmdChannelChangePassword,
       vx::BuildChannelPasswordRequest({channel["Other"], "x"}), -1009},
      {"rename an unknown channel", boss.get(), vx::kCmdChannelChangeName, vx::BuildChannelTextRequest({9999, "x"}),
       -102},
      {"topic of an unknown channel", boss.get(), vx::kCmdChannelChangeTopic, vx::BuildChannelTextRequest({9999, "x"}),
       -102},
      {"order of an unknown channel", boss.get(), vx::kCmdChannelChangeOrder, vx::BuildChannelValueRequest({9999, 1}),
       -102},
      {"a sibling's name", boss.get(), vx::kCmdChannelChangeName, vx::BuildChannelTextRequest({channel["Sub"], "SUB2"}),
       -114},
      {"an empty name", boss.get(), vx::kCmdChannelChangeName, vx::BuildChannelTextRequest({channel["Sub"], ""}), -114},
      {"another top-level channel's name", boss.get(), vx::kCmdChannelChangeName,
       vx::BuildChannelTextRequest({channel["Other"], "quiet"}), -114},
      {"a password on a subchannel", boss.get(), vx::kCmdChannelChangePassword,
       vx::BuildChannelPasswordRequest({channel["Sub"], "x"}), -120},
  };
  for (const Refusal& r : refusals) {
    const uint32_t seq = r.who->SendCommand(r.command, r.request);
    EXPECT_EQ(ErrorCodeFor(*r.who, seq), r.expected) << r.what;
  }
  // Alice would have received an edit by either sender, so one drain after the loop covers the
  // whole table.
  seen = DrainCommands(*alice);
  for (uint16_t type : {111, 112, 113, 114, 116, 117}) EXPECT_TRUE(CommandsOfType(seen, type).empty()) << type;

  // "Side" exists under "Other" while "Sub" belongs to "Lobby", so the two are no siblings and the
  // rename must pass.
  const uint32_t seq =
      boss->SendCommand(vx::kCmdChannelChangeName, vx::BuildChannelTextRequest({channel["Sub"], "Side"}));
  auto renamed = CommandsOfType(DrainCommands(*alice), vx::kCmdChannelNameChanged);
  // The streamed part is evaluated on failure alone. The admin is then drained to show which error
  // answered the request.
  EXPECT_EQ(renamed.size(), 1u) << "error " << ErrorCodeIn(DrainCommands(*boss), seq);
}

// ---- destroy ------------------------------------------------------------------------

TEST_F(ChannelCommandsTest, DestroyNeedsAnEmptyTreeAndIsAnnouncedSubchannelsFirst) {
  // The refusals come first and leave the channels in place. Then the same request for "Lobby" is
  // repeated once its tree is empty.
  StartServer();
  auto boss = Admin();
  auto alice = Anonymous("Alice");
  auto bob = Anonymous("Bob");
  const uint32_t lobby = channel["Lobby"], sub = channel["Sub"], sub2 = channel["Sub2"];
  alice->SwitchChannel(sub);
  // The move has to be complete before the destroy request, or the tree would still count as
  // empty.
  ASSERT_TRUE(alice->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  DrainCommands(*bob);

  uint32_t seq = boss->SendCommand(vx::kCmdChannelDestroy, vx::BuildChannelDestroyRequest({lobby}));
  // Nobody is in "Lobby" itself, so this shows that the whole tree is searched for players.
  EXPECT_EQ(ErrorCodeFor(*boss, seq), -109) << "a player sits in a subchannel";
  seq = alice->SendCommand(vx::kCmdChannelDestroy, vx::BuildChannelDestroyRequest({channel["Empty"]}));
  EXPECT_EQ(ErrorCodeFor(*alice, seq), -1009);
  seq = boss->SendCommand(vx::kCmdChannelDestroy, vx::BuildChannelDestroyRequest({9999}));
  EXPECT_EQ(ErrorCodeFor(*boss, seq), -102);
  // Everybody out of the default channel: it still may not go.
  for (VoiceClient* c : {boss.get(), bob.get()}) {
    // Clients are told about the moves of others too, so the wait below looks for this player's
    // own id.
    const uint32_t id = c->PlayerID();
    c->SwitchChannel(channel["Other"]);
    ASSERT_TRUE(c->WaitFor(
        [&](const ReceivedCommand& r) {
          return r.type == vx::kCmdPlayerSwitchedChannel && GetLE32(r.data.data() + 24) == id;
        },
        10s));
  }
  seq = boss->SendCommand(vx::kCmdChannelDestroy, vx::BuildChannelDestroyRequest({channel["Default"]}));
  // With nobody left inside, -109 is ruled out and the refusal comes from the channel being the
  // default one.
  EXPECT_EQ(ErrorCodeFor(*boss, seq), -117);
  // Covers the four refused requests together, since Bob was last drained before them.
  EXPECT_TRUE(Destroyed(DrainCommands(*bob)).empty());

  // Takes the last player out of the "Lobby" tree.
  alice->SwitchChannel(channel["Other"]);
  ASSERT_TRUE(alice->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  boss->SendCommand(vx::kCmdChannelDestroy, vx::BuildChannelDestroyRequest({lobby}));
  const auto gone = Destroyed(DrainCommands(*bob));
  // "Sub", "Sub2" and "Lobby".
  ASSERT_EQ(gone.size(), 3u);
  const uint32_t bossID = boss->PlayerID();
  // The subchannels first (in any order), the channel last.
  EXPECT_EQ(std::min(gone[0].first, gone[1].first), static_cast<uint16_t>(std::min(sub, sub2)));
  EXPECT_EQ(std::max(gone[0].first, gone[1].first), static_cast<uint16_t>(std::max(sub, sub2)));
  EXPECT_EQ(gone[2], std::make_pair(static_cast<uint16_t>(lobby), bossID));
  // The subchannels carry the same actor as the channel that was asked for, though no request
  // named them.
  EXPECT_EQ(gone[0].second, bossID);
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_channels WHERE s_channel_name IN ('Lobby', 'Sub', 'Sub2')"), "0");
  EXPECT_TRUE(server->WaitLog(
      "registerred channel destroyed [ChannelName: Lobby, ClientNickName: Boss, ClientLoginName: admin]", 5s));
}

// ---- properties -----------------------------------------------------------------

TEST_F(ChannelCommandsTest, PropertyChangesCheckEverythingBeforeChangingAnything) {
  // Refused requests come first, then accepted ones. These build on each other: "Vault" loses its
  // password before it becomes moderated.
  StartServer();
  auto boss = Admin();
  auto alice = Anonymous("Alice");
  DrainCommands(*alice);
  const uint32_t vault = channel["Vault"];

  struct Case {
    const char* what;
    VoiceClient* who;
    uint32_t id;
    // A request holds the complete new set of flags, and a bit left out means clearing it. "Other"
    // has 8, so 8 + 4 asks for the password flag alone. Sending 0 for "Default" asks to take its
    // default flag away.
    uint16_t flags;
    // The setup gives its channels codec 5, so 5 leaves the codec unchanged and the case tests the
    // flags. The codec case does the reverse, with flags equal to those the channel has.
    uint16_t codec;
    int expected;
  } cases[] = {
      {"unknown channel", boss.get(), 9999, 0, 5, -102},
      {"a subchannel's flags", boss.get(), channel["Sub"], fM, 5, -123},
      {"setting the password flag alone", boss.get(), channel["Other"], fH | fP, 5, -1009},
      {"hierarchical without the right", alice.get(), channel["Empty"], fH, 5, -1009},
      {"codec without the right", alice.get(), channel["Empty"], 0, 6, -1009},
      {"unregistering without the right", alice.get(), channel["Empty"], fU, 5, -1009},
      {"the default channel keeps its flag", boss.get(), channel["Default"], 0, 5, -117},
      {"hierarchical cleared with subchannels", boss.get(), vault, fP, 5, -118},
      {"the same, password cleared as well", boss.get(), vault, 0, 5, -118},
  };
  for (const Case& c : cases) {
    const uint32_t seq = c.who->SendCommand(vx::kCmdChannelChangeProperties,
                                            vx::BuildChannelPropertiesRequest({c.id, c.flags, c.codec}));
    EXPECT_EQ(ErrorCodeFor(*c.who, seq), c.expected) << c.what;
  }
  EXPECT_TRUE(CommandsOfType(DrainCommands(*alice), vx::kCmdChannelPropertiesChanged).empty());
  // The last case asked to drop the password and the hierarchical flag together. Had the password
  // been cleared before the second check failed, this column would be empty.
  EXPECT_EQ(DbText("SELECT s_channel_password FROM vx2_channels WHERE s_channel_name = 'Vault'"), "pw");

  // A subchannel keeps its flags but may change its codec.
  boss->SendCommand(vx::kCmdChannelChangeProperties, vx::BuildChannelPropertiesRequest({channel["Sub"], 0, 3}));
  auto props = PropertiesOf(DrainCommands(*alice), channel["Sub"]);
  ASSERT_EQ(props.size(), 1u);
  // From 5 to 3. The flags sent were 0, which is what "Sub" has, so the request passes the rule
  // against changing a subchannel's flags.
  EXPECT_EQ(props[0].codec, 3);
  EXPECT_EQ(DbText("SELECT i_channel_codec FROM vx2_channels WHERE s_channel_name = 'Sub'"), "3");
  // Dropping the password flag drops the password.
  boss->SendCommand(vx::kCmdChannelChangeProperties, vx::BuildChannelPropertiesRequest({vault, fH, 5}));
  props = PropertiesOf(DrainCommands(*alice), vault);
  ASSERT_EQ(props.size(), 1u);
  // From 8 + 4 to 8. The hierarchical flag has to be sent along, as "Safe" lies below and clearing
  // it would give -118.
  EXPECT_EQ(props[0].flags, fH);
  EXPECT_EQ(DbText("SELECT s_channel_password FROM vx2_channels WHERE s_channel_name = 'Vault'"), "");
  // Moderation is pushed down to the subchannels.
  boss->SendCommand(vx::kCmdChannelChangeProperties, vx::BuildChannelPropertiesRequest({vault, fH | fM, 5}));
  // The subchannel is looked up, although the request named its parent.
  props = PropertiesOf(DrainCommands(*alice), channel["Safe"]);
  ASSERT_EQ(props.size(), 1u);
  // "Safe" had 0 and gets the moderated bit alone: the parent's hierarchical flag is not passed
  // on.
  EXPECT_EQ(props[0].flags, fM);
  EXPECT_EQ(DbText("SELECT b_channel_flag_moderated FROM vx2_channels WHERE s_channel_name = 'Vault'"), "-1");
  // The default channel stays registered, so the next start finds it.
  boss->SendCommand(vx::kCmdChannelChangeProperties,
                    vx::BuildChannelPropertiesRequest({channel["Default"], fD | fU, 5}));
  props = PropertiesOf(DrainCommands(*alice), channel["Default"]);
  ASSERT_EQ(props.size(), 1u);
  // Asked for 16 + 1, and 16 is what results: the unregistered bit is ignored without an error.
  EXPECT_EQ(props[0].flags, fD);
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_channels WHERE b_channel_flag_default = -1"), "1");
}

// The admin is both actor and witness here. Alice serves as the player whose presence keeps a
// channel alive.
TEST_F(ChannelCommandsTest, UnregisteringAChannelDeletesItWhenEmptyAndForgetsItsRowOtherwise) {
  StartServer();
  auto boss = Admin();
  auto alice = Anonymous("Alice");
  const uint32_t other = channel["Other"], side = channel["Side"], empty = channel["Empty"];
  alice->SwitchChannel(other);
  // She must be inside before "Other" is unregistered, since an empty channel would be deleted on
  // the spot.
  ASSERT_TRUE(alice->WaitCommand(vx::kCmdPlayerSwitchedChannel, 10s));
  DrainCommands(*boss);

  // Nobody inside: gone at once, row and all.
  boss->SendCommand(vx::kCmdChannelChangeProperties, vx::BuildChannelPropertiesRequest({empty, fU, 5}));
  auto gone = Destroyed(DrainCommands(*boss));
  ASSERT_EQ(gone.size(), 1u);
  // The admin is the actor, because the property request itself caused the removal.
  EXPECT_EQ(gone[0], std::make_pair(static_cast<uint16_t>(empty), boss->PlayerID()));
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_channels WHERE s_channel_name = 'Empty'"), "0");
  EXPECT_TRUE(server->WaitLog(
      "channel set to unregisterred [ChannelName: Empty, ClientNickName: Boss, ClientLoginName: admin]", 5s));

  // Somebody inside: it stays, unregistered with its subchannel, and its
  // rows go so that it does not come back with the next start.
  boss->SendCommand(vx::kCmdChannelChangeProperties, vx::BuildChannelPropertiesRequest({other, fU | fH, 5}));
  // Kept in a variable, as this batch is searched for removals and for the changes to two
  // channels.
  auto seen = DrainCommands(*boss);
  EXPECT_TRUE(Destroyed(seen).empty());
  auto props = PropertiesOf(seen, other);
  ASSERT_EQ(props.size(), 1u);
  // 1 + 8 = 9. The hierarchical flag was sent along because "Side" is still below.
  EXPECT_EQ(props[0].flags, fU | fH);
  ASSERT_EQ(PropertiesOf(seen, side).size(), 1u);
  // The subchannel follows its parent although the request did not name it. No flag but the
  // unregistered one is set.
  EXPECT_EQ(PropertiesOf(seen, side)[0].flags, fU);
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_channels WHERE s_channel_name IN ('Other', 'Side')"), "0");

  // Its last player leaves: it goes with its subchannel.
  alice->SwitchChannel(channel["Default"]);
  gone = Destroyed(DrainCommands(*boss));
  // The same clean-up as for a channel created unregistered, with the subchannel going first.
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].first, static_cast<uint16_t>(side));
  EXPECT_EQ(gone[1].first, static_cast<uint16_t>(other));

  // And back: an unregistered channel made registered gets its row.
  alice->SendCommand(vx::kCmdChannelCreate, CreateRequest(fU, 5, -1, "Kept"));
  // Alice is moved into the new channel and stays there, so it still exists when the next request
  // names it.
  auto created = CommandsOfType(DrainCommands(*boss), vx::kCmdChannelCreated);
  ASSERT_EQ(created.size(), 1u);
  boss->SendCommand(vx::kCmdChannelChangeProperties,
                    vx::BuildChannelPropertiesRequest({ParseCreated(created[0]).entry.id, 0, 5}));
  // The result is not used. The drain is there so that the request has been carried out before the
  // database is read.
  DrainCommands(*boss);
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_channels WHERE s_channel_name = 'Kept'"), "1");
}

TEST_F(ChannelCommandsTest, EndingModerationTakesAwayVoiceAndOperatorInTheTree) {
  // Alice gets two privileges that belong to a moderated channel, and ending the moderation has to
  // take both back, in addition to changing the flag.
  StartServer();
  auto boss = Admin();
  auto alice = Anonymous("Alice");
  const uint32_t quiet = channel["Quiet"];
  alice->SwitchChannel(quiet);
  ASSERT_TRUE(alice->WaitCommand(103, 10s));
  // Voice and then operator for Alice in the moderated channel.
  for (uint8_t index : {2, 1}) {
    // The payload is the player id, an action byte, 0 here for granting, and the index of the
    // privilege: 2 for voice, then 1 for operator.
    ByteWriter w;
    w.U32(alice->PlayerID());
    w.U8(0);
    w.U8(index);
    boss->SendCommand(306, w.Take());
  }
  // Removes the notifications about the two grants, which would otherwise be counted among the
  // removals below.
  DrainCommands(*boss);
  DrainCommands(*alice);

  // "Quiet" has the moderated flag alone, so sending 0 ends the moderation and changes nothing
  // else.
  boss->SendCommand(205, vx::BuildChannelPropertiesRequest({quiet, 0, 5}));
  const auto seen = DrainCommands(*alice);
  std::vector<std::pair<uint8_t, uint8_t>> removed;  // action, index
  // Each removal is a notification of its own, with the player at 24, the action at 28, the index
  // at 29 and the actor at 30.
  for (const auto& c : CommandsOfType(seen, 106)) {
    EXPECT_EQ(GetLE32(c.data.data() + 24), alice->PlayerID());
    // Actor 0: the server takes the privileges away as a consequence, although the admin's request
    // set it off.
    EXPECT_EQ(GetLE32(c.data.data() + 30), 0u);
    removed.emplace_back(c.data[28], c.data[29]);
  }
  // Sorted so that the test accepts the two removals in either order.
  std::sort(removed.begin(), removed.end());
  // Action 3 is the removal, once for index 1 and once for index 2.
  const std::vector<std::pair<uint8_t, uint8_t>> expected = {{3, 1}, {3, 2}};
  EXPECT_EQ(removed, expected);
  const auto props = PropertiesOf(seen, quiet);
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].flags, 0);
  EXPECT_EQ(DbText("SELECT b_channel_flag_moderated FROM vx2_channels WHERE s_channel_name = 'Quiet'"), "0");
}

// ---- bad input ------------------------------------------------------------------

TEST_F(ChannelCommandsTest, ShortRequestsChangeNothing) {
  // The admin sends the requests, so a lack of rights cannot be what keeps the data unchanged.
  StartServer();
  auto boss = Admin();
  auto alice = Anonymous("Alice");
  const uint32_t lobby = channel["Lobby"];
  DrainCommands(*alice);

  // Every request one byte short of its fixed fields. (Texts at the end
  // are read leniently: one left out reads as empty, one without its
  // terminator loses its last byte.)
  const std::pair<uint16_t, Bytes> requests[] = {
      {201, Cut(CreateRequest(0, 5, -1, "Cut"), 30)},
      {201, Bytes(15, 0)},
      {203, Cut(vx::BuildChannelPasswordRequest({lobby, "x"}), 1)},
      {205, Cut(vx::BuildChannelPropertiesRequest({lobby, fH | fM, 5}), 1)},
      {206, Bytes{1, 0, 0}},
      {207, Bytes{1}},
      {208, Bytes{}},
      {209, Cut(vx::BuildChannelDestroyRequest({channel["Empty"]}), 1)},
      {210, Cut(vx::BuildChannelValueRequest({lobby, 3}), 1)},
      {212, Cut(vx::BuildChannelValueRequest({lobby, 3}), 1)},
      {206, Bytes{}},
  };
  // Sent one after another without looking at the answers. What counts is the state afterwards.
  for (const auto& [command, payload] : requests) boss->SendCommand(command, payload);
  const auto own = DrainCommands(*boss);
  const auto seen = DrainCommands(*alice);
  // Both clients are checked for each type, because some answers, such as the acknowledgement of a
  // password, go to the requester alone.
  for (uint16_t type : {110, 111, 112, 113, 114, 115, 116, 117, 204}) {
    EXPECT_TRUE(CommandsOfType(seen, type).empty()) << type;
    EXPECT_TRUE(CommandsOfType(own, type).empty()) << type;
  }
  const auto row = server->Query(
      "SELECT s_channel_name, s_channel_topic, s_channel_description, i_channel_maxusers, i_channel_order, "
      "b_channel_flag_moderated, s_channel_password FROM vx2_channels WHERE s_channel_name = 'Lobby'");
  ASSERT_EQ(row.size(), 1u);
  // These are the values the setup SQL stored for "Lobby", so a request that was carried out in
  // part would show in one of the columns.
  EXPECT_EQ(row[0], (std::vector<std::string>{"Lobby", "t", "d", "16", "1", "0", ""}));
  // Neither the cut create requests nor the cut destroy request changed the number of rows.
  EXPECT_EQ(DbText("SELECT COUNT(*) FROM vx2_channels"), "10");
  // The log shows that the reads ran out of data, so the requests did reach their handlers and
  // were given up there.
  EXPECT_TRUE(server->WaitLog("CMD_cs_ChannelCreate Exception: EShortRead", 5s));
  EXPECT_TRUE(server->WaitLog("CMD_cs_ChannelChangeName Exception: EShortRead", 5s));
  // The server still works for the requester.
  boss->SendCommand(207, vx::BuildChannelTextRequest({lobby, "fine"}));
  // The same command that was sent too short above now goes through on the same connection and is
  // announced to Alice.
  EXPECT_EQ(CommandsOfType(DrainCommands(*alice), 112).size(), 1u);
}

// Runs the TEST_P tests once for each backend, with the backend's name as part of the test name.
// The TEST_F tests do not take part and run on SQLite.
INSTANTIATE_TEST_SUITE_P(Backends, ChannelCommandsBackendTest, vxtest::kBothBackends, vxtest::BackendName);

}  // namespace
