// VoiceClient against a small scripted server on a loopback socket.  The
// script answers the login, sends the lists, acknowledges and orders the
// client's commands with a ReliableLink of its own, answers pings and echoes
// voice, so the client's threads, time-outs and inbox are exercised without
// the real server.
#include "client/voice_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace vx::client {
namespace {

using std::chrono::milliseconds;

// One mutex guards what the test thread and the loop thread share: the link, the peer address, the
// drop rate, the generator and the recordings. The public methods that touch these take it, and so
// does the loop for each round. Send and Handle run with it already held and must not lock it
// again, because std::mutex is not recursive.
class ScriptedServer {
 public:
  static constexpr uint32_t kConnectionID = 0xC0FFEE01;
  static constexpr uint32_t kPlayerID = 3;

  // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back.
  // Servers in tests running side by side therefore cannot collide on a fixed number.
  explicit ScriptedServer(int32_t loginResult = 1) : loginResult_(loginResult) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    link_.SetIds(kConnectionID, kPlayerID);
    // The thread starts last, because Loop uses the socket and the link's ids without waiting for
    // the constructor.
    thread_ = std::thread([this] { Loop(); });
  }
  // The loop sees the flag after at most one 5 ms poll plus the work in hand. The socket is closed
  // only after the join, so the thread never polls a closed or reused descriptor.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  uint16_t Port() const { return port_; }
  ClientOptions Options() const {
    ClientOptions o;
    o.port = port_;
    return o;
  }
  void SendCommand(uint16_t type, const Bytes& payload) {
    std::lock_guard<std::mutex> g(mu_);
    link_.Queue(type, payload, std::chrono::steady_clock::now());
  }
  // Voice goes straight to Send and not through the link, so nothing repeats a datagram that gets
  // lost.
  void SendVoice(uint32_t speaker, const Bytes& payload) {
    std::lock_guard<std::mutex> g(mu_);
    auto p = NewVoiceS2CPacket(kVoiceChannel, 5, kConnectionID, kPlayerID, 0, speaker, 1, payload.data(), payload.size());
    Send(*p);
  }
  // The rate applies to both directions, since Loop tests it on arrival and Send on departure. The
  // random draw lies in [0, 1), so 1.0 drops everything and 0 skips the draw.
  void SetDrop(double rate) {
    std::lock_guard<std::mutex> g(mu_);
    drop_ = rate;
  }
  // What the client sent, as the script saw it.
  std::vector<Bytes> Commands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
  }
  Bytes LoginRequest() {
    std::lock_guard<std::mutex> g(mu_);
    return loginRequest_;
  }
  std::vector<Bytes> Voice() {
    std::lock_guard<std::mutex> g(mu_);
    return voice_;
  }
  bool AllAcknowledged() {
    std::lock_guard<std::mutex> g(mu_);
    return link_.Idle();
  }

 private:
  // Runs with mu_ held, also when the link calls it back from Queue or Tick. Before the first
  // datagram arrives there is no address to answer, so the packet is discarded.
  void Send(const TPacket& p) {
    if (drop_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < drop_) return;
    if (!havePeer_) return;
    ::sendto(fd_, p.Data(), p.Size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
  }
  void Loop() {
    uint8_t buf[65536];
    while (!stop_) {
      // The short time-out keeps link_.Tick running when nothing arrives. The wait happens before
      // the lock is taken, so the test thread can queue or read meanwhile.
      pollfd pfd{fd_, POLLIN, 0};
      ::poll(&pfd, 1, 5);
      std::lock_guard<std::mutex> g(mu_);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      // Drains the socket until recvfrom returns -1. The socket has to be non-blocking: a blocking
      // read here would hold the mutex and stall the test thread.
      while ((n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) >= 0) {
        // The sender is noted before the drop test, so even a datagram counted as lost tells the
        // script where the client is.
        peer_ = from;
        havePeer_ = true;
        if (drop_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < drop_) continue;
        Handle(TPacket(buf, size_t(n)));
      }
      link_.Tick(std::chrono::steady_clock::now());
    }
  }
  void Handle(const TPacket& p) {
    if (!p.IsValid()) return;
    auto now = std::chrono::steady_clock::now();
    if (p.IsControl() && p.Type() == kControlLoginRequest) {
      loginRequest_ = PacketBytes(p);
      // The size argument is the payload alone, hence the total less the header, while the offsets
      // below count from the start of the packet. A refusal such as -4 travels as 0xFFFFFFFC and
      // reads back as -4 on the client's side.
      auto r = NewControlPacket(kControlLoginReply, 0, kPlayerID, 2, kLoginReplyBytes - kControlHeaderSize);
      PutShortString(r->Data() + 20, 29, "Scripted");
      PutLE32(r->Data() + 88, uint32_t(loginResult_));
      PutLE32(r->Data() + 172, kConnectionID);
      PutLE32(r->Data() + 176, kPlayerID);
      PutShortString(r->Data() + 180, 255, "Hello");
      // Comes after the last field is written, because a later change would no longer match the
      // checksum.
      r->SetChecksum();
      Send(*r);
    } else if (p.IsControl() && p.Type() == kControlPing) {
      auto pong = NewControlPacket(kControlPong, kConnectionID, kPlayerID, 3, 4);
      // The pong names the ping it answers by sequence number, which is what WaitPong hands back
      // to the caller.
      pong->SetU32At(20, p.Sequence());
      pong->SetChecksum();
      Send(*pong);
    } else if (p.IsAck()) {
      link_.OnAck(p, now);
    } else if (p.IsCommand()) {
      // One datagram can yield no command or several, as the link releases them in order and joins
      // fragments. What lands in commands_ is therefore the ordered stream, not the raw arrivals.
      for (auto& c : link_.OnCommand(p)) {
        // The type is read before the move below empties the buffer.
        if (GetLE16(c.data() + kOffType) == kCmdLoginStep3) SendLists(now);
        commands_.push_back(std::move(c));
      }
    } else if (p.IsVoiceC2S()) {
      voice_.push_back(PacketBytes(p));
    }
  }
  // The four commands share one ordered link, so the client sees the channels, the players, the
  // notification and then the end. The end must be queued last, as it tells the client that the
  // lists are complete.
  void SendLists(std::chrono::steady_clock::time_point now) {
    ByteWriter channels;
    channels.U32(2);
    WriteChannelEntry(channels, ChannelEntry{1, 16, 5, -1, 0, 32000, "Default", "Default", "Default Channel"});
    WriteChannelEntry(channels, ChannelEntry{2, 0, 5, -1, 1, 20, "Lobby", "t", std::string(700, 'd')});
    link_.Queue(kCmdChannelList, channels.Data(), now);  // fragmented: above 560 bytes
    ByteWriter players;
    players.U32(2);
    WritePlayerEntry(players, PlayerEntry{1, 1, 0, 0, 0, "Other"});
    WritePlayerEntry(players, PlayerEntry{kPlayerID, 2, 1, 0, 0, "Me"});
    // The player list has a fixed size. The 24 bytes taken off are the command header, which the
    // link adds in front of the payload, and zeros fill the unused entries.
    players.Zeros(kPlayerListBytes - 24 - players.Size());
    link_.Queue(kCmdPlayerList, players.Data(), now);
    // A notification that is not part of the lists stays in the inbox.
    ByteWriter entered;
    WritePlayerEntry(entered, PlayerEntry{4, 1, 0, 0, 0, "Late"});
    link_.Queue(kCmdPlayerEnteredScope, entered.Data(), now);
    ByteWriter end;
    end.ShortString(255, "http://gfx");
    link_.Queue(kCmdLoginEnd, end.Data(), now);
  }

  int32_t loginResult_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  // The callback needs no lock of its own, because each call into the link is made with mu_ held.
  ReliableLink link_{[this](const TPacket& p) { Send(p); }};
  sockaddr_in peer_{};
  bool havePeer_ = false;
  double drop_ = 0;
  // A fixed seed gives the same series of draws on each run, though thread timing still decides
  // which packet meets which draw.
  std::mt19937 rng_{7};
  Bytes loginRequest_;
  std::vector<Bytes> commands_;
  std::vector<Bytes> voice_;
  std::thread thread_;
};

LoginOptions Nick(const std::string& nick) {
  LoginOptions o;
  o.request.nickname = nick;
  o.step3.channel = "Lobby";
  o.step3.uploadBandwidth = 64;
  return o;
}

// The script queues "Late" between the player list and the login end, so Login has to read past it
// without consuming or losing it.
TEST(VoiceClientThreaded, LoginTakesTheListsAndLeavesNotificationsInTheInbox) {
  ScriptedServer server;
  VoiceClient client(server.Options());
  LoginResult r = client.Login(Nick("Me"));
  ASSERT_TRUE(r.Accepted());
  EXPECT_EQ(r.reply.serverName, "Scripted");
  EXPECT_EQ(r.reply.text, "Hello");
  ASSERT_TRUE(r.complete);
  ASSERT_EQ(r.channels.size(), 2u);
  EXPECT_EQ(r.channels[1].name, "Lobby");
  // The 700 characters only come out whole if the client joined the fragments of the channel list.
  EXPECT_EQ(r.channels[1].description.size(), 700u);
  ASSERT_EQ(r.players.size(), 2u);
  EXPECT_EQ(r.players[1].nickname, "Me");
  EXPECT_EQ(r.end.gfxUrl, "http://gfx");
  EXPECT_EQ(client.PlayerID(), ScriptedServer::kPlayerID);
  EXPECT_EQ(client.ConnectionID(), ScriptedServer::kConnectionID);

  Bytes req = server.LoginRequest();
  ASSERT_EQ(req.size(), 180u);
  EXPECT_EQ(GetShortString(req.data() + 150, 29), "Me");
  // The script queues the lists and records step 3 under one hold of its lock. Once Login has seen
  // the end of the lists, Commands is bound to find the entry.
  auto commands = server.Commands();
  ASSERT_EQ(commands.size(), 1u);
  const Bytes& step3 = commands[0];
  // The 120 bytes are the 24-byte command header and 96 bytes of payload.
  ASSERT_EQ(step3.size(), 120u);
  EXPECT_EQ(GetLE16(step3.data() + 2), kCmdLoginStep3);
  EXPECT_EQ(GetLE32(step3.data() + 4), ScriptedServer::kConnectionID);
  EXPECT_EQ(GetLE32(step3.data() + 8), ScriptedServer::kPlayerID);
  EXPECT_EQ(GetLE32(step3.data() + 12), 1u);
  EXPECT_EQ(GetShortString(step3.data() + 26, 29), "Lobby");
  EXPECT_EQ(GetLE32(step3.data() + 116), 64u);

  auto entered = client.WaitCommand(kCmdPlayerEnteredScope, milliseconds(2000));
  ASSERT_TRUE(entered);
  EXPECT_EQ(ParsePlayerEnteredScope(entered->data)->nickname, "Late");
  // With "Late" taken out the inbox is empty, so the list commands were consumed by Login and not
  // left behind.
  EXPECT_TRUE(client.TakeCommands().empty());
  // The client's last acknowledgements may still be on their way when Login returns, so this waits
  // instead of checking once.
  EXPECT_TRUE(vxtest::WaitUntil([&] { return server.AllAcknowledged(); }, milliseconds(5000)));
}

// After a negative result the client must not send step 3, and it keeps player id 0 although the
// reply carried one.
TEST(VoiceClientThreaded, RefusedLoginStopsAfterTheReply) {
  ScriptedServer server(-4);
  VoiceClient client(server.Options());
  LoginResult r = client.Login(Nick("Taken"));
  ASSERT_TRUE(r.replied);
  EXPECT_EQ(r.reply.result, -4);
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(server.Commands().empty());
  EXPECT_EQ(client.PlayerID(), 0u);
}

TEST(VoiceClientThreaded, SilentServerEndsTheLoginWaitAtTheTimeout) {
  ScriptedServer server;
  // Set before the client exists, so that the login request itself is already lost.
  server.SetDrop(1.0);
  VoiceClient client(server.Options());
  LoginOptions o = Nick("Nobody");
  o.timeout = milliseconds(200);
  EXPECT_FALSE(client.Login(o).replied);
}

TEST(VoiceClientThreaded, CommandsSurviveTwentyPercentLossBothWays) {
  ScriptedServer server;
  VoiceClient client(server.Options());
  ASSERT_TRUE(client.Login(Nick("Lossy")).complete);
  // Clears out the "Late" notification left by the login, so the inbox starts empty.
  client.TakeCommands();
  // The loss is simulated inside the client, and only after a login without loss, so the test
  // measures commands and not the login.
  client.SetDropRate(0.2, 0.2);

  const uint32_t kCount = 60;
  for (uint32_t i = 1; i <= kCount; ++i) {
    // Commands 15, 30, 45 and 60 carry 1200 bytes and so need fragments; the others carry 12. The
    // first four bytes are then overwritten with the command's number, which identifies it on
    // arrival.
    Bytes payload(i % 15 == 0 ? 1200 : 12, uint8_t(i));
    PutLE32(payload.data(), i);
    client.SendCommand(kCmdSendText, payload);
    server.SendCommand(kCmdTextMessage, payload);
  }
  std::vector<uint32_t> got;
  for (uint32_t i = 1; i <= kCount; ++i) {
    auto c = client.WaitCommand(kCmdTextMessage, milliseconds(20000));
    ASSERT_TRUE(c) << "missing command " << i;
    got.push_back(GetLE32(c->data.data() + 24));
  }
  for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i + 1);
  EXPECT_FALSE(client.WaitCommand(kCmdTextMessage, milliseconds(100)));  // nothing twice

  // The extra one is step 3 from the login. It sits at index 0, so command i is found at
  // commands[i] below.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return server.Commands().size() == kCount + 1; }, milliseconds(20000)));
  auto commands = server.Commands();
  for (uint32_t i = 1; i <= kCount; ++i) {
    ASSERT_EQ(GetLE32(commands[i].data() + 24), i);
    // The header adds 24 bytes: 36 for a short command, 1224 for a joined one.
    EXPECT_EQ(commands[i].size(), 24u + (i % 15 == 0 ? 1200 : 12));
  }
  // Acknowledgements get lost too, so this can become true later than the arrival of the last
  // command.
  EXPECT_TRUE(client.WaitAllAcknowledged(milliseconds(20000)));
  auto counters = client.GetCounters();
  // Shows that losses really occurred. At a rate of 0.2, sixty packets would all get through with
  // a chance of 0.8^60, below two in a million.
  EXPECT_GT(counters.droppedInbound, 0u);
  EXPECT_GT(counters.droppedOutbound, 0u);
  EXPECT_GT(counters.link.resends, 0u);
}

TEST(VoiceClientThreaded, VoiceGoesOutNumberedAndComesBackParsed) {
  ScriptedServer server;
  VoiceClient client(server.Options());
  ASSERT_TRUE(client.Login(Nick("Talker")).complete);
  EXPECT_EQ(client.SendVoice(kVoiceChannel, 5, Bytes{1, 2, 3}), 1);
  // Channel voice and whispers share one counter, so the whisper gets 2 and does not start again
  // at 1.
  EXPECT_EQ(client.SendVoice(kVoiceWhisper, 5, Bytes{4}, {{kWhisperToPlayer, 9}}), 2);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return server.Voice().size() == 2; }, milliseconds(5000)));
  auto voice = server.Voice();
  EXPECT_EQ(GetLE32(voice[0].data() + 4), ScriptedServer::kConnectionID);
  EXPECT_EQ(GetLE16(voice[0].data() + 12), 1);
  EXPECT_EQ(voice[1][2], kVoiceWhisper);
  EXPECT_EQ(GetLE16(voice[1].data() + 12), 2);

  server.SendVoice(8, Bytes{7, 7});
  auto v = client.WaitVoice(milliseconds(5000));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->speakerID, 8u);
  EXPECT_EQ(v->payload, (Bytes{7, 7}));
  EXPECT_FALSE(client.WaitVoice(milliseconds(50)));
}

TEST(VoiceClientThreaded, PingIsAnsweredAndAutoPingKeepsGoing) {
  ScriptedServer server;
  ClientOptions o = server.Options();
  o.autoPingMs = 20;
  VoiceClient client(o);
  ASSERT_TRUE(client.Login(Nick("Pinger")).complete);
  // Automatic pings arrive without being asked for.
  EXPECT_TRUE(client.WaitPong(milliseconds(5000)));
  // Stops new automatic pings, but pongs to earlier ones may still be queued or under way.
  client.SetAutoPing(0);
  uint32_t seq = client.Ping();
  EXPECT_GE(seq, 2u);  // the login request used control sequence 1
  bool found = false;
  // Reads past those older pongs until the one for this ping turns up. The bound keeps a wrong
  // sequence number from looping for ever.
  for (int i = 0; i < 100 && !found; ++i) {
    auto s = client.WaitPong(milliseconds(5000));
    ASSERT_TRUE(s);
    found = *s == seq;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vx::client
