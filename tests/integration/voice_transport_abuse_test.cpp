// What one hostile peer that knows another player's ids can do to that
// player's session, seen end to end: a second loopback socket sends raw
// datagrams, built field by field from the packet tables, with the victim's
// player id, and we watch what the server sends to it and to everybody else.
//
//   - guessing the connection key shuts the guessing source out for a while,
//     right key or not, while the other clients carry on;
//   - naming a new source address with one datagram does not turn the
//     session's traffic into a flood at that address; the address gets its
//     traffic once it acknowledges a command, as a client behind a NAT that
//     changed its port does;
//   - a login that got its reply and then only pings is dropped after the
//     login time-out, and its player slot is free again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/byte_io.h"
#include "server_fixture.h"
#include "transport/packet.h"
#include "transport/protocol.h"

using namespace std::chrono_literals;
using vx::ByteWriter;
using vx::Bytes;
using vx::GetLE16;
using vx::GetLE32;
using vx::client::VoiceClient;
using vxtest::DrainCommands;
using vxtest::ServerConfig;
using vxtest::TestServer;

namespace {

// Class words and sizes as the packet tables give them.
constexpr uint16_t kCommand = 0xBEF0, kAck = 0xBEF1, kVoiceC2S = 0xBEF2, kControl = 0xBEF4;
constexpr uint16_t kPing = 1, kPong = 2;

// Ping: Class, Type 1, ConnectionID, PlayerID, Sequence, then the CRC-32 of
// the packet (with the CRC field zero) at offset 16: 20 bytes.
Bytes Ping(uint32_t connectionID, uint32_t playerID, uint32_t sequence) {
  ByteWriter w;
  w.U16(kControl);
  w.U16(kPing);
  w.U32(connectionID);
  w.U32(playerID);
  w.U32(sequence);
  w.U32(0);
  Bytes b = w.Take();
  vx::PutLE32(b.data() + 16, vx::PacketChecksum(b.data(), b.size(), 16));
  return b;
}

// VoiceC2S: Class, target kind (0: own channel), codec byte, ConnectionID,
// PlayerID, VoiceSequence, a spare u16, then the payload. No checksum.
Bytes Voice(uint32_t connectionID, uint32_t playerID, uint16_t sequence, const Bytes& payload) {
  ByteWriter w;
  w.U16(kVoiceC2S);
  w.U8(0);
  w.U8(3);
  w.U32(connectionID);
  w.U32(playerID);
  w.U16(sequence);
  w.U16(0);
  Bytes b = w.Take();
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Ack: Class, Type = the echoed ResendCount, ConnectionID, PlayerID,
// Sequence of the command: 16 bytes, no checksum.
Bytes AckOf(const Bytes& command) {
  ByteWriter w;
  w.U16(kAck);
  w.U16(GetLE16(command.data() + 16));
  w.U32(GetLE32(command.data() + 4));
  w.U32(GetLE32(command.data() + 8));
  w.U32(GetLE32(command.data() + 12));
  return w.Take();
}

// A bare UDP socket on 127.0.0.1 that counts what it sends and receives.
class RawPeer {
 public:
  explicit RawPeer(uint16_t serverPort = 8767) : serverPort_(serverPort) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawPeer() { close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  uint16_t Port() const { return port_; }
  uint64_t BytesSent() const { return sent_; }
  uint64_t BytesReceived() const { return received_; }

  void Send(const Bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(serverPort_);
    if (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(datagram.size()))
      sent_ += datagram.size();
  }
  // The next datagram within `timeout`, or none.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes b(65536);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    received_ += b.size();
    return b;
  }
  // Everything that arrives until nothing came for `quiet`, for at most
  // `bound` datagrams.
  std::vector<Bytes> ReceiveUntilQuiet(std::chrono::milliseconds quiet, size_t bound = 100000) {
    std::vector<Bytes> all;
    while (all.size() < bound) {
      auto d = Receive(quiet);
      if (!d) break;
      all.push_back(std::move(*d));
    }
    return all;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t serverPort_;
  uint64_t sent_ = 0, received_ = 0;
};

bool IsPong(const Bytes& d) { return d.size() == 24 && GetLE16(d.data()) == kControl && GetLE16(d.data() + 2) == kPong; }
bool IsCommand(const Bytes& d) { return d.size() >= 24 && GetLE16(d.data()) == kCommand; }

class VoiceTransportAbuseTest : public ::testing::Test {
 protected:
  void StartServer() {
    ServerConfig config;
    config.iniExtra = "[Spam]\nmax_commands=100000\n";  // Bob sends a burst of messages
    server = std::make_unique<TestServer>(config);
    ASSERT_TRUE(server->Start()) << server->LogText();
  }
  void TearDown() override {
    if (server && server->Running()) {
      EXPECT_EQ(server->Stop(), 0);
    }
  }
  std::unique_ptr<TestServer> server;
};

}  // namespace

// The attack that found 24-bit keys: voice with the victim's player id and
// one key after another, the right one being relayed back to the guesser's
// channel. More than 32 wrong keys within 5 s shut the source out for 60 s:
// then even the right key gets it nothing, neither a pong nor a relayed
// voice packet, and nothing moves the victim's connection to it.
TEST_F(VoiceTransportAbuseTest, ASourceGuessingKeysIsShutOutWhileOthersCarryOn) {
  StartServer();
  auto alice = server->Anonymous("Alice");
  auto bob = server->Anonymous("Bob");
  DrainCommands(*alice);
  DrainCommands(*bob);
  const uint32_t id = alice->PlayerID();
  const uint32_t key = alice->ConnectionID();
  const Bytes payload(30, 0x5A);

  RawPeer guesser;
  for (uint32_t i = 1; i <= 40; ++i) guesser.Send(Voice(key ^ i, id, static_cast<uint16_t>(i), payload));
  const std::string line = "ignoring 127.0.0.1:" + std::to_string(guesser.Port()) + " for 60 s";
  ASSERT_TRUE(server->WaitLog(line, 10s)) << server->LogText();

  // The right key from the shut-out source: nothing answers, nobody hears it.
  bob->TakeVoice();
  guesser.Send(Voice(key, id, 41, payload));
  guesser.Send(Ping(key, id, 100));
  EXPECT_FALSE(guesser.Receive(1500ms)) << "the guessing source was answered";
  EXPECT_FALSE(bob->WaitVoice(500ms)) << "voice from the guessing source was relayed";

  // Alice keeps her connection: her voice reaches Bob, her pings are
  // answered, and the guessing source's further tries add no log line.
  alice->SendVoice(0, 3, payload);
  EXPECT_TRUE(bob->WaitVoice(10s)) << "the victim lost her connection";
  alice->Ping();
  EXPECT_TRUE(alice->WaitPong(10s));
  for (uint32_t i = 50; i < 100; ++i) guesser.Send(Voice(key ^ i, id, static_cast<uint16_t>(i), payload));
  // Another port of the same host is a source of its own and is answered;
  // Alice's next datagram takes her connection back.
  RawPeer other;
  other.Send(Ping(key, id, 200));
  auto answer = other.Receive(10s);
  ASSERT_TRUE(answer) << "a source that guessed nothing was shut out too";
  EXPECT_TRUE(IsPong(*answer));
  alice->Ping();
  EXPECT_TRUE(alice->WaitPong(10s));
  alice->SendVoice(0, 3, payload);
  EXPECT_TRUE(bob->WaitVoice(10s));
  EXPECT_EQ(server->CountLog(line), 1u);
  EXPECT_EQ(server->CountLog("ignoring 127.0.0.1:"), 1u);
}

// After Alice left 8 commands unacknowledged, one ping with her ids from
// another address made the server resend them all there, without end. Now
// an address that has not acknowledged a command gets at most three times
// what it sent: the pong answering its ping, and nothing more. A client
// behind a NAT that changed its port grows that budget with what it sends,
// gets a resend, acknowledges it and then gets everything as before.
TEST_F(VoiceTransportAbuseTest, ANewAddressGetsThreeTimesWhatItSentUntilItAcknowledges) {
  StartServer();
  auto alice = server->Anonymous("Alice");
  auto bob = server->Anonymous("Bob");
  DrainCommands(*alice);
  DrainCommands(*bob);
  const uint32_t id = alice->PlayerID();
  const uint32_t key = alice->ConnectionID();
  // Alice's socket goes deaf and mute: the server's commands to her stay
  // unacknowledged and it keeps resending them.
  alice->SetDropRate(1.0, 1.0);
  for (int i = 0; i < 10; ++i) bob->SendText(2, id, "message " + std::to_string(i) + std::string(480, '.'));
  DrainCommands(*bob);  // the server has handled Bob's messages

  // A third party's address, named by one ping.
  RawPeer target;
  target.Send(Ping(key, id, 10));
  const auto flood = target.ReceiveUntilQuiet(1500ms);
  EXPECT_LE(target.BytesReceived(), 3 * target.BytesSent()) << flood.size() << " datagrams";
  ASSERT_FALSE(flood.empty());
  EXPECT_TRUE(IsPong(flood.front())) << "the ping was not answered";

  // The same player behind a NAT that gave it a new port: it pings and
  // talks; what the server sends it stays within the budget until a command
  // arrives, which it acknowledges.
  RawPeer moved;
  std::optional<Bytes> first;
  for (uint32_t n = 0; n < 400 && !first; ++n) {
    moved.Send(Ping(key, id, 20 + n));
    for (auto d = moved.Receive(10ms); d; d = moved.Receive(1ms)) {
      EXPECT_LE(moved.BytesReceived(), 3 * moved.BytesSent());
      if (IsCommand(*d)) {
        first = *d;
        break;
      }
    }
  }
  ASSERT_TRUE(first) << "no command reached the new address";
  const uint64_t sentBeforeAck = moved.BytesSent();
  const uint64_t receivedBeforeAck = moved.BytesReceived();
  moved.Send(AckOf(*first));

  // From now on everything goes there: the other messages and a new one.
  bob->SendText(2, id, "after the move");
  bool newMessage = false;
  for (int n = 0; n < 2000 && !newMessage; ++n) {
    auto d = moved.Receive(10s);
    if (!d) break;
    if (!IsCommand(*d)) continue;
    moved.Send(AckOf(*d));
    const std::string body(d->begin() + 24, d->end());
    newMessage = body.find("after the move") != std::string::npos;
  }
  EXPECT_TRUE(newMessage) << "traffic did not follow the acknowledged address";
  EXPECT_GT(moved.BytesReceived() - receivedBeforeAck, 3 * sentBeforeAck) << "still limited after the ack";
}

// A login that got its reply and then only pings used to keep its player
// slot for as long as it pinged. Only the login's own step 3 keeps it alive
// now: after the login time-out (2 s) it is dropped and a real login gets
// the slot.
TEST_F(VoiceTransportAbuseTest, ALoginThatOnlyPingsIsDroppedAndItsSlotFreed) {
  StartServer();
  ASSERT_EQ(server->Stop(), 0);
  server->Execute("UPDATE vx2_servers SET i_server_maxusers = 1");
  ASSERT_TRUE(server->Start()) << server->LogText();

  RawPeer half;
  vx::LoginRequest req;
  req.nickname = "Half";
  vx::PacketPtr request = vx::BuildLoginRequest(req, 1);
  request->SetChecksum();
  half.Send(Bytes(request->Data(), request->Data() + request->Size()));
  auto reply = half.Receive(10s);
  ASSERT_TRUE(reply) << "no login reply";
  // Login reply: Control, Type 4, result (i32) at 88, the key at 172 and
  // the player id at 176.
  ASSERT_EQ(reply->size(), 436u);
  ASSERT_EQ(GetLE16(reply->data() + 2), 4);
  ASSERT_EQ(static_cast<int32_t>(GetLE32(reply->data() + 88)), 1);
  const uint32_t key = GetLE32(reply->data() + 172);
  const uint32_t id = GetLE32(reply->data() + 176);

  // The one slot is taken by the half-finished login.
  auto early = server->NewClient();
  vx::LoginRequest real;
  real.nickname = "Real";
  EXPECT_EQ(server->TryLogin(*early, real).reply.result, -2);

  // It pings ten times a second and never sends step 3; a real login tries
  // every half second and gets in once the half-finished one is dropped.
  bool admitted = false;
  uint32_t sequence = 3;
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 20 && !admitted; ++attempt) {
    for (int i = 0; i < 5; ++i) {
      half.Send(Ping(key, id, sequence++));
      half.Receive(100ms);
    }
    if (std::chrono::steady_clock::now() - start < 2500ms) continue;
    auto client = server->NewClient();
    admitted = server->TryLogin(*client, real).reply.result == 1;
  }
  EXPECT_TRUE(admitted) << "a login kept alive by pings held the only slot";
}
