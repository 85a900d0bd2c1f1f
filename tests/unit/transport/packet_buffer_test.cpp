// Reliable delivery, states, time-outs and bandwidth of TCustomPacketBuffer,
// driven step by step on the manual transport clock (no threads).
#include "transport/packet_buffer.h"
#include "transport/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vx;

namespace {

constexpr uint32_t kPlayer = 1;
constexpr uint32_t kConn = 0xC0FFEE;

// What a client would put on the wire.
PacketPtr ClientCommand(uint32_t seq, uint16_t type = 200, size_t payload = 4, uint16_t resend = 0,
                        uint8_t fragmentsLeft = 0, uint32_t conn = kConn, uint32_t player = kPlayer) {
  auto p = NewCommandPacket(type, conn, player, payload);
  p->SetU32At(kOffSequence, seq);
  p->SetU16At(kOffResendCount, resend);
  p->SetU8At(kOffFragmentsLeft, fragmentsLeft);
  for (size_t i = 0; i < payload; ++i) p->Data()[kCommandHeaderSize + i] = static_cast<uint8_t>(seq + i);
  p->SetChecksum();
  p->SetAddress("10.0.0.9", 5000, "127.0.0.1");
  return p;
}

PacketPtr ClientAck(uint32_t seq, uint16_t resend = 0) {
  auto p = NewAckPacket(resend, kConn, kPlayer, seq);
  p->SetAddress("10.0.0.9", 5000, "127.0.0.1");
  return p;
}

PacketPtr ClientVoice(uint16_t voiceSeq, uint32_t conn = kConn) {
  std::vector<uint8_t> b(30, 0);
  PutLE16(b.data(), kClassVoiceC2S);
  PutLE32(b.data() + kOffConnectionID, conn);
  PutLE32(b.data() + kOffPlayerID, kPlayer);
  PutLE16(b.data() + kOffVoiceSequence, voiceSeq);
  auto p = std::make_unique<TPacket>(b.data(), b.size());
  p->SetAddress("10.0.0.9", 5000, "127.0.0.1");
  return p;
}

PacketPtr ClientControl(uint16_t type, uint32_t seq) {
  auto p = NewControlPacket(type, kConn, kPlayer, seq);
  p->SetChecksum();
  p->SetAddress("10.0.0.9", 5000, "127.0.0.1");
  return p;
}

PacketPtr ServerVoice(uint32_t sender, size_t payload = 100, uint32_t player = kPlayer) {
  std::vector<uint8_t> v(payload, 0x55);
  return NewVoiceS2CPacket(0, 3, 0, player, 0, sender, 0, v.data(), v.size());
}

struct Event {
  TBufferEvent event = beNone;
  uint32_t player = 0;
  PacketPtr packet;
};

class PacketBuffer : public ::testing::Test {
 protected:
  PacketBuffer() { buffer.AddConnection(kPlayer, kConn, "127.0.0.1", 1, 5000, "10.0.0.9"); }
  // As the listener and the sender would on their way out.
  ~PacketBuffer() override { buffer.RequestStop(kStopListener | kStopSender); }

  // Receive, returning the rejection text ("" when accepted).
  std::string Recv(PacketPtr p) {
    try {
      buffer.Receive(std::move(p));
    } catch (const ECustomPacketBuffer& e) {
      return e.what();
    }
    return "";
  }
  // One listener try; event beNone when there is none.
  Event Poll() {
    Event e;
    int64_t wait = 0;
    if (!buffer.PollEvent(e.player, e.event, e.packet, wait)) e.event = beNone;
    return e;
  }
  // Every packet event currently available.
  std::vector<PacketPtr> Delivered() {
    std::vector<PacketPtr> out;
    for (Event e = Poll(); e.event == bePacket; e = Poll()) out.push_back(std::move(e.packet));
    return out;
  }
  // Everything the sender may send right now (a fresh scan period first).
  std::vector<PacketPtr> Sent() {
    clock.Advance(TCustomPacketBuffer::kScanPeriodMs);
    std::vector<PacketPtr> out;
    int64_t wait = 0;
    while (PacketPtr p = buffer.PollPacketToSend(wait)) out.push_back(std::move(p));
    return out;
  }
  void SetState(uint8_t state) {
    buffer.WithConnection(kPlayer, [&](TSingleConnection* c) { c->State = state; });
  }
  uint64_t Lost() {
    uint64_t lost = 0;
    buffer.WithConnection(kPlayer, [&](TSingleConnection* c) { lost = c->PacketsLost; });
    return lost;
  }

  TManualClock clock{10000000};
  TCustomPacketBuffer buffer{7};
};

}  // namespace

TEST_F(PacketBuffer, CommandsOutOfOrderAreAckedOnArrivalAndDeliveredInOrder) {
  SetState(csConnected);
  for (uint32_t s : {1u, 3u, 2u}) EXPECT_EQ(Recv(ClientCommand(s)), "");
  std::vector<PacketPtr> acks = Sent();
  ASSERT_EQ(acks.size(), 3u);
  std::vector<uint32_t> ackSeqs;
  for (auto& a : acks) {
    EXPECT_TRUE(a->IsAck());
    EXPECT_EQ(a->GetConnectionID(), kConn);
    EXPECT_EQ(a->PeerIP, "10.0.0.9");
    ackSeqs.push_back(a->Sequence());
  }
  EXPECT_EQ(ackSeqs, (std::vector<uint32_t>{1, 3, 2}));
  std::vector<uint32_t> order;
  for (auto& p : Delivered()) order.push_back(p->Sequence());
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));

  // A resend of an already delivered command is acked again, echoing its
  // resend count, and not delivered twice.
  EXPECT_EQ(Recv(ClientCommand(2, 200, 4, 1)), "");
  acks = Sent();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]->Sequence(), 2u);
  EXPECT_EQ(acks[0]->Type(), 1u);
  EXPECT_TRUE(Delivered().empty());

  // A duplicate of a command still waiting for its gap is acked, kept once.
  EXPECT_EQ(Recv(ClientCommand(5)), "");
  EXPECT_EQ(Recv(ClientCommand(5, 200, 4, 1)), "");
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Recv(ClientCommand(4)), "");
  order.clear();
  for (auto& p : Delivered()) order.push_back(p->Sequence());
  EXPECT_EQ(order, (std::vector<uint32_t>{4, 5}));
}

TEST_F(PacketBuffer, LoginRequestsGoAheadOfQueuedCommandsAndAFloodOfThemIsBounded) {
  SetState(csConnected);
  const auto loginRequest = [](uint16_t port) {
    auto p = NewControlPacket(kControlLoginRequest, 0, 0, 1);
    p->SetChecksum();
    p->SetAddress("10.0.0.7", port, "127.0.0.1");
    return p;
  };
  for (uint32_t s = 1; s <= 3; ++s) EXPECT_EQ(Recv(ClientCommand(s)), "");
  EXPECT_EQ(Recv(loginRequest(7000)), "");
  // A crowd's join requests must not keep a newcomer's request waiting.
  std::vector<PacketPtr> got = Delivered();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0]->IsControl() && got[0]->Type() == kControlLoginRequest);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i]->Sequence(), i);
  // Requests beyond what the queue holds are dropped, never an error.
  for (int i = 0; i < 4100; ++i) ASSERT_EQ(Recv(loginRequest(static_cast<uint16_t>(8000 + i))), "");
  EXPECT_EQ(Delivered().size(), 4096u);
}

TEST_F(PacketBuffer, CommandSixteenAheadIsDroppedUntilResent) {
  SetState(csConnected);
  EXPECT_EQ(Recv(ClientCommand(17)), "");
  EXPECT_TRUE(Sent().empty());  // no acknowledgement
  EXPECT_EQ(Recv(ClientCommand(16)), "");
  EXPECT_EQ(Sent().size(), 1u);
  for (uint32_t s = 1; s <= 15; ++s) Recv(ClientCommand(s));
  EXPECT_EQ(Delivered().size(), 16u);
  EXPECT_EQ(Recv(ClientCommand(17, 200, 4, 1)), "");  // the resend now fits
  auto d = Delivered();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]->Sequence(), 17u);
}

TEST_F(PacketBuffer, LargeCommandGoesOutInFragmentsAndIsReassembled) {
  SetState(csConnected);
  auto big = NewCommandPacket(240, 0, kPlayer, 1000);
  for (size_t i = 0; i < 1000; ++i) big->Data()[kCommandHeaderSize + i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> payload(big->Data() + kCommandHeaderSize, big->Data() + 1024);
  buffer.Send(std::move(big));
  auto out = Sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->Size(), 24u + 536u);
  EXPECT_EQ(out[0]->FragmentsLeft(), 1);
  EXPECT_EQ(out[1]->Size(), 24u + 464u);
  EXPECT_EQ(out[1]->FragmentsLeft(), 0);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(out[i]->IsValid());
    EXPECT_EQ(out[i]->Sequence(), i + 1);
    EXPECT_EQ(out[i]->Type(), 240);
    EXPECT_EQ(out[i]->GetConnectionID(), kConn);
  }
  // The same fragments coming in are delivered as one command.
  for (auto& f : out) EXPECT_EQ(Recv(std::move(f)), "");
  auto d = Delivered();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]->Size(), 1024u);
  EXPECT_EQ(d[0]->Position(), 0);
  EXPECT_EQ(std::vector<uint8_t>(d[0]->Data() + 24, d[0]->Data() + 1024), payload);
}

TEST_F(PacketBuffer, CommandsBeyondTheSizeCapAreDroppedWhole) {
  SetState(csConnected);
  // No command of the protocol comes near 8192 bytes. A longer one is
  // dropped with every fragment that still belongs to it, whether its last
  // fragment comes or not, and the command after it arrives intact.
  uint32_t seq = 1;
  auto fragments = [&](size_t count, uint16_t type) {
    for (size_t i = 0; i < count; ++i)
      EXPECT_EQ(Recv(ClientCommand(seq++, type, 536, 0, static_cast<uint8_t>(count - 1 - i))), "");
    Sent();  // the acknowledgements
  };
  fragments(15, 201);  // 24 + 15 x 536 = 8064 bytes: still fine
  auto d = Delivered();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]->Size(), 24u + 15u * 536u);

  fragments(190, 430);  // ~100 KB
  EXPECT_TRUE(Delivered().empty());
  Recv(ClientCommand(seq++, 405));
  Sent();
  d = Delivered();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]->Type(), 405);
  EXPECT_EQ(d[0]->Size(), 28u);

  // A peer that never sends the last fragment collects nothing either.
  for (int i = 0; i < 300; ++i) {
    Recv(ClientCommand(seq++, 430, 536, 0, 1));
    Sent();
  }
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(PacketBuffer, LongServerListsArePacedAndNeverCountAsABacklog) {
  // A login's channel list of 600 commands: far more than the 512 that
  // mark a peer which does not keep up, and more than the command queue
  // holds at once.
  std::vector<PacketPtr> list;
  for (int i = 0; i < 600; ++i) list.push_back(NewCommandPacket(6, 0, kPlayer, 4));
  buffer.SendPaced(list);
  buffer.Send(NewCommandPacket(8, 0, kPlayer, 4));  // the end of login comes after it
  buffer.WithConnection(kPlayer, [](TSingleConnection* c) {
    // What reached the queue counts, and the end of login; the rest of the
    // list does not.
    EXPECT_EQ(c->CommandQueue.Count(), kBacklogRefillLevel);
    EXPECT_EQ(c->QueuedCommands(), static_cast<size_t>(kBacklogRefillLevel) + 1);
  });
  clock.Advance(60);
  EXPECT_EQ(Poll().event, -1) << "a list is no reason to drop the peer";

  // The peer takes it all, eight at a time, in order, the end last.
  std::vector<uint16_t> types;
  for (int round = 0; round < 100 && types.size() < 601; ++round) {
    for (auto& p : Sent()) {
      types.push_back(p->Type());
      EXPECT_EQ(Recv(ClientAck(p->Sequence())), "");
    }
  }
  ASSERT_EQ(types.size(), 601u);
  EXPECT_EQ(std::count(types.begin(), types.end(), 6), 600);
  EXPECT_EQ(types.back(), 8);
  EXPECT_EQ(buffer.ConnectionState(kPlayer), csConnected);

  // Commands of the peer's own making still count: behind a paced list
  // they are what a slow peer lets pile up.
  list.clear();
  for (int i = 0; i < 100; ++i) list.push_back(NewCommandPacket(6, 0, kPlayer, 4));
  buffer.SendPaced(list);
  for (int i = 0; i < 513; ++i) buffer.Send(NewCommandPacket(200, 0, kPlayer, 4));
  clock.Advance(60);
  EXPECT_EQ(Poll().event, beTimedOut);
}

// A list of `n` commands of `size` payload bytes, numbered in their
// payload, that counts how many it has built.
class CountingList final : public TPacedList {
 public:
  CountingList(size_t n, size_t size, size_t& built) : n_(n), size_(size), built_(built) {}
  size_t Remaining() const override { return n_ - built_; }
  PacketPtr Next() override {
    PacketPtr p = NewCommandPacket(6, 0, kPlayer, size_);
    p->SetU32At(kCommandHeaderSize, static_cast<uint32_t>(built_++));
    return p;
  }

 private:
  size_t n_;
  size_t size_;
  size_t& built_;
};

TEST_F(PacketBuffer, PacedListsAreBuiltAsTheWindowDrainsAndKeepTheirPlace) {
  SetState(csConnected);
  size_t built = 0;
  buffer.Send(NewCommandPacket(130, 0, kPlayer, 4));
  buffer.SendPaced(kPlayer, std::make_unique<CountingList>(300, 4, built));
  buffer.Send(NewCommandPacket(8, 0, kPlayer, 4));
  std::vector<PacketPtr> notices;
  notices.push_back(NewCommandPacket(100, 0, kPlayer, 44));
  buffer.SendNotices(notices);
  // Only what the command queue takes has been built, and a list is no
  // backlog of the peer's.
  EXPECT_EQ(built, static_cast<size_t>(kBacklogRefillLevel) - 1);
  buffer.WithConnection(kPlayer, [](TSingleConnection* c) { EXPECT_LE(c->QueuedCommands(), 18u); });
  clock.Advance(60);
  EXPECT_EQ(Poll().event, -1);

  std::vector<uint16_t> types;
  std::vector<uint32_t> numbers;
  for (int round = 0; round < 100 && types.size() < 303; ++round) {
    const std::vector<PacketPtr> sent = Sent();
    EXPECT_LE(built, types.size() + sent.size() + kBacklogRefillLevel) << "built long before its turn";
    for (const PacketPtr& p : sent) {
      types.push_back(p->Type());
      if (p->Type() == 6) numbers.push_back(p->U32At(kCommandHeaderSize));
      EXPECT_EQ(Recv(ClientAck(p->Sequence())), "");
    }
  }
  ASSERT_EQ(types.size(), 303u);
  EXPECT_EQ(types.front(), 130);
  EXPECT_EQ(types[301], 8);
  EXPECT_EQ(types[302], 100);
  ASSERT_EQ(numbers.size(), 300u);
  for (uint32_t i = 0; i < 300; ++i) EXPECT_EQ(numbers[i], i);

  // A command of a list longer than a datagram goes in fragments, and a
  // closing connection takes no list.
  built = 0;
  buffer.SendPaced(kPlayer, std::make_unique<CountingList>(1, 1200, built));
  std::vector<PacketPtr> fragments = Sent();
  ASSERT_EQ(fragments.size(), 3u);
  EXPECT_EQ(fragments[0]->FragmentsLeft(), 2);
  EXPECT_EQ(fragments[2]->FragmentsLeft(), 0);
  for (const PacketPtr& p : fragments) EXPECT_EQ(Recv(ClientAck(p->Sequence())), "");
  SetState(csClosing);
  built = 0;
  buffer.SendPaced(kPlayer, std::make_unique<CountingList>(5, 4, built));
  EXPECT_EQ(built, 0u);
}

TEST_F(PacketBuffer, ArrivalNoticesArePacedButBounded) {
  SetState(csConnected);
  // A thousand players arriving at once: a thousand notices for this peer,
  // no reason to drop it, and a command sent meanwhile comes after them.
  std::vector<PacketPtr> notices;
  for (int i = 0; i < 1000; ++i) notices.push_back(NewCommandPacket(100, 0, kPlayer, 44));
  buffer.SendNotices(notices);
  buffer.Send(NewCommandPacket(130, 0, kPlayer, 4));
  buffer.WithConnection(kPlayer, [](TSingleConnection* c) {
    EXPECT_EQ(c->QueuedNotices(), 1000u - kBacklogRefillLevel);
    EXPECT_EQ(c->QueuedCommands(), static_cast<size_t>(kBacklogRefillLevel) + 1);
  });
  clock.Advance(60);
  EXPECT_EQ(Poll().event, -1) << "a burst of arrivals is no reason to drop the peer";
  std::vector<uint16_t> types;
  for (int round = 0; round < 200 && types.size() < 1001; ++round) {
    for (auto& p : Sent()) {
      types.push_back(p->Type());
      EXPECT_EQ(Recv(ClientAck(p->Sequence())), "");
    }
  }
  ASSERT_EQ(types.size(), 1001u);
  EXPECT_EQ(std::count(types.begin(), types.end(), 100), 1000);
  EXPECT_EQ(types.back(), 130);

  // A peer that never takes them is dropped once they pass the bound.
  for (int i = 0; i < TCustomPacketBuffer::kMaxQueuedNotices + kBacklogRefillLevel; ++i)
    notices.push_back(NewCommandPacket(100, 0, kPlayer, 44));
  buffer.SendNotices(notices);
  clock.Advance(60);
  EXPECT_EQ(Poll().event, -1);
  notices.push_back(NewCommandPacket(101, 0, kPlayer, 40));
  buffer.SendNotices(notices);
  clock.Advance(60);
  EXPECT_EQ(Poll().event, beTimedOut);
}

TEST_F(PacketBuffer, ABurstOfArrivalsIsHeldOnceAndReachesEveryoneInOrder) {
  // Forty players arrive one after the other; each arrival is announced to
  // the other thirty-nine (and to kPlayer). One of them is sent a command
  // of its own in the middle, one leaves before it took its notices.
  constexpr uint32_t kFirst = 100, kCount = 40, kOwn = kFirst + 7, kLeaver = kFirst + 30;
  SetState(csConnected);
  std::vector<uint32_t> all{kPlayer};
  for (uint32_t id = kFirst; id < kFirst + kCount; ++id) {
    buffer.AddConnection(id, id, "127.0.0.1", 1, 5000, "10.0.0.9");
    buffer.WithConnection(id, [](TSingleConnection* c) { c->State = csConnected; });
    all.push_back(id);
  }
  auto notice = [](uint32_t k) {
    PacketPtr p = NewCommandPacket(100, 0, 0, 44);
    PutLE32(p->Data() + kCommandHeaderSize, k);
    return p;
  };
  for (uint32_t k = 0; k < kCount; ++k) {
    std::vector<uint32_t> to;
    for (uint32_t id : all)
      if (id != kFirst + k) to.push_back(id);
    buffer.SendNotice(notice(k), to);
    if (k == 20) buffer.Send(NewCommandPacket(130, 0, kOwn, 4));
  }
  // Each notice that waits is held once, not once per recipient; the first
  // ones are already built into every command queue.
  EXPECT_EQ(buffer.HeldNotices(), kCount - kBacklogRefillLevel);
  buffer.WithConnection(kPlayer, [&](TSingleConnection* c) { EXPECT_EQ(c->QueuedNotices(), kCount - kBacklogRefillLevel); });
  buffer.RemoveConnection(kLeaver);

  // Every peer takes what it is sent, acknowledging each command.
  std::map<uint32_t, std::vector<uint32_t>> heard;  // by recipient: notice numbers, 1000 for the command
  for (int round = 0; round < 100; ++round) {
    std::vector<PacketPtr> out = Sent();
    if (out.empty()) break;
    for (auto& p : out) {
      if (!p->IsCommand()) continue;
      const uint32_t to = p->GetPlayerID();
      EXPECT_EQ(p->GetConnectionID(), to == kPlayer ? kConn : to);
      EXPECT_EQ(p->Size(), kCommandHeaderSize + (p->Type() == 100 ? 44u : 4u));
      heard[to].push_back(p->Type() == 100 ? p->U32At(kCommandHeaderSize) : 1000);
      auto ack = NewAckPacket(0, p->GetConnectionID(), to, p->Sequence());
      ack->SetAddress("10.0.0.9", 5000, "127.0.0.1");
      EXPECT_EQ(Recv(std::move(ack)), "");
    }
  }
  EXPECT_EQ(heard.count(kLeaver), 0u);
  for (uint32_t id : all) {
    if (id == kLeaver) continue;
    std::vector<uint32_t> expected;
    for (uint32_t k = 0; k < kCount; ++k) {
      if (id != kFirst + k) expected.push_back(k);
      if (k == 20 && id == kOwn) expected.push_back(1000);
    }
    EXPECT_EQ(heard[id], expected) << "player " << id;
  }
  // Taken by all, or let go by the one that left: nothing is held.
  EXPECT_EQ(buffer.HeldNotices(), 0u);
}

TEST_F(PacketBuffer, NoticesOfAPeerThatGoesAwayAreLetGo) {
  buffer.AddConnection(2, 2, "127.0.0.1", 1, 5000, "10.0.0.9");
  for (int i = 0; i < 100; ++i) buffer.SendNotice(NewCommandPacket(101, 0, 0, 40), {kPlayer, 2, 77});
  EXPECT_EQ(buffer.HeldNotices(), 100u - kBacklogRefillLevel);
  buffer.RemoveConnection(2);
  EXPECT_EQ(buffer.HeldNotices(), 100u - kBacklogRefillLevel) << "kPlayer still has them to send";
  buffer.RemoveConnection(kPlayer);
  EXPECT_EQ(buffer.HeldNotices(), 0u);
  // Nobody to send to: nothing is kept.
  buffer.SendNotice(NewCommandPacket(101, 0, 0, 40), {kPlayer, 2});
  EXPECT_EQ(buffer.HeldNotices(), 0u);
}

TEST_F(PacketBuffer, AcksDriveLoginAndClosingStates) {
  // Login completes when the end-of-login command (8) is acknowledged.
  buffer.Send(NewCommandPacket(8, 0, kPlayer, 10));
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(buffer.ConnectionState(kPlayer), csLoggingIn);
  clock.Advance(30);
  EXPECT_EQ(Recv(ClientAck(out[0]->Sequence())), "");
  EXPECT_EQ(buffer.ConnectionState(kPlayer), csConnected);
  // The 30 ms sample replaced one of the sixteen 50 ms starting samples:
  // round(780 / 16).
  EXPECT_EQ(buffer.GetConnectionInfo(kPlayer).AverageRTT, 49u);

  // Kick: the notification is sent with close-after.
  buffer.Send(NewCommandPacket(101, 0, kPlayer, 40), true);
  EXPECT_EQ(buffer.ConnectionState(kPlayer), csClosing);
  out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(buffer.ConnectionState(kPlayer), csClosingDrained);
  // Nothing more is accepted for a closing connection.
  buffer.Send(NewCommandPacket(102, 0, kPlayer, 4));
  buffer.WithConnection(kPlayer, [](TSingleConnection* c) { EXPECT_TRUE(c->CommandQueue.Empty()); });
  EXPECT_EQ(Recv(ClientAck(out[0]->Sequence(), 2)), "");
  EXPECT_EQ(buffer.ConnectionState(kPlayer), csClosed);
  EXPECT_EQ(Lost(), 2u);
  Event e = Poll();
  EXPECT_EQ(e.event, beClosed);
  EXPECT_EQ(e.player, kPlayer);
  EXPECT_EQ(Recv(ClientAck(1)), "recv data after close");
}

TEST_F(PacketBuffer, ResendCountInAckCountsLossAndGivesNoRoundTripSample) {
  SetState(csConnected);
  buffer.Send(NewCommandPacket(200, 0, kPlayer, 4));
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  clock.Advance(400);
  EXPECT_EQ(Recv(ClientAck(1, 2)), "");
  EXPECT_EQ(Lost(), 2u);
  EXPECT_EQ(buffer.GetConnectionInfo(kPlayer).AverageRTT, 50u);
}

TEST_F(PacketBuffer, KickedConnectionClosesAfterTheClosingTimeout) {
  SetState(csConnected);
  buffer.Send(NewCommandPacket(101, 0, kPlayer, 40), true);
  Sent();  // goes out, never acknowledged
  for (int ms = 0; ms < 9900; ms += 100) {
    clock.Advance(100);
    Recv(ClientControl(kControlPing, 3 + ms / 100));  // keeps it from timing out by silence
    Event e = Poll();
    ASSERT_NE(e.event, beClosed) << ms;
  }
  clock.Advance(150);
  Event e = Poll();
  EXPECT_EQ(e.event, beClosed);
  EXPECT_EQ(buffer.ConnectionState(kPlayer), csClosed);
}

TEST_F(PacketBuffer, RefusedLoginClosesWhenTheReplyIsSent) {
  auto reply = NewControlPacket(kControlLoginReply, 1234, kPlayer, 0, 416);
  buffer.Send(std::move(reply), true);
  EXPECT_EQ(buffer.ConnectionState(kPlayer), csClosingLogin);
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->Sequence(), 2u);         // the login's first control sequence is 1
  EXPECT_EQ(out[0]->GetConnectionID(), 0u);  // a login reply carries no connection id
  EXPECT_TRUE(out[0]->IsValid());
  EXPECT_EQ(buffer.ConnectionState(kPlayer), csClosed);
}

TEST_F(PacketBuffer, SilenceTimesOutAfterThirtySecondsConnectedAndTwoLoggingIn) {
  struct Case {
    uint8_t state;
    int64_t timeout;
  };
  for (Case c : {Case{csConnected, 30000}, Case{csLoggingIn, 2000}}) {
    SCOPED_TRACE(int(c.state));
    buffer.RemoveConnection(kPlayer);
    buffer.AddConnection(kPlayer, kConn, "127.0.0.1", 1, 5000, "10.0.0.9");
    SetState(c.state);
    int64_t step = 100;
    for (int64_t t = step; t < c.timeout; t += step) {
      clock.Advance(step);
      ASSERT_NE(Poll().event, beTimedOut) << t;
    }
    clock.Advance(step);
    Event e = Poll();
    EXPECT_EQ(e.event, beTimedOut);
    EXPECT_EQ(e.player, kPlayer);
  }
}

TEST_F(PacketBuffer, AcceptedTrafficResetsTheSilenceButRejectedDoesNot) {
  SetState(csConnected);
  clock.Advance(20000);
  EXPECT_EQ(Recv(ClientVoice(1, kConn + 1)), "wrong Connection + player combo");
  clock.Advance(10100);
  EXPECT_EQ(Poll().event, beTimedOut);
  buffer.RemoveConnection(kPlayer);
  buffer.AddConnection(kPlayer, kConn, "127.0.0.1", 1, 5000, "10.0.0.9");
  SetState(csConnected);
  clock.Advance(20000);
  EXPECT_EQ(Recv(ClientVoice(1)), "");
  Delivered();
  clock.Advance(10100);
  EXPECT_NE(Poll().event, beTimedOut);
}

TEST_F(PacketBuffer, RejectionsNameTheirReason) {
  struct Case {
    const char* name;
    uint8_t state;
    std::function<PacketPtr()> packet;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad checksum", csConnected,
       [] {
         auto p = ClientCommand(1);
         p->Data()[26] ^= 1;
         return p;
       },
       "Invalid Packet"},
      {"no class", csConnected, [] { return std::make_unique<TPacket>("xyz", 3); }, "Invalid Packet"},
      {"voice S2C from a client", csConnected, [] { return ServerVoice(3); }, "S2C recv on Server"},
      {"wrong connection id", csConnected, [] { return ClientCommand(1, 200, 4, 0, 0, kConn + 1); },
       "wrong Connection + player combo"},
      {"after close", csClosed, [] { return ClientCommand(1); }, "recv data after close"},
      {"command while closing", csClosing, [] { return ClientCommand(1); }, "recv command while closing."},
      {"voice during login", csLoggingIn, [] { return ClientVoice(1); }, "Recv voice data during login"},
      {"unknown player: dropped quietly", csConnected,
       [] { return ClientCommand(1, 200, 4, 0, 0, kConn, 99); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState(c.state);
    EXPECT_EQ(Recv(c.packet()), c.error);
    EXPECT_TRUE(Delivered().empty());
  }
  // A command refused while closing was still acknowledged.
  SetState(csClosing);
  Recv(ClientCommand(1));
  auto out = Sent();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back()->IsAck());
}

TEST_F(PacketBuffer, LoginRequestGoesStraightToTheListener) {
  auto p = NewControlPacket(kControlLoginRequest, 0, 0, 1, 160);
  p->SetChecksum();
  EXPECT_EQ(Recv(std::move(p)), "");
  Event e = Poll();
  ASSERT_EQ(e.event, bePacket);
  EXPECT_EQ(e.player, 0u);
  EXPECT_EQ(e.packet->Type(), kControlLoginRequest);
}

TEST_F(PacketBuffer, VoiceSequenceGapsCountAsLoss) {
  SetState(csConnected);
  for (uint16_t v : {1, 2, 5, 4, 6}) Recv(ClientVoice(v));
  EXPECT_EQ(Lost(), 2u);  // 3 and 4 were missing when 5 came; 4 arrived late
  EXPECT_EQ(Delivered().size(), 5u);
  // The counter wraps: 0xFFFF then 0 is no loss.
  buffer.WithConnection(kPlayer, [](TSingleConnection* c) { c->NextExpectedVoice = 0xFFFF; });
  Recv(ClientVoice(0xFFFF));
  Recv(ClientVoice(0));
  Recv(ClientVoice(1));
  EXPECT_EQ(Lost(), 2u);
  auto info = buffer.GetConnectionInfo(kPlayer);
  EXPECT_EQ(info.PacketsReceived, 8u);
  EXPECT_EQ(info.PacketLoss, 2000u);  // 2 of 10
  EXPECT_EQ(buffer.GetConnectionInfo(42).ConnectionID, 0u);
}

TEST_F(PacketBuffer, PingIsAnsweredWithAPong) {
  SetState(csConnected);
  EXPECT_EQ(Recv(ClientControl(kControlPing, 7)), "");
  EXPECT_EQ(Lost(), 4u);  // control sequences 3 to 6 never came
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  const TPacket& pong = *out[0];
  EXPECT_TRUE(pong.IsControl());
  EXPECT_EQ(pong.Size(), kPongSize);
  EXPECT_EQ(pong.Type(), kControlPong);
  EXPECT_EQ(pong.U32At(20), 7u);
  EXPECT_EQ(pong.Sequence(), 2u);
  EXPECT_EQ(pong.GetConnectionID(), kConn);
  EXPECT_TRUE(pong.IsValid());
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(PacketBuffer, WindowOfEightAndResends) {
  SetState(csConnected);
  for (int i = 0; i < 10; ++i) buffer.Send(NewCommandPacket(200, 0, kPlayer, 4));
  auto out = Sent();
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out.back()->Sequence(), 8u);
  EXPECT_EQ(Recv(ClientAck(1)), "");
  out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->Sequence(), 9u);
  // Past the resend time-out every unacknowledged command goes again, with
  // its resend count raised and a fresh checksum.
  clock.Advance(200);
  out = Sent();
  ASSERT_EQ(out.size(), 8u);
  for (auto& p : out) {
    EXPECT_EQ(p->ResendCount(), 1);
    EXPECT_TRUE(p->IsValid());
  }
  EXPECT_EQ(out[0]->Sequence(), 2u);
}

TEST_F(PacketBuffer, VoiceOnlyForConnectedPeersAndCappedBacklog) {
  buffer.Send(ServerVoice(3));
  EXPECT_TRUE(Sent().empty());  // still logging in
  SetState(csConnected);
  for (int i = 0; i < 1100; ++i) buffer.Send(ServerVoice(3, 10));
  size_t queued = 0;
  buffer.WithConnection(kPlayer, [&](TSingleConnection* c) { queued = c->VoiceQueue.Count(); });
  EXPECT_EQ(queued, 1004u);
  auto out = Sent();
  ASSERT_EQ(out.size(), 1004u);
  EXPECT_EQ(out[0]->U16At(kOffVoiceSequence), 1);
  EXPECT_EQ(out[1003]->U16At(kOffVoiceSequence), 1004);
  EXPECT_EQ(out[0]->GetConnectionID(), kConn);
}

TEST_F(PacketBuffer, VoiceGoesAheadOfAnAnnouncementWithoutStarvingIt) {
  // Two hundred players, each with an arrival notice queued, as after one
  // more player joined.
  constexpr uint32_t kFirst = 1000, kCount = 200;
  std::vector<PacketPtr> notices;
  for (uint32_t id = kFirst; id < kFirst + kCount; ++id) {
    buffer.AddConnection(id, id, "127.0.0.1", 1, 5000, "10.0.0.9");
    buffer.WithConnection(id, [](TSingleConnection* c) { c->State = csConnected; });
    notices.push_back(NewCommandPacket(100, 0, id, 44));
  }
  buffer.SendNotices(notices);
  // The last of them hears someone speak, then ten others do as well, with
  // more voice than the sender takes in one go.
  buffer.Send(ServerVoice(3, 100, kFirst + kCount - 1));
  for (uint32_t id = kFirst; id < kFirst + 10; ++id)
    for (int i = 0; i < 40; ++i) buffer.Send(ServerVoice(3, 100, id));

  std::vector<PacketPtr> out;
  int64_t wait = 0;
  for (int i = 0; i < 1000; ++i) {
    PacketPtr p = buffer.PollPacketToSend(wait);
    if (!p) break;
    out.push_back(std::move(p));
  }
  ASSERT_EQ(out.size(), kCount + 1 + 10 * 40);
  // Each connection still sends its own notice before its voice, but the
  // copy for the last player no longer waits for every other notice.
  const auto at = [&](auto pred) { return std::find_if(out.begin(), out.end(), pred) - out.begin(); };
  EXPECT_LT(at([&](const PacketPtr& p) { return p->IsVoiceS2C() && p->GetPlayerID() == kFirst + kCount - 1; }), 50)
      << "voice waited behind the notices";
  // Nor does the announcement wait for all the voice.
  EXPECT_LT(at([&](const PacketPtr& p) { return p->IsCommand() && p->GetPlayerID() >= kFirst + 10; }), 10)
      << "the notices waited for all the voice";
}

TEST_F(PacketBuffer, WithoutALimitQueuedVoiceAndCommandsTakeTurns) {
  // A player who hears someone speak while announcements pile up for it
  // (a crowd arriving): the voice must not wait until they have all gone.
  SetState(csConnected);
  for (int i = 0; i < 6; ++i) {
    buffer.Send(NewCommandPacket(100, 0, kPlayer, 44));
    buffer.Send(ServerVoice(3));
  }
  std::string kinds;
  for (const PacketPtr& p : Sent()) kinds += p->IsCommand() ? 'C' : p->IsVoiceS2C() ? 'V' : '?';
  EXPECT_EQ(kinds, "CVCVCVCVCVCV");
  // With no voice waiting, commands go out back to back up to the window.
  for (int i = 0; i < 2; ++i) buffer.Send(NewCommandPacket(100, 0, kPlayer, 44));
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(PacketBuffer, BandwidthLimitThinsVoiceToOneSpeaker) {
  SetState(csConnected);
  buffer.SetClientBandwidth(kPlayer, 1);  // 128 bytes per second
  for (int i = 0; i < 4; ++i) {
    buffer.Send(ServerVoice(5, 100));
    buffer.Send(ServerVoice(6, 100));
  }
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);  // one packet spends the slot's budget
  EXPECT_EQ(out[0]->U32At(kOffVoiceSender), 5u);
  bool thinning = false;
  uint32_t speaker = 0;
  std::vector<uint32_t> senders;
  buffer.WithConnection(kPlayer, [&](TSingleConnection* c) {
    thinning = c->Thinning;
    speaker = c->ThinningSender;
  });
  EXPECT_TRUE(thinning);
  EXPECT_EQ(speaker, 6u);  // the head of the queue once 5's packet left
  buffer.Send(ServerVoice(5, 100));  // other speakers are dropped on arrival
  buffer.WithConnection(kPlayer, [&](TSingleConnection* c) {
    TFIFOList& q = c->VoiceQueue;
    for (int i = 0, n = q.Count(); i < n; ++i) {
      auto p = q.Pop();
      senders.push_back(p->U32At(kOffVoiceSender));
      q.Push(std::move(p));
    }
  });
  EXPECT_EQ(senders, (std::vector<uint32_t>{6, 6, 6, 6}));
  // Lifting the limit ends thinning.
  buffer.SetClientBandwidth(kPlayer, 0);
  buffer.WithConnection(kPlayer, [&](TSingleConnection* c) { thinning = c->Thinning; });
  EXPECT_FALSE(thinning);
  EXPECT_EQ(Sent().size(), 4u);
}

TEST_F(PacketBuffer, AcksIgnoreTheBandwidthLimit) {
  SetState(csConnected);
  buffer.SetClientBandwidth(kPlayer, 1);
  buffer.Send(ServerVoice(5, 200));
  EXPECT_EQ(Sent().size(), 1u);  // the slot is now spent
  for (uint32_t s = 1; s <= 3; ++s) Recv(ClientCommand(s));
  int64_t wait = 0;
  int acks = 0;
  while (PacketPtr p = buffer.PollPacketToSend(wait)) acks += p->IsAck();
  EXPECT_EQ(acks, 3);
}

TEST_F(PacketBuffer, CommandQueueOverflowReportsTimedOut) {
  SetState(csConnected);
  for (int i = 0; i < 513; ++i) buffer.Send(NewCommandPacket(200, 0, kPlayer, 4));
  clock.Advance(60);
  Event e = Poll();
  EXPECT_EQ(e.event, beTimedOut);
}

TEST_F(PacketBuffer, AFullListenerQueueRefusesACommandUnacknowledgedUntilItHasRoom) {
  SetState(csConnected);
  // The listener has fallen behind: its queue holds 4096 packets, its limit.
  for (uint16_t v = 1; v <= 4096; ++v) ASSERT_EQ(Recv(ClientVoice(v)), "");

  // Command 1 finds no room: no acknowledgement, so the peer sends it again.
  EXPECT_NO_THROW(buffer.Receive(ClientCommand(1)));
  EXPECT_TRUE(Sent().empty());
  // Command 2 only waits for its gap: acknowledged and kept.
  EXPECT_EQ(Recv(ClientCommand(2)), "");
  std::vector<PacketPtr> acks = Sent();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]->Sequence(), 2u);

  // Room for one is not enough: command 1 would release command 2 with it.
  ASSERT_EQ(Poll().event, bePacket);
  EXPECT_NO_THROW(buffer.Receive(ClientCommand(1, 200, 4, 1)));
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(Poll().event, bePacket);
  EXPECT_EQ(Recv(ClientCommand(1, 200, 4, 2)), "");
  acks = Sent();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]->Sequence(), 1u);
  EXPECT_EQ(acks[0]->Type(), 2u);

  // Every acknowledged command reaches the listener, in order.
  std::vector<uint32_t> commands;
  for (auto& p : Delivered())
    if (p->IsCommand()) commands.push_back(p->Sequence());
  EXPECT_EQ(commands, (std::vector<uint32_t>{1, 2}));
}

TEST_F(PacketBuffer, WakeStopAndUnknownSends) {
  buffer.Send(NewCommandPacket(200, 0, 77, 4));  // no such player: dropped
  EXPECT_THROW(buffer.Send(NewAckPacket(0, 0, kPlayer, 1)), ECustomPacketBuffer);
  buffer.Wake();
  EXPECT_EQ(Poll().event, beExternal);
  EXPECT_NE(Poll().event, beExternal);
  // Results of handed-off work: several before the listener looks are one
  // event, and an external command is not lost beside them.
  buffer.WorkDone();
  buffer.WorkDone();
  buffer.Wake();
  EXPECT_EQ(Poll().event, beExternal);
  EXPECT_EQ(Poll().event, beWorkDone);
  EXPECT_NE(Poll().event, beWorkDone);
  buffer.RequestStop(kStopListener);
  EXPECT_FALSE(buffer.Stopped());
  buffer.RequestStop(kStopSender);
  EXPECT_TRUE(buffer.Stopped());
  EXPECT_EQ(Poll().event, beStopped);
  int64_t wait = 0;
  EXPECT_EQ(buffer.PollPacketToSend(wait), nullptr);
  std::vector<PacketPtr> none;
  EXPECT_EQ(buffer.NextPacketsToSend(none, 16), 0u);  // the sender's wait returns at once
  EXPECT_TRUE(none.empty());
}

TEST_F(PacketBuffer, StopWithoutThreadsStillReturns) {
  buffer.Stop();  // nobody acknowledges: bounded wait
  EXPECT_TRUE(buffer.Stopped());
  EXPECT_EQ(Poll().event, beStopped);
}

TEST_F(PacketBuffer, StatisticsCountTraffic) {
  SetState(csConnected);
  Recv(ClientCommand(1, 200, 16));
  Recv(std::make_unique<TPacket>("junk", 4));
  Sent();
  auto st = buffer.GetStatistics();
  EXPECT_EQ(st.PacketsReceived, 2u);
  EXPECT_EQ(st.BytesReceived, 40u + 4u);
  EXPECT_EQ(st.PacketsSent, 1u);
  EXPECT_EQ(st.BytesSent, 16u);
}

TEST_F(PacketBuffer, MalformedDatagramsNeverCrashOrStall) {
  SetState(csConnected);
  std::mt19937 rng(12345);
  const uint16_t words[] = {kClassCommand, kClassAck, kClassVoiceC2S, kClassVoiceS2C, kClassControl, 0x1234};
  auto feed = [&](std::vector<uint8_t> bytes) {
    auto p = std::make_unique<TPacket>(bytes.data(), bytes.size());
    p->SetAddress("10.0.0.9", 5000, "127.0.0.1");
    try {
      buffer.Receive(std::move(p));
    } catch (const ECustomPacketBuffer&) {
    }
  };
  for (size_t len = 0; len <= 64; ++len) {
    for (uint16_t w : words) {
      for (int variant = 0; variant < 20; ++variant) {
        std::vector<uint8_t> b(len);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        if (len >= 2) PutLE16(b.data(), w);
        // Half of them carry our ids so they get past the lookup.
        if (len >= 12 && variant % 2 == 0) {
          PutLE32(b.data() + kOffConnectionID, kConn);
          PutLE32(b.data() + kOffPlayerID, kPlayer);
          if (len >= 16) PutLE32(b.data() + kOffSequence, rng() % 40);
        }
        // And a valid checksum for the checked classes.
        TPacket probe(b.data(), b.size());
        if (probe.IsCommand() || probe.IsControl()) {
          probe.SetChecksum();
          b.assign(probe.Data(), probe.Data() + probe.Size());
        }
        feed(b);
      }
    }
  }
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> b(rng() % 600);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    feed(b);
  }
  // The buffer still answers both loops within bounded steps.
  for (int i = 0; i < 10000 && Poll().event != -1; ++i) {
  }
  EXPECT_EQ(Poll().event, -1);
  for (int round = 0; round < 3; ++round) Sent();
  SetState(csConnected);
  buffer.Send(NewCommandPacket(200, 0, kPlayer, 4));
  clock.Advance(1000);
  bool gotCommand = false;
  for (auto& p : Sent()) gotCommand |= p->IsCommand() && p->Type() == 200;
  EXPECT_TRUE(gotCommand);
}

namespace {

// A packet as PacketBuffer's client helpers build it, from another address.
PacketPtr From(PacketPtr p, const std::string& ip, uint16_t port) {
  p->SetAddress(ip, port, "127.0.0.1");
  return p;
}

uint64_t BytesTo(const std::vector<PacketPtr>& out, const std::string& ip, uint16_t port) {
  uint64_t n = 0;
  for (const auto& p : out)
    if (p->PeerIP == ip && p->PeerPort == port) n += p->Size();
  return n;
}

}  // namespace

TEST_F(PacketBuffer, ASourceSendingWrongKeysIsIgnoredForAMinuteAndReportedOnce) {
  SetState(csConnected);
  std::vector<std::string> reported;
  buffer.SetSourceBlockedHandler(
      [&](const std::string& ip, uint16_t port) { reported.push_back(ip + ":" + std::to_string(port)); });
  for (uint32_t k = 1; k <= 32; ++k)
    EXPECT_EQ(Recv(From(ClientVoice(1, kConn + k), "10.6.6.6", 7000)), "wrong Connection + player combo");
  // 32 wrong keys are not yet too many: the right key is answered.
  EXPECT_EQ(Recv(From(ClientControl(kControlPing, 3), "10.6.6.6", 7000)), "");
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Recv(ClientControl(kControlPing, 4)), "");  // the peer takes its address back
  Sent();
  EXPECT_TRUE(reported.empty());

  EXPECT_EQ(Recv(From(ClientVoice(1, kConn + 33), "10.6.6.6", 7000)), "wrong Connection + player combo");
  EXPECT_EQ(reported, std::vector<std::string>{"10.6.6.6:7000"});
  // From now on nothing from there counts, right key or not, and the
  // connection stays where it was.
  for (uint32_t k = 34; k < 100; ++k) EXPECT_EQ(Recv(From(ClientVoice(1, kConn + k), "10.6.6.6", 7000)), "");
  EXPECT_EQ(Recv(From(ClientControl(kControlPing, 5), "10.6.6.6", 7000)), "");
  EXPECT_EQ(Recv(From(ClientVoice(2), "10.6.6.6", 7000)), "");
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Delivered().empty());
  EXPECT_EQ(buffer.GetConnectionInfo(kPlayer).PeerIP, "10.0.0.9");
  EXPECT_EQ(reported.size(), 1u);
  // The peer itself carries on.
  EXPECT_EQ(Recv(ClientControl(kControlPing, 6)), "");
  EXPECT_EQ(Sent().size(), 1u);

  // A minute later the source is heard again.
  clock.Advance(TWrongKeySources::kBlockMs);
  EXPECT_EQ(Recv(From(ClientControl(kControlPing, 7), "10.6.6.6", 7000)), "");
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->PeerIP, "10.6.6.6");
}

// After an accepted datagram from a new address the server answers it but
// sends there no more than three times what came from there, until the
// address acknowledges a command sent to it. Resends and new commands wait,
// voice is dropped; the peer's own address, or an acknowledgement from the
// new one, lifts the limit.
TEST_F(PacketBuffer, AnUnprovenAddressGetsAtMostThreeTimesWhatItSent) {
  SetState(csConnected);
  for (int i = 0; i < 10; ++i) buffer.Send(NewCommandPacket(200, 0, kPlayer, 536));
  ASSERT_EQ(Sent().size(), 8u);  // to 10.0.0.9, never acknowledged

  uint64_t received = 0, sent = 0;
  auto fromNew = [&](PacketPtr p) {
    received += p->Size();
    EXPECT_EQ(Recv(From(std::move(p), "10.7.7.7", 9000)), "");
  };
  fromNew(ClientControl(kControlPing, 3));
  clock.Advance(500);
  auto out = Sent();
  sent += BytesTo(out, "10.7.7.7", 9000);
  ASSERT_EQ(out.size(), 1u) << "only the pong";
  EXPECT_EQ(out[0]->Type(), kControlPong);
  EXPECT_EQ(out[0]->PeerIP, "10.7.7.7");
  // Voice for the player does not fit the budget: dropped, not queued.
  buffer.Send(ServerVoice(9));
  EXPECT_TRUE(Sent().empty());

  // An acknowledgement of a command sent to the old address proves nothing.
  fromNew(ClientAck(1));
  clock.Advance(500);
  out = Sent();
  sent += BytesTo(out, "10.7.7.7", 9000);
  EXPECT_LE(sent, 3 * received);
  EXPECT_TRUE(out.empty());

  // The peer talks from there: the budget grows and resends go out within it.
  PacketPtr resent;
  for (uint16_t v = 1; v < 200 && !resent; ++v) {
    fromNew(ClientVoice(v));
    Delivered();
    clock.Advance(200);
    out = Sent();
    sent += BytesTo(out, "10.7.7.7", 9000);
    ASSERT_LE(sent, 3 * received) << v;
    for (auto& p : out)
      if (p->IsCommand()) resent = std::move(p);
  }
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->PeerIP, "10.7.7.7");
  fromNew(ClientAck(resent->Sequence(), resent->ResendCount()));
  // Proven: everything in flight and queued goes there at once.
  clock.Advance(500);
  out = Sent();
  EXPECT_GE(out.size(), 6u);
  EXPECT_GT(sent + BytesTo(out, "10.7.7.7", 9000), 3 * received);
}

TEST_F(PacketBuffer, BackAtItsProvenAddressAPeerIsNotLimited) {
  SetState(csConnected);
  for (int i = 0; i < 8; ++i) buffer.Send(NewCommandPacket(200, 0, kPlayer, 536));
  ASSERT_EQ(Sent().size(), 8u);
  EXPECT_EQ(Recv(From(ClientControl(kControlPing, 3), "10.7.7.7", 9000)), "");
  clock.Advance(500);
  EXPECT_EQ(Sent().size(), 1u);  // the pong alone
  EXPECT_EQ(Recv(ClientControl(kControlPing, 4)), "");
  clock.Advance(500);
  auto out = Sent();
  EXPECT_EQ(out.size(), 9u) << "the pong and eight resends";
  EXPECT_EQ(BytesTo(out, "10.0.0.9", 5000), kPongSize + 8 * (kCommandHeaderSize + 536));
}

// A login that got its reply and then only pings (or sends anything but its
// step 3) times out 2000 ms after it began; once step 3 came, its pings keep
// it alive as before while the login completes.
TEST_F(PacketBuffer, BeforeStepThreeOnlyThatStepKeepsALoginAlive) {
  for (int64_t t = 400; t < 2000; t += 400) {
    clock.Advance(400);
    EXPECT_EQ(Recv(ClientControl(kControlPing, static_cast<uint32_t>(t))), "");
    EXPECT_EQ(Recv(ClientAck(1)), "");
    EXPECT_EQ(Recv(ClientVoice(1)), "Recv voice data during login");
    ASSERT_NE(Poll().event, beTimedOut) << t;
  }
  clock.Advance(400);
  Event e = Poll();
  EXPECT_EQ(e.event, beTimedOut);

  buffer.RemoveConnection(kPlayer);
  buffer.AddConnection(kPlayer, kConn, "127.0.0.1", 1, 5000, "10.0.0.9");
  clock.Advance(1500);
  EXPECT_EQ(Recv(ClientCommand(1, kCmdLoginStep3)), "");
  ASSERT_EQ(Delivered().size(), 1u);
  for (int i = 0; i < 10; ++i) {
    clock.Advance(1500);
    EXPECT_EQ(Recv(ClientControl(kControlPing, 10 + i)), "");
    ASSERT_NE(Poll().event, beTimedOut) << i;
  }
}

// A burst of logins keeps join requests waiting for the listener longer than
// the login time-out: a peer whose packet the listener has not taken yet
// waits for the server, and its silence only counts from when it is taken.
TEST_F(PacketBuffer, APeerWaitingForTheListenerIsNotTimedOut) {
  constexpr int kAhead = 8;
  for (int i = 0; i < kAhead; ++i) {
    auto request = NewControlPacket(kControlLoginRequest, 0, 0, 1, 160);
    request->SetChecksum();
    ASSERT_EQ(Recv(std::move(request)), "");
  }
  ASSERT_EQ(Recv(ClientCommand(1, kCmdLoginStep3)), "");
  // The listener takes one packet a second: the join request comes out
  // after eight seconds of the login's two.
  for (int i = 0; i < kAhead; ++i) {
    clock.Advance(1000);
    Event e = Poll();
    ASSERT_EQ(e.event, bePacket) << i;
    ASSERT_EQ(e.packet->Type(), kControlLoginRequest) << i;
  }
  clock.Advance(1000);
  Event step3 = Poll();
  ASSERT_EQ(step3.event, bePacket);
  EXPECT_EQ(step3.player, kPlayer);
  EXPECT_EQ(step3.packet->Type(), kCmdLoginStep3);
  // From then on the login's time-out runs as usual.
  clock.Advance(1900);
  EXPECT_EQ(Poll().event, beNone);
  clock.Advance(200);
  Event e = Poll();
  EXPECT_EQ(e.event, beTimedOut);
  EXPECT_EQ(e.player, kPlayer);
}

// A server nobody is connected to has no deadline: neither the listener nor
// the sender asks to be woken, however long the clock runs, until a player
// arrives; once the last one is gone they sleep without limit again. The
// loops wait for exactly what these report (-1: no time-out).
TEST(PacketBufferIdle, NoConnectionMeansNoDeadlineForEitherThread) {
  TManualClock clock{5000000};
  TCustomPacketBuffer buffer{7};
  uint32_t player = 0;
  TBufferEvent event = beNone;
  PacketPtr packet;
  std::vector<PacketPtr> out;
  auto listenerWait = [&] {
    int64_t waitMs = 0;
    EXPECT_FALSE(buffer.PollEvent(player, event, packet, waitMs));
    return waitMs;
  };
  auto senderWait = [&] {
    int64_t waitMs = 0;
    EXPECT_EQ(buffer.PollPacketsToSend(out, 32, waitMs), 0u);
    return waitMs;
  };
  for (int64_t step : {0, 1, 49, 50, 1000, 120000, 3600000}) {
    clock.Advance(step);
    EXPECT_EQ(listenerWait(), -1) << step;
    EXPECT_EQ(senderWait(), -1) << step;
  }
  int64_t single = 0;
  EXPECT_EQ(buffer.PollPacketToSend(single), nullptr);
  EXPECT_EQ(single, -1);

  // A player: the periodic scan of time-outs and resends applies.
  buffer.AddConnection(kPlayer, kConn, "127.0.0.1", 1, 5000, "10.0.0.9");
  clock.Advance(10);
  const int64_t withPlayer = listenerWait();
  EXPECT_GE(withPlayer, 0);
  EXPECT_LE(withPlayer, TCustomPacketBuffer::kScanPeriodMs);
  const int64_t senderWithPlayer = senderWait();
  EXPECT_GE(senderWithPlayer, 0);
  EXPECT_LE(senderWithPlayer, TCustomPacketBuffer::kScanPeriodMs);

  // Work still wakes an idle buffer at once.
  buffer.RemoveConnection(kPlayer);
  EXPECT_EQ(listenerWait(), -1);
  EXPECT_EQ(senderWait(), -1);
  buffer.Wake();
  int64_t waitMs = 0;
  ASSERT_TRUE(buffer.PollEvent(player, event, packet, waitMs));
  EXPECT_EQ(event, beExternal);
  buffer.RequestStop(kStopListener | kStopSender);
  ASSERT_TRUE(buffer.PollEvent(player, event, packet, waitMs));
  EXPECT_EQ(event, beStopped);
}

// The blocking forms, with nobody connected, return as soon as the stop
// comes, even though they wait without a time-out.
TEST(PacketBufferIdle, AnIdleWaitEndsAtTheStop) {
  TCustomPacketBuffer buffer{7};
  std::thread listener([&] {
    uint32_t player = 0;
    TBufferEvent event = beNone;
    PacketPtr packet;
    buffer.WaitEvent(player, event, packet);
    EXPECT_EQ(event, beStopped);
  });
  std::thread sender([&] {
    std::vector<PacketPtr> out;
    EXPECT_EQ(buffer.NextPacketsToSend(out, 32), 0u);
  });
  buffer.RequestStop(kStopListener | kStopSender);
  listener.join();
  sender.join();
}

namespace {
TVoiceFanOut FanOut(uint32_t sender, std::vector<uint8_t> payload, std::vector<TVoiceFanOut::TRecipient> to) {
  TVoiceFanOut f;
  f.Format = 3;
  f.SenderPlayerID = sender;
  f.Payload = std::make_shared<const std::vector<uint8_t>>(std::move(payload));
  f.Recipients = std::move(to);
  return f;
}

std::vector<uint8_t> Wire(PacketPtr& p) {
  p->Flatten();
  return std::vector<uint8_t>(p->Data(), p->Data() + p->Size());
}
}  // namespace

// A copy that shares its payload goes out as the same datagram, counted the
// same, as the whole copy it replaces; one written copy carries later voice
// without a trace of the earlier.
TEST_F(PacketBuffer, SharedPayloadCopiesMatchWholeCopiesByteForByte) {
  SetState(csConnected);
  const std::vector<uint8_t> first(100, 0x55), second = {1, 2, 3};
  // The whole copy, as the relay made it before.
  buffer.Send(NewVoiceS2CPacket(0, 3, 0, kPlayer, 0, 9, 0, first.data(), first.size()));
  auto whole = Sent();
  ASSERT_EQ(whole.size(), 1u);
  TConnectionInfo before = buffer.GetConnectionInfo(kPlayer);

  TVoiceFanOut f = FanOut(9, first, {{kPlayer, 0}, {777, 0}});  // 777: nobody
  buffer.SendVoice(f);
  EXPECT_TRUE(f.Recipients.empty());
  EXPECT_FALSE(f.Payload);
  auto shared = Sent();
  ASSERT_EQ(shared.size(), 1u);
  TConnectionInfo after = buffer.GetConnectionInfo(kPlayer);
  EXPECT_EQ(after.BytesSent - before.BytesSent, before.BytesSent);
  EXPECT_EQ(shared[0]->WireSize(), whole[0]->Size());
  std::vector<uint8_t> want = Wire(whole[0]);
  want[kOffVoiceSequence] = 2;  // the connection's counter moved on
  EXPECT_EQ(Wire(shared[0]), want);

  // Back to the spares, then used for the next packet's copy.
  f = FanOut(9, first, {{kPlayer, 0}});
  buffer.SendVoice(f);
  auto spare = Sent();
  ASSERT_EQ(spare.size(), 1u);
  buffer.Recycle(spare);
  EXPECT_TRUE(spare.empty());
  f = FanOut(12, second, {{kPlayer, 1}});
  f.Spare = 0x4142;
  f.SenderVoiceSequence = 0x5152;
  buffer.SendVoice(f);
  auto again = Sent();
  ASSERT_EQ(again.size(), 1u);
  const std::vector<uint8_t> bytes = {0xF3, 0xBE, 1,    3,    0xEE, 0xFF, 0xC0, 0, 1, 0, 0, 0, 4, 0,
                                      0x42, 0x41, 12,   0,    0,    0,    0x52, 0x51, 1, 2, 3};
  EXPECT_EQ(Wire(again[0]), bytes);
}

// The copies of one voice packet hold its payload between them until the
// last is gone, however each one goes: sent and taken back as a spare,
// flattened, resent as a clone, dropped with its connection or never queued
// (a recipient that is not connected). Then the payload is freed, once.
TEST_F(PacketBuffer, SharedPayloadLivesUntilItsLastCopyIsGone) {
  SetState(csConnected);
  constexpr uint32_t kGone = 31, kClosing = 32;
  for (uint32_t id : {kGone, kClosing}) {
    buffer.AddConnection(id, 0x100 + id, "127.0.0.1", 1, 5000, "10.0.0.9");
    buffer.WithConnection(id, [](TSingleConnection* c) { c->State = csConnected; });
  }
  buffer.WithConnection(kClosing, [](TSingleConnection* c) { c->State = csLoggingIn; });
  auto payload = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(40, 0x77));
  const std::weak_ptr<const std::vector<uint8_t>> watch = payload;
  TVoiceFanOut f;
  f.SenderPlayerID = 9;
  f.Payload = std::move(payload);
  f.Recipients = {{kClosing, 0}, {kPlayer, 0}, {kGone, 0}, {777, 0}};
  buffer.SendVoice(f);
  EXPECT_FALSE(watch.expired());  // two copies queued

  buffer.RemoveConnection(kGone);  // its queued copy goes with it
  EXPECT_FALSE(watch.expired());
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  PacketPtr clone = out[0]->Clone();
  buffer.Recycle(out);
  EXPECT_FALSE(watch.expired());  // the clone still holds it
  ASSERT_EQ(clone->WireSize(), kVoiceS2CHeaderSize + 40);
  clone->Flatten();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(clone->Size(), kVoiceS2CHeaderSize + 40);
  EXPECT_EQ(clone->Data()[kVoiceS2CHeaderSize + 39], 0x77);

  // The spare carries the next packet's payload, nothing of the last.
  f.Payload = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2});
  f.Recipients = {{kPlayer, 0}};
  buffer.SendVoice(f);
  out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->WireSize(), kVoiceS2CHeaderSize + 2);
}

// The voice queue's bytes, and with them the bandwidth limit and thinning,
// count a shared payload as if each copy held it: four copies of 100 bytes
// are over a 128-byte limit, four bare headers would not be.
TEST_F(PacketBuffer, SharedPayloadCopiesCountTowardsTheBandwidthLimit) {
  SetState(csConnected);
  buffer.SetClientBandwidth(kPlayer, 1);  // 128 bytes per second
  for (uint32_t sender : {5u, 6u, 5u, 6u}) {
    TVoiceFanOut f = FanOut(sender, std::vector<uint8_t>(100, 0x55), {{kPlayer, 0}});
    buffer.SendVoice(f);
  }
  int64_t queuedBytes = 0;
  buffer.WithConnection(kPlayer, [&](TSingleConnection* c) { queuedBytes = c->VoiceQueue.TotalBytes(); });
  EXPECT_EQ(queuedBytes, 4 * 122);
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  bool thinning = false;
  uint32_t speaker = 0;
  buffer.WithConnection(kPlayer, [&](TSingleConnection* c) {
    thinning = c->Thinning;
    speaker = c->ThinningSender;
  });
  EXPECT_TRUE(thinning);
  EXPECT_EQ(speaker, 6u);
}
