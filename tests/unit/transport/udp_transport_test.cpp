// The buffer with its socket and sender thread on loopback.  Every test here
// runs real threads, so each name carries "Threaded".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "test_support.h"
#include "transport/udp_transport.h"

using namespace vx;

namespace {

// A voice client's socket on 127.0.0.1.
class ClientSocket {
 public:
  ClientSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~ClientSocket() { close(fd_); }
  uint16_t Port() const { return port_; }
  void SendTo(uint16_t port, const TPacket& p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, p.Data(), p.Size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void SendRaw(uint16_t port, const std::vector<uint8_t>& b) {
    TPacket p(b.data(), b.size());
    SendTo(port, p);
  }
  // Next datagram (bounded by the 5 s receive time-out); none on time-out.
  PacketPtr Receive(std::string* fromIP = nullptr, uint16_t* fromPort = nullptr) {
    std::vector<uint8_t> buf(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return nullptr;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    if (fromIP) *fromIP = ip;
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return std::make_unique<TPacket>(buf.data(), static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Event {
  vx::TBufferEvent event = vx::beNone;
  uint32_t player = 0;
  PacketPtr packet;
};

// Plays the listener for one event, bounded.
Event NextEvent(TCustomPacketBuffer& buffer) {
  Event e;
  vxtest::WaitUntil([&] {
    int64_t wait = 0;
    return buffer.PollEvent(e.player, e.event, e.packet, wait);
  }, std::chrono::seconds(10));
  return e;
}

PacketPtr LoginRequest() {
  auto p = NewControlPacket(kControlLoginRequest, 0, 0, 1, 160);
  p->SetChecksum();
  return p;
}

}  // namespace

TEST(UdpTransportThreaded, LoginReplyCommandsAndAcksOverLoopback) {
  TUDPTransport t({"127.0.0.1", 0});
  ClientSocket client;
  client.SendTo(t.Port(), *LoginRequest());
  Event e = NextEvent(t.Buffer());
  ASSERT_EQ(e.event, bePacket);
  EXPECT_EQ(e.packet->PeerIP, "127.0.0.1");
  EXPECT_EQ(e.packet->PeerPort, client.Port());
  EXPECT_EQ(e.packet->LocalIP, "127.0.0.1");

  const uint32_t conn = 0xABCDEF;
  t.Buffer().AddConnection(1, conn, e.packet->LocalIP, 1, e.packet->PeerPort, e.packet->PeerIP);
  t.Buffer().Send(NewControlPacket(kControlLoginReply, 0, 1, 0, 416));
  PacketPtr reply = client.Receive();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->IsControl());
  EXPECT_TRUE(reply->IsValid());
  EXPECT_EQ(reply->Sequence(), 2u);

  t.Buffer().Send(NewCommandPacket(8, 0, 1, 12));
  PacketPtr step6 = client.Receive();
  ASSERT_TRUE(step6);
  ASSERT_TRUE(step6->IsCommand());
  EXPECT_TRUE(step6->IsValid());
  EXPECT_EQ(step6->GetConnectionID(), conn);

  client.SendTo(t.Port(), *NewAckPacket(0, conn, 1, step6->Sequence()));
  EXPECT_TRUE(vxtest::WaitUntil([&] { return t.Buffer().ConnectionState(1) == csConnected; }));

  // A client command is acknowledged by the sender thread and delivered.
  auto cmd = NewCommandPacket(430, conn, 1, 8);
  cmd->SetU32At(kOffSequence, 1);
  cmd->SetChecksum();
  client.SendTo(t.Port(), *cmd);
  PacketPtr ack = client.Receive();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->IsAck());
  EXPECT_EQ(ack->Sequence(), 1u);
  e = NextEvent(t.Buffer());
  ASSERT_EQ(e.event, bePacket);
  EXPECT_EQ(e.packet->Type(), 430);
  EXPECT_EQ(e.player, 1u);
}

TEST(UdpTransportThreaded, WildcardBindingAnswersFromTheArrivalAddress) {
  TUDPTransport t({"", 0});
  ClientSocket client;
  client.SendTo(t.Port(), *LoginRequest());
  Event e = NextEvent(t.Buffer());
  ASSERT_EQ(e.event, bePacket);
  EXPECT_EQ(e.packet->LocalIP, "127.0.0.1");  // learned per datagram
  t.Buffer().AddConnection(1, 5, e.packet->LocalIP, 1, e.packet->PeerPort, e.packet->PeerIP);
  t.Buffer().Send(NewControlPacket(kControlLoginReply, 0, 1, 0, 416));
  std::string fromIP;
  uint16_t fromPort = 0;
  PacketPtr reply = client.Receive(&fromIP, &fromPort);
  ASSERT_TRUE(reply);
  EXPECT_EQ(fromIP, "127.0.0.1");
  EXPECT_EQ(fromPort, t.Port());
}

TEST(UdpTransportThreaded, OversizedAndMalformedDatagramsAreDropped) {
  TUDPTransport t({"127.0.0.1", 0});
  ClientSocket client;
  client.SendRaw(t.Port(), std::vector<uint8_t>(9000, 0xF4));
  client.SendRaw(t.Port(), {});
  client.SendRaw(t.Port(), {0xF0, 0xBE, 1});
  client.SendTo(t.Port(), *LoginRequest());
  Event e = NextEvent(t.Buffer());
  ASSERT_EQ(e.event, bePacket);
  EXPECT_TRUE(e.packet->IsControl());
  // The 9000-byte datagram never reached the buffer; the two short ones did.
  EXPECT_EQ(t.Buffer().GetStatistics().PacketsReceived, 3u);
}

TEST(UdpTransportThreaded, CustomSendFunctionAndStopEndsTheListener) {
  std::mutex m;
  std::vector<uint32_t> types;
  auto send = [&](const std::vector<PacketPtr>& batch) {
    std::lock_guard<std::mutex> g(m);
    for (auto& p : batch) types.push_back(p->Type());
  };
  TUDPTransport t({"127.0.0.1", 0}, send);
  t.Buffer().AddConnection(3, 9, "127.0.0.1", 1, 4000, "127.0.0.1");
  for (uint16_t type = 100; type < 105; ++type) t.Buffer().Send(NewCommandPacket(type, 0, 3, 4));
  EXPECT_TRUE(vxtest::WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return types.size() >= 5;
  }));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(types, (std::vector<uint32_t>{100, 101, 102, 103, 104}));
  }
  // A listener blocked in WaitEvent sees event 3 when the buffer stops.
  vx::TBufferEvent event = vx::beNone;
  std::thread listener([&] {
    uint32_t id = 0;
    PacketPtr p;
    t.Buffer().WaitEvent(id, event, p);
  });
  t.Stop();
  listener.join();
  EXPECT_EQ(event, beStopped);
}

TEST(UdpTransportThreaded, BindingATakenPortFails) {
  TUDPTransport first({"127.0.0.1", 0});
  EXPECT_THROW(TUDPTransport({"127.0.0.1", first.Port()}), ESocketError);
}

TEST(UdpTransportThreaded, ConcurrentReceiveListenSendAndStatistics) {
  // The read thread's work (Receive), the listener, the sender and a
  // statistics reader all at once: commands arriving out of order within the
  // receive window still reach the listener exactly once and in order.
  std::atomic<size_t> acks{0};
  TUDPTransport t({"127.0.0.1", 0}, [&](const std::vector<PacketPtr>& batch) {
    for (auto& p : batch) acks += p->IsAck();
  });
  const uint32_t conn = 77;
  t.Buffer().AddConnection(1, conn, "127.0.0.1", 1, 4000, "127.0.0.1");
  t.Buffer().WithConnection(1, [](TSingleConnection* c) { c->State = csConnected; });
  constexpr uint32_t kCommands = 3000;

  std::thread feeder([&] {
    // Like a real peer, the feeder keeps a window: it never runs more than
    // 256 commands ahead of the acks it got. A peer that floods past a full
    // ack or receive queue gets no ack and must resend, which this feeder
    // does not do, so on a loaded machine it would lose commands otherwise.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Pairs swapped: 2,1,4,3,...
    for (uint32_t base = 1; base <= kCommands; base += 2) {
      while (base > acks.load() + 256 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (uint32_t s : {base + 1, base}) {
        auto p = NewCommandPacket(200, conn, 1, 8);
        p->SetU32At(kOffSequence, s);
        p->SetChecksum();
        DeliverDatagram(t.Buffer(), p->Data(), p->Size(), "127.0.0.1", 4000, "127.0.0.1");
      }
      if (base % 64 == 1) {
        auto v = NewVoiceC2SPacket(0, 5, conn, 1, static_cast<uint16_t>(base), 0, nullptr, 0);
        DeliverDatagram(t.Buffer(), v->Data(), v->Size(), "127.0.0.1", 4000, "127.0.0.1");
      }
    }
  });
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      t.Buffer().GetStatistics();
      t.Buffer().GetConnectionInfo(1);
      std::this_thread::yield();
    }
  });
  std::vector<uint32_t> order;
  bool ok = vxtest::WaitUntil([&] {
    int64_t wait = 0;
    Event e;
    while (t.Buffer().PollEvent(e.player, e.event, e.packet, wait)) {
      if (e.event == bePacket && e.packet->IsCommand()) order.push_back(e.packet->Sequence());
    }
    return order.size() >= kCommands;
  }, std::chrono::seconds(60));
  feeder.join();
  done = true;
  reader.join();
  EXPECT_TRUE(ok);
  ASSERT_EQ(order.size(), kCommands);
  for (uint32_t i = 0; i < kCommands; ++i) ASSERT_EQ(order[i], i + 1);
  EXPECT_TRUE(vxtest::WaitUntil([&] { return acks.load() == kCommands; }));
}

// A copy relayed through the real socket (a header of its own and the
// shared payload, written as two pieces) arrives as one datagram whose bytes
// are those the layout of VoiceS2C gives, for every recipient, and again
// when the sender's spare copies carry later voice.
TEST(UdpTransportThreaded, RelayedVoiceCopiesArriveByteForByteAsTheLayoutSays) {
  TUDPTransport t({"127.0.0.1", 0});
  ClientSocket a, b;
  const struct {
    uint32_t player, conn;
    ClientSocket* socket;
  } peers[] = {{21, 0xA1A2A3A4, &a}, {22, 0xB1B2B3B4, &b}};
  for (const auto& p : peers) {
    t.Buffer().AddConnection(p.player, p.conn, "127.0.0.1", 1, p.socket->Port(), "127.0.0.1");
    t.Buffer().WithConnection(p.player, [](TSingleConnection* c) { c->State = csConnected; });
  }
  const std::vector<std::vector<uint8_t>> payloads = {{0x10, 0x20, 0x30, 0x40, 0x50}, {0xEE}};
  for (size_t round = 0; round < payloads.size(); ++round) {
    TVoiceFanOut f;
    f.Format = 7;
    f.Spare = 0xCDAB;
    f.SenderPlayerID = 0x01020304;
    f.SenderVoiceSequence = static_cast<uint16_t>(0x0A0B + round);
    f.Payload = std::make_shared<const std::vector<uint8_t>>(payloads[round]);
    f.Recipients = {{21, 0}, {22, 1}};
    t.Buffer().SendVoice(f);
    for (const auto& p : peers) {
      PacketPtr got = p.socket->Receive();
      ASSERT_TRUE(got) << "round " << round << ", player " << p.player;
      // class u16 | kind u8 | format u8 | connection u32 | player u32 |
      // counter u16 | spare u16 | sender u32 | sender's sequence u16 | payload
      std::vector<uint8_t> want = {0xF3, 0xBE, static_cast<uint8_t>(p.player == 21 ? 0 : 1), 7,
                                   static_cast<uint8_t>(p.conn), static_cast<uint8_t>(p.conn >> 8),
                                   static_cast<uint8_t>(p.conn >> 16), static_cast<uint8_t>(p.conn >> 24),
                                   static_cast<uint8_t>(p.player), 0, 0, 0,
                                   static_cast<uint8_t>(round + 1), 0, 0xAB, 0xCD,
                                   0x04, 0x03, 0x02, 0x01, static_cast<uint8_t>(0x0B + round), 0x0A};
      want.insert(want.end(), payloads[round].begin(), payloads[round].end());
      EXPECT_EQ(std::vector<uint8_t>(got->Data(), got->Data() + got->Size()), want)
          << "round " << round << ", player " << p.player;
    }
  }
}
