// Layouts of the protocol's packets, checked byte by byte against the offsets
// of the layout tables (written out here on purpose, not taken from the names).
#include "transport/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <tuple>

namespace vx {
namespace {

// Each short string takes a length byte plus 29 bytes of room, 30 in all, which gives the steps
// from 20 to 50 and from 90 to 120 and 150. The last one ends at 180, the packet's full size. The
// builder's second argument is the sequence expected at offset 12.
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
  // BuildLoginRequest has already stored the checksum, so no SetChecksum call is needed here. The
  // last argument is the offset of the checksum field, 16 for control packets.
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
  // Byte 150 is the nickname's length byte. Of the 40 characters only the 29 that fit are
  // announced, so the text cannot run past the packet's end at 180.
  EXPECT_EQ(p->Data()[150], 29);
}

// The optional third argument forces the packet size. 179 bytes are still more than the 20 a
// control packet needs, so the packet is valid as such; refusing the odd size is left to
// ParseLoginRequest.
TEST(LoginRequest, WrongSizeIsStillAChecksummedControlPacket) {
  auto p = BuildLoginRequest(LoginRequest{}, 1, 179);
  EXPECT_EQ(p->Size(), 179u);
  EXPECT_TRUE(p->IsValid());
}

// The packet is filled by offset instead of with BuildLoginReply, so a mistake shared by builder
// and parser could not hide here. Player 7 and sequence 2 passed to NewControlPacket come back as
// headerPlayerID and controlSequence, separate from the playerID in the body.
TEST(LoginReply, ParsesEveryField) {
  auto p = NewControlPacket(kControlLoginReply, 0, 7, 2, kLoginReplyBytes - kControlHeaderSize);
  uint8_t* d = p->Data();
  PutShortString(d + 20, 29, "My Server");
  PutShortString(d + 50, 29, "Linux");
  PutLE16(d + 80, 2);
  PutLE16(d + 84, 28);
  // Stored as the two's complement pattern 0xFFFFFFFC; the parser has to read it back as a signed
  // number to arrive at -4.
  PutLE32(d + 88, uint32_t(-4));
  PutLE32(d + 92, 0x1FFF);
  PutLE16(d + 100, 2);
  // The 66 permission bytes fill offsets 102 to 167. Giving each its own value, 1 to 66, makes a
  // shift by a single byte visible at both ends.
  for (int i = 0; i < 66; ++i) d[102 + i] = uint8_t(i + 1);
  PutLE32(d + 168, 32);
  PutLE32(d + 172, 0xCAFEBABE);
  PutLE32(d + 176, 7);
  PutShortString(d + 180, 255, "Welcome!");
  // Has to come after the last field is written, because the checksum covers the whole packet.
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

  // A full reply has 436 bytes: the text's length byte at 180 and 255 bytes of room. The byte cut
  // here is only padding behind "Welcome!", yet the parser insists on the full size.
  p->SetSize(435);
  EXPECT_FALSE(ParseLoginReply(*p));
}

// The payload has 96 bytes: a zero byte, the mode, three short strings of 30 bytes each and a
// 32-bit bandwidth, 2 + 90 + 4. With the 24-byte command header that makes 120.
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
  // The bandwidth is signed, so the raw 32 bits are converted before comparing.
  EXPECT_EQ(int32_t(GetLE32(at(116))), -3);
}

// Wraps a payload in a command packet with fixed ids and returns the raw bytes the command parsers
// take. The checksum is not filled in, so a parser fed from here must not depend on it.
Bytes CommandWith(uint16_t type, const Bytes& payload) {
  auto p = NewCommandPacket(type, 1, 2, payload.size());
  // An empty vector may return a null pointer, which memcpy must not be given even for a length of
  // zero.
  if (!payload.empty()) std::memcpy(p->Data() + 24, payload.data(), payload.size());
  return PacketBytes(*p);
}

// An entry is two 32-bit ids, three 16-bit fields and a 30-byte short string: 8 + 6 + 30 = 44. A
// list packet is therefore 24 + 4 + 10 * 44 = 468 bytes, however many of its slots are in use.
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
  // The count says 3 although all ten slots are filled below. Seven well-formed entries thus lie
  // beyond the count, and the parser has to leave them out.
  list.U32(3);
  for (uint32_t i = 0; i < 10; ++i) WritePlayerEntry(list, PlayerEntry{i + 1, 1, 0, 0, 0, "P" + std::to_string(i)});
  Bytes packet = CommandWith(kCmdPlayerList, list.Data());
  ASSERT_EQ(packet.size(), 468u);
  auto players = ParsePlayerList(packet);
  ASSERT_TRUE(players);
  ASSERT_EQ(players->size(), 3u);  // slots beyond the count mean nothing
  EXPECT_EQ((*players)[2].playerID, 3u);
  EXPECT_EQ((*players)[2].nickname, "P2");

  // A count above the ten slots is malformed.
  PutLE32(packet.data() + 24, 11);
  // The packet still has its proper 468 bytes, so only the count can be the reason for the
  // refusal.
  EXPECT_FALSE(ParsePlayerList(packet));
}

TEST(Notifications, EnteredAndLeftScopeLayouts) {
  ByteWriter entered;
  WritePlayerEntry(entered, PlayerEntry{5, 2, 1, 0, 0, "Cleo"});
  auto e = ParsePlayerEnteredScope(CommandWith(kCmdPlayerEnteredScope, entered.Data()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->playerID, 5u);
  EXPECT_EQ(e->nickname, "Cleo");

  ByteWriter left;
  left.U32(5);
  left.U16(2);
  left.U32(9);
  left.ShortString(29, "bye now");
  Bytes packet = CommandWith(kCmdPlayerLeftScope, left.Data());
  // 24 bytes of header, then 4 + 2 + 4 for the numbers and 30 for the short string.
  ASSERT_EQ(packet.size(), 64u);
  auto l = ParsePlayerLeftScope(packet);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->playerID, 5u);
  EXPECT_EQ(l->reason, 2);
  EXPECT_EQ(l->actorID, 9u);
  EXPECT_EQ(l->text, "bye now");

  // The missing byte is padding behind "bye now", but the layout is of fixed size and the parser
  // does not accept less.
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
  // The plain form ends at 30 bytes, so there is no room for a channel id and the optional stays
  // empty.
  EXPECT_FALSE(e->channelID);

  // The wrong-password variant carries the channel id.
  b.resize(34);
  // 0xFF91 is 65536 - 111, the type field's form of -111. Growing the packet to 34 bytes makes
  // room for the 32-bit channel id at offset 30.
  PutLE16(b.data() + 2, 0xFF91);
  PutLE32(b.data() + 30, 4);
  e = ParseErrorReply(b);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -111);
  EXPECT_EQ(e->channelID, 4u);

  // Six payload bytes give this command the same 30 bytes as an error reply, so the size alone
  // must not decide; its type is not a negative number.
  EXPECT_FALSE(IsErrorReply(CommandWith(kCmdPlayerFlagsChanged, Bytes(6, 0))));
}

// The three strings of a channel entry are zero-terminated and vary in length, so an entry has no
// fixed size. The second one is found only if the first was consumed exactly, and its two empty
// strings check that a lone terminator counts as a string.
TEST(ChannelList, ParsesEntriesWithTheirStrings) {
  ByteWriter w;
  w.U32(2);
  WriteChannelEntry(w, ChannelEntry{1, 16, 5, -1, 0, 32000, "Default", "Default", "Default Channel"});
  // The initializers follow the field order: id, flags, codec, parent, order, user limit, then
  // name, topic and description. A parent of -1 has to survive as a signed number.
  WriteChannelEntry(w, ChannelEntry{2, 8, 5, 1, 3, 10, "Sub", "", ""});
  auto list = ParseChannelList(CommandWith(kCmdChannelList, w.Data()));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Default");
  EXPECT_EQ((*list)[0].parentID, -1);
  EXPECT_EQ((*list)[0].maxUsers, 32000);
  EXPECT_EQ((*list)[0].description, "Default Channel");
  EXPECT_EQ((*list)[1].parentID, 1);
  EXPECT_EQ((*list)[1].order, 3);

  // A count promising more entries than the packet holds is malformed.
  Bytes b = CommandWith(kCmdChannelList, w.Data());
  PutLE32(b.data() + 24, 40);
  EXPECT_FALSE(ParseChannelList(b));
}

TEST(TextMessages, SendPayloadAndReceivedMessage) {
  Bytes payload = BuildSendTextRequest({77, kTextToChannel, 3, "hello"});
  ASSERT_EQ(24 + payload.size(), 33u + 6);
  EXPECT_EQ(GetLE32(payload.data()), 77u);
  EXPECT_EQ(payload[4], kTextToChannel);
  EXPECT_EQ(GetLE32(payload.data() + 5), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data() + 9)), "hello");

  ByteWriter w;
  w.U32(255);
  w.U8(0);
  w.ShortString(29, "SERVER");
  w.ZString("restart soon");
  auto m = ParseTextMessage(CommandWith(kCmdTextMessage, w.Data()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value, 255u);
  EXPECT_EQ(m->sender, "SERVER");
  EXPECT_EQ(m->text, "restart soon");
}

TEST(ChannelSwitch, PayloadMakesA58ByteCommand) {
  Bytes b = BuildChannelSwitchRequest({12, "pw"});
  ASSERT_EQ(24 + b.size(), 58u);
  EXPECT_EQ(GetLE32(b.data()), 12u);
  EXPECT_EQ(GetShortString(b.data() + 4, 29), "pw");
}

TEST(Voice, ClientPacketLayouts) {
  Bytes payload{1, 2, 3};
  auto v = BuildVoiceC2S(kVoiceChannel, 5, 0xAABBCCDD, 4, 9, payload.data(), payload.size());
  // For a channel the three voice bytes follow the 16-byte header directly, so there is no target
  // count in between.
  ASSERT_EQ(v->Size(), 19u);
  EXPECT_TRUE(v->IsVoiceC2S());
  const uint8_t* d = v->Data();
  EXPECT_EQ(d[2], kVoiceChannel);
  EXPECT_EQ(d[3], 5);
  EXPECT_EQ(GetLE32(d + 4), 0xAABBCCDDu);
  EXPECT_EQ(GetLE32(d + 8), 4u);
  EXPECT_EQ(GetLE16(d + 12), 9);
  EXPECT_EQ(d[16], 1);

  auto w = BuildVoiceC2S(kVoiceWhisper, 5, 1, 4, 10, payload.data(), payload.size(),
                         {{kWhisperToPlayer, 7}, {kWhisperToChannel, 2}});
  // A whisper puts a count byte and five bytes per target, a kind and a 32-bit id, between header
  // and voice data: 16 + 1 + 2 * 5 + 3 = 30.
  ASSERT_EQ(w->Size(), 16u + 1 + 10 + 3);
  // The pointer still referred to the first packet, so it has to be fetched again before the
  // whisper's bytes are read.
  d = w->Data();
  EXPECT_EQ(d[16], 2);
  EXPECT_EQ(d[17], kWhisperToPlayer);
  EXPECT_EQ(GetLE32(d + 18), 7u);
  EXPECT_EQ(d[22], kWhisperToChannel);
  EXPECT_EQ(GetLE32(d + 23), 2u);
  EXPECT_EQ(d[27], 1);  // the payload is the tail after the targets
}

TEST(Voice, ParsesServerCopies) {
  Bytes payload{9, 8, 7, 6};
  auto p = NewVoiceS2CPacket(kVoiceWhisper, 3, 0x10, 2, 0x55, 8, 300, payload.data(), payload.size());
  auto v = ParseVoiceS2C(*p);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, kVoiceWhisper);
  EXPECT_EQ(v->format, 3);
  EXPECT_EQ(v->connectionID, 0x10u);
  EXPECT_EQ(v->playerID, 2u);
  EXPECT_EQ(v->spare, 0x55);
  EXPECT_EQ(v->speakerID, 8u);
  EXPECT_EQ(v->speakerSequence, 300);
  // The parser gets no length for the voice data; whatever follows the 22-byte header is the
  // payload.
  EXPECT_EQ(v->payload, payload);

  // The first 21 bytes of a good packet, one short of the header. The class minimum must be
  // enforced before the fields are read, since the speaker's sequence ends at byte 22.
  TPacket shortPacket(p->Data(), 21);
  EXPECT_FALSE(ParseVoiceS2C(shortPacket));
}

// ---- what the server builds -------------------------------------------------------

std::string Hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // The high four bits come first, so 0xF0 gives "f0" and the text reads in the order of the bytes
  // on the wire.
  for (size_t i = 0; i < n; ++i) s += {digits[d[i] >> 4], digits[d[i] & 15]};
  return s;
}
std::string Hex(const TPacketMemoryStream& p) { return Hex(p.Data(), p.Size()); }
// Counts in bytes, not digits: Z(12) is 24 characters and stands for the command header's offsets
// 12 to 23.
std::string Z(size_t n) { return std::string(2 * n, '0'); }
// The command header as every server command starts, for connection
// 0x01020304 and player 5; sequence, resend count, fragments and checksum are
// the sender's and still zero.
std::string Header(uint16_t type) {
  // The low byte goes first, as on the wire: type 0xFF9A becomes "9aff". The connection 0x01020304
  // appears as "04030201" for the same reason.
  uint8_t t[2] = {uint8_t(type), uint8_t(type >> 8)};
  return "f0be" + Hex(t, 2) + "04030201" + "05000000" + Z(12);
}

const CommandTo kTo{0x01020304, 5};

// Expected packets are written as hex text, one literal per field. In the first case "03" is the
// length of "Bob", "426f62" its letters, and Z(26) fills the field up to 29. Empty strings differ
// by kind: an empty text message still ends in one "00", while an empty link at the end of the
// login packet adds nothing after the 256-byte short string.
TEST(ServerCommands, BuildersLayOutTheirPacketsByteForByte) {
  struct Case {
    const char* what;
    PacketPtr packet;
    std::string expected;
  };
  // clang-format off: one field per literal, as the layout tables list them
  Case cases[] = {
      {"entered scope", BuildPlayerEnteredScope(kTo, {9, 3, 1, 4, 32, "Bob"}),
       Header(100) + "09000000" "03000000" "0100" "0400" "2000" "03" "426f62" + Z(26)},
      {"left scope", BuildPlayerLeftScope(kTo, {7, 2, 9, "bye"}),
       Header(101) + "07000000" "0200" "09000000" "03" "627965" + Z(26)},
      {"kicked from channel", BuildPlayerKickedFromChannel(kTo, 7, 3, 1, 0x0102, "spam"),
       Header(102) + "07000000" "03000000" "01000000" "0201" "04" "7370616d" + Z(25)},
      {"switched channel", BuildPlayerSwitchedChannel(kTo, 7, 3, 4, 1),
       Header(103) + "07000000" "03000000" "04000000" "0100"},
      {"flags", BuildPlayerFlagsChanged(kTo, 7, 0x0104), Header(104) + "07000000" "0401"},
      {"voice request", BuildPlayerRequestedVoice(kTo, 7, "pls"), Header(105) + "07000000" "03" "706c73" + Z(26)},
      {"channel privilege", BuildPrivilegeChanged(106, kTo, 7, 2, 1, 9), Header(106) + "07000000" "02" "01" "09000000"},
      {"player privilege", BuildPrivilegeChanged(107, kTo, 7, 0, 4, 9), Header(107) + "07000000" "00" "04" "09000000"},
      {"moved", BuildPlayerMovedToChannel(kTo, 7, 3, 4, 9, 1),
       Header(109) + "07000000" "03000000" "04000000" "09000000" "0100"},
      {"channel created", BuildChannelCreated(kTo, 9, {2, 0x10, 5, -1, 3, 20, "A", "t", ""}),
       Header(110) + "09000000" "02000000" "1000" "0500" "ffffffff" "0300" "1400" "4100" "7400" "00"},
      {"channel name", BuildChannelTextChanged(111, kTo, 2, 9, "New"), Header(111) + "02000000" "09000000" "4e657700"},
      {"channel topic, empty", BuildChannelTextChanged(112, kTo, 2, 9, ""), Header(112) + "02000000" "09000000" "00"},
      {"channel properties", BuildChannelPropertiesChanged(kTo, 2, 0x12, 5, 9),
       Header(113) + "02000000" "1200" "0500" "09000000"},
      // The destroyed channel's id travels in 16 bits.
      {"channel destroyed", BuildChannelDestroyed(kTo, 0x10002, 9), Header(115) + "0200" "09000000"},
      {"channel max users", BuildChannelValueChanged(116, kTo, 2, 50, 9), Header(116) + "02000000" "3200" "09000000"},
      {"text", BuildTextMessage(kTo, {255, 2, "SERVER", "hi"}),
       Header(130) + "ff000000" "02" "06" "534552564552" + Z(23) + "686900"},
      {"text, empty", BuildTextMessage(kTo, {7, 0, "", ""}), Header(130) + "07000000" "00" + Z(30) + "00"},
      {"error", BuildErrorReply(kTo, -102, 303, 17), Header(0xFF9A) + "2f01" "11000000"},
      {"error with channel", BuildErrorReply(kTo, -111, 303, 17, 4), Header(0xFF91) + "2f01" "11000000" "04000000"},
      {"password changed", BuildChannelPasswordChanged(kTo), Header(204) + "00000000"},
      {"account registered", BuildPlayerAdminRegistered(kTo), Header(311)},
      {"muted", BuildPlayerMuted(kTo, 7, true), Header(321) + "07000000" "01"},
      {"ban list", BuildBanList(kTo, {{"10.0.0.1", 30, "admin"}, {"", 0, ""}}),
       Header(411) + "02000000" "31302e302e302e3100" "1e00" "61646d696e00" "00" "0000" "00"},
      {"end of login", BuildLoginEnd(kTo, {"http://g", ""}), Header(8) + "08" "687474703a2f2f67" + Z(247)},
      {"end of login with link", BuildLoginEnd(kTo, {"", "x"}), Header(8) + Z(256) + "7800"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(Hex(*c.packet), c.expected) << c.what;
  // Every one of them is a command the client's parsers take as such.
  for (const Case& c : cases) EXPECT_TRUE(c.packet->IsCommand()) << c.what;
}

// Every command of a paced list, in order.
std::vector<PacketPtr> Drain(TPacedList& list) {
  std::vector<PacketPtr> out;
  while (list.Remaining() > 0) out.push_back(list.Next());
  return out;
}
std::vector<std::string> Hexes(const std::vector<PacketPtr>& packets) {
  std::vector<std::string> out;
  for (const PacketPtr& p : packets) out.push_back(Hex(*p));
  return out;
}

TEST(ServerCommands, PacedListsAreTheBuiltListsByteForByte) {
  // Players 1..25 in two scopes (top channels 1 and 2) and one in none.
  std::vector<PlayerEntry> players;
  std::vector<int64_t> scopes;
  for (uint32_t i = 1; i <= 25; ++i) {
    players.push_back({i, i % 3 == 0 ? 2u : 1u, uint16_t(i), uint16_t(i * 2), uint16_t(i * 3),
                       std::string(i % 29 + 1, char('a' + i % 26))});
    scopes.push_back(i == 25 ? TPlayerListSnapshot::kNoScope : players.back().channelID);
  }
  TPlayerListSnapshot snapshot;
  for (size_t i = 0; i < players.size(); ++i) snapshot.Set(i, players[i], scopes[i]);

  struct Case {
    size_t count;
    std::optional<int64_t> scope;
  };
  for (const Case& c : std::vector<Case>{{25, std::nullopt},
                                         {20, std::nullopt},
                                         {9, std::nullopt},
                                         {0, std::nullopt},
                                         {25, 1},
                                         {25, 2},
                                         {12, 2},
                                         {25, 7}}) {
    std::vector<PlayerEntry> expected;
    for (size_t i = 0; i < c.count; ++i)
      if (!c.scope || scopes[i] == *c.scope) expected.push_back(players[i]);
    TPacedListPtr paced = PacedPlayerList(108, kTo, snapshot.Share(), c.count, c.scope);
    EXPECT_EQ(paced->Remaining(), (expected.size() + 9) / 10) << c.count;
    EXPECT_EQ(Hexes(Drain(*paced)), Hexes(BuildPlayerList(108, kTo, expected)))
        << c.count << " scope " << (c.scope ? *c.scope : -1);
  }

  // A list reads the entries as they were when it was made: later logins
  // change, drop and append entries of the same snapshot while it is sent.
  TPacedListPtr early = PacedPlayerList(7, kTo, snapshot.Share(), 11, std::nullopt);
  PacketPtr first = early->Next();
  const PlayerEntry late{99, 1, 0, 0, 0, "Late"};
  snapshot.Set(10, late, 1);
  snapshot.Set(3, late, 1);
  snapshot.Truncate(5);
  for (size_t i = 5; i < 40; ++i) snapshot.Set(i, late, 1);
  std::vector<PacketPtr> got;
  got.push_back(std::move(first));
  for (PacketPtr& p : Drain(*early)) got.push_back(std::move(p));
  EXPECT_EQ(Hexes(got), Hexes(BuildPlayerList(7, kTo, {players.begin(), players.begin() + 11})));
  // And the snapshot says what it holds now.
  EXPECT_EQ(snapshot.Size(), 40u);
  EXPECT_TRUE(snapshot.Holds(3, late, 1));
  EXPECT_TRUE(snapshot.Holds(4, players[4], scopes[4]));
  EXPECT_TRUE(snapshot.Holds(39, late, 1));
  EXPECT_FALSE(snapshot.Holds(39, late, 2));
  EXPECT_FALSE(snapshot.Holds(39, {99, 1, 0, 0, 1, "Late"}, 1));
  EXPECT_FALSE(snapshot.Holds(40, late, 1));
  std::vector<PlayerEntry> now(players.begin(), players.begin() + 5);
  now[3] = late;
  for (size_t i = 5; i < 40; ++i) now.push_back(late);
  EXPECT_EQ(Hexes(Drain(*PacedPlayerList(7, kTo, snapshot.Share(), 40, std::nullopt))),
            Hexes(BuildPlayerList(7, kTo, now)));

  // The second packet of a list of eleven, straight from the layout: one
  // entry, nine empty slots.
  EXPECT_EQ(Hex(*got[1]), Header(7) +
                              "01000000"
                              "0b000000"
                              "01000000"
                              "0b00"
                              "1600"
                              "2100"
                              "0c" +
                              Hex(reinterpret_cast<const uint8_t*>("llllllllllll"), 12) + Z(29 - 12) + Z(9 * 44));

  // Channel lists, also one with a command longer than a datagram.
  std::vector<ChannelEntry> channels;
  for (uint32_t i = 1; i <= 20; ++i) channels.push_back({i, 0, 5, -1, 0, 10, std::string(20, 'c'), "", ""});
  channels.push_back({21, 0, 5, -1, 0, 10, "Long", "topic", std::string(4000, 'd')});
  auto payloads = std::make_shared<const std::vector<Bytes>>(ChannelListPayloads(channels));
  TPacedListPtr pacedChannels = PacedChannelList(kTo, payloads);
  EXPECT_EQ(pacedChannels->Remaining(), 2u);  // the last one is longer than a datagram
  EXPECT_EQ(Hexes(Drain(*pacedChannels)), Hexes(BuildChannelList(kTo, channels)));
  EXPECT_EQ(Hexes(Drain(*PacedChannelList(kTo, payloads))), Hexes(BuildChannelList(kTo, channels)))
      << "the payloads are shared, not used up";
}

// Player lists are cut by count and channel lists by size. Twelve players need two packets, ten
// and two, and both keep the full 468 bytes.
TEST(ServerCommands, ListsAreCutIntoPacketsOfTheirSize) {
  std::vector<PlayerEntry> players;
  for (uint32_t i = 1; i <= 12; ++i) players.push_back({i, 1, 0, 0, 0, "P" + std::to_string(i)});
  // Both types share one layout, so the same checks run for each.
  for (uint16_t type : {uint16_t(7), uint16_t(108)}) {
    auto packets = BuildPlayerList(type, kTo, players);
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& p : packets) {
      ASSERT_EQ(p->Size(), 468u);  // always ten slots, the unused ones zero
      EXPECT_EQ(p->Type(), type);
    }
    const uint8_t* second = packets[1]->Data();
    EXPECT_EQ(GetLE32(second + 24), 2u);
    // Slots start at offset 28, after the header and the count, and are 44 bytes apart; this is
    // the second packet's second slot, player 12.
    EXPECT_EQ(GetLE32(second + 28 + 44), 12u);
    EXPECT_EQ(GetShortString(second + 28 + 44 + 14, 29), "P12");
    EXPECT_EQ(Hex(second + 28 + 2 * 44, 8 * 44), Z(8 * 44));
  }
  // No players means no packet at all, not a packet with a count of zero.
  EXPECT_TRUE(BuildPlayerList(7, kTo, {}).empty());

  // Channel entries fill a packet until it passes 472 bytes.
  std::vector<ChannelEntry> channels;
  // The fixed fields take 16 bytes, the name 20 + 1, and the two empty strings one terminator
  // each: 39 bytes per entry.
  for (uint32_t i = 1; i <= 20; ++i) channels.push_back({i, 0, 5, -1, 0, 10, std::string(20, 'c'), "", ""});
  auto lists = BuildChannelList(kTo, channels);
  // Entries of 39 bytes: 28 + 11 * 39 = 457 leaves room, the 12th passes
  // 472 and closes the packet.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(GetLE32(lists[0]->Data() + 24), 12u);
  // The limit is tested after an entry was added, so a closed packet may be larger than 472 bytes:
  // here 28 + 468 = 496.
  EXPECT_EQ(lists[0]->Size(), 24u + 4 + 12 * 39);
  EXPECT_EQ(GetLE32(lists[1]->Data() + 24), 8u);
  // The second packet has its own count and starts with the channel after the last one sent; none
  // is lost or repeated at the cut.
  EXPECT_EQ(GetLE32(lists[1]->Data() + 28), 13u);
}

TEST(ServerCommands, LoginReplyAndInformationLayouts) {
  LoginReply r;
  r.result = 1;
  r.serverName = "Srv";
  r.platformTag = "Linux";
  r.serverVersion = {2, 0, 28, 9};
  r.codecMask = 0x1FFF;
  r.serverFlags = 2;
  for (size_t i = 0; i < r.permissions.size(); ++i) r.permissions[i] = uint8_t(i + 1);
  r.maxUsers = 32;
  r.connectionID = 0xCAFEBABE;
  r.playerID = 7;
  r.headerPlayerID = 7;
  r.text = "Welcome";
  auto p = BuildLoginReply(r);
  ASSERT_EQ(p->Size(), 436u);
  const uint8_t* d = p->Data();
  // The connection id in the header stays zero although one is being assigned; the new id travels
  // in the body at offset 172. Sequence and checksum, offsets 12 to 19, are still zero in what the
  // builder returns.
  EXPECT_EQ(Hex(d, 20), "f4be0400" "00000000" "07000000" + Z(8));
  EXPECT_EQ(GetShortString(d + 20, 29), "Srv");
  EXPECT_EQ(GetShortString(d + 50, 29), "Linux");
  EXPECT_EQ(Hex(d + 80, 8), "0200" "0000" "1c00" "0900");
  EXPECT_EQ(Hex(d + 88, 14), "01000000" "ff1f0000" "00000000" "0200");
  EXPECT_EQ(d[102], 1);
  EXPECT_EQ(d[167], 66);
  EXPECT_EQ(Hex(d + 168, 12), "20000000" "bebafeca" "07000000");
  EXPECT_EQ(GetShortString(d + 180, 255), "Welcome");
  // The checksum was not set, so the parser goes by the layout alone.
  auto back = ParseLoginReply(*p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->permissions, r.permissions);

  ServerProperties s;
  s.codecMask = 0x20;
  s.serverFlags = 3;
  s.permissions[65] = 0xAB;
  s.maxUsers = 40;
  s.welcomeMessage = "Hi";
  s.serverName = "Srv";
  auto sp = BuildServerPropertiesChanged(kTo, s);
  ASSERT_EQ(sp->Size(), 390u);
  d = sp->Data();
  EXPECT_EQ(Hex(d, 24), Header(140));
  EXPECT_EQ(Hex(d + 24, 10), "20000000" "00000000" "0300");
  // The permissions start at offset 34, right after the 16-bit flags, so index 65 lands on 34 + 65
  // = 99. Checking only the last one fixes both the start and the length of the block.
  EXPECT_EQ(d[99], 0xAB);
  EXPECT_EQ(GetLE32(d + 100), 40u);
  EXPECT_EQ(GetShortString(d + 104, 255), "Hi");
  EXPECT_EQ(GetShortString(d + 360, 29), "Srv");

  ConnectionInfo c;
  c.playerID = 7;
  c.secondsOnline = 60;
  c.packetLoss = 3;
  c.averageRTT = 40;
  c.secondsIdle = 5;
  c.clientVersion = {2, 0, 28, 1};
  c.packetsSent = 11;
  c.bytesSent = 12;
  c.packetsReceived = 13;
  c.bytesReceived = 14;
  c.address = "127.0.0.1";
  c.port = 9000;
  c.loginName = "anna";
  c.channelID = 2;
  c.channelPrivileges = 4;
  c.playerPrivileges = 5;
  c.platform = "Linux";
  auto ci = BuildConnectionInfo(kTo, c);
  ASSERT_EQ(ci->Size(), 164u);
  d = ci->Data();
  EXPECT_EQ(Hex(d, 24), Header(404));
  // Covers offsets 24 to 63 in one go: player and seconds online, 16-bit loss and round trip time,
  // idle seconds, four 16-bit version numbers and four 32-bit counters.
  EXPECT_EQ(Hex(d + 24, 40), "07000000" "3c000000" "0300" "2800" "05000000" "0200" "0000" "1c00" "0100"
                             "0b000000" "0c000000" "0d000000" "0e000000");
  EXPECT_EQ(GetShortString(d + 64, 29), "127.0.0.1");
  EXPECT_EQ(GetLE16(d + 94), 9000);
  EXPECT_EQ(GetShortString(d + 96, 29), "anna");
  EXPECT_EQ(Hex(d + 126, 8), "02000000" "0400" "0500");
  EXPECT_EQ(GetShortString(d + 134, 29), "Linux");

  ServerInfo i;
  // Larger than 32 bits on purpose: the field must come out as "0100000001000000", which a 32-bit
  // write could not produce. Uptime, traffic totals and logins take eight bytes; the player count
  // and the rates take four.
  i.secondsUp = 0x100000001;
  i.serverVersion = {2, 0, 28, 9};
  i.players = 3;
  i.packetsSent = 1;
  i.bytesSent = 2;
  i.packetsReceived = 3;
  i.bytesReceived = 4;
  i.receiveRateSecond = 5;
  i.sendRateSecond = 6;
  i.receiveRateMinute = 7;
  i.sendRateMinute = 8;
  i.logins = 9;
  auto si = BuildServerInfo(kTo, i);
  EXPECT_EQ(Hex(*si), Header(406) + "0100000001000000" "0200" "0000" "1c00" "0900" "03000000" "0100000000000000"
                          "0200000000000000" "0300000000000000" "0400000000000000" "05000000" "06000000" "07000000"
                          "08000000" "0900000000000000");
}


// The client's parsers read back every field of what the builders write, and
// refuse the same packet cut one byte short.
TEST(ServerCommands, ParsersReadBackWhatTheBuildersWrite) {
  auto bytes = [](const PacketPtr& p) { return PacketBytes(*p); };
  // Takes the bytes by value, so the full packet stays usable after its shortened copy was tried.
  auto cut = [](Bytes b) {
    b.pop_back();
    return b;
  };

  Bytes kicked = bytes(BuildPlayerKickedFromChannel(kTo, 7, 3, 1, 4, "spam"));
  auto k = ParsePlayerChannelChange(kicked);
  ASSERT_TRUE(k);
  // std::tie compares the fields as one tuple of references; the expected values are given
  // matching types such as 7u and uint16_t(4).
  EXPECT_EQ(std::tie(k->playerID, k->oldChannelID, k->newChannelID, k->channelPrivileges, k->reason),
            std::make_tuple(7u, 3u, 1u, uint16_t(4), std::string("spam")));
  EXPECT_FALSE(ParsePlayerChannelChange(cut(kicked)));
  Bytes moved = bytes(BuildPlayerMovedToChannel(kTo, 7, 3, 4, 9, 1));
  auto m = ParsePlayerChannelChange(moved);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::tie(m->playerID, m->oldChannelID, m->newChannelID, m->actorID, m->channelPrivileges),
            std::make_tuple(7u, 3u, 4u, 9u, uint16_t(1)));
  EXPECT_FALSE(ParsePlayerChannelChange(cut(moved)));
  // One parser serves the kick, the switch and the move, whose layouts differ. A switch carries no
  // actor, so actorID is expected to be 0.
  auto sw = ParsePlayerChannelChange(bytes(BuildPlayerSwitchedChannel(kTo, 7, 3, 4, 2)));
  ASSERT_TRUE(sw);
  EXPECT_EQ(std::tie(sw->newChannelID, sw->actorID, sw->channelPrivileges), std::make_tuple(4u, 0u, uint16_t(2)));

  auto f = ParsePlayerFlagsChanged(bytes(BuildPlayerFlagsChanged(kTo, 7, 0x44)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->flags, 0x44);
  auto v = ParsePlayerRequestedVoice(bytes(BuildPlayerRequestedVoice(kTo, 7, "please")));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->message, "please");
  auto pc = ParsePrivilegeChanged(bytes(BuildPrivilegeChanged(kCmdPlayerPrivilegeChanged, kTo, 7, 2, 4, 9)));
  ASSERT_TRUE(pc);
  EXPECT_EQ(std::tie(pc->playerID, pc->action, pc->index, pc->actorID),
            std::make_tuple(7u, uint8_t(2), uint8_t(4), 9u));

  auto created = ParseChannelCreated(bytes(BuildChannelCreated(kTo, 9, {2, 0x10, 5, 1, 3, 20, "A", "t", "d"})));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->actorID, 9u);
  EXPECT_EQ(created->channel.parentID, 1);
  EXPECT_EQ(created->channel.description, "d");
  struct ChannelCase {
    PacketPtr packet;
    ChannelChange expected;
  };
  // The expected values are channel, actor, text, flags, codec and value. What a command does not
  // carry has to stay empty or zero, so a parser that reads a field under the wrong type is
  // caught.
  ChannelCase changes[] = {
      {BuildChannelTextChanged(kCmdChannelTopicChanged, kTo, 2, 9, "topic"), {2, 9, "topic", 0, 0, 0}},
      {BuildChannelPropertiesChanged(kTo, 2, 0x12, 5, 9), {2, 9, "", 0x12, 5, 0}},
      {BuildChannelDestroyed(kTo, 2, 9), {2, 9, "", 0, 0, 0}},
      {BuildChannelValueChanged(kCmdChannelOrderChanged, kTo, 2, 50, 9), {2, 9, "", 0, 0, 50}},
  };
  for (const auto& c : changes) {
    Bytes b = bytes(c.packet);
    auto got = ParseChannelChange(b);
    ASSERT_TRUE(got) << c.packet->Type();
    EXPECT_EQ(std::tie(got->channelID, got->actorID, got->text, got->flags, got->codec, got->value),
              std::tie(c.expected.channelID, c.expected.actorID, c.expected.text, c.expected.flags, c.expected.codec,
                       c.expected.value))
        << c.packet->Type();
    // The topic packet ends in a zero-terminated text, where the last byte is only the terminator.
    // The refusal of a shortened packet is therefore asserted just for the others, which end in
    // the 32-bit actor id.
    if (c.expected.text.empty()) {
      EXPECT_FALSE(ParseChannelChange(cut(b))) << c.packet->Type();
    }
  }

  auto mute = ParsePlayerMuted(bytes(BuildPlayerMuted(kTo, 7, true)));
  ASSERT_TRUE(mute);
  EXPECT_TRUE(mute->muted);

  ServerProperties sp;
  sp.maxUsers = 40;
  sp.permissions[3] = 9;
  sp.welcomeMessage = "Hi";
  sp.serverName = "Srv";
  Bytes props = bytes(BuildServerPropertiesChanged(kTo, sp));
  auto spBack = ParseServerPropertiesChanged(props);
  ASSERT_TRUE(spBack);
  EXPECT_EQ(std::tie(spBack->maxUsers, spBack->permissions, spBack->welcomeMessage, spBack->serverName),
            std::tie(sp.maxUsers, sp.permissions, sp.welcomeMessage, sp.serverName));
  EXPECT_FALSE(ParseServerPropertiesChanged(cut(props)));

  ConnectionInfo ci;
  ci.port = 9000;
  ci.platform = "Linux";
  ci.playerPrivileges = 5;
  auto ciBack = ParseConnectionInfo(bytes(BuildConnectionInfo(kTo, ci)));
  ASSERT_TRUE(ciBack);
  EXPECT_EQ(std::tie(ciBack->port, ciBack->platform, ciBack->playerPrivileges),
            std::tie(ci.port, ci.platform, ci.playerPrivileges));
  ServerInfo si;
  // Does not fit in 32 bits, so a parser that reads only half of the field would return another
  // number.
  si.logins = 1234567890123;
  si.sendRateMinute = 8;
  auto siBack = ParseServerInfo(bytes(BuildServerInfo(kTo, si)));
  ASSERT_TRUE(siBack);
  EXPECT_EQ(std::tie(siBack->logins, siBack->sendRateMinute), std::tie(si.logins, si.sendRateMinute));

  Bytes bans = bytes(BuildBanList(kTo, {{"10.0.0.1", 30, "admin"}, {"10.0.0.2", 0, ""}}));
  auto bansBack = ParseBanList(bans);
  ASSERT_TRUE(bansBack);
  ASSERT_EQ(bansBack->size(), 2u);
  EXPECT_EQ((*bansBack)[0].minutes, 30);
  EXPECT_EQ((*bansBack)[0].by, "admin");
  // The ban entries vary in length, so the second address is right only if the first entry's two
  // strings and its 16-bit minutes were consumed exactly.
  EXPECT_EQ((*bansBack)[1].address, "10.0.0.2");
  PutLE32(bans.data() + 24, 3);  // a count promising more than the packet holds
  EXPECT_FALSE(ParseBanList(bans));
}


// What the server reads of the two fixed-size login requests.
TEST(ServerCommands, LoginRequestsAreReadBackAndSizeChecked) {
  LoginRequest req;
  req.version = {2, 0, 28, 7};
  req.loginKind = 2;
  req.loginName = "admin";
  req.password = "pw";
  req.nickname = "Anna";
  auto p = BuildLoginRequest(req, 1);
  auto got = ParseLoginRequest(*p);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->textsFit);
  EXPECT_EQ(std::tie(got->request.version, got->request.loginKind, got->request.loginName, got->request.password,
                     got->request.nickname),
            std::tie(req.version, req.loginKind, req.loginName, req.password, req.nickname));
  // Byte 150 is the nickname's length byte, and 30 is one more than the field holds. The request
  // is still returned, with the text held to 29 characters and textsFit telling the caller. The
  // edit also makes the stored checksum stale, so ParseLoginRequest evidently does not verify it.
  p->Data()[150] = 30;  // a nickname claiming 30 characters
  got = ParseLoginRequest(*p);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->textsFit);
  EXPECT_EQ(got->request.nickname.size(), 29u);
  // Only exactly 180 bytes are accepted: one less and one more are both refused.
  EXPECT_FALSE(ParseLoginRequest(*BuildLoginRequest(req, 1, 179)));
  EXPECT_FALSE(ParseLoginRequest(*BuildLoginRequest(req, 1, 181)));

  LoginStep3 s;
  s.mode = 1;
  s.channel = "Lobby";
  s.subchannel = "Corner";
  s.channelPassword = "pw";
  s.uploadBandwidth = 64;
  Bytes step3 = CommandWith(kCmdLoginStep3, LoginStep3Payload(s));
  auto back = ParseLoginStep3(step3);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::tie(back->mode, back->channel, back->subchannel, back->channelPassword, back->uploadBandwidth),
            std::tie(s.mode, s.channel, s.subchannel, s.channelPassword, s.uploadBandwidth));
  // Here too the size must match exactly. The whole valid request is still there in front of the
  // extra byte, yet 121 bytes are refused.
  step3.push_back(0);
  EXPECT_FALSE(ParseLoginStep3(step3));
}

// ---- client requests ----------------------------------------------------------

Bytes Hex(std::initializer_list<int> bytes) { return Bytes(bytes.begin(), bytes.end()); }

Bytes WithShortString(Bytes head, const std::string& text) {
  head.push_back(static_cast<uint8_t>(text.size()));
  head.insert(head.end(), text.begin(), text.end());
  head.resize(head.size() + 29 - text.size(), 0);
  return head;
}

TEST(ClientRequests, BuildersLayOutTheirPayloadsByteForByte) {
  const struct {
    const char* name;
    Bytes built;
    Bytes expected;
  } cases[] = {
      {"201", BuildChannelCreateRequest({0x0102, 3, -1, 7, 20, "N", "T", "", "p"}),
       Hex({0, 0, 0, 0, 2, 1, 3, 0, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 20, 0, 'N', 0, 'T', 0, 0, 'p', 0})},
      {"203", BuildChannelPasswordRequest({5, "pw"}), WithShortString(Hex({5, 0, 0, 0}), "pw")},
      {"205", BuildChannelPropertiesRequest({5, 0x0410, 2}), Hex({5, 0, 0, 0, 0x10, 4, 2, 0})},
      {"206", BuildChannelTextRequest({0x01020304, "ab"}), Hex({4, 3, 2, 1, 'a', 'b', 0})},
      {"209", BuildChannelDestroyRequest({9}), Hex({9, 0, 0, 0})},
      {"210", BuildChannelValueRequest({9, 0x0203}), Hex({9, 0, 0, 0, 3, 2})},
      {"301", BuildPlayerKickRequest({2, "bye"}), WithShortString(Hex({2, 0, 0, 0}), "bye")},
      {"303", BuildChannelSwitchRequest({12, ""}), WithShortString(Hex({12, 0, 0, 0}), "")},
      {"304", BuildPlayerFlagsRequest({0x0104}), Hex({4, 1})},
      {"305", BuildRequestVoiceRequest({"may I"}), WithShortString({}, "may I")},
      {"306", BuildPrivilegeChangeRequest({3, 2, 1}), Hex({3, 0, 0, 0, 2, 1})},
      {"308", BuildPlayerRegisterRequest({"ann", "pw"}), WithShortString(WithShortString({}, "ann"), "pw")},
      {"310", BuildAdminRegisterRequest({"ann", "pw", true}), [] {
         Bytes b = WithShortString(WithShortString({}, "ann"), "pw");
         b.push_back(1);
         return b;
       }()},
      {"320", BuildPlayerMuteRequest({7, 1}), Hex({7, 0, 0, 0, 1})},
      {"324", BuildBanAddressRequest({0x0102, "10.*"}), Hex({2, 1, '1', '0', '.', '*', 0})},
      {"325", BuildBanPlayerRequest({4, 60, "x"}), WithShortString(Hex({4, 0, 0, 0, 60, 0}), "x")},
      {"326", BuildUnbanAddressRequest({"1.2"}), Hex({'1', '.', '2', 0})},
      {"330", BuildPlayerMoveRequest({4, 5}), Hex({4, 0, 0, 0, 5, 0, 0, 0})},
      {"340", BuildUploadBandwidthRequest({-1}), Hex({0xFF, 0xFF, 0xFF, 0xFF})},
      {"400", BuildConnectionInfoRequest({6}), Hex({6, 0, 0, 0})},
      {"430", BuildSendTextRequest({1, kTextToPlayer, 2, "hi"}), Hex({1, 0, 0, 0, 2, 2, 0, 0, 0, 'h', 'i', 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(ClientRequests, ParsersReadBackWhatTheBuildersWrite) {
  auto reader = [](const Bytes& b) { return ByteReader(b); };
  {
    const ChannelCreateRequest in{1, 2, 3, 4, 5, "name", "topic", "description", "password"};
    const Bytes b = BuildChannelCreateRequest(in);
    ByteReader r = reader(b);
    const ChannelCreateRequest out = ParseChannelCreateRequest(r);
    EXPECT_EQ(std::tie(out.flags, out.codec, out.parentID, out.order, out.maxUsers, out.name, out.topic,
                       out.description, out.password),
              std::tie(in.flags, in.codec, in.parentID, in.order, in.maxUsers, in.name, in.topic, in.description,
                       in.password));
  }
  {
    const Bytes b = BuildSendTextRequest({42, kTextToChannel, 0xFFFFFFFD, "hello"});
    ByteReader r = reader(b);
    const SendTextRequest out = ParseSendTextRequest(r);
    EXPECT_EQ(std::tie(out.value, out.kind, out.target, out.text),
              std::make_tuple(42u, uint8_t{kTextToChannel}, 0xFFFFFFFDu, std::string("hello")));
  }
  {
    const Bytes b = BuildBanPlayerRequest({0xFFFFFFFE, 300, "flood"});
    ByteReader r = reader(b);
    const BanPlayerRequest out = ParseBanPlayerRequest(r);
    EXPECT_EQ(std::tie(out.playerID, out.minutes, out.reason),
              std::make_tuple(0xFFFFFFFEu, uint16_t{300}, std::string("flood")));
  }
  {
    const Bytes b = BuildAdminRegisterRequest({"ann", "secret", true});
    ByteReader r = reader(b);
    const AdminRegisterRequest out = ParseAdminRegisterRequest(r);
    EXPECT_EQ(std::tie(out.loginName, out.password, out.serverAdmin),
              std::make_tuple(std::string("ann"), std::string("secret"), true));
  }
  {
    const Bytes b = BuildPrivilegeChangeRequest({8, kPrivilegeRevoke, kPrivilegeIndexVoice});
    ByteReader r = reader(b);
    const PrivilegeChangeRequest out = ParsePrivilegeChangeRequest(r);
    EXPECT_EQ(std::tie(out.playerID, out.action, out.index),
              std::make_tuple(8u, uint8_t{kPrivilegeRevoke}, uint8_t{kPrivilegeIndexVoice}));
  }
}

TEST(ClientRequests, FixedFieldsCutShortThrowAndTextsLeftOutReadEmpty) {
  // Two bytes of a four-byte id.
  const Bytes cut = Hex({1, 0});
  ByteReader a(cut);
  EXPECT_THROW(ParseChannelTextRequest(a), EShortRead);
  ByteReader b(cut);
  EXPECT_THROW(ParsePlayerKickRequest(b), EShortRead);
  // A short string needs all of its 30 bytes.
  const Bytes shortPassword = Hex({1, 0, 0, 0, 2, 'p', 'w'});
  ByteReader c(shortPassword);
  EXPECT_THROW(ParseChannelSwitchRequest(c), EShortRead);
  // A zero-terminated text may be left out, or lack its terminator.
  const Bytes idOnly = Hex({1, 0, 0, 0});
  ByteReader d(idOnly);
  EXPECT_EQ(ParseChannelTextRequest(d).text, "");
  const Bytes unterminated = Hex({1, 0, 0, 0, 'a', 'b', 'c'});
  ByteReader e(unterminated);
  EXPECT_EQ(ParseChannelTextRequest(e).text, "ab");
}

}  // namespace
}  // namespace vx
