// Flood protection and bans end to end: a flooding player is banned for 5
// minutes and removed, a server admin never is, bans expire by themselves
// (aged in the database rather than waited for), and the three ban commands
// with the ban list.
#include <gtest/gtest.h>

#include "base/byte_io.h"
#include "base/datetime.h"
#include "server_fixture.h"

using namespace std::chrono_literals;
using vx::Bytes;
using vx::client::ReceivedCommand;
using vx::client::VoiceClient;
using vxtest::ServerConfig;
using vxtest::TestServer;

namespace {

// A database date-time `seconds` before now.
std::string DbTimeAgo(int seconds) { return vx::DateTimeToDbText(vx::AddSeconds(vx::Now(), -seconds)); }

std::string BanRow(const std::string& ip, int minutes, int secondsAgo, const std::string& by = "test") {
  return "INSERT INTO vx2_bans (i_ban_server_id, s_ban_ip, dt_ban_created, i_ban_minutes, s_ban_by) VALUES (1, '" +
         ip + "', '" + DbTimeAgo(secondsAgo) + "', " + std::to_string(minutes) + ", '" + by + "');";
}

struct BanEntry {
  std::string ip;
  uint16_t minutes = 0;
  std::string by;
};

// The 411 ban list.
std::vector<BanEntry> ParseBanList(const Bytes& packet) {
  vx::ByteReader r(packet);
  r.Seek(24);
  const uint32_t n = r.U32();
  std::vector<BanEntry> out;
  for (uint32_t i = 0; i < n; ++i) {
    BanEntry e;
    e.ip = r.ZString();
    e.minutes = r.U16();
    e.by = r.ZString();
    out.push_back(e);
  }
  EXPECT_TRUE(r.AtEnd());
  return out;
}

class BanCommandsTest : public ::testing::Test {
 protected:
  // `spam` replaces the flood settings; `sql` runs before the second start.
  void StartServer(const std::string& spam, const std::string& sql = "") {
    ServerConfig config;
    config.iniExtra = spam;
    server = std::make_unique<TestServer>(config);
    ASSERT_TRUE(server->Start()) << server->LogText();
    if (sql.empty()) return;
    ASSERT_EQ(server->Stop(), 0);
    server->Execute(sql);
    ASSERT_TRUE(server->Start()) << server->LogText();
  }
  // The server ends cleanly: exit status 0, which also means no sanitizer
  // report.
  void TearDown() override {
    if (server && server->Running()) {
      EXPECT_EQ(server->Stop(), 0) << vxtest::ReadFile(server->Path("stderr.txt"));
    }
  }
  std::unique_ptr<VoiceClient> Admin() { return server->Account("Boss", "admin", server->AdminPassword()); }

  std::vector<std::vector<std::string>> Bans() {
    return server->Query("SELECT s_ban_ip, i_ban_minutes, s_ban_by FROM vx2_bans ORDER BY i_ban_id");
  }
  std::vector<BanEntry> BanList(VoiceClient& c) {
    c.SendCommand(vx::kCmdBanListRequest);
    auto r = c.WaitCommand(vx::kCmdBanList, 10s);
    EXPECT_TRUE(r) << "no ban list";
    return r ? ParseBanList(r->data) : std::vector<BanEntry>{};
  }
  int ErrorFor(VoiceClient& c, uint32_t sequence) {
    auto e = c.WaitError(sequence, 10s);
    return e ? e->code : 0;
  }
  // A login from loopback: its result code.
  int32_t TryAnonymous(const std::string& nick, std::string* text = nullptr) {
    auto c = server->NewClient();
    vx::LoginRequest req;
    req.nickname = nick;
    const auto r = server->TryLogin(*c, req);
    if (text) *text = r.reply.text;
    return r.replied ? r.reply.result : 0;
  }

  std::unique_ptr<TestServer> server;
};

// ---- flood ------------------------------------------------------------------------

TEST_F(BanCommandsTest, ElevenQuickCommandsBanAnOrdinaryPlayerButNeverAServerAdmin) {
  StartServer("");  // the defaults: 10 commands, 2 seconds
  auto boss = Admin();
  auto alice = server->Anonymous("Alice");
  auto bob = server->Anonymous("Bob");

  // The admin fires away and is answered every time.
  for (int i = 0; i < 15; ++i) boss->SendCommand(vx::kCmdServerInfoRequest);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(boss->WaitCommand(vx::kCmdServerInfo, 10s)) << i;
  EXPECT_TRUE(Bans().empty());

  for (int i = 0; i < 11; ++i) alice->SendCommand(vx::kCmdServerInfoRequest);
  // Sent after the flood: a removed player's commands are dropped.
  alice->SendText(vx::kTextToPlayer, bob->PlayerID(), "still here");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(alice->WaitCommand(vx::kCmdServerInfo, 10s)) << i;
  auto left = alice->WaitCommand(vx::kCmdPlayerLeftScope, 10s);
  ASSERT_TRUE(left);
  const auto l = vx::ParsePlayerLeftScope(left->data);
  EXPECT_EQ(l->playerID, alice->PlayerID());
  EXPECT_EQ(l->reason, 2);
  EXPECT_EQ(l->text, "Excess flood");
  EXPECT_EQ(l->actorID, 0u);
  // The eleventh command was dropped.
  for (const auto& c : alice->TakeCommands()) EXPECT_NE(c.type, 406);

  auto seen = bob->WaitFor([&](const ReceivedCommand& c) { return c.type == vx::kCmdPlayerLeftScope; }, 10s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(vx::ParsePlayerLeftScope(seen->data)->playerID, alice->PlayerID());
  auto told = boss->WaitCommand(vx::kCmdTextMessage, 10s);
  ASSERT_TRUE(told);
  EXPECT_EQ(vx::ParseTextMessage(told->data)->text,
            "Client \"Alice\" got banned from Server for 5 minutes, reason \"Excess flood\"");
  // Either the server took the text request (acknowledged) while it was
  // still reading Alice's connection, or the request came after the ban had
  // closed it; which one depends on how busy the machine is. In both cases
  // it must never be handled: had it been, Bob would have the message before
  // the reply to his own later request.
  alice->WaitAllAcknowledged(5s);
  bob->SendCommand(vx::kCmdServerInfoRequest);
  ASSERT_TRUE(bob->WaitCommand(vx::kCmdServerInfo, 10s));
  for (const auto& c : bob->TakeCommands()) EXPECT_NE(c.type, 130);

  const auto bans = Bans();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0], (std::vector<std::string>{"127.0.0.1", "5", "by Server, reason: Excess flood"}));
  std::string text;
  EXPECT_EQ(TryAnonymous("Carol", &text), -6);
  EXPECT_NE(text.find("timebanned"), std::string::npos) << text;

  // Five minutes later (the ban aged in the database) the address may
  // return, and the expired ban is gone.
  ASSERT_EQ(server->Stop(), 0);
  server->Execute("UPDATE vx2_bans SET dt_ban_created = '" + DbTimeAgo(5 * 60 + 5) + "';");
  ASSERT_TRUE(server->Start());
  EXPECT_EQ(TryAnonymous("Carol"), 1);
  EXPECT_TRUE(Bans().empty());
}

TEST_F(BanCommandsTest, ASmallerConfiguredLimitCountsTheSameWay) {
  StartServer("[Spam]\nmax_commands=3\nin_seconds=2\n");
  auto alice = server->Anonymous("Alice");
  for (int i = 0; i < 4; ++i) alice->SendCommand(vx::kCmdServerInfoRequest);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(alice->WaitCommand(vx::kCmdServerInfo, 10s)) << i;
  auto left = alice->WaitCommand(vx::kCmdPlayerLeftScope, 10s);
  ASSERT_TRUE(left);
  EXPECT_EQ(vx::ParsePlayerLeftScope(left->data)->text, "Excess flood");
}

TEST_F(BanCommandsTest, TheExpiryPassRemovesEveryBanOfAnExpiredAddress) {
  // Aged rows: an expired one-minute ban and a permanent ban of the same
  // address go together; a permanent ban elsewhere and a fresh timed ban stay.
  StartServer("", BanRow("127.0.0.1", 1, 61) + BanRow("127.0.0.1", 0, 30) + BanRow("10.0.0.*", 0, 30) +
                      BanRow("10.9.9.9", 10, 30));
  EXPECT_EQ(TryAnonymous("Alice"), 1);
  const auto bans = Bans();
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0][0], "10.0.0.*");
  EXPECT_EQ(bans[1][0], "10.9.9.9");
}

// ---- ban commands -------------------------------------------------------------------

TEST_F(BanCommandsTest, AddressBansNeedTheRightAndShowInTheList) {
  StartServer("[Spam]\nmax_commands=100000\n");
  auto boss = Admin();
  auto alice = server->Anonymous("Alice");
  EXPECT_TRUE(BanList(*alice).empty());

  EXPECT_EQ(ErrorFor(*alice, alice->SendCommand(324, vx::BuildBanAddressRequest({30, "10.1.2.*"}))), -1009);
  EXPECT_EQ(ErrorFor(*alice, alice->SendCommand(326, vx::BuildUnbanAddressRequest({"10.1.2.*"}))), -1009);
  EXPECT_TRUE(Bans().empty());

  struct Case {
    uint16_t minutes;
    std::string ip;
    std::string notice;
  } cases[] = {
      {30, "10.1.2.*", "IP \"10.1.2.*\" got banned from Server by \"Boss\", for 30 Minutes"},
      {0, "10.7.7.7", "IP \"10.7.7.7\" got banned from Server by \"Boss\""},
  };
  for (const Case& c : cases) {
    boss->SendCommand(324, vx::BuildBanAddressRequest({c.minutes, c.ip}));
    auto told = boss->WaitCommand(130, 10s);
    ASSERT_TRUE(told);
    EXPECT_EQ(vx::ParseTextMessage(told->data)->text, c.notice);
  }
  const auto bans = Bans();
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0], (std::vector<std::string>{"10.1.2.*", "30", "IP Ban Boss[LoginName: admin]"}));
  // Anyone may read the list.
  const auto list = BanList(*alice);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ip, "10.1.2.*");
  EXPECT_EQ(list[0].minutes, 30);
  EXPECT_EQ(list[0].by, "IP Ban Boss[LoginName: admin]");
  EXPECT_EQ(list[1].ip, "10.7.7.7");
  EXPECT_EQ(list[1].minutes, 0);

  boss->SendCommand(326, vx::BuildUnbanAddressRequest({"10.1.2.*"}));
  const auto after = BanList(*boss);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ip, "10.7.7.7");
  EXPECT_EQ(Bans().size(), 1u);

  // Requests cut short in their fixed fields store nothing.
  boss->SendCommand(324, Bytes{5});
  boss->SendCommand(325, Bytes(8, 0));
  EXPECT_EQ(BanList(*boss).size(), 1u);
  EXPECT_EQ(Bans().size(), 1u);
  EXPECT_TRUE(server->WaitLog("CMD_cs_PlayerBanIp Exception: EShortRead"));
  EXPECT_TRUE(server->WaitLog("CMD_cs_PlayerBanIpPlayer Exception: EShortRead"));
  // An address without its terminator is read up to its last byte, which
  // stays unread, like every text of a command.
  Bytes unterminated = vx::BuildBanAddressRequest({5, "10.8.8.8"});
  unterminated.back() = 'x';
  boss->SendCommand(324, unterminated);
  ASSERT_TRUE(boss->WaitCommand(130, 10s));
  EXPECT_EQ(Bans().back()[0], "10.8.8.8");
  boss->SendCommand(326, Bytes{'1', '0', '.', '8', '.', '8', '.', '8', 'x'});
  EXPECT_EQ(BanList(*boss).size(), 1u);
}

TEST_F(BanCommandsTest, BanningAPlayerBansItsAddressAndRemovesIt) {
  StartServer("[Spam]\nmax_commands=100000\n");
  auto boss = Admin();
  auto alice = server->Anonymous("Alice");
  auto bob = server->Anonymous("Bob");

  EXPECT_EQ(ErrorFor(*alice,
                     alice->SendCommand(vx::kCmdPlayerBanPlayer, vx::BuildBanPlayerRequest({bob->PlayerID(), 5, "x"}))),
            -1009);
  EXPECT_EQ(ErrorFor(*boss, boss->SendCommand(vx::kCmdPlayerBanPlayer, vx::BuildBanPlayerRequest({9999, 5, "x"}))),
            -100);

  boss->SendCommand(vx::kCmdPlayerBanPlayer, vx::BuildBanPlayerRequest({alice->PlayerID(), 15, "spam"}));
  for (VoiceClient* watcher : {alice.get(), bob.get()}) {
    auto left = watcher->WaitCommand(vx::kCmdPlayerLeftScope, 10s);
    ASSERT_TRUE(left);
    const auto l = vx::ParsePlayerLeftScope(left->data);
    EXPECT_EQ(l->playerID, alice->PlayerID());
    EXPECT_EQ(l->reason, 2);
    EXPECT_EQ(l->text, "spam");
    EXPECT_EQ(l->actorID, boss->PlayerID());
  }
  auto told = boss->WaitCommand(vx::kCmdTextMessage, 10s);
  ASSERT_TRUE(told);
  EXPECT_EQ(vx::ParseTextMessage(told->data)->text,
            "Client \"Alice\" got banned from Server by \"Boss\", reason \"spam\"");
  const auto bans = Bans();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0], (std::vector<std::string>{"127.0.0.1", "15", "Boss[LoginName: admin] banned Alice[LoginName: ]"}));
}

TEST_F(BanCommandsTest, WithTwentyBansThePlayerIsStillRemovedButNotBanned) {
  std::string rows;
  for (int i = 0; i < 20; ++i) rows += BanRow("10.5.5." + std::to_string(i), 0, 10);
  StartServer("[Spam]\nmax_commands=100000\n", rows);
  auto boss = Admin();
  auto alice = server->Anonymous("Alice");

  EXPECT_EQ(ErrorFor(*boss, boss->SendCommand(vx::kCmdPlayerBanAddress, vx::BuildBanAddressRequest({5, "10.6.6.6"}))),
            -1900);
  const uint32_t seq =
      boss->SendCommand(vx::kCmdPlayerBanPlayer, vx::BuildBanPlayerRequest({alice->PlayerID(), 5, ""}));
  EXPECT_EQ(ErrorFor(*boss, seq), -1900);
  auto left = alice->WaitCommand(vx::kCmdPlayerLeftScope, 10s);
  ASSERT_TRUE(left);
  EXPECT_EQ(vx::ParsePlayerLeftScope(left->data)->reason, 2);
  auto told = boss->WaitCommand(vx::kCmdTextMessage, 10s);
  ASSERT_TRUE(told);
  EXPECT_EQ(vx::ParseTextMessage(told->data)->text, "Client \"Alice\" got banned from Server by \"Boss\"");
  EXPECT_EQ(Bans().size(), 20u);
}

}  // namespace
