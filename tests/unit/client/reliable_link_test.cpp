// Reliable delivery of the client, driven with a hand-moved clock and the
// datagrams captured instead of sent.
#include "client/reliable_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

namespace vx::client {
namespace {

using TimePoint = ReliableLink::TimePoint;
using std::chrono::milliseconds;

struct Captured {
  std::vector<Bytes> sent;
  ReliableLink link{[this](const TPacket& p) { sent.emplace_back(p.Data(), p.Data() + p.Size()); }};
  Captured() { link.SetIds(0x01020304, 7); }
};

// A server-side command with the given sequence (what the client receives).
PacketPtr ServerCommand(uint32_t seq, uint16_t type = 130, uint16_t resendCount = 0, uint8_t fragmentsLeft = 0,
                        size_t payload = 4) {
  auto p = NewCommandPacket(type, 0x01020304, 7, payload);
  for (size_t i = 0; i < payload; ++i) p->Data()[24 + i] = uint8_t(seq + i);
  p->SetU32At(kOffSequence, seq);
  p->SetU16At(kOffResendCount, resendCount);
  p->SetU8At(kOffFragmentsLeft, fragmentsLeft);
  p->SetChecksum();
  return p;
}

TEST(ReliableLinkReceive, AcknowledgesWithResendCountAndSequence) {
  Captured c;
  c.link.OnCommand(*ServerCommand(1, 130, 3));
  ASSERT_EQ(c.sent.size(), 1u);
  const Bytes& ack = c.sent[0];
  ASSERT_EQ(ack.size(), 16u);
  EXPECT_EQ(GetLE16(ack.data()), 0xBEF1);
  EXPECT_EQ(GetLE16(ack.data() + 2), 3);  // echoes the ResendCount
  EXPECT_EQ(GetLE32(ack.data() + 4), 0x01020304u);
  EXPECT_EQ(GetLE32(ack.data() + 8), 7u);
  EXPECT_EQ(GetLE32(ack.data() + 12), 1u);
}

TEST(ReliableLinkReceive, DeliversInOrderExactlyOnce) {
  struct Case {
    const char* name;
    std::vector<uint32_t> arrivals;
    std::vector<uint32_t> delivered;
    size_t acks;
  };
  const Case cases[] = {
      {"in order", {1, 2, 3}, {1, 2, 3}, 3},
      {"one overtaken", {1, 3, 2}, {1, 2, 3}, 3},
      {"reversed", {4, 3, 2, 1}, {1, 2, 3, 4}, 4},
      // A resend of something delivered is acked again but not delivered.
      {"resent after delivery", {1, 2, 1, 2}, {1, 2}, 4},
      // A duplicate waiting in the reorder buffer is dropped too.
      {"duplicate while waiting", {2, 2, 1}, {1, 2}, 3},
      // 17 is 16 ahead of the expected 1: no ack, the server will resend.
      {"too far ahead", {17, 1, 16}, {1}, 2},
      {"edge of the window", {16, 1}, {1}, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured c;
    std::vector<uint32_t> delivered;
    for (uint32_t s : tc.arrivals)
      for (auto& d : c.link.OnCommand(*ServerCommand(s))) delivered.push_back(GetLE32(d.data() + kOffSequence));
    EXPECT_EQ(delivered, tc.delivered);
    EXPECT_EQ(c.sent.size(), tc.acks);
  }
}

TEST(ReliableLinkSend, FragmentsAbove560BytesInto536BytePieces) {
  Captured c;
  Bytes payload(1000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  uint32_t first = c.link.Queue(201, payload, TimePoint{});
  EXPECT_EQ(first, 1u);
  ASSERT_EQ(c.sent.size(), 2u);
  EXPECT_EQ(c.sent[0].size(), 24u + 536);
  EXPECT_EQ(c.sent[1].size(), 24u + 464);
  EXPECT_EQ(c.sent[0][kOffFragmentsLeft], 1);
  EXPECT_EQ(c.sent[1][kOffFragmentsLeft], 0);
  EXPECT_EQ(GetLE32(c.sent[0].data() + kOffSequence), 1u);
  EXPECT_EQ(GetLE32(c.sent[1].data() + kOffSequence), 2u);
  for (auto& b : c.sent) {
    TPacket p(b.data(), b.size());
    EXPECT_TRUE(p.IsValid());
    EXPECT_EQ(p.Type(), 201);
  }
  // 560 bytes in all still go in one piece.
  Captured d;
  d.link.Queue(201, Bytes(536), TimePoint{});
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0].size(), 560u);

  // The other side joins the pieces into one packet with the first header.
  Captured r;
  std::vector<Bytes> out;
  for (auto& b : c.sent) {
    TPacket p(b.data(), b.size());
    for (auto& x : r.link.OnCommand(p)) out.push_back(std::move(x));
  }
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 1024u);
  EXPECT_EQ(Bytes(out[0].begin() + 24, out[0].end()), payload);
  EXPECT_EQ(GetLE32(out[0].data() + kOffSequence), 1u);
}

TEST(ReliableLinkSend, WindowOfEightAndResendsWithIncrementedCount) {
  Captured c;
  TimePoint t0{};
  for (int i = 0; i < 10; ++i) c.link.Queue(300, Bytes{}, t0);
  ASSERT_EQ(c.sent.size(), 8u);  // the window is full
  EXPECT_EQ(c.link.InFlight(), 8u);
  EXPECT_EQ(c.link.Waiting(), 2u);

  // Acking the first lets the ninth out.
  auto ack = NewAckPacket(0, 0, 0, 1);
  c.link.OnAck(*ack, t0 + milliseconds(5));
  ASSERT_EQ(c.sent.size(), 9u);
  EXPECT_EQ(GetLE32(c.sent[8].data() + kOffSequence), 9u);

  // Nothing is due before the resend time-out; then everything in flight
  // goes out again once, with ResendCount 1 and a fresh checksum.
  c.sent.clear();
  c.link.Tick(t0 + milliseconds(50));
  EXPECT_TRUE(c.sent.empty());
  EXPECT_LE(c.link.NextDeadline(), t0 + milliseconds(c.link.ResendTimeoutMs() + 5));
  c.link.Tick(t0 + milliseconds(200));
  ASSERT_EQ(c.sent.size(), 8u);
  for (auto& b : c.sent) {
    TPacket p(b.data(), b.size());
    EXPECT_TRUE(p.IsValid());
    EXPECT_EQ(p.ResendCount(), 1);
  }
  c.sent.clear();
  c.link.Tick(t0 + milliseconds(400));
  EXPECT_EQ(TPacket(c.sent[0].data(), c.sent[0].size()).ResendCount(), 2);

  // An ack echoing the resend count frees the entry; unknown acks change
  // nothing.
  c.link.OnAck(*NewAckPacket(2, 0, 0, 2), t0 + milliseconds(401));
  c.link.OnAck(*NewAckPacket(0, 0, 0, 99), t0 + milliseconds(401));
  EXPECT_EQ(c.link.InFlight(), 8u);  // seq 10 moved into the freed place
  EXPECT_EQ(c.link.Waiting(), 0u);
  EXPECT_EQ(c.link.GetStats().acksReceived, 2u);
}

TEST(ReliableLinkSend, RoundTripsSetTheResendTimeout) {
  Captured c;
  TimePoint t{};
  for (int i = 0; i < 16; ++i) {
    uint32_t s = c.link.Queue(300, Bytes{}, t);
    t += milliseconds(200);
    c.link.OnAck(*NewAckPacket(0, 0, 0, s), t);
  }
  EXPECT_EQ(c.link.AverageRttMs(), 200);
  EXPECT_EQ(c.link.ResendTimeoutMs(), 300);
}

TEST(ReliableLinkSend, ResetStartsNumberingAgainForANewConnection) {
  Captured c;
  c.link.Queue(300, Bytes{}, TimePoint{});
  c.link.OnCommand(*ServerCommand(1));
  c.link.Reset();
  EXPECT_TRUE(c.link.Idle());
  EXPECT_EQ(c.link.Queue(5, Bytes(96), TimePoint{}), 1u);
  EXPECT_EQ(c.link.OnCommand(*ServerCommand(1)).size(), 1u);  // delivered again, not a duplicate
}

// Two links joined by a lossy, reordering pipe: whatever the pipe does,
// each side sees every command of the other once and in order.
TEST(ReliableLinkSend, LossyPipeDeliversEverythingOnceInOrderBothWays) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> roll(0, 1);
  struct InTransit {
    TimePoint due;
    int to;
    Bytes data;
  };
  std::vector<InTransit> pipe;
  TimePoint now{};
  auto sender = [&](int to) {
    return [&, to](const TPacket& p) {
      if (roll(rng) < 0.2) return;  // lost
      pipe.push_back({now + milliseconds(1 + int(roll(rng) * 30)), to, Bytes(p.Data(), p.Data() + p.Size())});
    };
  };
  ReliableLink a(sender(1)), b(sender(0));
  ReliableLink* links[2] = {&a, &b};
  std::vector<uint32_t> got[2];
  const int kCommands = 300;
  auto payloadFor = [](uint32_t n) {
    // Every 10th command is big enough to be fragmented.
    Bytes p(n % 10 == 0 ? 1500 : 8);
    PutLE32(p.data(), n);
    return p;
  };
  for (int n = 1; n <= kCommands; ++n) {
    a.Queue(130, payloadFor(n), now);
    b.Queue(130, payloadFor(n), now);
  }
  for (int step = 0;
       step < 200000 && (got[0].size() < kCommands || got[1].size() < kCommands || !a.Idle() || !b.Idle()); ++step) {
    now += milliseconds(1);
    std::vector<InTransit> due;
    for (auto it = pipe.begin(); it != pipe.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = pipe.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& d : due) {
      TPacket p(d.data.data(), d.data.size());
      ASSERT_TRUE(p.IsValid());
      if (p.IsAck()) {
        links[d.to]->OnAck(p, now);
      } else {
        for (auto& c : links[d.to]->OnCommand(p)) {
          EXPECT_EQ(c.size(), 24 + payloadFor(GetLE32(c.data() + 24)).size());
          got[d.to].push_back(GetLE32(c.data() + 24));
        }
      }
    }
    a.Tick(now);
    b.Tick(now);
  }
  for (int side = 0; side < 2; ++side) {
    ASSERT_EQ(got[side].size(), size_t(kCommands));
    for (int n = 0; n < kCommands; ++n) ASSERT_EQ(got[side][n], uint32_t(n + 1));
  }
  EXPECT_TRUE(a.Idle());
  EXPECT_TRUE(b.Idle());
  EXPECT_GT(a.GetStats().resends, 0u);
}

}  // namespace
}  // namespace vx::client
