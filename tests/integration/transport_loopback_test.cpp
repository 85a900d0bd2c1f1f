// The server's packet buffer with its socket and sender threads against our
// own client library over loopback, with a fifth of all datagrams lost in
// each direction: every command still arrives exactly once and in order, on
// both sides, large commands included.
//
// The test plays the listener: it accepts the login, answers the join request
// with the end-of-login command (whose acknowledgement makes the connection
// "connected"), and records every command the buffer hands over.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "client/voice_client.h"
#include "test_support.h"
#include "transport/udp_transport.h"

namespace vx {
namespace {

using namespace vx::client;
using std::chrono::milliseconds;

class LoopbackListener {
 public:
  static constexpr uint32_t kPlayerID = 1;
  static constexpr uint32_t kConnectionID = 0x5EED1234;

  LoopbackListener() : transport_(TSocketBinding{"127.0.0.1", 0}) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackListener() {
    transport_.Stop();
    thread_.join();
  }

  uint16_t Port() { return transport_.Port(); }
  TCustomPacketBuffer& Buffer() { return transport_.Buffer(); }

  // Numbers (first payload u32) of the commands of `type` handed over so far.
  std::vector<uint32_t> Received(uint16_t type) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> out;
    for (auto& c : commands_)
      if (GetLE16(c.data() + kOffType) == type && c.size() >= 28) out.push_back(GetLE32(c.data() + 24));
    return out;
  }
  std::vector<Bytes> Commands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
  }
  int TimedOutOrClosed() {
    std::lock_guard<std::mutex> g(mu_);
    return lostConnections_;
  }

 private:
  void Run() {
    while (true) {
      uint32_t playerID = 0;
      vx::TBufferEvent event = vx::beNone;
      PacketPtr p;
      Buffer().WaitEvent(playerID, event, p);
      if (event == beStopped) return;
      if (event == beTimedOut || event == beClosed) {
        std::lock_guard<std::mutex> g(mu_);
        ++lostConnections_;
        Buffer().RemoveConnection(playerID);
        continue;
      }
      if (event != bePacket || !p) continue;
      if (p->IsControl() && p->Type() == kControlLoginRequest) {
        Buffer().AddConnection(kPlayerID, kConnectionID, p->LocalIP, 1, p->PeerPort, p->PeerIP);
        auto reply = NewControlPacket(kControlLoginReply, 0, kPlayerID, 0, kLoginReplyBytes - kControlHeaderSize);
        PutLE32(reply->Data() + 88, 1);
        PutLE32(reply->Data() + 172, kConnectionID);
        PutLE32(reply->Data() + 176, kPlayerID);
        Buffer().Send(std::move(reply));
      } else if (p->IsCommand()) {
        if (p->Type() == kCmdLoginStep3) Buffer().Send(NewCommandPacket(kCmdLoginEnd, kConnectionID, kPlayerID, 256));
        std::lock_guard<std::mutex> g(mu_);
        commands_.emplace_back(p->Data(), p->Data() + p->Size());
      }
    }
  }

  TUDPTransport transport_;
  std::mutex mu_;
  std::vector<Bytes> commands_;
  int lostConnections_ = 0;
  std::thread thread_;
};

Bytes NumberedPayload(uint32_t n) {
  // Every eighth command is large enough to travel in three fragments.
  Bytes p(n % 8 == 0 ? 1500 : 16);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(n + i);
  PutLE32(p.data(), n);
  return p;
}

TEST(TransportLoopbackThreaded, CommandsArriveOnceAndInOrderDespiteTwentyPercentLoss) {
  LoopbackListener server;
  ClientOptions options;
  options.port = server.Port();
  options.dropSeed = 20;
  VoiceClient client(options);

  LoginOptions login;
  login.request.nickname = "loopback";
  LoginResult r = client.Login(login);
  ASSERT_TRUE(r.Accepted());
  ASSERT_TRUE(r.complete);
  // The acknowledgement of the end of login makes the connection connected.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return server.Buffer().ConnectionState(LoopbackListener::kPlayerID) == 1; },
                                milliseconds(5000)));

  client.SetDropRate(0.2, 0.2);
  const uint32_t kCount = 200;
  for (uint32_t n = 1; n <= kCount; ++n) {
    client.SendCommand(kCmdSendText, NumberedPayload(n));
    Bytes payload = NumberedPayload(n);
    auto p =
        NewCommandPacket(kCmdTextMessage, LoopbackListener::kConnectionID, LoopbackListener::kPlayerID, payload.size());
    std::memcpy(p->Data() + kCommandHeaderSize, payload.data(), payload.size());
    server.Buffer().Send(std::move(p));
  }

  // Server to client.
  for (uint32_t n = 1; n <= kCount; ++n) {
    auto c = client.WaitCommand(kCmdTextMessage, milliseconds(30000));
    ASSERT_TRUE(c) << "command " << n << " never arrived";
    ASSERT_EQ(c->data.size(), kCommandHeaderSize + NumberedPayload(n).size());
    ASSERT_EQ(Bytes(c->data.begin() + kCommandHeaderSize, c->data.end()), NumberedPayload(n)) << n;
  }

  // Client to server.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return server.Received(kCmdSendText).size() >= kCount; }, milliseconds(30000)));
  EXPECT_TRUE(client.WaitAllAcknowledged(milliseconds(30000)));
  // Nothing more trickles in: every command was delivered exactly once.
  EXPECT_FALSE(client.WaitCommand(kCmdTextMessage, milliseconds(300)));
  std::vector<Bytes> texts;
  for (auto& c : server.Commands())
    if (GetLE16(c.data() + kOffType) == kCmdSendText) texts.push_back(c);
  ASSERT_EQ(texts.size(), kCount);
  for (uint32_t n = 1; n <= kCount; ++n)
    ASSERT_EQ(Bytes(texts[n - 1].begin() + kCommandHeaderSize, texts[n - 1].end()), NumberedPayload(n)) << n;

  EXPECT_EQ(server.TimedOutOrClosed(), 0);
  auto counters = client.GetCounters();
  EXPECT_GT(counters.droppedInbound, 0u);
  EXPECT_GT(counters.droppedOutbound, 0u);
  EXPECT_GT(counters.link.resends, 0u);
  EXPECT_GT(counters.link.duplicatesDropped, 0u);  // the server resent what we had
}

}  // namespace
}  // namespace vx
