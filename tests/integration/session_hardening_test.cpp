// What a hostile or sloppy voice client can and cannot do to a session end to
// end: texts left unterminated, repeated login steps against the flood
// detector, a ban pattern that would match everyone, nicknames hiding behind
// control characters, huge commands sent to bury another player's queue,
// voice from a player already sent away, and a login name borrowed by an
// anonymous login.
#include <gtest/gtest.h>

#include "base/byte_io.h"
#include "server_fixture.h"

using namespace std::chrono_literals;
using vx::ByteWriter;
using vx::Bytes;
using vx::GetLE16;
using vx::GetLE32;
using vx::client::ClientOptions;
using vx::LoginRequest;
using vx::client::ReceivedCommand;
using vx::client::VoiceClient;
using vxtest::CommandsOfType;
using vxtest::DrainCommands;
using vxtest::ErrorCodeFor;
using vxtest::ServerConfig;
using vxtest::TestServer;

namespace {

constexpr uint16_t fU = 1, fP = 4;

class SessionHardeningTest : public ::testing::Test {
 protected:
  void StartServer(const std::string& iniExtra = "") {
    ServerConfig config;
    config.iniExtra = iniExtra;
    server = std::make_unique<TestServer>(config);
    ASSERT_TRUE(server->Start()) << server->LogText();
  }
  // The server ends cleanly: exit status 0, which also means no sanitizer
  // report.
  void TearDown() override {
    if (server && server->Running()) {
      EXPECT_EQ(server->Stop(), 0);
    }
  }
  std::unique_ptr<VoiceClient> Admin(const std::string& nick = "Boss") {
    return server->Account(nick, "admin", server->AdminPassword());
  }
  vx::client::LoginResult Login(VoiceClient& c, const LoginRequest& req) { return server->TryLogin(c, req); }

  std::unique_ptr<TestServer> server;
};

LoginRequest Nick(const std::string& nick, uint8_t guestNaming = 0) {
  LoginRequest r;
  r.nickname = nick;
  r.guestNaming = guestNaming;
  return r;
}

// The 101 notification about `playerID`, if one is among `all`.
std::optional<vx::PlayerLeftScope> LeftScope(const std::vector<ReceivedCommand>& all, uint32_t playerID) {
  for (const auto& c : CommandsOfType(all, vx::kCmdPlayerLeftScope)) {
    auto l = vx::ParsePlayerLeftScope(c.data);
    if (l && l->playerID == playerID) return l;
  }
  return std::nullopt;
}

}  // namespace

// Texts are read the lenient way: a text left out at the end of a request
// reads as empty, one without its terminator stops a byte short of the end.
// The payloads are written byte by byte, as the command tables lay them out.
TEST_F(SessionHardeningTest, TextsMissingAtTheEndOrUnterminatedAreReadLeniently) {
  StartServer("[Spam]\nmax_commands=100000\n");
  auto boss = Admin();
  DrainCommands(*boss);

  // 201 without its password string: the channel is created without one.
  auto create = [](const std::vector<std::string>& texts) {
    ByteWriter w;
    w.U32(0);
    w.U16(fU);
    w.U16(5);
    w.I32(-1);
    w.U16(1);
    w.U16(20);
    for (const std::string& t : texts) w.ZString(t);
    return w.Take();
  };
  struct CreateCase {
    const char* what;
    std::vector<std::string> texts;  // zero-terminated, in request order
    const char* topic;
    const char* description;
  } creates[] = {
      {"no password string", {"NoPass", "its topic", "its description"}, "its topic", "its description"},
      {"only the name", {"OnlyName"}, "", ""},
  };
  uint32_t room = 0;  // the last channel created: its creator sits in it
  for (const CreateCase& c : creates) {
    const uint32_t seq = boss->SendCommand(201, create(c.texts));
    auto n = boss->WaitCommand(110, 10s);
    ASSERT_TRUE(n) << c.what << ": no channel created, error " << ErrorCodeFor(*boss, seq, 1s);
    vx::ByteReader r(n->data);
    r.Seek(28);
    const auto entry = vx::ReadChannelEntry(r);
    EXPECT_EQ(entry.name, c.texts[0]) << c.what;
    EXPECT_EQ(entry.topic, c.topic) << c.what;
    EXPECT_EQ(entry.description, c.description) << c.what;
    EXPECT_EQ(entry.flags & fP, 0) << c.what << ": no password was given";
    room = entry.id;
  }
  DrainCommands(*boss);

  // 207 with the topic "abc" and no terminator: the last byte stays unread.
  ByteWriter topic;
  topic.U32(room);
  topic.Raw("abc");
  boss->SendCommand(207, topic.Take());
  auto changed = boss->WaitCommand(112, 10s);
  ASSERT_TRUE(changed) << "the topic change was dropped";
  EXPECT_EQ(GetLE32(changed->data.data() + 24), room);
  EXPECT_EQ(std::string(changed->data.begin() + 32, changed->data.end()), std::string("ab\0", 3));

  // 430 whose text would start exactly at the end of the packet: "".
  ByteWriter text;
  text.U32(7);
  text.U8(0);
  text.U32(0);
  boss->SendCommand(430, text.Take());
  auto message = boss->WaitCommand(130, 10s);
  ASSERT_TRUE(message) << "the text message was dropped";
  const auto m = vx::ParseTextMessage(message->data);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "");
  EXPECT_EQ(m->value, 7u);
  EXPECT_EQ(server->CountLog("unterminated string"), 0u);
}

TEST_F(SessionHardeningTest, RepeatedLoginStepsCountForTheFloodDetector) {
  StartServer();  // 10 commands with gaps of at most 2 seconds flood
  auto alice = server->Anonymous("Alice");
  auto bob = server->Anonymous("Bob");
  DrainCommands(*alice);
  // A logged-in player's further login steps change nothing, but each is a
  // command like any other.
  for (int i = 0; i < 11; ++i) alice->SendLoginStep3({});
  auto left = alice->WaitCommand(vx::kCmdPlayerLeftScope, 10s);
  ASSERT_TRUE(left) << "eleven quick commands went uncounted";
  const auto l = vx::ParsePlayerLeftScope(left->data);
  EXPECT_EQ(l->playerID, alice->PlayerID());
  EXPECT_EQ(l->reason, 2);
  EXPECT_EQ(l->text, "Excess flood");
  EXPECT_EQ(server->Query("SELECT s_ban_ip FROM vx2_bans"), (std::vector<std::vector<std::string>>{{"127.0.0.1"}}));
}

TEST_F(SessionHardeningTest, ABanOfTheEmptyAddressIsRefusedAndStoresNothing) {
  StartServer();
  auto boss = Admin();
  EXPECT_EQ(ErrorCodeFor(*boss, boss->SendCommand(vx::kCmdPlayerBanAddress, vx::BuildBanAddressRequest({0, ""}))),
            -107);
  // Nothing answers a ban that is stored; the server info reply comes after
  // everything sent before it has been handled.
  boss->SendCommand(vx::kCmdPlayerBanAddress, vx::BuildBanAddressRequest({0, "10.1.2.3"}));
  const auto seen = DrainCommands(*boss);
  for (const auto& c : seen) EXPECT_FALSE(c.IsError()) << vx::client::DescribeCommand(c.data);
  EXPECT_EQ(server->Query("SELECT s_ban_ip FROM vx2_bans"), (std::vector<std::vector<std::string>>{{"10.1.2.3"}}));
  auto late = server->NewClient();
  EXPECT_EQ(Login(*late, Nick("Late")).reply.result, 1) << "somebody is banned who should not be";
}

// Every command with fixed fields stops in its parser when they are missing:
// the log names its handler, nobody is answered or told anything, and the
// sender stays connected. Commands without fixed fields (quit, the
// information requests, an unban whose address may be empty) are not here.
TEST_F(SessionHardeningTest, AnEmptyPayloadStopsEveryCommandBeforeItsHandler) {
  StartServer();
  auto boss = Admin();
  auto watcher = server->Anonymous("Watcher");
  DrainCommands(*boss), DrainCommands(*watcher);
  const std::pair<uint16_t, const char*> commands[] = {
      {vx::kCmdChannelCreate, "CMD_cs_ChannelCreate"},
      {vx::kCmdChannelChangePassword, "CMD_cs_ChannelChangePassword"},
      {vx::kCmdChannelChangeProperties, "CMD_cs_ChannelChangeProperties"},
      {vx::kCmdChannelChangeName, "CMD_cs_ChannelChangeName"},
      {vx::kCmdChannelChangeTopic, "CMD_cs_ChannelChangeTopic"},
      {vx::kCmdChannelChangeDescription, "CMD_cs_ChannelChangeDescription"},
      {vx::kCmdChannelDestroy, "CMD_cs_ChannelDestroy"},
      {vx::kCmdChannelChangeMaxUsers, "CMD_cs_ChannelChangeMaxUsers"},
      {vx::kCmdChannelChangeOrder, "CMD_cs_ChannelChangeOrder"},
      {vx::kCmdPlayerKick, "CMD_cs_PlayerKick"},
      {vx::kCmdPlayerKickFromChannel, "CMD_cs_PlayerKickFromChannel"},
      {vx::kCmdPlayerChannelSwitch, "CMD_cs_PlayerChannelSwitch"},
      {vx::kCmdPlayerChangeFlags, "CMD_cs_PlayerFlagsChanged"},
      {vx::kCmdPlayerRequestVoice, "CMD_cs_PlayerRequestVoice"},
      {vx::kCmdPlayerChangeChannelPrivilege, "CMD_cs_PlayerChangeChannelPrivilege"},
      {vx::kCmdPlayerChangePrivilege, "CMD_cs_PlayerChangePrivilege"},
      {vx::kCmdPlayerRegister, "CMD_cs_PlayerRegister"},
      {vx::kCmdPlayerAdminRegister, "CMD_cs_PlayerAdminRegister"},
      {vx::kCmdPlayerMute, "CMD_cs_PlayerMutePlayer"},
      {vx::kCmdPlayerBanAddress, "CMD_cs_PlayerBanIp"},
      {vx::kCmdPlayerBanPlayer, "CMD_cs_PlayerBanIpPlayer"},
      {vx::kCmdPlayerMove, "CMD_cs_PlayerMovePlayer"},
      {vx::kCmdPlayerSetUploadBandwidth, "CMD_cs_PlayerSetUploadBandwidth"},
      {vx::kCmdConnectionInfoRequest, "CMD_cs_InfoRequestPlayerConnectionInfoOnId"},
      {vx::kCmdSendText, "CMD_cs_InfoSendText"},
  };
  for (const auto& [type, handler] : commands) boss->SendCommand(type, {});
  // The server info reply comes after everything sent before it.
  for (const auto& c : DrainCommands(*boss)) ADD_FAILURE() << vx::client::DescribeCommand(c.data);
  for (const auto& c : DrainCommands(*watcher)) ADD_FAILURE() << vx::client::DescribeCommand(c.data);
  for (const auto& [type, handler] : commands)
    EXPECT_TRUE(server->WaitLog(std::string(handler) + " Exception: EShortRead", 5s)) << type;
  EXPECT_EQ(server->Query("SELECT COUNT(*) FROM vx2_bans"), (std::vector<std::vector<std::string>>{{"0"}}));
}

// Trimming takes every character up to the blank off both ends, not blanks
// only: control characters hide neither an empty nickname nor a forbidden one
// ("server" is always forbidden).
TEST_F(SessionHardeningTest, NicknamesAreTrimmedOfControlCharactersToo) {
  StartServer();
  struct Case {
    const char* what;
    LoginRequest request;
    int32_t result;
    const char* nickname;  // as the player list shows it, when accepted
  } cases[] = {
      {"only a vertical tab", Nick("\x0B"), -1, ""},
      {"control characters around blanks", Nick("\x01 \x1F"), -1, ""},
      {"a forbidden name behind a vertical tab", Nick("\x0Bserver"), -1, ""},
      {"a forbidden name before a form feed", Nick("Server\x0C"), -1, ""},
      {"an empty guest name gets a number", Nick("\x0B", 1), 1, "Guest1"},
      {"an ordinary name", Nick("Anna"), 1, "Anna"},
  };
  for (const Case& c : cases) {
    auto client = server->NewClient();
    const auto r = Login(*client, c.request);
    ASSERT_TRUE(r.replied) << c.what;
    EXPECT_EQ(r.reply.result, c.result) << c.what;
    if (c.result != 1) continue;
    ASSERT_TRUE(r.complete) << c.what;
    ASSERT_FALSE(r.players.empty());
    EXPECT_EQ(r.players.back().nickname, c.nickname) << c.what;
    client->Quit();
    ASSERT_TRUE(client->WaitCommand(vx::kCmdPlayerLeftScope, 10s));
  }
}

// Three text messages of about 100 KB used to become some 570 fragments on
// the addressee's queue, and the addressee was dropped as a client that does
// not keep up. Commands that large are dropped whole on arrival now, and the
// text of a message is cut to 500 bytes.
TEST_F(SessionHardeningTest, HugeTextMessagesCannotDisconnectTheirAddressee) {
  StartServer();
  ClientOptions far;
  far.ackDelayMs = 400;  // acknowledges like a client far away
  VoiceClient target(far);
  ASSERT_TRUE(Login(target, Nick("Target")).complete);
  auto attacker = server->Anonymous("Attacker");
  DrainCommands(*attacker);
  const uint32_t targetID = target.PlayerID();

  for (int i = 0; i < 3; ++i)
    attacker->SendText(vx::kTextToPlayer, targetID, std::string(100000, 'a' + i));
  // A message of a legitimate length still arrives, cut.
  attacker->SendText(vx::kTextToPlayer, targetID, std::string(2000, 'z'));
  auto message = target.WaitCommand(vx::kCmdTextMessage, 20s);
  ASSERT_TRUE(message);
  const auto m = vx::ParseTextMessage(message->data);
  EXPECT_EQ(m->text, std::string(500, 'z'));
  EXPECT_EQ(message->data.size(), 560u) << "one unfragmented command";

  // The addressee is still there: nobody hears it leave, and it still gets
  // answers.
  EXPECT_FALSE(attacker->WaitCommand(vx::kCmdPlayerLeftScope, 3s)) << "the target was dropped";
  const auto seen = DrainCommands(target);
  EXPECT_TRUE(CommandsOfType(seen, vx::kCmdTextMessage).empty()) << "a huge message got through";
  EXPECT_FALSE(LeftScope(DrainCommands(*attacker), targetID));
  // And the attacker's connection carries on normally after the dropped
  // commands.
  attacker->SendText(vx::kTextToPlayer, targetID, "still here");
  auto after = target.WaitCommand(vx::kCmdTextMessage, 20s);
  ASSERT_TRUE(after);
  EXPECT_EQ(vx::ParseTextMessage(after->data)->text, "still here");
}

TEST_F(SessionHardeningTest, AKickedPlayerIsNotHeardWhileItsConnectionCloses) {
  StartServer();
  auto alice = server->Anonymous("Alice");
  auto bob = server->Anonymous("Bob");
  auto boss = Admin();
  const Bytes voice(40, 0x42);
  alice->SendVoice(0, 3, voice);
  ASSERT_TRUE(bob->WaitVoice(10s)) << "voice is routed at all";

  // Alice stops listening: she never acknowledges her kick notification, so
  // her connection stays open until the closing time-out (10 s).
  alice->SetDropRate(1.0, 0.0);
  const uint32_t aliceID = alice->PlayerID();
  boss->SendCommand(vx::kCmdPlayerKick, vx::BuildPlayerKickRequest({aliceID, "out"}));
  auto kicked = bob->WaitFor(
      [&](const ReceivedCommand& c) {
        return c.type == vx::kCmdPlayerLeftScope && GetLE32(c.data.data() + 24) == aliceID;
      },
      10s);
  ASSERT_TRUE(kicked);
  EXPECT_EQ(GetLE16(kicked->data.data() + 28), 2);
  bob->TakeVoice();
  for (int i = 0; i < 5; ++i) alice->SendVoice(0, 3, voice);
  EXPECT_FALSE(bob->WaitVoice(1500ms)) << "a kicked player was heard";
}

TEST_F(SessionHardeningTest, AnAnonymousLoginCannotHoldAnAccountsName) {
  StartServer();
  LoginRequest imposter = Nick("Imp");
  imposter.loginName = "admin";  // anonymous kind: names no account
  auto imp = server->NewClient();
  ASSERT_EQ(Login(*imp, imposter).reply.result, 1);
  auto boss = server->NewClient();
  LoginRequest real = Nick("Boss");
  real.loginKind = 2;
  real.loginName = "admin";
  real.password = server->AdminPassword();
  EXPECT_EQ(Login(*boss, real).reply.result, 1) << "the account's owner was locked out";
  // The account itself is still held once only.
  auto second = server->NewClient();
  real.nickname = "Boss2";
  EXPECT_EQ(Login(*second, real).reply.result, -7);
}
