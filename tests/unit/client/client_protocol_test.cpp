// Layouts of what the client builds and parses, checked byte by byte.
#include "client/client_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace vx::client {
namespace {

TEST(LoginRequest, LaysOutEveryFieldAt180Bytes) {
  LoginRequest req;
  req.clientInfo1 = "Info one";
  req.clientInfo2 = "Info two";
  req.version = {2, 0, 28, 7};
  req.guestNaming = 1;
  req.loginKind = 2;
  req.loginName = "admin";
  req.password = "secret";
  req.nickname = "Anna";
  auto p = BuildLoginRequest(req, 1);
  ASSERT_EQ(p->Size(), 180u);
  const uint8_t* d = p->Data();
  EXPECT_EQ(GetLE16(d), 0xBEF4);
  EXPECT_EQ(GetLE16(d + 2), 3);
  EXPECT_EQ(GetLE32(d + 4), 0u);  // no ids before the server hands them out
  EXPECT_EQ(GetLE32(d + 8), 0u);
  EXPECT_EQ(GetLE32(d + 12), 1u);
  EXPECT_TRUE(p->IsValid());
  EXPECT_EQ(GetLE32(d + 16), PacketChecksum(d, 180, 16));
  EXPECT_EQ(GetShortString(d + 20, 29), "Info one");
  EXPECT_EQ(GetShortString(d + 50, 29), "Info two");
  EXPECT_EQ(GetLE16(d + 80), 2);
  EXPECT_EQ(GetLE16(d + 82), 0);
  EXPECT_EQ(GetLE16(d + 84), 28);
  EXPECT_EQ(GetLE16(d + 86), 7);
  EXPECT_EQ(d[88], 1);
  EXPECT_EQ(d[89], 2);
  EXPECT_EQ(GetShortString(d + 90, 29), "admin");
  EXPECT_EQ(GetShortString(d + 120, 29), "secret");
  EXPECT_EQ(GetShortString(d + 150, 29), "Anna");
  // Fixed short strings are zero beyond their text.
  for (size_t i = 150 + 1 + 4; i < 180; ++i) EXPECT_EQ(d[i], 0) << i;
}

TEST(LoginRequest, DefaultsPassTheVersionCheckAndLongTextsAreCut) {
  LoginRequest req;
  req.nickname = std::string(40, 'x');
  auto p = BuildLoginRequest(req, 1);
  EXPECT_EQ(GetLE16(p->Data() + 84), 28);  // release 28 passes the version check
  EXPECT_EQ(p->Data()[89], 1);             // anonymous by default
  EXPECT_EQ(p->Data()[150], 29);
}

TEST(LoginRequest, WrongSizeIsStillAChecksummedControlPacket) {
  auto p = BuildLoginRequest(LoginRequest{}, 1, 179);
  EXPECT_EQ(p->Size(), 179u);
  EXPECT_TRUE(p->IsValid());
}

TEST(LoginReply, ParsesEveryField) {
  auto p = NewControlPacket(kControlLoginReply, 0, 7, 2, kLoginReplySize - kControlHeaderSize);
  uint8_t* d = p->Data();
  PutShortString(d + 20, 29, "My Server");
  PutShortString(d + 50, 29, "Linux");
  PutLE16(d + 80, 2);
  PutLE16(d + 84, 28);
  PutLE32(d + 88, uint32_t(-4));
  PutLE32(d + 92, 0x1FFF);
  PutLE16(d + 100, 2);
  for (int i = 0; i < 66; ++i) d[102 + i] = uint8_t(i + 1);
  PutLE32(d + 168, 32);
  PutLE32(d + 172, 0xCAFEBABE);
  PutLE32(d + 176, 7);
  PutShortString(d + 180, 255, "Welcome!");
  p->SetChecksum();
  auto r = ParseLoginReply(*p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->serverName, "My Server");
  EXPECT_EQ(r->platformTag, "Linux");
  EXPECT_EQ(r->serverVersion[0], 2);
  EXPECT_EQ(r->serverVersion[2], 28);
  EXPECT_EQ(r->result, -4);
  EXPECT_EQ(r->codecMask, 0x1FFFu);
  EXPECT_EQ(r->serverFlags, 2);
  EXPECT_EQ(r->permissions[0], 1);
  EXPECT_EQ(r->permissions[65], 66);
  EXPECT_EQ(r->maxUsers, 32u);
  EXPECT_EQ(r->connectionID, 0xCAFEBABEu);
  EXPECT_EQ(r->playerID, 7u);
  EXPECT_EQ(r->headerPlayerID, 7u);
  EXPECT_EQ(r->controlSequence, 2u);
  EXPECT_EQ(r->text, "Welcome!");

  p->SetSize(435);
  EXPECT_FALSE(ParseLoginReply(*p));
}

TEST(LoginStep3, PayloadMakesA120ByteCommand) {
  LoginStep3 s;
  s.mode = 1;
  s.channel = "Lobby";
  s.subchannel = "Corner";
  s.channelPassword = "pw";
  s.uploadBandwidth = -3;
  Bytes b = LoginStep3Payload(s);
  ASSERT_EQ(24 + b.size(), 120u);
  // Offsets as seen in the whole packet.
  auto at = [&](size_t off) { return b.data() + off - 24; };
  EXPECT_EQ(*at(24), 0);
  EXPECT_EQ(*at(25), 1);
  EXPECT_EQ(GetShortString(at(26), 29), "Lobby");
  EXPECT_EQ(GetShortString(at(56), 29), "Corner");
  EXPECT_EQ(GetShortString(at(86), 29), "pw");
  EXPECT_EQ(int32_t(GetLE32(at(116))), -3);
}

Bytes CommandWith(uint16_t type, const Bytes& payload) {
  auto p = NewCommandPacket(type, 1, 2, payload.size());
  if (!payload.empty()) std::memcpy(p->Data() + 24, payload.data(), payload.size());
  return PacketBytes(*p);
}

TEST(PlayerLists, PlayerEntryIs44BytesAndListsHoldTenSlots) {
  PlayerEntry e{9, 3, 1, 4, 32, "Bob"};
  ByteWriter w;
  WritePlayerEntry(w, e);
  ASSERT_EQ(w.Size(), 44u);
  EXPECT_EQ(GetLE32(w.Data().data()), 9u);
  EXPECT_EQ(GetLE32(w.Data().data() + 4), 3u);
  EXPECT_EQ(GetLE16(w.Data().data() + 8), 1);
  EXPECT_EQ(GetLE16(w.Data().data() + 10), 4);
  EXPECT_EQ(GetLE16(w.Data().data() + 12), 32);
  EXPECT_EQ(GetShortString(w.Data().data() + 14, 29), "Bob");

  ByteWriter list;
  list.U32(3);
  for (uint32_t i = 0; i < 10; ++i) WritePlayerEntry(list, PlayerEntry{i + 1, 1, 0, 0, 0, "P" + std::to_string(i)});
  Bytes packet = CommandWith(cmdPlayerList, list.Data());
  ASSERT_EQ(packet.size(), 468u);
  auto players = ParsePlayerList(packet);
  ASSERT_TRUE(players);
  ASSERT_EQ(players->size(), 3u);  // slots beyond the count mean nothing
  EXPECT_EQ((*players)[2].playerID, 3u);
  EXPECT_EQ((*players)[2].nickname, "P2");

  // A count above the ten slots is malformed.
  PutLE32(packet.data() + 24, 11);
  EXPECT_FALSE(ParsePlayerList(packet));
}

TEST(Notifications, EnteredAndLeftScopeLayouts) {
  ByteWriter entered;
  WritePlayerEntry(entered, PlayerEntry{5, 2, 1, 0, 0, "Cleo"});
  auto e = ParsePlayerEnteredScope(CommandWith(cmdPlayerEnteredScope, entered.Data()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->playerID, 5u);
  EXPECT_EQ(e->nickname, "Cleo");

  ByteWriter left;
  left.U32(5);
  left.U16(2);
  left.U32(9);
  left.ShortString(29, "bye now");
  Bytes packet = CommandWith(cmdPlayerLeftScope, left.Data());
  ASSERT_EQ(packet.size(), 64u);
  auto l = ParsePlayerLeftScope(packet);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->playerID, 5u);
  EXPECT_EQ(l->reason, 2);
  EXPECT_EQ(l->actorID, 9u);
  EXPECT_EQ(l->text, "bye now");

  packet.resize(63);
  EXPECT_FALSE(ParsePlayerLeftScope(packet));
}

TEST(ErrorReplies, ParsesTheServersErrorPacket) {
  // The reply to command 303 with sequence 17 and code -102.
  auto p = NewCommandPacket(uint16_t(int16_t(-102)), 0x11223344, 6, 6);
  PutLE16(p->Data() + 24, 303);
  PutLE32(p->Data() + 26, 17);
  Bytes b = PacketBytes(*p);
  EXPECT_EQ(b[2], 0x9A);
  EXPECT_EQ(b[3], 0xFF);
  ASSERT_TRUE(IsErrorReply(b));
  auto e = ParseErrorReply(b);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -102);
  EXPECT_EQ(e->requestType, 303);
  EXPECT_EQ(e->requestSequence, 17u);
  EXPECT_FALSE(e->channelID);

  // The wrong-password variant carries the channel id.
  b.resize(34);
  PutLE16(b.data() + 2, 0xFF91);
  PutLE32(b.data() + 30, 4);
  e = ParseErrorReply(b);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -111);
  EXPECT_EQ(e->channelID, 4u);

  EXPECT_FALSE(IsErrorReply(CommandWith(cmdPlayerFlagsChanged, Bytes(6, 0))));
}

TEST(ChannelList, ParsesEntriesWithTheirStrings) {
  ByteWriter w;
  w.U32(2);
  WriteChannelEntry(w, ChannelEntry{1, 16, 5, -1, 0, 32000, "Default", "Default", "Default Channel"});
  WriteChannelEntry(w, ChannelEntry{2, 8, 5, 1, 3, 10, "Sub", "", ""});
  auto list = ParseChannelList(CommandWith(cmdChannelList, w.Data()));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Default");
  EXPECT_EQ((*list)[0].parentID, -1);
  EXPECT_EQ((*list)[0].maxUsers, 32000);
  EXPECT_EQ((*list)[0].description, "Default Channel");
  EXPECT_EQ((*list)[1].parentID, 1);
  EXPECT_EQ((*list)[1].order, 3);

  // A count promising more entries than the packet holds is malformed.
  Bytes b = CommandWith(cmdChannelList, w.Data());
  PutLE32(b.data() + 24, 40);
  EXPECT_FALSE(ParseChannelList(b));
}

TEST(TextMessages, SendPayloadAndReceivedMessage) {
  Bytes payload = SendTextPayload(tkChannel, 3, "hello", 77);
  ASSERT_EQ(24 + payload.size(), 33u + 6);
  EXPECT_EQ(GetLE32(payload.data()), 77u);
  EXPECT_EQ(payload[4], tkChannel);
  EXPECT_EQ(GetLE32(payload.data() + 5), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data() + 9)), "hello");

  ByteWriter w;
  w.U32(255);
  w.U8(0);
  w.ShortString(29, "SERVER");
  w.ZString("restart soon");
  auto m = ParseTextMessage(CommandWith(cmdTextMessage, w.Data()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value, 255u);
  EXPECT_EQ(m->sender, "SERVER");
  EXPECT_EQ(m->text, "restart soon");
}

TEST(ChannelSwitch, PayloadMakesA58ByteCommand) {
  Bytes b = ChannelSwitchPayload(12, "pw");
  ASSERT_EQ(24 + b.size(), 58u);
  EXPECT_EQ(GetLE32(b.data()), 12u);
  EXPECT_EQ(GetShortString(b.data() + 4, 29), "pw");
}

TEST(Voice, ClientPacketLayouts) {
  Bytes payload{1, 2, 3};
  auto v = BuildVoiceC2S(vkChannel, 5, 0xAABBCCDD, 4, 9, payload.data(), payload.size());
  ASSERT_EQ(v->Size(), 19u);
  EXPECT_TRUE(v->IsVoiceC2S());
  const uint8_t* d = v->Data();
  EXPECT_EQ(d[2], vkChannel);
  EXPECT_EQ(d[3], 5);
  EXPECT_EQ(GetLE32(d + 4), 0xAABBCCDDu);
  EXPECT_EQ(GetLE32(d + 8), 4u);
  EXPECT_EQ(GetLE16(d + 12), 9);
  EXPECT_EQ(d[16], 1);

  auto w = BuildVoiceC2S(vkWhisper, 5, 1, 4, 10, payload.data(), payload.size(), {{wtPlayer, 7}, {wtChannel, 2}});
  ASSERT_EQ(w->Size(), 16u + 1 + 10 + 3);
  d = w->Data();
  EXPECT_EQ(d[16], 2);
  EXPECT_EQ(d[17], wtPlayer);
  EXPECT_EQ(GetLE32(d + 18), 7u);
  EXPECT_EQ(d[22], wtChannel);
  EXPECT_EQ(GetLE32(d + 23), 2u);
  EXPECT_EQ(d[27], 1);  // the payload is the tail after the targets
}

TEST(Voice, ParsesServerCopies) {
  Bytes payload{9, 8, 7, 6};
  auto p = NewVoiceS2CPacket(vkWhisper, 3, 0x10, 2, 0x55, 8, 300, payload.data(), payload.size());
  auto v = ParseVoiceS2C(*p);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, vkWhisper);
  EXPECT_EQ(v->format, 3);
  EXPECT_EQ(v->connectionID, 0x10u);
  EXPECT_EQ(v->playerID, 2u);
  EXPECT_EQ(v->spare, 0x55);
  EXPECT_EQ(v->speakerID, 8u);
  EXPECT_EQ(v->speakerSequence, 300);
  EXPECT_EQ(v->payload, payload);

  TPacket shortPacket(p->Data(), 21);
  EXPECT_FALSE(ParseVoiceS2C(shortPacket));
}

}  // namespace
}  // namespace vx::client

namespace vx::client {
namespace {

TEST(DescribeCommand, GivesReadableLines) {
  auto error = NewCommandPacket(uint16_t(int16_t(-1009)), 1, 2, 6);
  PutLE16(error->Data() + 24, 201);
  PutLE32(error->Data() + 26, 4);
  ByteWriter left;
  left.U32(5);
  left.U16(2);
  left.U32(9);
  left.ShortString(29, "spam");
  struct Case {
    Bytes packet;
    std::string expected;
  };
  const Case cases[] = {
      {PacketBytes(*error), "error -1009 for command 201 (sequence 4)"},
      {CommandWith(cmdPlayerLeftScope, left.Data()), "player left: #5 reason 2 by #9 \"spam\""},
      {CommandWith(106, Bytes(10)), "player channel privilege changed (command 106, 34 bytes)"},
      {CommandWith(999, Bytes{}), "command 999 (24 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeCommand(c.packet), c.expected);
}

}  // namespace
}  // namespace vx::client

namespace vx::client {
namespace {

// What the server sends may be cut short or garbled on the way: every parser
// answers every prefix of a valid packet, and random bytes, without reading
// outside the datagram (the sanitizers watch) and without throwing.
TEST(HostileInput, ParsersSurviveTruncatedAndRandomPackets) {
  std::vector<Bytes> samples;
  ByteWriter channels;
  channels.U32(1);
  WriteChannelEntry(channels, ChannelEntry{1, 16, 5, -1, 0, 10, "Default", "t", "d"});
  samples.push_back(CommandWith(cmdChannelList, channels.Data()));
  ByteWriter players;
  players.U32(1);
  WritePlayerEntry(players, PlayerEntry{1, 1, 0, 0, 0, "A"});
  players.Zeros(kPlayerListSize - 24 - players.Size());
  samples.push_back(CommandWith(cmdPlayerList, players.Data()));
  ByteWriter created;
  created.U32(1);
  WriteChannelEntry(created, ChannelEntry{2, 0, 5, -1, 0, 10, "New", "", ""});
  samples.push_back(CommandWith(cmdChannelCreated, created.Data()));
  samples.push_back(CommandWith(cmdPlayerLeftScope, Bytes(40, 0)));
  samples.push_back(CommandWith(cmdPlayerEnteredScope, Bytes(44, 0)));
  samples.push_back(CommandWith(cmdTextMessage, Bytes(40, 'x')));
  samples.push_back(CommandWith(cmdLoginEnd, Bytes(256, 0)));
  samples.push_back(CommandWith(cmdPlayerSwitchedChannel, Bytes(14, 0)));
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    Bytes b(rng() % 600);
    for (auto& x : b) x = uint8_t(rng());
    if (b.size() >= 4 && i % 2) {
      PutLE16(b.data(), kClassCommand);
      PutLE16(b.data() + 2, uint16_t(100 + rng() % 40));
    }
    samples.push_back(b);
  }
  for (const Bytes& full : samples) {
    for (size_t n = 0; n <= full.size(); ++n) {
      Bytes b(full.begin(), full.begin() + long(n));
      EXPECT_NO_THROW({
        ParseChannelList(b);
        ParsePlayerList(b);
        ParsePlayerEnteredScope(b);
        ParsePlayerLeftScope(b);
        ParseLoginEnd(b);
        ParseTextMessage(b);
        ParseErrorReply(b);
        DescribeCommand(b);
        TPacket p(b.data(), b.size());
        ParseLoginReply(p);
        ParseVoiceS2C(p);
      });
    }
  }
}

}  // namespace
}  // namespace vx::client
