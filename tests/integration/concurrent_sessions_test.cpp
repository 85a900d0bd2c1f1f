// Players and administrators acting at the same time as a server stops, the
// process shuts down or a player is kicked: the scenarios in which threads
// meet. They run under AddressSanitizer and, through the "Concurrent" in
// their names, under ThreadSanitizer too; a server that ends with status 0
// has also produced no sanitizer report.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "query_client.h"

using namespace std::chrono_literals;
using vx::client::LoginOptions;
using vx::LoginRequest;
using vx::client::VoiceClient;
using vxtest::QueryConnection;

namespace {

class ConcurrentSessions : public vxtest::QueryTest {
 protected:
  void TearDown() override {
    if (server.Running()) {
      EXPECT_EQ(server.Stop(), 0) << Stderr();
    }
    EXPECT_EQ(Stderr().find("Sanitizer"), std::string::npos) << Stderr();
  }
  std::string Stderr() const { return vxtest::ReadFile(server.Path("stderr.txt")); }

  // A logged-in player that then falls silent without acknowledging
  // anything, so a stopping server waits the whole drain for it.
  std::unique_ptr<VoiceClient> Unresponsive(const std::string& nick) {
    auto c = server.Anonymous(nick);
    c->SetAutoPing(0);
    c->SetDropRate(1.0, 1.0);
    return c;
  }
  // A login that may be refused or go unanswered; on success the player
  // speaks to its channel a few times.
  bool LogInAndSpeak(const std::string& nick) {
    auto c = server.NewClient();
    LoginOptions o;
    o.request.nickname = nick;
    o.timeout = 1500ms;
    if (!c->Login(o).Accepted()) return false;
    for (int i = 0; i < 5; ++i) c->SendVoice(vx::kVoiceChannel, 5, {1, 2, 3, static_cast<uint8_t>(i)});
    return true;
  }
};

TEST_F(ConcurrentSessions, APlayerArrivingWhileTheServerStopsIsTurnedAwayAndTheOthersAreSentOff) {
  auto super = Super();
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      ASSERT_EQ(super->Command("serverstart 1"), "OK\r\n") << round;
    }
    auto listener = server.Anonymous("Listener");
    auto silent = Unresponsive("Silent");
    const size_t stops = server.CountLog("Stopping VirtualServer id:1");
    super->Send("serverstop 8767\n");
    ASSERT_TRUE(vxtest::WaitUntil([&] { return server.CountLog("Stopping VirtualServer id:1") > stops; }, 10s));
    // The server is sending its players away: a newcomer is not let in, and
    // nothing it sends touches the players being freed.
    EXPECT_FALSE(LogInAndSpeak("Late" + std::to_string(round))) << round;
    EXPECT_EQ(super->ReadReply(), "OK\r\n") << round;
    auto left = listener->WaitCommand(vx::kCmdPlayerLeftScope, 5s);
    ASSERT_TRUE(left) << round;
    EXPECT_EQ(vx::ParsePlayerLeftScope(left->data)->playerID, listener->PlayerID());
    ASSERT_TRUE(server.Running()) << Stderr();
  }
}

TEST_F(ConcurrentSessions, PlayersLoggingInAndSpeakingDuringAShutdownDoNotDisturbIt) {
  auto listener = server.Anonymous("Listener");
  auto silent = Unresponsive("Silent");
  int status = -1;
  std::thread stop([&] { status = server.Stop(); });
  ASSERT_TRUE(server.WaitLog("Stopping VirtualServer id:1", 10s));
  for (int i = 0; i < 3; ++i) LogInAndSpeak("Late" + std::to_string(i));
  stop.join();
  EXPECT_EQ(status, 0) << Stderr();
  EXPECT_TRUE(server.WaitLog("Server shutdown finished", 1s));
}

TEST_F(ConcurrentSessions, AServerStartAskedForDuringTheShutdownIsRefused) {
  const int udp = vxtest::FreeUdpPort();
  auto super = Super();
  ASSERT_EQ(super->Command("serveradd " + std::to_string(udp)), "OK\r\n");
  ASSERT_EQ(super->Command("serverstop " + std::to_string(udp)), "OK\r\n");
  // A silent player makes stopping server 1 take its whole drain.
  auto silent = Unresponsive("Silent");
  int status = -1;
  std::thread stop([&] { status = server.Stop(); });
  ASSERT_TRUE(server.WaitLog("Stopping VirtualServer id:1", 10s));
  super->Send("serverstart 2\n");
  stop.join();
  EXPECT_EQ(status, 0) << Stderr();
  const std::string log = server.LogText();
  const size_t shutdown = log.rfind("Server shutdown initialized");
  ASSERT_NE(shutdown, std::string::npos);
  EXPECT_EQ(log.find("Starting VirtualServer id:2", shutdown), std::string::npos) << log.substr(shutdown);
}

TEST_F(ConcurrentSessions, CommandsThatNeedNoServerAnswerWhileAServerStops) {
  auto super = Super();
  auto other = Super();
  auto silent = Unresponsive("Silent");
  super->Send("serverstop 8767\n");
  ASSERT_TRUE(server.WaitLog("Stopping VirtualServer id:1", 10s));
  // The stop holds the server list until the server's threads have ended;
  // a greeting and the commands that need no server are answered meanwhile.
  auto fresh = Connect();
  EXPECT_EQ(other->Command("ver"), "2.0.23.19 Linux\r\nOK\r\n");
  EXPECT_EQ(other->Command("logmark while stopping"), "OK\r\n");
  EXPECT_EQ(other->Command("sql SELECT 1 AS i_one"), "i_one=\"1\"\t\r\nOK\r\n");
  EXPECT_EQ(server.CountLog("Stopped VirtualServer id:1"), 0u) << "the stop ended before the answers came";
  EXPECT_EQ(super->ReadReply(), "OK\r\n");
}

TEST_F(ConcurrentSessions, KicksWhilePlayersSpeakAndComeBack) {
  auto admin = Super();
  std::atomic<bool> done{false};
  std::vector<std::thread> speakers;
  for (int t = 0; t < 3; ++t)
    speakers.emplace_back([&, t] {
      const std::string nick = "Speaker" + std::to_string(t);
      while (!done) {
        auto c = server.NewClient();
        LoginOptions o;
        o.request.nickname = nick;
        o.request.guestNaming = 1;  // the kicked namesake may linger while it closes
        o.timeout = 2s;
        if (!c->Login(o).Accepted()) continue;
        for (int i = 0; i < 200 && !done; ++i) {
          c->SendVoice(vx::kVoiceChannel, 5, {9, 9, static_cast<uint8_t>(i)});
          if (c->WaitCommand(vx::kCmdPlayerLeftScope, 2ms)) break;
        }
      }
    });
  auto isReply = [](const std::string& r) {
    return r.size() >= 4 && (r.substr(r.size() - 4) == "OK\r\n" || r.rfind("ERROR, ", 0) == 0);
  };
  for (int i = 0; i < 60; ++i) {
    const std::string id = std::to_string(1 + i % 4);
    for (const std::string& line : {"kick " + id + " bye", "removeclient " + id, "sppriv " + id +
                                                                                      " privilege_canregister 1"})
      EXPECT_TRUE(isReply(admin->Command(line))) << line;
  }
  EXPECT_TRUE(isReply(admin->Command("ki 0 15")));
  done = true;
  for (auto& s : speakers) s.join();
  EXPECT_EQ(admin->Command("checkserverok"), "OK\r\n");
}

}  // namespace
